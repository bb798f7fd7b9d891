// A TCP proxy on 127.0.0.1 that relays every connection to a target port and
// records every byte that passes in either direction, so that a test can show
// what someone on the network would see of a log-in. It also counts the bytes
// that come from the target; a proxy made with record false only counts (a
// benchmark's long run).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace lumora::test {

class TRecordingProxy {
 public:
  explicit TRecordingProxy(uint16_t target, bool record = true) : target_(target), record_(record) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("recording proxy");
    port_ = ntohs(addr.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~TRecordingProxy() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    for (std::thread& t : relays_) t.join();
    ::close(listen_);
  }
  TRecordingProxy(const TRecordingProxy&) = delete;
  TRecordingProxy& operator=(const TRecordingProxy&) = delete;

  uint16_t Port() const { return port_; }
  /// The bytes the target sent, over every connection.
  uint64_t FromTarget() const { return fromTarget_; }
  /// Everything that passed, both directions.
  std::vector<uint8_t> Bytes() {
    std::lock_guard lock(lock_);
    return bytes_;
  }
  bool Saw(const std::string& text) {
    std::vector<uint8_t> all = Bytes();
    return std::search(all.begin(), all.end(), text.begin(), text.end()) != all.end();
  }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = -1;
      try {
        server = hx::test::ConnectLoopback(target_);
      } catch (const std::exception&) {
        ::close(client);
        continue;
      }
      relays_.emplace_back([this, client, server] { Relay(client, server); });
    }
  }

  // Relays both ways until either side ends or the proxy stops.
  void Relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[65536];
    bool open = true;
    while (open && !stopping_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        if (fds[i].fd == b) fromTarget_ += static_cast<uint64_t>(n);
        if (record_) {
          std::lock_guard lock(lock_);
          bytes_.insert(bytes_.end(), buffer, buffer + n);
        }
        ssize_t sent = 0;
        while (sent < n) {
          const ssize_t m = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) {
            open = false;
            break;
          }
          sent += m;
        }
      }
    }
    ::close(a);
    ::close(b);
  }

  uint16_t target_;
  const bool record_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> fromTarget_{0};
  std::thread accept_;
  std::vector<std::thread> relays_;  // touched by the accept thread, joined after it
  std::mutex lock_;
  std::vector<uint8_t> bytes_;
};

}  // namespace lumora::test
