#include "HxUserBase.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <sstream>

#include "HalvexBase.h"
#include "HxBrcast.h"
#include "HxPacket.h"
#include "HxLocalTime.h"
#include "HxServerWork.h"
#include "HxUnBoundReaders.h"
#include "HxUserCommands.h"
#include "MainLoop.h"
#include "ThreadTimeOut.h"
#include "HxSwallow.h"

namespace hx {

namespace {

// How many requests the calling thread is processing (holding their request
// locks); distributions use it to avoid waiting for other request locks.
thread_local int tlsRequestDepth = 0;

// Numbers user objects for their lock owner names; never reused in a process.
std::atomic<uint64_t> gNextObjectNumber{1};

// The reader of a new connection: packets, or one of the unbound framings.
std::unique_ptr<ThxVirtualReader> CreateReader(THalvexBase& server, bool unBound) {
  const int64_t maximum = server.PacketOptions().MaxPacket();
  if (unBound) {
    switch (server.UnBoundOptions().UnBoundEnd()) {
      case ubeEOF:
        return std::make_unique<THxEndMarkerReader>(server.UnBoundOptions().EOFMarker(), maximum);
      case ubeStringSize:
        return std::make_unique<THxSizeTextReader>(maximum);
      case ubeIntSize:
        break;
    }
  }
  return std::make_unique<TByteReader>(maximum);
}

// Marks a user in use for the length of a scope.
class TUseGuard {
 public:
  explicit TUseGuard(ThxUser& user) : user_(user), used_(user.BeginUse()) {}
  ~TUseGuard() {
    if (used_) user_.EndUse();
  }
  bool Used() const { return used_; }

 private:
  ThxUser& user_;
  bool used_;
};

}  // namespace

bool InsideRequest() { return tlsRequestDepth > 0; }

// ---- ThxUserInfo -----------------------------------------------------------------

std::string ThxUserInfo::UserName() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FUserName;
}
std::string ThxUserInfo::Password() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FPassword;
}
std::string ThxUserInfo::Address() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAddress;
}
std::string ThxUserInfo::AddressKey() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAddressKey.empty() ? FAddress : FAddressKey;
}
std::string ThxUserInfo::LocalAddress() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FLocalAddress;
}
std::string ThxUserInfo::Group() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FGroup;
}
void ThxUserInfo::SetUserName(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FUserName = value;
}
void ThxUserInfo::SetPassword(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FPassword = value;
}
void ThxUserInfo::SetAddress(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FAddress = value;
}
void ThxUserInfo::SetAddressKey(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FAddressKey = value;
}
void ThxUserInfo::SetLocalAddress(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FLocalAddress = value;
}
void ThxUserInfo::SetGroup(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FGroup = value;
}

// ---- Construction ------------------------------------------------------------------

ThxUser::ThxUser(THalvexBase* server, std::shared_ptr<THxConnection> connection)
    : FServer(server),
      FReplyList(server),
      FConnection(std::move(connection)),
      FObjectNumber(gNextObjectNumber++) {
  // The unbound setting is read once, here: it decides the reader and how
  // every stream of this connection is handled.
  FUnBound = server->UnBoundOptions().Enabled();
  FReader = CreateReader(*server, FUnBound);
  FReader->SetOwner(this);
  FReader->OnPacket = [this](void*, std::unique_ptr<TgStream>& packet) { PacketReceived(packet); };
  FBroadcaster = std::make_unique<ThxBroadcast>(server, this);
  FConnectTime = NowAsOleDate();
  FIdleTimeout = server->ConnectProp().IdleTimeout();
  FDebugMode = server->HasOption(soDebugMode);
  FUseDB = server->DBProp().UseDB();
  FDataProvider = server->DBProp().Dataprovider();
}

ThxUser::~ThxUser() {
  FClosed = true;
  try {
    StopIdleTimer();
    ReleaseWorker();
  } catch (...) {
    LogSwallowed("ThxUser::~ThxUser");
  }
}

std::shared_ptr<THxConnection> ThxUser::Connection() const {
  std::lock_guard<std::mutex> lock(FConnLock);
  return FConnection;
}

void ThxUser::DropConnection() {
  std::shared_ptr<THxConnection> connection;
  std::lock_guard<std::mutex> lock(FConnLock);
  connection.swap(FConnection);
}

