// A port on 127.0.0.1 where a connect neither succeeds nor fails until the
// connecting side gives up: the listener's accept queue (backlog 0) is held
// full by one connection that is never accepted, so the kernel drops the
// handshakes of every further connect. A request aimed at it stays in its
// connect wait until its time-out, processing the main thread's messages.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "support/Loopback.h"

namespace lumora::test {

class TStalledListener {
 public:
  TStalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("stalled listener");
    port_ = ntohs(addr.sin_port);
    filler_ = hx::test::ConnectLoopback(port_);
  }
  ~TStalledListener() {
    ::close(filler_);
    ::close(fd_);
  }
  TStalledListener(const TStalledListener&) = delete;
  TStalledListener& operator=(const TStalledListener&) = delete;

  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lumora::test
