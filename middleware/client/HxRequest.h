// The request: the middleware's client component. TSocketRequest does the
// work (connect and log in, send, blocking requests, delivery of received
// messages, services and pinging) through a client engine; TCustomRequest
// adds nothing; TRequest is the class programs use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ClientServerLock.h"
#include "ClientWait.h"
#include "HxCondition.h"
#include "HxClientEvents.h"
#include "HxClientProps.h"
#include "HxClientTypes.h"
#include "HxParams.h"
#include "HxRequestBase.h"
#include "HxThreadTypes.h"

namespace hx {

class TClientEngine;
class TMsgQueue;
class TMsgInQueue;
class TThreadedWork;
class TTimeOutThread;
class TgStream;

/// The request component.
///
/// Threads and locks:
///  - Properties and connect/disconnect are meant for the application's
///    thread; the property objects and the state strings are safe to read
///    from any thread.
///  - FConnectLock (re-entrant) serializes connecting and disconnecting.
///  - FRequestLock (re-entrant) lets one SendWait or RawSend run at a time;
///    a second caller on another thread blocks until the first has finished.
///  - FPendingLock guards the pending identifier together with the reply
///    list: the thread that delivers a reply moves it into the reply list and
///    clears the pending identifier under it; SendWait reads the reply under
///    it after the wait.
///  - FWorkLock guards the work manager, the outgoing queue and the two ping
///    timers, which other threads use while the application may replace them.
///  - FStateLock guards LastError, ServerBanner and ServerDateFormat.
///  - FBusyLock guards the busy flag's changes and the threads running
///    DoDisconnected; FBusyChanged is notified when either changes, so that
///    the destructor waits for a request to end and Disconnect for the end of
///    the connection being handled on another thread.
///  - The shared outgoing list is not locked: BroadcastMsg, SendClientMsg and
///    the requests must not run on two threads at once. The outgoing queue,
///    the answer to a question and the ping build packets of their own.
///  - Writes to the connection hold the engine's write lock for a whole packet.
class TSocketRequest : public TRequestBase {
 public:
  static constexpr uint32_t kDefaultBulkPacketSize = 40960;
  static constexpr int32_t kDefaultTimeOut = 5;
  /// Error code reported with OnError for a request that timed out.
  static constexpr int32_t kTimeOutErrorCode = 101;
  /// Error code reported with OnError when the received bytes could not be cut
  /// into packets (a PacketLength above MaxPacketSize, or below 4); the
  /// connection has been closed.
  static constexpr int32_t kPacketRefusedErrorCode = 102;
  /// Error code reported with OnError when a received message would decode to
  /// more than the decoding budget allows (DecodeLimits); the connection has
  /// been closed.
  static constexpr int32_t kDecodeLimitErrorCode = 103;
  /// Error code reported with OnError when the TLS handshake failed or did
  /// not finish within TimeOut (the connect fails), and when a TLS session
  /// failed later (the connection has been closed).
  static constexpr int32_t kTlsErrorCode = 104;
  /// Error code reported with OnError when the server's certificate was not
  /// accepted (TlsProp, OnServerCertificate); the connection was closed
  /// before anything was sent.
  static constexpr int32_t kCertificateRefusedErrorCode = 105;
  /// How long Disconnect waits for the end of the connection that another
  /// thread is handling (its OnDisconnected included) before it returns.
  static constexpr int kDisconnectWaitMs = 5000;

  TSocketRequest();
  /// Ends a request in progress (its wait is aborted), waits for it to
  /// return, disconnects and frees what the request owns.
  ~TSocketRequest() override;

