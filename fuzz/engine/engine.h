// The fuzz drivers' mutation loop, for g++ builds without libFuzzer.
//
// The drivers and the libraries they test are built with AddressSanitizer,
// UndefinedBehaviorSanitizer and -fsanitize-coverage=trace-pc (the
// KELM_SANITIZE=ON build with KELM_BUILD_FUZZ, see fuzz/CMakeLists.txt).
// The engine then:
//   - counts, for each input, the edges between the basic blocks it runs
//     through (the trace-pc callback), bucketed by hit count;
//   - starts from the driver's seeds, made by our own encoders, and the
//     inputs of the corpus folders (fuzz/corpus/<driver>/ holds the inputs
//     that once failed, kept as regression cases);
//   - mutates inputs of its corpus and keeps every mutant that reaches an
//     edge, or a hit-count bucket of an edge, not seen before;
//   - saves the input that ends the process (a sanitizer report, a failed
//     check, an abort, an input running longer than the timeout, memory
//     over the limit) as crash-<hash> in the crash folder, and names the file.
//
// A driver is one .cc file that defines libFuzzer's entry point, so the same
// file also runs under libFuzzer, and the driver's Target:
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     auto decoded = decode(std::span(data, size));
//     if (decoded) kelm::fuzz::check(encode(*decoded) == input, "round trip");
//     return 0;
//   }
//   kelm::fuzz::Target kelm::fuzz::target() { return {.seeds = ..., .dictionary = ...}; }
//
// Command line:
//   driver [--runs=N] [--seconds=S] [--seed=N] [--timeout=S] [--corpus=DIR]...
//          [--save-corpus=DIR] [--crashes=DIR] [FILE...]
// Runs until N mutants or S seconds, whichever comes first (default 10000
// runs). --corpus folders are read first; --save-corpus reads a folder and
// writes each new corpus input into it. With FILE arguments only those
// inputs run, once each: the way to replay a crash. Runs are reproducible:
// the same seed, corpus and run count give the same inputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kelm::fuzz {

using Bytes = std::vector<uint8_t>;

struct Target {
  std::vector<Bytes> seeds;             // valid inputs, from our own encoders
  std::vector<std::string> dictionary;  // tokens worth inserting
  size_t max_length = 4096;             // mutants are cut to this length
};

// Defined by each driver.
Target target();

// Ends the run as a finding: prints `what` and aborts; the input is saved.
[[noreturn]] void fail(std::string_view what);
inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// For a driver of several decoders: the input's first byte picks one of
// them (modulo their number), which gets the rest; `selected` makes such an
// input.
template <class Decoder, size_t N>
void run_selected(const std::array<Decoder, N>& decoders, const uint8_t* data, size_t size) {
  if (size != 0) decoders[data[0] % N](std::span<const uint8_t>(data + 1, size - 1));
}
inline Bytes selected(size_t decoder, std::span<const uint8_t> rest) {
  Bytes out{static_cast<uint8_t>(decoder)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace kelm::fuzz
