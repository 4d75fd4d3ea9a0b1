// Which process made a piece of state: a child made by fork() inherits its
// parent's memory, byte for byte, but not the threads that drive it, and
// shares the parent's sockets (and the epoll instance they are registered
// with). State stamped with an older generation than the caller's belongs
// to an ancestor: the caller neither uses it nor frees it, nor takes a mutex
// in it (a thread of the parent may have held it when the process forked).
#pragma once

#include <cstdint>

namespace kelm::runtime {

// Counts the fork() calls this process descends from, counted since the
// first call of this function (which installs the fork handler). Any
// thread; one atomic load.
std::uint64_t fork_generation();

}  // namespace kelm::runtime
