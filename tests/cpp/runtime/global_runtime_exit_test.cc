// The global runtime at the process's exit: its workers and blocking
// threads stop running handlers and jobs before the process destroys its
// static objects, and a handler or job that never returns does not hold the
// exit up. Each case runs exit_probe
// (a program of its own, since the runtime lives until its process ends)
// and reads what it printed on both of its outputs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_test_support.h"

extern char** environ;

namespace kelm::runtime {
namespace {

struct ProbeRun {
  int status = -1;
  std::string output;  // standard output and standard error, as they came
};

// Runs the probe with four workers; a probe still running at the deadlock
// guard is killed (and the test fails on its status).
ProbeRun run_probe(const char* mode) {
  int pipe_ends[2];
  EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  std::vector<std::string> environment = {"KELM_WORKER_THREADS=4"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("KELM_WORKER_THREADS=")) continue;
    environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KELM_RUNTIME_EXIT_PROBE), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  ProbeRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
    close(pipe_ends[0]);
    return run;
  }
  const auto give_up = std::chrono::steady_clock::now() + testing::deadlock_guard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd readable{.fd = pipe_ends[0], .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the probe and all it started have ended
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_ends[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

TEST(GlobalRuntimeAtExit, NothingRunsOnceTheStaticsGo) {
  for (const char* mode : {"busy", "stuck"}) {
    SCOPED_TRACE(mode);
    const ProbeRun run = run_probe(mode);
    // "stuck" ends although a handler and a job hold their threads for a
    // minute (the deadlock guard kills a probe that waits for them, failing
    // the status).
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
    // The whole output: a sanitizer's report of a handler that used a
    // destroyed object would be here, whatever the status.
    EXPECT_EQ(run.output, "handlers and jobs after the statics' destruction: 0\n");
  }
}

// A start queue four thousand first turns long when the runtime stops for
// the exit, whether the stop comes from another thread while a turn runs or
// from a handler between two slices: the stop waits for the turn running,
// then no turn begins any more, and the turns not run are dropped, which
// releases what their tasks held.
TEST(GlobalRuntimeAtExit, AStopWithALongStartQueueWaitsForOneTurnAndDropsTheRest) {
  for (const char* mode : {"queued", "queued-between"}) {
    SCOPED_TRACE(mode);
    const ProbeRun run = run_probe(mode);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
    EXPECT_EQ(run.output,
              "turns begun after the stop returned: 0\n"
              "tasks still holding their argument: 0\n"
              "stop within a second: yes\n"
              "handlers and jobs after the statics' destruction: 0\n");
  }
}

}  // namespace
}  // namespace kelm::runtime
