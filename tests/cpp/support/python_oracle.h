// Runs a short Python program as an independent oracle for a test: the
// program reads lines from stdin and writes one answer line per input line.
#pragma once

#include <string>
#include <vector>

namespace kelm::testing {

// Runs `program` under /usr/bin/python3 with `input_lines` on stdin and
// returns its stdout lines. Fails the current test (and returns an empty
// list) if the interpreter cannot be run or exits non-zero.
std::vector<std::string> run_python(const std::string& program, const std::vector<std::string>& input_lines);

}  // namespace kelm::testing
