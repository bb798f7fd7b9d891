/*
 * Implements the plain POSIX socket: writes and reads never wait, and the descriptor is closed
 * only when the socket is destroyed.
 */
#include "HxConnectionSocket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hx {

TPosixSocket::~TPosixSocket() {
  if (FFd >= 0) ::close(FFd);
}

ssize_t TPosixSocket::Write(const iovec* buffers, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers);
  message.msg_iovlen = static_cast<size_t>(count);
  // MSG_NOSIGNAL makes a write to a peer that has gone fail with EPIPE instead of raising SIGPIPE.
  return ::sendmsg(FFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t TPosixSocket::Read(uint8_t* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(FFd, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

void TPosixSocket::Shutdown() { ::shutdown(FFd, SHUT_RDWR); }

}  // namespace hx