  // ---- Published properties ---------------------------------------------------
  /// An outgoing packet longer than this is written in pieces of this many
  /// bytes with a 1 ms pause between them; 0 writes it at once.
  uint32_t BulkPacketSize() const { return FBulkPacketSize.load(); }
  void SetBulkPacketSize(uint32_t value) { FBulkPacketSize.store(value); }
  TServerLock& ServerLock() { return FServerLock; }
  /// Copies Timeout, Interval, AutoRepeat and LockName.
  void SetServerLock(const TServerLock& value) { FServerLock.Assign(value); }
  ThxThreadModel ThreadModel() const { return FThreadModel.load(); }
  /// Refused while connected; otherwise a new work manager is created.
  void SetThreadModel(ThxThreadModel value);
  int32_t ThreadCount() const { return FThreadCount.load(); }
  /// Below 1 is refused. Used when a work manager is next created.
  void SetThreadCount(int32_t value);
  TCursor WaitCursor() const { return FWaitCursor.load(); }
  void SetWaitCursor(TCursor value) { FWaitCursor.store(value); }
  /// Seconds: the connect limit and the reply limit. 0 or less means no
  /// limit for connecting and for blocking-mode waits; a message-processing
  /// wait given 0 keeps the reply waiter's previous limit (none at first).
  int32_t TimeOut() const { return FTimeOut.load(); }
  void SetTimeOut(int32_t value) { FTimeOut.store(value); }
  int GetTimeOut() override { return TimeOut(); }
  TRequestOptions Options() const { return TRequestOptions(FOptions.load()); }
  void SetOptions(TRequestOptions value) { FOptions.store(value.Bits()); }
  bool HasOption(TRequestOption option) const { return Options().Contains(option); }
  /// Seconds between pings; 0 disables pinging. Refused while connected.
  int32_t PingInterval() const { return FPingInterval.load(); }
  void SetPingInterval(int32_t value);
  TClientEngine* ClientEngine() const { return FClientEngine.load(); }
  /// Refused while connected. Unbinds the old engine and binds the new one.
  void SetClientEngine(TClientEngine* value);
  ThxClientConnectProp& ConnectProp() { return FConnectProp; }
  /// Copies the connection settings of value (not its Banner).
  void SetConnectProp(const ThxClientConnectProp& value) { FConnectProp.Assign(value); }
  /// Encryption (off by default) and the expected server's fingerprint.
  ThxClientTlsProp& TlsProp() { return FTlsProp; }
  const ThxClientTlsProp& TlsProp() const { return FTlsProp; }
  void SetTlsProp(const ThxClientTlsProp& value) { FTlsProp.Assign(value); }
  /// Compression threshold of the outgoing list.
  uint32_t MinCompressSize() const { return FMinCompressSize.load(); }
  void SetMinCompressSize(uint32_t value) { FMinCompressSize.store(value); }
  /// Largest PacketLength accepted from the server; 0 (the default) means no
  /// limit. A longer packet closes the connection as soon as its length
  /// field arrives, before anything is allocated for it, and is reported
  /// through LastError and OnError (kPacketRefusedErrorCode). Applies to
  /// every packet whose length field arrives after it is set.
  uint32_t MaxPacketSize() const { return FMaxPacketSize.load(); }
  void SetMaxPacketSize(uint32_t value) { FMaxPacketSize.store(value); }

  // ---- Events (assign them before connecting) ---------------------------------
  TOnReceiveMsg OnReceiveMsg;
  TOnReceiveWaitMsg OnReceiveWaitMsg;
  TOnReceiveServerMsg OnReceiveServerMsg;
  TRequestNotifyEvent OnConnected;
  TRequestNotifyEvent OnDisconnected;
  TOnError OnError;
  /// The TLS server's certificate, before anything is sent (TlsProp).
  TOnServerCertificate OnServerCertificate;
  /// Reception progress of the packet arriving.
  THxOnProgress OnProgress;
  THxReceiveCustomStream OnReceiveCustomStream;
  TOnPongEvent OnPong;
  TRequestNotifyEvent OnPingTimeout;

  // ---- Platform hooks (do nothing until set) -----------------------------------
  /// The error box: shows a text with the caption "Error".
  TErrorBoxHook ErrorBoxHook;
  /// The screen cursor: WaitCursor while connecting or waiting, then crDefault.
  TCursorHook CursorHook;

  // ---- Public state ------------------------------------------------------------
  /// Sent at log-in as "DATA" when not empty; replaced by the reply's "DATA"
  /// after a successful log-in. Application thread.
  ThxParams& LoginParams() { return FLoginParams; }
  std::string LastError() const;
  /// The "BANNER" of the last log-in reply.
  std::string ServerBanner() const;
  /// The "DATEFORMAT" of the last log-in reply; before that, and when the
  /// reply has none, the local short date format.
  std::string ServerDateFormat() const;
  /// The identifier of the request whose reply is awaited: 0 none, -1
  /// cancelled.
  int32_t PendingID() const;
  /// The connection is encrypted (TLS). Any thread.
  bool Encrypted() const;
  /// The SHA-256 fingerprint of the server's certificate (64 upper-case hex
  /// digits) on a TLS connection once its handshake is done; empty for a
  /// plain one. It stays after the connection ended, until the next connect.
  /// Any thread.
  std::string ServerFingerprint() const;