void ThxUser::Connected() {
  std::string address, key, local;
  if (THalvexEngine* engine = FServer->Engine()) {
    engine->GetRemoteAddress(*this, address);
    engine->GetAddressKey(*this, key);
    engine->GetLocalAddress(*this, local);
  }
  FUserInfo.SetAddress(address);
  FUserInfo.SetAddressKey(key);
  FUserInfo.SetLocalAddress(local);
  FOnUserLogin = FServer->OnUserLogin;
  FOnClientMsg = FServer->OnClientMsg;
  std::shared_ptr<TUserWorkMgr> single = FServer->SingleWorkManager();
  std::shared_ptr<TServerWork> own = single ? single->AcquireWork() : nullptr;
  std::shared_ptr<TServerWork> shared = single ? nullptr : FServer->WorkManager();
  std::lock_guard<std::mutex> lock(FWorkLock);
  FOwnWork = std::move(own);
  FSharedWork = shared;
}

std::shared_ptr<TServerWork> ThxUser::Work() {
  std::lock_guard<std::mutex> lock(FWorkLock);
  return FOwnWork ? FOwnWork : FSharedWork.lock();
}

std::vector<std::string> ThxUser::Params() const {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FParams;
}
std::string ThxUser::LockID() const {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FLockID;
}
std::string ThxUser::AppName() const {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FAppName;
}
std::string ThxUser::DatabaseName() const {
  std::lock_guard<std::mutex> lock(FInfoLock);
  return FDatabaseName;
}

// ---- What the commands change ------------------------------------------------------

TmList& ThxUser::ReplyList() {
  assert(InsideRequest());
  return FReplyList;
}

void ThxUser::SetLoginInfo(std::string databaseName, std::string appName, std::string lockID,
                           std::vector<std::string> params) {
  std::lock_guard<std::mutex> lock(FInfoLock);
  FDatabaseName = std::move(databaseName);
  FAppName = std::move(appName);
  FLockID = std::move(lockID);
  FParams = std::move(params);
}

void ThxUser::RefuseLogin(int32_t code, std::string text) {
  std::lock_guard<std::mutex> lock(FInfoLock);
  FRefusalCode = code;
  FRefusalText = std::move(text);
}

std::pair<int32_t, std::string> ThxUser::TakeLoginRefusal() {
  std::lock_guard<std::mutex> lock(FInfoLock);
  std::pair<int32_t, std::string> refusal{FRefusalCode, std::move(FRefusalText)};
  FRefusalCode = 0;
  FRefusalText.clear();
  return refusal;
}

bool ThxUser::RaiseUserLogin(const std::string& userName, const std::string& password, ThxParams* clientParams,
                             ThxParams* replyParams) {
  if (!FOnUserLogin) return true;
  bool accept = true;
  bool useDB = FUseDB;
  FOnUserLogin(FServer, this, userName, password, clientParams, replyParams, useDB, accept);
  if (FUseDB) FUseDB = useDB;  // a handler may switch the data services off, never on
  return accept;
}

void ThxUser::RaiseClientMsg(const std::string& command, const Variant& params, Variant& result, bool& handled) {
  if (FOnClientMsg) FOnClientMsg(FServer, this, command, params, result, handled);
}

// ---- State and use -------------------------------------------------------------------

bool ThxUser::IsClosed() const { return FClosed || !FServer->IsActiveState(); }

bool ThxUser::IsConnected() {
  THalvexEngine* engine = FServer->Engine();
  return engine != nullptr && engine->IsConnected(*this);
}

bool ThxUser::IsEncrypted() {
  THalvexEngine* engine = FServer->Engine();
  return engine != nullptr && engine->IsEncrypted(*this);
}

bool ThxUser::BeginUse() {
  if (IsClosed()) return false;
  std::lock_guard<std::mutex> lock(FUseLock);
  ++FUseCount;
  return true;
}

void ThxUser::EndUse() {
  std::lock_guard<std::mutex> lock(FUseLock);
  if (FUseCount > 0) --FUseCount;
}

int ThxUser::UseCount() {
  std::lock_guard<std::mutex> lock(FUseLock);
  return FUseCount;
}

void ThxUser::LockRequests() { FRequestLock.lock(); }
bool ThxUser::TryLockRequests() { return FRequestLock.try_lock(); }
void ThxUser::UnlockRequests() { FRequestLock.unlock(); }

bool ThxUser::MarkReleased() {
  if (FReleased.exchange(true)) return false;
  FReleaseTime = NowAsOleDate();
  return true;
}

bool ThxUser::ReleasedWhileBusy() {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FReleasedWhileBusy;
}

// ---- Idle time-out ----------------------------------------------------------------------

