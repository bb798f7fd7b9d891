// A TLS 1.3 client on OpenSSL itself, for tests that send what our own client
// never sends: KeyUpdate messages that ask the server to update its keys too,
// which the server must answer with a record of its own. KeyUpdatePeer is the
// session over memory buffers; KeyUpdateClient drives one on a loopback
// socket, speaks the packet format over it, and can flood the server with key
// updates without ever reading.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "HxList.h"
#include "HxReader.h"
#include "HxStream.h"
#include "support/Loopback.h"

namespace hx::test {

/// One client TLS session over memory buffers. The handshake starts at once:
/// the ClientHello waits in TakeOutgoing.
class KeyUpdatePeer {
 public:
  KeyUpdatePeer() {
    ssl_ = SSL_new(Context());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || in == nullptr || out == nullptr) throw std::runtime_error("TLS session");
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    SSL_set_connect_state(ssl_);
    Advance(nullptr);
  }
  ~KeyUpdatePeer() { SSL_free(ssl_); }
  KeyUpdatePeer(const KeyUpdatePeer&) = delete;
  KeyUpdatePeer& operator=(const KeyUpdatePeer&) = delete;

  bool HandshakeDone() const { return SSL_is_init_finished(ssl_) == 1; }
  bool Failed() const { return failed_; }

  /// The ciphertext waiting for the server.
  std::vector<uint8_t> TakeOutgoing() {
    std::vector<uint8_t> bytes(BIO_ctrl_pending(out_));
    size_t read = 0;
    if (!bytes.empty() && BIO_read_ex(out_, bytes.data(), bytes.size(), &read) != 1) read = 0;
    bytes.resize(read);
    return bytes;
  }
  /// Takes ciphertext from the server; the plain bytes go to plain. False
  /// once the session failed or ended.
  bool Receive(const uint8_t* data, size_t size, std::vector<uint8_t>* plain) {
    if (size > 0 && BIO_write(in_, data, static_cast<int>(size)) != static_cast<int>(size)) failed_ = true;
    return Advance(plain);
  }
  /// Encrypts plain bytes (after the handshake).
  void Send(const void* data, size_t size) {
    size_t written = 0;
    if (size > 0 && SSL_write_ex(ssl_, data, size, &written) != 1) failed_ = true;
  }
  /// A KeyUpdate that asks the server for new keys of its own too, then one
  /// plain byte in a record under the new keys.
  void KeyUpdateThenSend(uint8_t byte) {
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) failed_ = true;
    Send(&byte, 1);
  }

 private:
  static SSL_CTX* Context() {
    static SSL_CTX* context = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      return c;
    }();
    return context;
  }
  bool Advance(std::vector<uint8_t>* plain) {
    if (failed_) return false;
    ERR_clear_error();
    if (!HandshakeDone()) {
      const int done = SSL_do_handshake(ssl_);
      if (done != 1) {
        const int error = SSL_get_error(ssl_, done);
        failed_ = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
        return !failed_;
      }
    }
    uint8_t chunk[16384];
    while (true) {
      size_t got = 0;
      if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1) {
        if (plain) plain->insert(plain->end(), chunk, chunk + got);
        continue;
      }
      const int error = SSL_get_error(ssl_, 0);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
      failed_ = true;
      return false;
    }
  }

  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool failed_ = false;
};

/// What a flood of key updates came to.
struct KeyUpdateFlood {
  /// Key updates made (each with its byte).
  size_t keyUpdates = 0;
  /// The server closed the connection (a send or the socket failed).
  bool closed = false;
  /// The caller's stop condition held.
  bool stopped = false;
};

