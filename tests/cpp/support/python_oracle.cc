/*
 * Runs a Python program as a test oracle. It writes the program and its input lines to files in a
 * fresh temporary directory, then starts the interpreter with the input file as stdin and a pipe
 * as stdout. It reads that pipe to end of file, then reaps the child and removes the files.
 */
#include "support/python_oracle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/spawn.h"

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
  std::vector<std::string> lines;
  // Input comes from a file, so no thread has to feed the child. All output is read before
  // waitpid, so the child never stalls on a full pipe.
  const int input_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  int out[2];
  if (input_fd < 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the python oracle's input and output";
    return {};
  }
  const auto spawned = spawn_without_preload({KELM_TEST_PYTHON, script}, input_fd, out[1]);
  close(input_fd);
  close(out[1]);
  FILE* pipe = fdopen(out[0], "r");
  if (!spawned) {
    ADD_FAILURE() << spawned.error();
    std::fclose(pipe);
    return {};
  }
  std::string current;
  // Text after the last newline is not returned.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  std::fclose(pipe);
  int status = 0;
  waitpid(*spawned, &status, 0);
  std::remove(script.c_str());
  std::remove(input.c_str());
  rmdir(dir);
  if (status != 0) ADD_FAILURE() << "python oracle exited with status " << status;
  return lines;
}

}  // namespace kelm::testing
