// Starting the programs a test runs beside it (servers, oracles, probes) as
// child processes.
//
// They run without LD_PRELOAD: scripts/sanitize preloads the sanitizer's
// runtime into the interpreter that runs the Python tests, and a server
// that inherited it (a Python server on grpcio or python3-h2, nghttpd)
// would run under the sanitizer too, printing reports from code that is not
// ours into a passed test's output. Our own programs, linked with the
// sanitizer when it is on, need no preload either.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kelm::testing {

// Starts argv[0] (a path) with `argv`, in this process's environment less
// LD_PRELOAD, its standard input and output on `stdin_fd` and `stdout_fd`
// (-1: this process's own); its standard error is this process's. The
// child's pid, or why it could not start.
std::expected<pid_t, std::string> spawn_without_preload(const std::vector<std::string>& argv, int stdin_fd,
                                                        int stdout_fd);

}  // namespace kelm::testing
