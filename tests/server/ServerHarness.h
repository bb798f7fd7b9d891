// Test support for the server engine: a message loop on a thread of its own
// (that thread is the application's main thread), a server with the native
// engine on a port the system picks, and a blocking loopback client built from
// the wire library, plain or over TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Loopback.h"
#include "support/TlsLoopback.h"
#include "EpollLoop.h"
#include "HalvexBase.h"
#include "HalvexNative.h"
#include "HxList.h"
#include "HxPacket.h"
#include "HxReader.h"
#include "HxTls.h"
#include "HxTlsIdentity.h"
#include "HxUserBase.h"

namespace hx::test {

/// Generous bound for anything the server should do "at once".
constexpr int kWaitMillis = 10000;

/// Runs a message loop on its own thread, the process's main thread.
class LoopThread {
 public:
  LoopThread() {
    thread_ = std::thread([this] {
      EpollLoop loop;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = &loop;
      }
      ready_.notify_all();
      loop.Run();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return loop_ != nullptr; });
  }
  ~LoopThread() {
    // Stopped from its own thread: a Stop from here could still be waking the
    // loop while the loop thread, already out of Run, destroys it.
    loop_->Invoke([this] { loop_->Stop(); });
    thread_.join();
  }
  /// Runs f on the main thread and waits; exceptions reach the caller.
  void Run(const std::function<void()>& f) { loop_->Invoke(f); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  MainLoop* loop_ = nullptr;
  std::thread thread_;
};

/// The process's one message loop, shared by every server of a test program.
inline LoopThread& SharedLoop() {
  // OpenSSL first: its clean-up at exit then runs after the loop's thread
  // has ended, so the per-thread state a TLS connection left on that thread
  // is freed with the thread instead of leaking.
  static const bool tlsReady = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)tlsReady;
  static LoopThread loop;
  return loop;
}

/// A server component bound to a native engine, listening on 127.0.0.1:port.
class ServerHarness {
 public:
  explicit ServerHarness(ThxThreadModel model = tmSingleThread) {
    server = std::make_unique<THalvex>();
    engine = std::make_unique<THalvexNative>();
    server->SetEngine(engine.get());
    server->ConnectProp().SetPort(0);
    server->ConnectProp().SetThreadModel(model);
    server->DBProp().SetUseDB(false);
  }
  ~ServerHarness() {
    loop.Run([this] {
      server.reset();
      engine.reset();
    });
  }
  void Start() {
    loop.Run([this] { server->SetActive(true); });
    port = engine->BoundPort();
  }
  void Stop() {
    loop.Run([this] { server->SetActive(false); });
  }
  /// Polls cond on the test thread until it holds or the bound passes.
  static bool WaitFor(const std::function<bool()>& cond, int millis = kWaitMillis) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  LoopThread& loop = SharedLoop();  // first member: outlives the server and the engine
  std::unique_ptr<THalvex> server;
  std::unique_ptr<THalvexNative> engine;
  uint16_t port = 0;
};

/// A server context with a certificate made once per test program.
inline const std::shared_ptr<const TTlsContext>& TestServerContext() {
  static const std::shared_ptr<const TTlsContext> context = [] {
    const TTlsIdentity identity = MakeSelfSignedIdentity("test server");
    return TTlsContext::Server(identity.certificatePem, identity.privateKeyPem);
  }();
  return context;
}

/// What a test client speaks: the plain packet format, or the same inside a
/// TLS session.
enum class TWire { Plain, Tls };