  // ---- Connection ----------------------------------------------------------------
  bool GetConnected() override;
  /// Connects and logs in, or disconnects.
  void SetConnected(bool value) override;

  // ---- Sending --------------------------------------------------------------------
  /// Encodes the list into one packet and writes it (in BulkPacketSize
  /// pieces). With doAutoConnect it connects first when not connected.
  void Send(TmList& list) override;
  /// The blocking request: sends the outgoing list (whose "ID" is requestId)
  /// and waits for the reply with that identifier. True when the reply's
  /// "RESULT" is true; the reply's items then move into replyList when one is
  /// given. The timeOut argument is not used: TimeOut rules.
  bool SendWait(TmList* replyList, int32_t requestId, int32_t timeOut) override;
  /// A message to other users (a comma-separated list of names; empty for
  /// everyone else on the channel). No reply is awaited.
  void BroadcastMsg(const std::string& command, const Variant& data, const std::string& users);
  /// A message to the server's client-message handler. No reply is awaited.
  void SendClientMsg(const std::string& command, const Variant& data);
  /// A message to the server's client-message handler, waiting for its
  /// answer: result receives the reply's "DATA"; true when the request
  /// succeeded and the handler's "MSGRLT" is true.
  bool SendClientMsgWait(const std::string& command, const Variant& data, Variant& result) override;

  // ---- Services ---------------------------------------------------------------------
  /// Sends an already encoded request. Without wait it returns true once
  /// sent; with wait it gives the request a new identifier, waits for the
  /// reply and encodes it into output. Raises "Invalid raw stream format"
  /// when input is not a list packet.
  bool RawSend(TStream& input, TStream* output, bool wait) override;
  bool Lock(const std::string& name, int32_t seconds) override;
  bool Unlock(const std::string& name, int32_t seconds) override;
  bool CheckLock(const std::string& name) override;
  /// The server's next value for field; 0 when the request failed.
  int64_t GetUniqueID(const std::string& field, int32_t increment) override;
  /// On success list holds the lines of the reply's "DATA".
  void GetTableNames(std::vector<std::string>& list, bool systemTables) override;
  bool StartTransaction() override;
  bool Commit() override;
  bool Rollback() override;
  bool InTransaction() override;

  /// Called before the log-in list is built. Does nothing here.
  virtual void BeforeLogIn() {}

  /// The reply waiter (the engine's blocking wait watches it).
  TWaitThread& ReplyWaiter() { return *FWaiter; }

  /// The engine's check of a TLS server after the handshake (connecting
  /// thread): accepted when fingerprint equals TlsProp's Fingerprint, unless
  /// OnServerCertificate decides otherwise.
  bool CheckServerCertificate(const std::string& fingerprint);

 protected:
  /// The log-in after the engine connected.
  virtual void DoConnected();

 private:
  // Marks a request running (the busy flag) and ends it whatever happens:
  // the reply list empty, nothing pending, the busy flag clear.
  struct TRequestEnd {
    explicit TRequestEnd(TSocketRequest* request);
    ~TRequestEnd();
    TSocketRequest* self;
  };
  // Ends the wait just armed when the request is being destroyed: the
  // destructor's abort may have come before the wait was armed.
  void AbortWaitIfDestroying();
  // Waits until no other thread is inside DoDisconnected, for at most
  // kDisconnectWaitMs.
  void WaitForDisconnectHandling();
  friend class TClientEngine;
  friend class TClientNative;
  friend class TMsgQueue;

