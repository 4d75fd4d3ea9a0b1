"""Reading a child process's output for a sanitizer's report. Under
scripts/sanitize a child interpreter runs with the sanitizer's runtime too,
and a report printed while the child exits (by a thread of the module, as
the main thread ends the process) leaves its exit status 0: the tests that
run a child read its text, whatever the status."""

MARKERS = ("runtime error", "Sanitizer")  # UBSan's report; ASan's and TSan's headers and summaries


def assert_no_sanitizer_report(output):
    for marker in MARKERS:
        at = output.find(marker)
        assert at < 0, output[max(0, at - 500):at + 3000]
