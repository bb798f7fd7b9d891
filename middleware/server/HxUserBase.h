// ThxUser: the server's object for one connection. It owns the connection's
// packet reader, the identity the log-in supplied, the worker its requests run
// on, its locks and the reply list; it turns each complete packet into a
// request and frames it (request lock, identifier, idle timer, the end of the
// request). What each command does and answers is ThxUserCommands
// (HxUserCommands.h), which works on the user through its public methods.
//
// Lifetime: users are held by std::shared_ptr. The engine holds a user from
// accept until its connection ends, the server's list while it is logged in,
// the server's released-user list from its release until a sweep (while the
// server is Active), and every queued job, timer event and distribution holds
// the users it works on; a user is freed when the last of them lets go, so
// nothing is ever sent to or read from a freed user. After its release a user
// is closed: nothing is sent to it or read from it any more.
//
// Sending never waits for the receiver: packets go to the connection's
// outgoing queue in the engine, which keeps them in order and whole.
//
// Locks (never two of one user at once):
//   FRequestLock  held while a request is processed (Dispatch) and by blocked
//                 distributions; re-entrant, so a request's own blocked server
//                 message does not wait for itself.
//   FStateLock    guards FReleasedWhileBusy.
//   FUseLock      guards FUseCount.
//   FTimerLock    guards the idle timer reference.
//   FConnLock     guards the connection reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HxList.h"
#include "HxOutQueue.h"
#include "HxReader.h"
#include "HxServerEvents.h"
#include "HxStream.h"
#include "HxVariant.h"

namespace hx {

class THalvexBase;
class THxConnection;
class ThxBroadcast;
class TServerWork;
class THXThread;
class TTimeOutThread;

/// The identity of a user. UserName, Password and Group come from the log-in,
/// Address (dotted decimal) from the accepted connection. Safe from any thread.
class ThxUserInfo {
 public:
  std::string UserName() const;
  std::string Password() const;
  std::string Address() const;
  /// What per-address limits, throttling and bans count the peer by: the
  /// address, or an IPv6 peer's /64 (HxPeerAddress.h).
  std::string AddressKey() const;
  /// The server's own address that the peer reached (empty when the engine
  /// does not tell). Equal to Address() for a peer on the server's own
  /// machine that connected the ordinary way.
  std::string LocalAddress() const;
  std::string Group() const;
  void SetUserName(const std::string& value);
  void SetPassword(const std::string& value);
  void SetAddress(const std::string& value);
  void SetAddressKey(const std::string& value);
  void SetLocalAddress(const std::string& value);
  void SetGroup(const std::string& value);
  /// Used only by the data services.
  bool ReadOnly = false;

 private:
  mutable std::mutex FLock;
  std::string FUserName, FPassword, FAddress, FAddressKey, FLocalAddress, FGroup;
};

/// The server's object for one connection.
class ThxUser : public std::enable_shared_from_this<ThxUser> {
 public:
  /// Created by the server's user class for every accepted connection.
  ThxUser(THalvexBase* server, std::shared_ptr<THxConnection> connection);
  virtual ~ThxUser();
  ThxUser(const ThxUser&) = delete;
  ThxUser& operator=(const ThxUser&) = delete;

  /// Hook at the end of construction (called by the server right after).
  virtual void AfterCreate() {}

  // ---- What the application reads ---------------------------------------------
  ThxUserInfo FUserInfo;
  THalvexBase* FServer;
  /// "PARAMS" of the log-in, one entry per line.
  std::vector<std::string> Params() const;
  std::string LockID() const;
  std::string AppName() const;
  std::string DatabaseName() const;
  bool LoggedIn() const { return FLoggedIn; }
  bool UseDB() const { return FUseDB; }
  int32_t RequestID() const { return FRequestID; }
  double ConnectTime() const { return FConnectTime; }
  double LastActivity() const { return FLastActivity; }
  /// When the user was released (OLE date); 0 before.
  double ReleaseTime() const { return FReleaseTime; }
  /// Seconds without a request before the user is disconnected; 0 = never.
  uint32_t IdleTimeout() const { return FIdleTimeout; }
  /// The connection speaks unframed streams instead of packets.
  bool UnBound() const { return FUnBound; }
  /// The worker that last processed a packet of this user (null on the main thread).
  THXThread* Thread() const { return FThread; }

