// Opening a blocking TCP connection to a test server on 127.0.0.1 (or ::1).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace hx::test {

/// A connected socket to the loopback address of family (127.0.0.1 or ::1)
/// at port, with TCP_NODELAY set, made from the address source when it is
/// given (an address of this machine of the same family) and with a small
/// receive buffer first when receiveBuffer > 0 (a peer that stalls sooner);
/// raises std::runtime_error when it cannot be made.
inline int ConnectLoopbackTo(int family, uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_storage local{}, addr{};
  socklen_t length;
  bool localOk = true;
  if (family == AF_INET6) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    l->sin6_family = a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    if (source) localOk = ::inet_pton(AF_INET6, source, &l->sin6_addr) == 1;
    length = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    l->sin_family = a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (source) localOk = ::inet_pton(AF_INET, source, &l->sin_addr) == 1;
    length = sizeof(sockaddr_in);
  }
  if (!localOk || (source && ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect") + (source ? std::string(" from ") + source : std::string()));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// A connected socket to 127.0.0.1:port (see ConnectLoopbackTo).
inline int ConnectLoopback(uint16_t port, int receiveBuffer = 0) {
  return ConnectLoopbackTo(AF_INET, port, nullptr, receiveBuffer);
}

/// A connected socket to 127.0.0.1:port made from the loopback address
/// source (e.g. "127.0.0.2": every address of 127.0.0.0/8 reaches the
/// server), so that a test can play several peers.
inline int ConnectLoopbackFrom(uint16_t port, const char* source) { return ConnectLoopbackTo(AF_INET, port, source); }

/// A connected socket to [::1]:port, for a server that listens on IPv6 as
/// well.
inline int ConnectLoopback6(uint16_t port) { return ConnectLoopbackTo(AF_INET6, port); }

/// A connected socket to [::1]:port made from the IPv6 address source, which
/// must be an address of this machine ("::1", or one a test added to the
/// loopback device).
inline int ConnectLoopback6From(uint16_t port, const char* source) { return ConnectLoopbackTo(AF_INET6, port, source); }

}  // namespace hx::test