void ThxUser::StartIdleTimer() {
  if (FIdleTimeout == 0) return;
  const int seconds = static_cast<int>(std::min<uint32_t>(FIdleTimeout, INT_MAX / 1000));
  // The timer holds the user weakly: a user that is gone ends its timer.
  std::weak_ptr<ThxUser> weak = weak_from_this();
  std::shared_ptr<TTimeOutThread> timer = TTimeOutManager::StartTimer(
      seconds, Variant(), false, nullptr, [weak](TTimeOutThread* t, Variant&, const TWorkObject&, bool& done) {
        if (std::shared_ptr<ThxUser> user = weak.lock()) user->IdleCheck(t, done);
      });
  {
    std::lock_guard<std::mutex> lock(FTimerLock);
    FIdleTimer = timer;
  }
  FServer->AddIdleTimer(timer);
  // A release that came meanwhile found no timer to stop.
  if (FClosed) StopIdleTimer();
}

void ThxUser::RestartIdleTimer() {
  std::lock_guard<std::mutex> lock(FTimerLock);
  if (FIdleTimer) FIdleTimer->Reset();
}

void ThxUser::StopIdleTimer() {
  std::shared_ptr<TTimeOutThread> timer;
  {
    std::lock_guard<std::mutex> lock(FTimerLock);
    timer.swap(FIdleTimer);
  }
  if (timer) timer->Terminate();
}

void ThxUser::IdleCheck(TTimeOutThread* timer, bool& done) {
  if (IsClosed()) return;  // the timer ends
  if (FBusy) {
    // A request is running: count again from zero.
    done = false;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FTimerLock);
    if (FIdleTimer.get() == timer) FIdleTimer.reset();
  }
  if (!IsClosed() && !FDisconnecting) Disconnect();
}

// ---- Sending ------------------------------------------------------------------------

TSharedPacket BuildPacket(THalvexBase& server, TmList& list) {
  list.Compress = server.PacketOptions().Compress();
  list.AssignHooks(server);
  TgStream stream;
  list.SaveToStream(stream);
  return std::make_shared<const std::vector<uint8_t>>(stream.Memory(), stream.Memory() + stream.Size());
}

bool ThxUser::SendList(TmList& list) {
  if (!IsConnected()) return false;
  SendShared(BuildPacket(*FServer, list));
  return true;
}

void ThxUser::SendShared(const TSharedPacket& packet) {
  if (IsClosed() || !FServer->IsActiveState() || !packet) return;
  try {
    if (THalvexEngine* engine = FServer->Engine()) engine->SendPacket(*this, packet);
  } catch (...) {
    LogSwallowed("ThxUser::SendShared");
  }
}

void ThxUser::SendStream(const uint8_t* data, size_t size) {
  if (IsClosed() || !FServer->IsActiveState() || size == 0) return;
  SendShared(std::make_shared<const std::vector<uint8_t>>(data, data + size));
}

void ThxUser::SendStream(const TMemoryStream& packet) {
  SendStream(packet.Memory(), static_cast<size_t>(packet.Size()));
}

void ThxUser::ReplyHeader(TmList& list, bool ok) {
  list.Clear();
  list.AddInteger("ID", FRequestID);
  list.AddByte("RESULT", ok ? 1 : 0);
}

void ThxUser::SendResult(bool ok, const std::string& message, int32_t code) {
  TmList list(FServer);
  ReplyHeader(list, ok);
  list.AddString("MSG", message);
  if (!ok) list.AddInteger("ERRCODE", code);
  SendList(list);
}

void ThxUser::SendServerMsg(const std::string& command, const Variant& data) {
  TUseGuard use(*this);
  if (!use.Used() || IsClosed()) return;
  // A list of its own: a reply that a request of this user may be building in
  // FReplyList at this moment stays untouched.
  TmList list(FServer);
  list.AddString("TYPE", "SERVERMSG");
  list.AddString("COMMAND", command);
  if (!data.IsNull()) list.AddVariant("DATA", data);
  SendList(list);
}

void ThxUser::AnswerPing() {
  int32_t version = 0;
  if (FServer->OnGetVersionInfo) FServer->OnGetVersionInfo(FServer, this, version);
  TgStream pong;
  BuildPongPacket(pong, version);
  SendStream(pong);
  if (FServer->ConnectProp().ResetIdleTimeOnPing()) RestartIdleTimer();
}

// ---- Ending ----------------------------------------------------------------------------