  // ---- Operations ---------------------------------------------------------------
  /// Closed: being released, or the server is not Active. Nothing is sent to
  /// a closed user or read from it.
  bool IsClosed() const;
  /// Asks the engine whether the connection is still connected.
  bool IsConnected();
  /// The connection is encrypted (TLS). Any thread.
  bool IsEncrypted();
  /// Fails when closed, else counts one more operation using the user.
  bool BeginUse();
  void EndUse();
  int UseCount();
  void LockRequests();
  /// Takes the request lock only when it is free (or already this thread's);
  /// a distribution that must not wait uses it. Any thread.
  bool TryLockRequests();
  void UnlockRequests();
  /// Serializes list and writes it; false (nothing sent) when not connected.
  bool SendList(TmList& list);
  /// Queues a built packet for this user's connection unless closed or the
  /// server is not Active; returns at once. A packet shared by several
  /// receivers is queued for each without a copy. Exceptions are swallowed.
  void SendShared(const TSharedPacket& packet);
  /// The same for bytes the caller keeps: they are copied once.
  void SendStream(const uint8_t* data, size_t size);
  void SendStream(const TMemoryStream& packet);
  /// The result reply: "ID", "RESULT", "MSG" and, on failure, "ERRCODE".
  void SendResult(bool ok, const std::string& message, int32_t code);
  /// "TYPE" = "SERVERMSG", "COMMAND", "DATA" (unless Null) to this user.
  void SendServerMsg(const std::string& command, const Variant& data);
  /// Ends the connection (once); OnDisconnect and the release follow at once
  /// on the calling thread.
  void Disconnect();
  /// Runs event on the main thread and waits for it.
  void RunSynchronized(const std::function<void()>& event);

  /// Hands received bytes to the reader; the packets they complete are
  /// processed in order by one job on the user's worker. A broken reader
  /// disconnects the user. Runs on the worker of the read job.
  void DataReceived(const uint8_t* buffer, int64_t count);
  /// Posts a built packet to the user's worker (delivered by DeliverPosted).
  void PostToUser(TSharedPacket packet, bool block);

  // ---- Idle time-out ------------------------------------------------------------
  /// Starts the idle timer (at accept, when IdleTimeout is above 0).
  void StartIdleTimer();
  /// The idle countdown starts again from zero; nothing without a timer.
  void RestartIdleTimer();
  /// Ends the timer and forgets it.
  void StopIdleTimer();

  // ---- What the commands change (HxUserCommands.h) ---------------------------------
  /// The reply list of the request in progress. Only on the request's thread
  /// while it holds the request lock (inside Dispatch).
  TmList& ReplyList();
  /// Clears list and writes the reply header: "ID" (the request's) and
  /// "RESULT". Any thread; the request's thread for the reply list.
  void ReplyHeader(TmList& list, bool ok);
  /// Records what the log-in supplied besides the identity in FUserInfo:
  /// "DATABASENAME", "APPNAME", "LOCKID" and the lines of "PARAMS". The
  /// log-in's request thread.
  void SetLoginInfo(std::string databaseName, std::string appName, std::string lockID,
                    std::vector<std::string> params);
  /// Marks the user logged in or not. The log-in's request thread.
  void SetLoggedIn(bool value) { FLoggedIn = value; }
  /// Called by an OnUserLogin handler that refuses (and sets aAccept false):
  /// the refusal's reply carries code and text instead of the generic
  /// refusal (11420, "Can not connect to server. ..."). The log-in's thread.
  void RefuseLogin(int32_t code, std::string text);
  /// The refusal set by the running log-in's handler (code 0: none), which
  /// is forgotten. The log-in's thread.
  std::pair<int32_t, std::string> TakeLoginRefusal();
  /// Raises the OnUserLogin copied at accept, if any; true when the log-in
  /// is accepted (always without a handler). The handler may switch the data
  /// services off, never on. The log-in's thread.
  bool RaiseUserLogin(const std::string& userName, const std::string& password, ThxParams* clientParams,
                      ThxParams* replyParams);
  /// Raises the OnClientMsg copied at accept, if any. The request's thread.
  void RaiseClientMsg(const std::string& command, const Variant& params, Variant& result, bool& handled);
  /// The data provider of the user's data services (DBProp.Dataprovider,
  /// or OnSelectDataProvider's choice at the log-in). Any thread.
  THxDataProvider* DataProvider() const { return FDataProvider; }
  void SetDataProvider(THxDataProvider* value) { FDataProvider = value; }
  /// The user was released (its connection ended). Any thread.
  bool Released() const { return FReleased; }
  /// soDebugMode as it was at accept: failures of a request are not turned
  /// into error replies. Any thread.
  bool DebugMode() const { return FDebugMode; }
  /// Identifies the object in lock owner names; unique within the process.
  uint64_t ObjectNumber() const { return FObjectNumber; }

