// The client socket connects from the local address it is given, as a
// simulated class does to give each student an address of its own; an
// address of the other family, or text that is no address, fails with
// OnError.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ClientSocket.h"
#include "EpollLoop.h"
#include "MainLoop.h"

namespace hx {
namespace {

bool PumpUntil(const std::function<bool()>& done, int millis = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!ProcessMainThreadMessages(std::chrono::milliseconds(5))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// A listening socket on 127.0.0.1 at a port the system picks.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  /// The address of the next connection's peer, as text.
  std::string AcceptPeer() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int conn = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    if (conn < 0) return "";
    ::close(conn);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
  }
  int fd = -1;
  uint16_t port = 0;
};

TEST(ClientSocket, ConnectsFromTheLocalAddressItIsGiven) {
  EpollLoop loop;
  Listener listener;
  for (const char* local : {"127.0.0.7", "127.3.2.1", ""}) {
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = listener.port;
    socket.LocalAddress = local;
    bool connected = false;
    int error = 0;
    socket.OnConnect = [&] { connected = true; };
    socket.OnError = [&](int& code) { error = code; };
    socket.Open();
    ASSERT_TRUE(PumpUntil([&] { return connected || error != 0; })) << local;
    EXPECT_TRUE(connected) << local << ": error " << error;
    EXPECT_EQ(listener.AcceptPeer(), *local ? local : "127.0.0.1");
  }
}

TEST(ClientSocket, ALocalAddressThatCannotReachTheHostFails) {
  EpollLoop loop;
  Listener listener;
  for (const char* local : {"::1", "[::1]", "not an address", "127.0.0.300"}) {
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = listener.port;
    socket.LocalAddress = local;
    bool connected = false;
    int error = 0;
    socket.OnConnect = [&] { connected = true; };
    socket.OnError = [&](int& code) { error = code; };
    socket.Open();
    ASSERT_TRUE(PumpUntil([&] { return connected || error != 0; })) << local;
    EXPECT_FALSE(connected) << local;
    EXPECT_NE(error, 0) << local;
  }
}

}  // namespace
}  // namespace hx