/// A blocking loopback client speaking the packet format, plain or over TLS
/// (the handshake runs in the constructor and raises when it fails).
class TestClient {
 public:
  explicit TestClient(uint16_t port, int receiveBuffer = 0) : TestClient(port, TWire::Plain, receiveBuffer) {}
  TestClient(uint16_t port, TWire wire, int receiveBuffer = 0) {
    fd_ = hx::test::ConnectLoopback(port, receiveBuffer);
    Setup(wire);
  }
  /// Connected from another loopback address (another peer to the server).
  TestClient(uint16_t port, const char* source, TWire wire = TWire::Plain) {
    fd_ = hx::test::ConnectLoopbackFrom(port, source);
    Setup(wire);
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  void SendBytes(const void* data, size_t size) {
    if (tls_) {
      if (!tls_->Send(data, size)) throw std::runtime_error("send");
      return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  void Send(TmList& list) {
    TgStream packet;
    list.SaveToStream(packet);
    SendBytes(packet.Memory(), static_cast<size_t>(packet.Size()));
  }
  void SendPing() {
    TgStream packet;
    BuildPingPacket(packet);
    SendBytes(packet.Memory(), static_cast<size_t>(packet.Size()));
  }

  /// The next packet, or null when none arrives within millis or the
  /// connection ended.
  std::unique_ptr<TgStream> ReadPacket(int millis = kWaitMillis) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (packets_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      uint8_t buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closedSeen_ = true;
        return nullptr;
      }
      if (!tls_) {
        reader_.Feed(buffer, n);
        continue;
      }
      plain_.clear();
      const bool open = tls_->Receive(buffer, static_cast<size_t>(n), plain_);
      if (!plain_.empty()) reader_.Feed(plain_.data(), static_cast<int>(plain_.size()));
      if (!open) {
        closedSeen_ = true;
        if (packets_.empty()) return nullptr;
      }
    }
    std::unique_ptr<TgStream> packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
  }
  /// The next list packet; false when none came.
  bool Read(TmList& list, int millis = kWaitMillis) {
    std::unique_ptr<TgStream> packet = ReadPacket(millis);
    return packet && list.LoadFromStream(*packet);
  }
  /// True when the server closes the connection within millis; packets that
  /// arrive meanwhile are counted in received.
  bool WaitClosed(int millis = kWaitMillis, int* received = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!closedSeen_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::unique_ptr<TgStream> packet = ReadPacket(static_cast<int>(left.count()));
      if (packet && received) ++*received;
    }
    return true;
  }
  /// The client's session; null for a plain client.
  TlsClientSession* Tls() { return tls_.get(); }

  /// True when nothing arrives within millis (and the connection stays open).
  bool Quiet(int millis) { return ReadPacket(millis) == nullptr && !closedSeen_; }

  /// Logs in; returns the reply's RESULT and leaves the reply in reply.
  bool Login(const std::string& name, const std::string& password, TmList* reply = nullptr,
             const std::string& appName = "") {
    TmList request;
    request.AddInteger("ID", 1);
    request.AddString("TYPE", "LOGIN");
    request.AddString("USERNAME", name);
    request.AddString("PASSWORD", password);
    if (!appName.empty()) request.AddString("APPNAME", appName);
    Send(request);
    TmList local;
    TmList& answer = reply ? *reply : local;
    if (!Read(answer)) return false;
    return answer.GetByteByName("RESULT", 0) == 1;
  }

 private:
  void Setup(TWire wire) {
    reader_.OnPacket = [this](void*, std::unique_ptr<TgStream>& packet) { packets_.push_back(std::move(packet)); };
    if (wire == TWire::Plain) return;
    tls_ = std::make_unique<TlsClientSession>(fd_);
    if (!tls_->Handshake(kWaitMillis)) {
      Close();
      throw std::runtime_error("TLS handshake");
    }
  }

  int fd_ = -1;
  std::unique_ptr<TlsClientSession> tls_;
  std::vector<uint8_t> plain_;
  TByteReader reader_;
  std::deque<std::unique_ptr<TgStream>> packets_;
  bool closedSeen_ = false;
};

/// A request list with "ID" and "TYPE".
inline TmList Request(const std::string& type, int32_t id = 7) {
  TmList list;
  list.AddInteger("ID", id);
  list.AddString("TYPE", type);
  return list;
}

}  // namespace hx::test
