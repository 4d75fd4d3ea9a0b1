// The coverage hook for programs of a fuzz build that run no fuzz engine
// (the tests, the Python modules): the code is instrumented for the
// engine's edge counting, and here each edge counts nothing. Weak, so that
// the engine's own definition (engine.cc) wins where both are linked.
extern "C" __attribute__((weak, no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {}
