// THalvexNative: the engine that ships, on POSIX non-blocking TCP sockets
// watched by the application's message loop (MainLoop).
//
// The engine listens and accepts, keeps the list of connections, bounds the
// connections that have not logged in and runs the loop timer that looks for
// stalled receivers and missed log-in deadlines; all of that on the main
// thread. Each accepted connection is a TNativeConnection
// (HxNativeConnection.h), which owns its socket, its outgoing queue and its
// lock, and sends, reads and closes; the engine is its host, submitting its
// read steps to the user's work manager and ending its user when it closes.
//
// Sending never waits for a receiver. A connection that falls too far behind
// (PacketOptions.MaxPendingBytes, or SendStallTimeout seconds in which its
// socket took nothing) is cut: OnSlowConsumer is raised and the connection
// closes as a client error closes it. Closing a connection raises the
// disconnect notification at once on the closing thread.
//
// Connections that have not logged in are bounded, per peer address (an
// IPv6 peer outside the server's own /64 by its /64, see HxPeerAddress.h) and in
// all (ConnectProp.MaxPendingLoginsPerAddress, MaxPendingLogins). A new
// connection beyond the per-address limit is closed at once; at the total
// limit, the oldest waiting connection of the address that holds the most is
// closed to make room, so that a crowd of addresses cannot keep a newcomer
// out. Both are reported through OnConnectionRefused, once a minute per
// address. A connection that has not logged in within
// ConnectProp.LoginTimeout seconds is closed by the same loop timer that
// looks for stalled receivers.
//
// Encryption: at activation the engine reads the server's TlsProp. Under
// tlsOn and tlsRequired every accepted socket is wrapped in a TTlsTransport
// (HxTlsTransport.h) with the context read then; tlsOn serves TLS and plain
// peers on the same port, told apart by their first bytes, tlsRequired closes
// a plain peer and reports it through OnConnectionRefused (once a minute per
// address, like the other refusals). A handshaking connection has not logged
// in, so the log-in deadline and the limits above count it.
//
// The message loop must outlive the engine's activity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "HalvexBase.h"
#include "HxConnectionSocket.h"
#include "HxNativeConnection.h"
#include "MainLoop.h"

namespace hx {

/// Wraps each accepted socket before its connection uses it (a test's socket
/// that counts writes, for instance). Returns the socket the connection reads
/// and writes through; it owns the accepted one. The engine's own TLS
/// transport, when the server's TlsProp asks for one, wraps what this
/// returns.
using TTransportFactory = std::function<std::unique_ptr<TConnectionSocket>(std::unique_ptr<TConnectionSocket>)>;

class THalvexNative : public THalvexEngine, private TNativeConnectionHost {
 public:
  THalvexNative();
  /// Deactivates the bound server, closes every connection and the listener.
  ~THalvexNative() override;

  bool GetActive() override { return FActive; }
  /// Listens on every interface, IPv6 and IPv4 on one dual-stack socket (IPv4
  /// alone where the system has no IPv6), on the server's ConnectProp.Port
  /// (0: a port the system picks, see BoundPort), or closes every connection, last
  /// first, and stops listening. A port that cannot be listened on, or a TLS
  /// mode other than tlsOff without a server context, raises HxException.
  /// Main thread.
  void SetActive(bool Value) override;
  bool SendPacket(ThxUser& user, TSharedPacket packet) override;
  /// A batch holds back the writes of connections whose queue was empty when
  /// the batching thread sent to them; it writes them when it ends, when it
  /// is flushed, and whenever the copies it holds back pass 1 MiB.
  void BeginSendBatch() override;
  void EndSendBatch() override;
  void FlushSendBatch() override;
  void GetRemoteAddress(ThxUser& user, std::string& address) override;
  void GetAddressKey(ThxUser& user, std::string& key) override;
  void GetLocalAddress(ThxUser& user, std::string& address) override;
  bool IsConnected(ThxUser& user) override;
  /// The user's connection finished its TLS handshake. Any thread.
  bool IsEncrypted(ThxUser& user) override;
  void CloseConnection(ThxUser& user) override;