  // Connecting and disconnecting (HxRequest.cpp).
  void ConnectToServer();
  void DisconnectFromServer();
  // The end of the connection, from either side (called by the engine).
  void DoDisconnected();
  // The bound engine is being destroyed.
  void EngineDestroyed(TClientEngine* engine);
  void ReportProgress(int64_t cur, int64_t total);
  // Received bytes or a received message were refused for reason: LastError
  // := "Halvex: Connection closed (operation)" CR LF reason, the connection is
  // closed, then OnError (code, LastError) and, unless handled, the error box
  // with doShowDlgOnFailRequest. Nothing happens when the connection has
  // ended already (a refusal is reported once). Any thread.
  void RefuseReceived(int32_t code, const char* operation, const std::string& reason);
  // Decodes item name of a received message charging budget; a value over
  // budget refuses the message (RefuseReceived) and gives false.
  bool DecodeReceived(const TmList& message, std::string_view name, THxDecodeBudget& budget, Variant& value);
  std::shared_ptr<TThreadedWork> CreateWorkManager(ThxThreadModel model, int32_t count);
  std::shared_ptr<TThreadedWork> WorkManager();
  void SetLastError(const std::string& text);
  void ShowErrorBox(const std::string& text);
  void SetScreenCursor(TCursor cursor);
  void SetPending(int32_t id);
  // Common request body: reports a failed reply (ERRCODE, LastError,
  // OnError, error box) or a time-out.
  void ReportTimeOut();
  // Raises OnError; true when the handler set aHandled.
  bool RaiseError(bool isTimeOut, int32_t code, const std::string& text);
  // Builds a list with the hooks of this request.
  std::unique_ptr<TmList> NewList();
  // Writes a built packet in BulkPacketSize pieces under the engine's write lock.
  void WritePacket(TgStream& packet);

  // Delivery (HxRequestDelivery.cpp).
  void QueuePacket(std::unique_ptr<TgStream> packet);
  void ProcessPacket(THXThread* thread, TgStream& packet);
  void Dispatch(TmList& message, THXThread* thread, THxDecodeBudget& budget);
  void AnswerQuestion(const TmList& question, const Variant& result);
  // The outgoing queue's send step for one queued message.
  void SendQueued(const TMsgInQueue& item);

  // Pinging (HxRequestServices.cpp).
  void StartPinging();
  void StopPinging();
  void SendPing();
  void PingTimedOut();
  // A service request: fills the outgoing list through fill, then SendWait.
  bool ServiceRequest(const char* type, const std::function<void(TmList&)>& fill, TmList* reply);

  // Properties.
  std::atomic<uint32_t> FBulkPacketSize{kDefaultBulkPacketSize};
  TServerLock FServerLock;
  std::atomic<ThxThreadModel> FThreadModel{tmSingleSession};
  std::atomic<int32_t> FThreadCount{1};
  std::atomic<TCursor> FWaitCursor{crHourGlass};
  std::atomic<int32_t> FTimeOut{kDefaultTimeOut};
  std::atomic<uint16_t> FOptions{TRequestOptions{doBlockOnRequest}.Bits()};
  std::atomic<int32_t> FPingInterval{0};
  std::atomic<TClientEngine*> FClientEngine{nullptr};
  ThxClientConnectProp FConnectProp{this};
  ThxClientTlsProp FTlsProp{this};
  std::atomic<uint32_t> FMinCompressSize{0};
  std::atomic<uint32_t> FMaxPacketSize{0};

  // State.
  ThxParams FLoginParams;
  mutable std::mutex FStateLock;
  std::string FLastError;
  std::string FServerBanner;
  std::string FServerDateFormat;

  mutable std::mutex FPendingLock;
  int32_t FPendingID = 0;
  std::unique_ptr<TWaitThread> FWaiter;

  std::mutex FWorkLock;
  std::shared_ptr<TThreadedWork> FWorkManager;
  std::shared_ptr<TMsgQueue> FMsgQueue;
  std::shared_ptr<TTimeOutThread> FPingTimer;
  std::shared_ptr<TTimeOutThread> FPingTimeOut;
  // Timers that were stopped; waited for when the request is destroyed,
  // because their events refer to it.
  std::vector<std::shared_ptr<TTimeOutThread>> FRetiredTimers;

  std::recursive_mutex FConnectLock;
  std::recursive_mutex FRequestLock;
  std::atomic<bool> FDestroying{false};
  std::mutex FBusyLock;
  bool FBusy = false;  // guarded by FBusyLock
  // The threads inside DoDisconnected now; guarded by FBusyLock.
  std::vector<std::thread::id> FDisconnectThreads;
  THxCondition FBusyChanged;
};

/// Adds nothing to TSocketRequest.
class TCustomRequest : public TSocketRequest {
 public:
  using TSocketRequest::TSocketRequest;
};

/// The request programs place on their data modules.
class TRequest : public TCustomRequest {
 public:
  using TCustomRequest::TCustomRequest;
};

}  // namespace hx
