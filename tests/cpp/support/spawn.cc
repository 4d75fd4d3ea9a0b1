/*
 * Starts a program with posix_spawn in a copy of this process's environment minus LD_PRELOAD,
 * optionally redirecting its standard input and output.
 */
#include "support/spawn.h"

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

extern char** environ;

namespace kelm::testing {

std::expected<pid_t, std::string> spawn_without_preload(const std::vector<std::string>& argv, int stdin_fd,
                                                        int stdout_fd) {
  std::vector<char*> args;
  // posix_spawn takes non-const pointers; the strings stay owned by `argv` for the whole call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Keeps pointers to environ's own strings and drops only the LD_PRELOAD= entries.
    if (!std::string_view(*entry).starts_with("LD_PRELOAD=")) environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not errno.
  if (spawned != 0) return std::unexpected("cannot run " + argv[0] + ": " + std::strerror(spawned));
  return pid;
}

}  // namespace kelm::testing