  // ---- Engine and server internals --------------------------------------------
  std::shared_ptr<THxConnection> Connection() const;
  /// Lets go of the connection (at the release).
  void DropConnection();
  ThxBroadcast& Broadcaster() { return *FBroadcaster; }
  /// The worker this user's jobs go to.
  std::shared_ptr<TServerWork> Work();
  /// Sets up the worker, event copies and address (server's ConnectUser).
  void Connected();
  /// Marks the user closed (the connection is ending).
  void MarkClosed() { FClosed = true; }
  /// The release's clean-up: closed, reader closed, idle timer stopped, and
  /// for a logged-in user: queued work withdrawn, its locks released, its
  /// worker handed back (soCollectThreadOnDisconnect). Exceptions are swallowed.
  void CleanupUser();
  /// Hands back the user's own worker under tmSingleThread.
  void ReleaseWorker();
  /// Set once the user was released; a second release is ignored.
  bool MarkReleased();
  /// True while a request of this user is processed.
  bool Busy() const { return FBusy; }
  /// The connection ended while a request was running; the request's end
  /// finishes the release.
  bool ReleasedWhileBusy();
  /// The log-in of an unbound connection, at accept: OnUserLogin with no
  /// credentials; false (and disconnected) when refused.
  bool UnBoundLogin();

 protected:
  /// One complete packet from the reader: kept for QueueArrived (a log-in
  /// under soSyncLogin runs on the main thread at once instead).
  void PacketReceived(std::unique_ptr<TgStream>& packet);
  /// Submits one job processing the packets kept so far, in one send batch.
  void QueueArrived();
  /// Handles one packet: ping, parse, dispatch; disconnects a user that is
  /// still not logged in afterwards. thread is null on the calling thread.
  void ProcessPacket(std::unique_ptr<TgStream> packet, THXThread* thread);
  /// Frames a request list and runs its command (ThxUserCommands).
  void Dispatch(TmList& list);
  /// Writes a posted delivery on the user's worker.
  void DeliverPosted(const TSharedPacket& packet, bool block);

  void AnswerPing();
  /// The idle timer's event, on the timer's thread.
  void IdleCheck(TTimeOutThread* timer, bool& done);
  /// Hands an unbound stream to OnReceiveUnBoundStream.
  void ReceiveUnBoundStream(std::unique_ptr<TgStream>& stream);

  std::atomic<bool> FDisconnecting{false};
  bool FReleasedWhileBusy = false;  // guarded by FStateLock
  TmList FReplyList;                // guarded by FRequestLock
  std::atomic<bool> FReleased{false};
  std::atomic<double> FReleaseTime{0};
  bool FDebugMode = false;
  std::unique_ptr<ThxVirtualReader> FReader;
  /// Packets the current read completed; only the read job touches them
  /// (one read job of a user runs at a time).
  std::vector<std::unique_ptr<TgStream>> FArrived;
  std::mutex FWorkLock;  // guards the two work references
  /// The user's own worker (tmSingleThread), given back when it is reset.
  std::shared_ptr<TServerWork> FOwnWork;
  /// The server's manager (other models); the server owns it.
  std::weak_ptr<TServerWork> FSharedWork;
  std::atomic<THXThread*> FThread{nullptr};
  std::mutex FTimerLock;  // guards FIdleTimer
  std::shared_ptr<TTimeOutThread> FIdleTimer;
  std::mutex FStateLock;
  mutable std::mutex FInfoLock;  // guards the four log-in strings and the refusal below
  std::string FLockID;
  std::string FAppName;
  std::string FDatabaseName;
  std::vector<std::string> FParams;
  int32_t FRefusalCode = 0;  // guarded by FInfoLock, with its text
  std::string FRefusalText;
  std::mutex FUseLock;
  int FUseCount = 0;
  mutable std::mutex FConnLock;  // guards FConnection
  std::shared_ptr<THxConnection> FConnection;
  std::atomic<bool> FUseDB{false};
  std::atomic<int32_t> FRequestID{0};
  std::atomic<bool> FLoggedIn{false};
  std::atomic<double> FLastActivity{0};
  double FConnectTime = 0;
  uint32_t FIdleTimeout = 0;
  bool FUnBound = false;
  /// Identifies the object in lock owner names.
  const uint64_t FObjectNumber;
  std::unique_ptr<ThxBroadcast> FBroadcaster;
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FBusy{false};
  std::recursive_mutex FRequestLock;
  ThxOnUserLogin FOnUserLogin;
  ThxOnClientMsg FOnClientMsg;
  std::atomic<THxDataProvider*> FDataProvider{nullptr};
};

/// Deliveries of a distribution that the calling thread must not block for:
/// true while the calling thread processes a request (holds a request lock).
bool InsideRequest();

/// Serializes list once with the server's hooks and compression setting, as
/// one packet for any number of receivers. Any thread.
TSharedPacket BuildPacket(THalvexBase& server, TmList& list);

}  // namespace hx
