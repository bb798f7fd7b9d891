// The client socket over IPv6: an IPv6 address bare, in brackets or as the
// numeric address connects, the address connected to is told back (for the
// second channel to reach the same machine), and text that is no address
// fails with OnError.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

/// A listening socket on [::1] at a port the system picks.
struct Listener6 {
  Listener6() {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("no IPv6 loopback listener");
    port = ntohs(addr.sin6_port);
  }
  ~Listener6() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST(ClientSocket, ConnectsOverIPv6AndTellsTheAddress) {
  EpollLoop loop;
  Listener6 listener;
  const struct {
    const char* address;
    const char* host;
  } cases[] = {{"", "::1"}, {"", "[::1]"}, {"::1", ""}, {"[::1]", "ignored"}};
  for (const auto& c : cases) {
    TClientSocket socket;
    socket.Address = c.address;
    socket.Host = c.host;
    socket.Port = listener.port;
    bool connected = false;
    int error = 0;
    socket.OnConnect = [&] { connected = true; };
    socket.OnError = [&](int& code) { error = code; };
    socket.Open();
    ASSERT_TRUE(PumpUntil([&] { return connected || error != 0; })) << c.address << c.host;
    EXPECT_TRUE(connected) << c.address << c.host << ": error " << error;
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

}  // namespace
}  // namespace hx
