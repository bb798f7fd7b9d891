// A network of the test's own: the calling thread moves into a new network
// namespace whose loopback device is up and carries extra IPv6 addresses,
// so that a test can play peers from several addresses of the server's own
// /64 (::/64 on loopback) without touching the machine's network. Programs
// the thread starts meanwhile run in that network; the thread goes back to
// the machine's network when the guard ends. Needs root (CAP_SYS_ADMIN and
// CAP_NET_ADMIN); without it Problem() says why and nothing changes.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace lumora::test {

class TPrivateNetwork {
 public:
  /// Enters the new network with the IPv6 addresses (each as a /128) on its
  /// loopback device beside ::1 and 127.0.0.0/8.
  explicit TPrivateNetwork(const std::vector<std::string>& addresses) {
    FOriginal = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (FOriginal < 0) {
      FProblem = std::string("cannot open the thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      FProblem = std::string("cannot make a network namespace (root needed): ") + std::strerror(errno);
      return;
    }
    FEntered = true;
    const int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd4 < 0 || ::ioctl(fd4, SIOCGIFFLAGS, &up) != 0 ||
        (up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP), ::ioctl(fd4, SIOCSIFFLAGS, &up) != 0)) {
      FProblem = std::string("cannot bring the loopback device up: ") + std::strerror(errno);
      if (fd4 >= 0) ::close(fd4);
      return;
    }
    ::close(fd4);
    // The layout of the kernel's in6_ifreq (linux/ipv6.h, which clashes
    // with the C library's headers).
    struct {
      in6_addr address;
      uint32_t prefixLength;
      int interfaceIndex;
    } request{};
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    request.prefixLength = 128;
    request.interfaceIndex = static_cast<int>(::if_nametoindex("lo"));
    for (const std::string& address : addresses) {
      if (fd6 < 0 || ::inet_pton(AF_INET6, address.c_str(), &request.address) != 1 ||
          ::ioctl(fd6, SIOCSIFADDR, &request) != 0) {
        FProblem = "cannot add " + address + " to the loopback device: " + std::strerror(errno);
        break;
      }
    }
    if (fd6 >= 0) ::close(fd6);
  }
  ~TPrivateNetwork() {
    if (FEntered) ::setns(FOriginal, CLONE_NEWNET);
    if (FOriginal >= 0) ::close(FOriginal);
  }
  TPrivateNetwork(const TPrivateNetwork&) = delete;
  TPrivateNetwork& operator=(const TPrivateNetwork&) = delete;

  /// Empty when the network is there with every address.
  const std::string& Problem() const { return FProblem; }

 private:
  int FOriginal = -1;
  bool FEntered = false;
  std::string FProblem;
};

}  // namespace lumora::test
