// A small stand-in for the Halvex server in the client tests: a loopback
// listener on a port the system picks, a thread per connection that cuts the
// received bytes into packets, answers log-ins and client messages with
// hand-built packets, answers pings, and lets a test add its own answers,
// push packets to the client and close connections. With a TLS context it
// speaks TLS 1.3 instead (as the classroom server does), and still records
// the plain packets it received.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HxList.h"

namespace hx {
class TTlsChannel;
class TTlsContext;
}  // namespace hx

namespace testing_client {

class FakeServer;

/// One accepted connection. Safe from any thread.
class FakeConn {
 public:
  FakeConn(FakeServer* server, int fd);
  ~FakeConn();

  /// Serialises the list and writes the packet.
  void SendList(const hx::TmList& list);
  /// Writes bytes (encrypted on a TLS connection).
  void SendBytes(const void* data, size_t size);
  /// Writes bytes as they are, also on a TLS connection.
  void SendUnencrypted(const void* data, size_t size);
  /// Closes the connection (the client sees its end).
  void Close();
  bool Closed() const { return closed_.load(); }
  /// Waits for the connection's thread to end (after Close).
  void Join();

  /// Every packet received, raw, in order.
  std::vector<std::vector<uint8_t>> Packets();
  /// Waits until at least count packets arrived; false on time-out.
  bool WaitPackets(size_t count, int timeoutMs = 5000);
  /// The decoded list packets received, in order (pings left out).
  std::vector<std::unique_ptr<hx::TmList>> Lists();
  /// Waits until the connection has been closed by either side.
  bool WaitClosed(int timeoutMs = 5000);

  /// The name the connection logged in with (empty before).
  std::string UserName();

  /// Every byte received from the socket, as it came (ciphertext on a TLS
  /// connection).
  std::vector<uint8_t> RawBytes();
  /// TLS: the handshake is done; why the session failed (empty when not).
  bool HandshakeDone();
  std::string TlsError();

 private:
  friend class FakeServer;
  void Run();

  // Writes bytes to the socket as they are. write_lock_ held.
  void SendRaw(const uint8_t* data, size_t size);

  FakeServer* server_;
  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex write_lock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> packets_;
  std::string user_name_;
  std::vector<uint8_t> raw_;
  // TLS: the session, guarded by tls_lock_ (taken inside write_lock_).
  std::mutex tls_lock_;
  std::unique_ptr<hx::TTlsChannel> tls_;
  bool handshake_done_ = false;  // guarded by lock_
  std::string tls_error_;        // guarded by lock_
  std::thread thread_;
};

/// What the fake server answers. Every hook runs on the connection's thread.
struct FakeBehaviour {
  /// Called first for every list packet; return true when it answered.
  std::function<bool(FakeConn& conn, hx::TmList& request)> Custom;
  /// Log-ins with this password are refused with 11420 (and the connection closed).
  std::string RefusedPassword = "wrong";
  std::string Banner = "fake banner";
  std::string DateFormat = "yyyy-MM-dd";
  /// Put into the log-in reply's parameters as "UID" when not empty.
  std::string Uid = "0123456789ABCDEF0123456789ABCDEF";
  /// Answer pings with pongs of this version.
  bool AnswerPings = true;
  int32_t PongVersion = 7;
  /// Relay "BROADCAST" to the other logged-in connections (adding "COUNTER"
  /// and "DATAEX"), and "WAMSG"/"WARMSG" to the named user.
  bool Relay = true;
  /// Speak TLS with this server context (null: plain).
  std::shared_ptr<const hx::TTlsContext> Tls;
};

class FakeServer {
 public:
  explicit FakeServer(FakeBehaviour behaviour = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t Port() const { return port_; }
  FakeBehaviour& Behaviour() { return behaviour_; }

  /// The index-th accepted connection, waiting for it; null on time-out.
  std::shared_ptr<FakeConn> Connection(size_t index, int timeoutMs = 5000);
  size_t ConnectionCount();
  /// The connection that logged in as name, or null.
  std::shared_ptr<FakeConn> FindUser(const std::string& name);

 private:
  friend class FakeConn;
  void Accept();
  void Handle(FakeConn& conn, const std::vector<uint8_t>& packet);

  FakeBehaviour behaviour_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::atomic<int32_t> counter_{0};
  std::thread accept_thread_;
};

/// Processes the main thread's messages until pred holds or the time is up.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

/// A reply list: "ID" and "RESULT".
std::unique_ptr<hx::TmList> Reply(int32_t id, bool result);

}  // namespace testing_client
