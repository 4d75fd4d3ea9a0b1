/*
 * Drains buffered output into a non-blocking socket: out_ is sent until it is done, then the
 * queued bytes are swapped in, until nothing is left, the socket would block or the send fails.
 */
#include "kelm/rpc/transport/socket_output.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace kelm::rpc::transport::detail {

SocketOutput::Written SocketOutput::write_to(int fd) {
  if (waiting_) return Written::kWaiting;
  for (;;) {
    if (out_sent_ == out_.size()) {
      out_.clear();
      out_sent_ = 0;
      if (queued_.empty()) return Written::kAll;
      std::swap(out_, queued_);
    }
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
    const ssize_t n = ::send(fd, out_.data() + out_sent_, out_.size() - out_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      out_sent_ += static_cast<size_t>(n);
      taken_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waiting_ = true;
      return Written::kBlocked;
    }
    return Written::kFailed;
  }
}

}  // namespace kelm::rpc::transport::detail