void ThxUser::Disconnect() {
  if (FDisconnecting.exchange(true)) return;
  if (IsClosed()) return;
  THalvexEngine* engine = FServer->Engine();
  if (engine && engine->IsConnected(*this)) {
    // The engine's disconnect notification runs at once on this thread.
    engine->CloseConnection(*this);
    return;
  }
  std::shared_ptr<ThxUser> self = shared_from_this();
  if (FLoggedIn) {
    FClosed = true;
    if (FServer->IsActiveState()) FServer->RemoveUser(this);
  }
  FServer->ReleaseUser(self);
}

void ThxUser::CleanupUser() {
  FClosed = true;
  if (FReader) FReader->Close();
  try {
    StopIdleTimer();
  } catch (...) {
    LogSwallowed("ThxUser::CleanupUser");
  }
  try {
    if (FServer->IsActiveState()) {
      // A log-in that was still running when the connection ended may have
      // listed the user after its release began; it leaves the list here.
      FServer->RemoveUser(this);
    }
  } catch (...) {
    LogSwallowed("ThxUser::CleanupUser");
  }
  if (!FLoggedIn) {
    // A connection that never logged in ran no request that could still
    // need its worker: it goes back now, not when a sweep frees the user, so
    // that threads follow the connections.
    try {
      ReleaseWorker();
    } catch (...) {
      LogSwallowed("ThxUser::CleanupUser");
    }
    return;
  }
  try {
    if (std::shared_ptr<TServerWork> work = Work()) work->CancelWork(this);
  } catch (...) {
    LogSwallowed("ThxUser::CleanupUser");
  }
  try {
    ThxUserCommands(*this).ReleaseLocks();
  } catch (...) {
    LogSwallowed("ThxUser::CleanupUser");
  }
  bool busy;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (FBusy) FReleasedWhileBusy = true;
    busy = FReleasedWhileBusy;
  }
  try {
    if (FServer->HasOption(soCollectThreadOnDisconnect) && !busy) ReleaseWorker();
  } catch (...) {
    LogSwallowed("ThxUser::CleanupUser");
  }
}

bool ThxUser::UnBoundLogin() {
  if (FOnUserLogin) FUseDB = FServer->DBProp().UseDB();
  if (!RaiseUserLogin(std::string(), std::string(), nullptr, nullptr)) {
    Disconnect();
    return false;
  }
  FLoggedIn = FServer->UnBoundOptions().AutoLoggedin();
  return true;
}

void ThxUser::ReleaseWorker() {
  std::shared_ptr<TServerWork> work;
  {
    std::lock_guard<std::mutex> lock(FWorkLock);
    work.swap(FOwnWork);
  }
  // Dropped outside the lock: the last reference hands the work back.
}

void ThxUser::RunSynchronized(const std::function<void()>& event) { RunOnMainThread(event); }

// ---- Receiving ---------------------------------------------------------------------------

void ThxUser::DataReceived(const uint8_t* buffer, int64_t count) {
  if (IsClosed() || !FReader || FReader->Failed() || count <= 0) return;
  const bool fed = FReader->Feed(buffer, count);
  QueueArrived();
  if (!fed) Disconnect();
}

void ThxUser::PacketReceived(std::unique_ptr<TgStream>& packet) {
  if (FServer->Changing()) return;  // dropped while Active is being changed
  std::unique_ptr<TgStream> taken = std::move(packet);
  if (!FLoggedIn && FServer->HasOption(soSyncLogin)) {
    // Log-in packets run on the main thread; the reader waits for them.
    // What arrived before goes to the worker first, as it came first.
    QueueArrived();
    RunSynchronized([&] { ProcessPacket(std::move(taken), nullptr); });
    return;
  }
  FArrived.push_back(std::move(taken));
}

void ThxUser::QueueArrived() {
  if (FArrived.empty()) return;
  auto packets = std::make_shared<std::vector<std::unique_ptr<TgStream>>>(std::move(FArrived));
  FArrived.clear();
  std::shared_ptr<ThxUser> self = shared_from_this();
  FServer->QueueWork(self, [self, packets](THXThread* thread) {
    // One send batch for the lot: a run of relayed voice blocks reaches each
    // receiver in one write instead of one write per block.
    TSendBatch batch(self->FServer->Engine());
    for (std::unique_ptr<TgStream>& packet : *packets) self->ProcessPacket(std::move(packet), thread);
  });
}

