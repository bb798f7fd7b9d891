// THalvexNative: the engine that ships, on POSIX non-blocking TCP sockets
// watched by the application's message loop (MainLoop).
//
// Threads: accept, read, write and error notifications run on the main
// thread (the loop's handlers). A read notification disarms the connection's
// read watch and submits a read job to the user's work manager; the job
// receives up to 10240 bytes, feeds them to the user and re-arms the watch,
// so one job never loops and a busy connection does not flood the loop.
//
// Sending never waits for a receiver: SendPacket (any thread) appends a
// shared packet to the connection's outgoing queue and, when the queue was
// empty, writes what the socket takes at once on the calling thread (or, in
// a send batch, when the batch ends); the rest is written on the main thread
// as the loop reports the socket writable. A connection whose queue passes PacketOptions.MaxPendingBytes,
// or whose socket takes nothing for SendStallTimeout seconds while bytes
// wait, is cut: OnSlowConsumer is raised and the connection closes as a
// client error closes it. Closing a connection raises the disconnect
// notification at once on the closing thread and frees its queue; a
// connection's descriptor is closed only when its last holder lets go, so a
// thread still using it never writes to a reused descriptor.
//
// Connections that have not logged in are bounded, per peer address and in
// all (ConnectProp.MaxPendingLoginsPerAddress, MaxPendingLogins). A new
// connection beyond the per-address limit is closed at once; at the total
// limit, the oldest waiting connection of the address that holds the most is
// closed to make room, so that a crowd of addresses cannot keep a newcomer
// out. Both are reported through OnConnectionRefused, once a minute per
// address. A connection that has not logged in within
// ConnectProp.LoginTimeout seconds is closed by the same loop timer that
// looks for stalled receivers.
//
// The message loop must outlive the engine's activity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "HalvexBase.h"
#include "MainLoop.h"

namespace hx {

class TNativeConnection;

class THalvexNative : public THalvexEngine {
 public:
  THalvexNative();
  /// Deactivates the bound server, closes every connection and the listener.
  ~THalvexNative() override;

  bool GetActive() override { return FActive; }
  /// Listens on all IPv4 interfaces on the server's ConnectProp.Port (0: a
  /// port the system picks, see BoundPort), or closes every connection, last
  /// first, and stops listening. A port that cannot be listened on raises
  /// HxException. Main thread.
  void SetActive(bool Value) override;
  bool SendPacket(ThxUser& user, TSharedPacket packet) override;
  /// A batch holds back the writes of connections whose queue was empty when
  /// the batching thread sent to them; it writes them when it ends, when it
  /// is flushed, and whenever the copies it holds back pass 1 MiB.
  void BeginSendBatch() override;
  void EndSendBatch() override;
  void FlushSendBatch() override;
  void GetRemoteAddress(ThxUser& user, std::string& address) override;
  bool IsConnected(ThxUser& user) override;
  void CloseConnection(ThxUser& user) override;

  /// The port being listened on; 0 while not listening.
  uint16_t BoundPort() const { return FBoundPort; }
  /// Connections currently open.
  size_t ConnectionCount();

 private:
  void Listen(uint16_t port);
  void StopListening();
  void OnListenEvent(unsigned events);
  void ClientConnect(int fd, const std::string& address);
  void OnClientEvent(const std::shared_ptr<TNativeConnection>& connection, unsigned events);
  void ReadJob(const std::shared_ptr<TNativeConnection>& connection, const std::shared_ptr<ThxUser>& user);
  /// The client disconnect notification: closes the connection once and, when
  /// it had a user, lets the server end it. Any thread.
  void CloseNative(const std::shared_ptr<TNativeConnection>& connection);
  /// Closes a connection from the main thread (peer gone, socket error).
  void CloseOnMainThread(const std::shared_ptr<TNativeConnection>& connection);
  static std::shared_ptr<TNativeConnection> ConnectionOf(ThxUser& user);
  void RearmRead(const std::shared_ptr<TNativeConnection>& connection);
  /// Writes what the socket takes now and switches the write watch to match;
  /// the connection's send lock is held. Any thread.
  TOutgoingQueue::TFlush FlushLocked(TNativeConnection& connection);
  /// The write watch fired: false when the connection failed. Main thread.
  bool Flush(const std::shared_ptr<TNativeConnection>& connection);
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
  /// Reports a connection that fell too far behind and closes it as a client
  /// error would. Any thread.
  void Cut(const std::shared_ptr<TNativeConnection>& connection, size_t pending, const std::string& reason);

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
  /// Lets posted closes know whether the engine still exists.
  std::shared_ptr<THalvexNative*> FSelf;
};

}  // namespace hx
