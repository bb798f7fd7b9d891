// A blocking TLS 1.3 client session over a connected test socket, for the
// test clients that speak to an encrypting server: the handshake, encrypted
// sends, and received ciphertext turned into plain bytes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HxTls.h"

namespace hx::test {

/// One client context for a test program (any server certificate is taken).
inline const std::shared_ptr<const TTlsContext>& TestClientContext() {
  static const std::shared_ptr<const TTlsContext> context = TTlsContext::Client();
  return context;
}

/// A client's TLS session on a blocking socket it does not own.
class TlsClientSession {
 public:
  explicit TlsClientSession(int fd) : fd_(fd), channel_(TestClientContext()) {}

  /// Runs the handshake; false when it fails, the server closes, or it does
  /// not end within millis. Plain bytes that came with its end are kept for
  /// the first Receive.
  bool Handshake(int millis) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    if (!Flush()) return false;
    while (!channel_.HandshakeDone()) {
      if (channel_.State() == TTlsChannel::TState::Failed) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      if (!channel_.Receive(buffer, static_cast<size_t>(n), early_) || !Flush()) return false;
    }
    return true;
  }

  /// Encrypts and sends all of it; false when the session or socket failed.
  bool Send(const void* data, size_t size) {
    return channel_.Send(static_cast<const uint8_t*>(data), size) && Flush();
  }

  /// Turns received ciphertext into plain bytes (appended to plain) and
  /// answers what the session must answer. False when the session failed or
  /// the server ended it.
  bool Receive(const uint8_t* cipher, size_t size, std::vector<uint8_t>& plain) {
    if (!early_.empty()) {
      plain.insert(plain.end(), early_.begin(), early_.end());
      early_.clear();
    }
    if (!channel_.Receive(cipher, size, plain)) return false;
    Flush();
    return channel_.State() == TTlsChannel::TState::Open;
  }

  TTlsChannel& Channel() { return channel_; }

 private:
  // Writes the ciphertext waiting for the server.
  bool Flush() {
    out_.clear();
    channel_.TakeOutgoing(out_);
    const uint8_t* p = out_.data();
    size_t size = out_.size();
    while (size > 0) {
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int fd_;
  TTlsChannel channel_;
  std::vector<uint8_t> early_;
  std::vector<uint8_t> out_;
};

}  // namespace hx::test
