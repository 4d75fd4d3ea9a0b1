#include "support/python_oracle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelm::testing {

std::vector<std::string> run_python(const std::string& program, const std::vector<std::string>& input_lines) {
  char dir_template[] = "/tmp/kelm-oracle-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string script = std::string(dir) + "/oracle.py";
  const std::string input = std::string(dir) + "/input.txt";
  std::ofstream(script) << program;
  {
    std::ofstream in(input);
    for (const auto& line : input_lines) in << line << '\n';
  }
  const std::string command = std::string(KELM_TEST_PYTHON) + " " + script + " < " + input;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string current;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  const int status = pclose(pipe);
  std::remove(script.c_str());
  std::remove(input.c_str());
  rmdir(dir);
  if (status != 0) ADD_FAILURE() << "python oracle exited with status " << status;
  return lines;
}

}  // namespace kelm::testing
