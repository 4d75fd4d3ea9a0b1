// Splitting one large synchronous computation (the weight cipher) over
// several threads.
//
// `parallel_for(count, job)` runs job(0) ... job(count - 1), each exactly
// once, and returns when all have run. The calling thread works too: the
// indexes go out one at a time, in increasing order, to whichever thread
// asks next, so the caller finishes the whole range by itself when no
// other thread is free. Helpers come from a pool of the process's own, a
// BlockingPool apart from any Runtime: a synchronous caller never starts
// or occupies the async workers. The pool is made on first use with at
// most parallel_width() - 1 threads, which exit after a few idle seconds;
// a child made by fork() starts a pool of its own.
//
// `job` runs concurrently for different indexes and must not throw (a
// throw ends the process). Calls may come from any thread, several at once.
//
// At exit the helpers stop with the global runtime's threads
// (Runtime::stop_global_for_exit): a parallel_for still running then ends
// on its caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace kelm::runtime {

// Threads that can work on one parallel_for at once, the caller included:
// the CPUs this process may use (cpu_count.h), at most 16; at least 1.
std::size_t parallel_width();

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& job);

// For the process's exit: the helpers take no further job and park for good
// once the one they run returns; waits until `deadline` for them
// (BlockingPool::park_for_exit).
void park_parallel_helpers_for_exit(std::chrono::steady_clock::time_point deadline);

}  // namespace kelm::runtime
