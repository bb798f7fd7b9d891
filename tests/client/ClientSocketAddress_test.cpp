// The client socket's addresses: an IPv6 address bare, in brackets or as the
// numeric address connects, the address connected to is told back (for the
// second channel to reach the same machine), text that is no address fails
// with OnError, and a local address given connects from there (each
// simulated student of a class on one machine has one of its own), while one
// that cannot reach the host fails.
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

/// A listening socket on the loopback address of family (127.0.0.1 or [::1])
/// at a port the system picks.
struct Listener {
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage addr{};
    socklen_t length;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~Listener() { ::close(fd); }
  /// The IPv4 address of the next connection's peer, as text.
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

/// Opens socket and waits for its connect or its error; true when connected.
bool Connect(TClientSocket& socket, int& error) {
  bool connected = false;
  socket.OnConnect = [&] { connected = true; };
  socket.OnError = [&](int& code) { error = code; };
  socket.Open();
  return PumpUntil([&] { return connected || error != 0; }) && connected;
}

TEST(ClientSocket, ConnectsOverIPv6AndTellsTheAddress) {
  EpollLoop loop;
  Listener listener(AF_INET6);
  const struct {
    const char* address;
    const char* host;
  } cases[] = {{"", "::1"}, {"", "[::1]"}, {"::1", ""}, {"[::1]", "ignored"}};
  for (const auto& c : cases) {
    TClientSocket socket;
    socket.Address = c.address;
    socket.Host = c.host;
    socket.Port = listener.port;
    int error = 0;
    EXPECT_TRUE(Connect(socket, error)) << c.address << c.host << ": error " << error;
    EXPECT_EQ(socket.PeerAddress(), "::1");
    socket.Close();
    EXPECT_EQ(socket.PeerAddress(), "");
  }
}

TEST(ClientSocket, TextThatIsNoAddressFails) {
  EpollLoop loop;
  for (const char* address : {"[::zz]", "1::2::3", "[]"}) {
    TClientSocket socket;
    socket.Address = address;
    socket.Port = 9;
    int error = 0;
    socket.OnError = [&](int& code) { error = code; };
    socket.Open();
    EXPECT_TRUE(PumpUntil([&] { return error != 0; })) << address;
    EXPECT_EQ(socket.PeerAddress(), "");
  }
}

TEST(ClientSocket, ConnectsFromTheLocalAddressItIsGivenOrFails) {
  EpollLoop loop;
  Listener listener(AF_INET);
  const struct {
    const char* local;
    const char* peer;  // null: the connection fails
  } cases[] = {{"127.0.0.7", "127.0.0.7"}, {"127.3.2.1", "127.3.2.1"}, {"", "127.0.0.1"},
               {"::1", nullptr},           {"[::1]", nullptr},         {"not an address", nullptr},
               {"127.0.0.300", nullptr}};
  for (const auto& c : cases) {
    TClientSocket socket;
    socket.Host = "127.0.0.1";
    socket.Port = listener.port;
    socket.LocalAddress = c.local;
    int error = 0;
    const bool connected = Connect(socket, error);
    if (c.peer) {
      EXPECT_TRUE(connected) << c.local << ": error " << error;
      EXPECT_EQ(listener.AcceptPeer(), c.peer);
    } else {
      EXPECT_FALSE(connected) << c.local;
      EXPECT_NE(error, 0) << c.local;
    }
  }
}

}  // namespace
}  // namespace hx