  /// The port being listened on; 0 while not listening.
  uint16_t BoundPort() const { return FBoundPort; }
  /// Connections currently open.
  size_t ConnectionCount();
  /// Sets what wraps the sockets accepted from now on; empty: the accepted
  /// socket as it is. Main thread.
  void SetTransport(TTransportFactory factory);

 private:
  void Listen(uint16_t port);
  void StopListening();
  void OnListenEvent(unsigned events);
  /// A new connection from address (PeerAddressText) that reached the
  /// server at local, counted for the limits under key (AddressLimitKey).
  /// Main thread.
  void ClientConnect(int fd, const std::string& address, const std::string& key, const std::string& local);
  static std::shared_ptr<TNativeConnection> ConnectionOf(ThxUser& user);

  // The host of the connections.
  size_t PieceSize() const override { return SegmentSize(); }
  uint64_t PendingBound() const override;
  bool QueueRead(const std::shared_ptr<TNativeConnection>& connection, const std::shared_ptr<ThxUser>& user) override;
  /// Raises OnSlowConsumer. Any thread.
  void ReportSlow(TNativeConnection& connection, size_t pending, const std::string& reason) override;
  /// Takes the connection off the list and lets the server end its user.
  /// The closing thread.
  void Closed(const std::shared_ptr<TNativeConnection>& connection) override;
  /// Raises OnConnectionRefused (once a minute per address). Main thread.
  void Refused(TNativeConnection& connection, const std::string& reason) override;

  /// Cuts the connections whose socket took nothing for SendStallTimeout
  /// seconds while bytes waited. Main thread (a loop timer).
  void CheckStalls();
  /// Closes the connections that have not logged in within
  /// ConnectProp.LoginTimeout seconds. Main thread (the same loop timer).
  void CheckLoginDeadlines();
  /// A connection is waiting for its log-in (not unbound, not closed).
  static bool IsPendingLogin(TNativeConnection& connection);
  struct TPendingLogins {
    size_t all = 0;          // connections that have not logged in
    size_t fromAddress = 0;  // of those, from the address asked about
    /// The oldest of them from the address that holds the most; among
    /// addresses that hold as many, the one that opened the most lately.
    std::shared_ptr<TNativeConnection> victim;
  };
  TPendingLogins CountPendingLogins(const std::string& address);
  /// Whether a new connection from address may wait for its log-in: false
  /// beyond the per-address limit (reported); at the total limit, room is
  /// made by closing the victim (reported for its address). Main thread.
  bool AdmitPendingLogin(THalvexBase& server, const std::string& address);
  /// Raises OnConnectionRefused at most once a minute per address. Main thread.
  void ReportRefusal(THalvexBase& server, const std::string& address, const std::string& reason);

  MainLoop* FLoop = nullptr;
  int FListenFd = -1;
  WatchId FListenWatch = 0;
  TimerId FStallTimer = 0;
  std::atomic<bool> FActive{false};
  std::atomic<uint16_t> FBoundPort{0};
  std::mutex FConnLock;  // guards FConnections
  std::vector<std::shared_ptr<TNativeConnection>> FConnections;
  struct TRefusals {
    std::chrono::steady_clock::time_point reported;  // the last report
    size_t count = 0;                                // refused since then
  };
  /// Refused connections per peer address; main thread only.
  std::unordered_map<std::string, TRefusals> FRefusals;
  struct TOpened {
    std::chrono::steady_clock::time_point since;  // start of the current minute
    size_t count = 0;                             // connections opened since then
  };
  /// Connections each peer address opened within about the last minute, to
  /// tell a crowd from a newcomer; main thread only.
  std::unordered_map<std::string, TOpened> FOpened;
  /// Counts a connection that address opened.
  void CountOpened(const std::string& address);
  /// Wraps accepted sockets; main thread only.
  TTransportFactory FTransport;
  /// The encryption of this activation (TlsProp read at activation); main
  /// thread only.
  ThxTlsMode FTlsMode = tlsOff;
  std::shared_ptr<const TTlsContext> FTlsContext;
};

}  // namespace hx
