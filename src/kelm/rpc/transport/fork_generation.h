// Which process made a piece of transport state: a child made by fork()
// inherits its parent's channels and connections, byte for byte, but not
// the threads that drive them, and shares their sockets (and the epoll
// instance they are registered with) with the parent. State stamped with
// an older generation than the caller's belongs to an ancestor: the caller
// neither uses it nor frees it, nor takes a mutex in it (a thread of the
// parent may have held it when the process forked).
#pragma once

#include <cstdint>

namespace kelm::rpc::transport::detail {

// Counts the fork() calls this process descends from, counted since the
// first call of this function (which installs the fork handler). Any
// thread; one atomic load.
uint64_t fork_generation();

}  // namespace kelm::rpc::transport::detail