/// A KeyUpdatePeer on a loopback socket, blocking except in Flood.
class KeyUpdateClient {
 public:
  /// Connected to 127.0.0.1:port with a small receive buffer (a peer that
  /// does not read fills it soon), its handshake done; raises when it fails.
  explicit KeyUpdateClient(uint16_t port, int receiveBuffer = 4096, int millis = 10000)
      : fd_(ConnectLoopback(port, receiveBuffer)) {
    reader_.OnPacket = [this](void*, std::unique_ptr<TgStream>& packet) { packets_.push_back(std::move(packet)); };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!peer_.HandshakeDone()) {
      Flush();
      if (!ReadOnce(until)) {
        ::close(fd_);
        throw std::runtime_error("TLS handshake");
      }
    }
    Flush();
  }
  ~KeyUpdateClient() { ::close(fd_); }
  KeyUpdateClient(const KeyUpdateClient&) = delete;
  KeyUpdateClient& operator=(const KeyUpdateClient&) = delete;

  void SendBytes(const void* data, size_t size) {
    peer_.Send(data, size);
    Flush();
  }
  void Send(TmList& list) {
    TgStream packet;
    list.SaveToStream(packet);
    SendBytes(packet.Memory(), static_cast<size_t>(packet.Size()));
  }
  /// Logs in; true when the reply's RESULT is 1.
  bool Login(const std::string& name, const std::string& password) {
    TmList request;
    request.AddInteger("ID", 1);
    request.AddString("TYPE", "LOGIN");
    request.AddString("USERNAME", name);
    request.AddString("PASSWORD", password);
    Send(request);
    std::unique_ptr<TgStream> packet = ReadPacket();
    TmList reply;
    return packet && reply.LoadFromStream(*packet) && reply.GetByteByName("RESULT", 0) == 1;
  }
  /// A key update that asks for the server's, with one byte after it.
  void KeyUpdate(uint8_t byte) {
    peer_.KeyUpdateThenSend(byte);
    Flush();
  }
  /// The next packet; null when none came within millis or the connection
  /// ended. The server's own records (its key updates) are taken on the way.
  std::unique_ptr<TgStream> ReadPacket(int millis = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (packets_.empty())
      if (!ReadOnce(until)) return nullptr;
    std::unique_ptr<TgStream> packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
  }

  /// Sends key updates, each followed by the next byte of body (round and
  /// round), and never reads, until stop holds, the server closes the
  /// connection or millis pass. The socket does not wait: while it takes
  /// nothing, stop is asked every 50 ms (and while it takes everything, once
  /// in a thousand batches).
  KeyUpdateFlood Flood(const std::vector<uint8_t>& body, const std::function<bool()>& stop, int millis) {
    KeyUpdateFlood result;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    std::vector<uint8_t> pending;
    size_t sent = 0;
    size_t next = 0;
    size_t batches = 0;
    auto stopped = [&] {
      result.stopped = stop && stop();
      return result.stopped;
    };
    while (std::chrono::steady_clock::now() < until) {
      if (sent == pending.size()) {
        if (++batches % 1000 == 0 && stopped()) return result;
        // A batch at a time: what is made waits here only until the socket
        // takes it.
        for (int i = 0; i < 64; ++i, ++result.keyUpdates) peer_.KeyUpdateThenSend(body[next++ % body.size()]);
        pending = peer_.TakeOutgoing();
        sent = 0;
      }
      const ssize_t n = ::send(fd_, pending.data() + sent, pending.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result.closed = true;
        return result;
      }
      if (stopped()) return result;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP))) {
        result.closed = true;
        return result;
      }
    }
    return result;
  }

 private:
  // Writes what the session has for the server, blocking.
  void Flush() {
    const std::vector<uint8_t> bytes = peer_.TakeOutgoing();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<size_t>(n);
    }
  }
  // Reads once; false when nothing came before until or the session ended.
  bool ReadOnce(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    plain_.clear();
    const bool open = peer_.Receive(buffer, static_cast<size_t>(n), &plain_);
    if (!plain_.empty()) reader_.Feed(plain_.data(), static_cast<int64_t>(plain_.size()));
    Flush();
    return open;
  }

  int fd_;
  KeyUpdatePeer peer_;
  std::vector<uint8_t> plain_;
  TByteReader reader_;
  std::deque<std::unique_ptr<TgStream>> packets_;
};

}  // namespace hx::test