void ThxUser::ProcessPacket(std::unique_ptr<TgStream> packet, THXThread* thread) {
  const bool wasLoggedIn = FLoggedIn;
  bool isPing = false;
  try {
    if (packet && !IsClosed() && IsConnected()) {
      FThread = thread;
      if (FUnBound) {
        // No ping detection, no parsing, no reply: the stream goes to the
        // application as it came.
        ReceiveUnBoundStream(packet);
      } else if (IsPingPacket(*packet)) {
        isPing = true;
        AnswerPing();
      } else {
        TmList list(FServer);
        bool parsed;
        try {
          parsed = list.LoadFromStream(*packet);
        } catch (...) {
          if (FDebugMode) throw;
          parsed = false;  // a body that does not expand is a bad packet too
        }
        if (!parsed) {
          SendResult(false, "Invalid packet received", 99102);
        } else if (list.GetStringByName("TYPE", "") == "@CUSTOM") {
          // Custom stream: "DATA" replaces the packet's bytes; no reply.
          packet->SetSize(0);
          packet->SetPosition(0);
          list.GetStreamByName("DATA", *packet);
          packet->SetPosition(0);
          if (FServer->OnReceiveCustomStream) {
            std::unique_ptr<TMemoryStream> stream = std::move(packet);
            FServer->OnReceiveCustomStream(FServer, this, list.GetStringByName("COMMAND", ""), stream);
          }
        } else if (!IsClosed() && IsConnected()) {
          Dispatch(list);
          // The first packet of a connection (normally its log-in) is the
          // trigger of a sweep under swoConnect.
          if (!wasLoggedIn && FServer->SweepOption() == swoConnect) FServer->Sweep();
        }
      }
    }
  } catch (...) {
    if (FDebugMode) {
      if (!isPing && !FLoggedIn) Disconnect();
      throw;
    }
  }
  // Anything but an accepted log-in (or a ping) ends an unauthenticated connection.
  if (!isPing && !FLoggedIn) Disconnect();
}

void ThxUser::ReceiveUnBoundStream(std::unique_ptr<TgStream>& stream) {
  FLastActivity = NowAsOleDate();
  if (!FServer->OnReceiveUnBoundStream) return;
  // A handler that moves the stream out takes it over.
  std::unique_ptr<TMemoryStream> data = std::move(stream);
  FServer->OnReceiveUnBoundStream(FServer, this, data);
}

void ThxUser::Dispatch(TmList& list) {
  if (IsClosed()) return;
  TUseGuard use(*this);
  if (!use.Used()) return;
  FBusy = true;
  {
    std::lock_guard<std::recursive_mutex> requestLock(FRequestLock);
    ++tlsRequestDepth;
    FReplyList.Clear();
    try {
      const std::string type = list.GetStringByName("TYPE", "");
      // Only relays share a send batch; before any other request (which may
      // take long) the copies held back so far are written.
      if (!SameNameAscii(type, "BROADCAST")) {
        if (THalvexEngine* engine = FServer->Engine()) engine->FlushSendBatch();
      }
      if (type == "LOGIN" || FLoggedIn) {
        FRequestID = list.GetIntegerByName("ID", 0);
        FLastActivity = NowAsOleDate();
        RestartIdleTimer();
        ThxUserCommands(*this).Run(type, list);
      }
    } catch (...) {
      // A failing request (its handlers included) leaves the user connected.
      LogSwallowed("ThxUser::Dispatch");
    }
    try {
      FBroadcaster->Reset();
      FReplyList.Clear();
    } catch (...) {
      LogSwallowed("ThxUser::Dispatch");
    }
    --tlsRequestDepth;
  }
  FBusy = false;
  std::lock_guard<std::mutex> lock(FStateLock);
  if (FReleasedWhileBusy) {
    // The connection ended during this request: finish what its release left.
    FReleasedWhileBusy = false;
    if (FServer->HasOption(soCollectThreadOnDisconnect)) {
      try {
        ReleaseWorker();
      } catch (...) {
        LogSwallowed("ThxUser::Dispatch");
      }
    }
  }
}

// ---- Posted deliveries -----------------------------------------------------------------

void ThxUser::PostToUser(TSharedPacket packet, bool block) {
  if (IsClosed() || !packet) return;
  std::shared_ptr<ThxUser> self = shared_from_this();
  FServer->QueueWork(self, [self, packet, block](THXThread*) { self->DeliverPosted(packet, block); });
}

void ThxUser::DeliverPosted(const TSharedPacket& packet, bool block) {
  try {
    if (FServer->IndexOfUser(this, true) == -1 || !FServer->IsActiveState() || IsClosed()) return;
    std::unique_lock<std::recursive_mutex> requestLock(FRequestLock, std::defer_lock);
    if (block) requestLock.lock();
    TUseGuard use(*this);
    if (use.Used() && !IsClosed()) SendShared(packet);
  } catch (...) {
    LogSwallowed("ThxUser::DeliverPosted");
  }
}

}  // namespace hx
