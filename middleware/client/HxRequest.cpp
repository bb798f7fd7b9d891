// The request: construction, properties, connecting and logging in,
// disconnecting, sending and the blocking request.
#include "HxRequest.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "HxClientEngine.h"
#include "HxException.h"
#include "HxLocalTime.h"
#include "HxPacket.h"
#include "HxTlsIdentity.h"
#include "MsgInQueue.h"
#include "PoolWork.h"
#include "SingleThread.h"
#include "ThreadTimeOut.h"
#include "ThreadWork.h"

namespace hx {

namespace {

// Runs an application event handler; what it raises never reaches the
// socket code or the caller.
template <typename F>
void Guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

// ---- Construction ---------------------------------------------------------------

TSocketRequest::TSocketRequest()
    : FServerDateFormat(ShortDateFormat()), FWaiter(std::make_unique<TWaitThread>()) {
  FWorkManager = CreateWorkManager(FThreadModel.load(), FThreadCount.load());
}

TSocketRequest::~TSocketRequest() {
  FDestroying.store(true);
  {
    std::lock_guard pending(FPendingLock);
    if (FPendingID != 0) FPendingID = -1;
  }
  // A request still waiting is ended at once rather than left to run into
  // its time limit; one that arms its wait after this abort sees FDestroying
  // and ends the wait itself. On the main thread the wait keeps the loop's
  // messages flowing: the request may need the main thread to end.
  FWaiter->Reset();
  {
    std::unique_lock busy(FBusyLock);
    FBusyChanged.WaitUntil(busy, [this] { return !FBusy; });
  }
  // The request has cleared its busy flag; let it leave the request lock too.
  { std::lock_guard request(FRequestLock); }
  Guarded([&] { SetConnected(false); });
  if (TClientEngine* engine = FClientEngine.exchange(nullptr)) {
    TSocketRequest* self = this;
    engine->FRequest.compare_exchange_strong(self, nullptr);
  }
  std::shared_ptr<TMsgQueue> queue;
  std::shared_ptr<TThreadedWork> work;
  std::vector<std::shared_ptr<TTimeOutThread>> timers;
  {
    std::lock_guard lock(FWorkLock);
    queue = std::move(FMsgQueue);
    work = std::move(FWorkManager);
    if (FPingTimer) timers.push_back(std::move(FPingTimer));
    if (FPingTimeOut) timers.push_back(std::move(FPingTimeOut));
    for (auto& t : FRetiredTimers) timers.push_back(std::move(t));
    FRetiredTimers.clear();
  }
  // Their events refer to this request: wait until every one has ended.
  for (auto& t : timers) t->Terminate();
  for (auto& t : timers) t->WaitFor();
  queue.reset();
  if (work) work->StopWork();
  work.reset();
}

// ---- Properties -------------------------------------------------------------------

std::shared_ptr<TThreadedWork> TSocketRequest::CreateWorkManager(ThxThreadModel model, int32_t count) {
  switch (model) {
    case tmSingleThread: {
      auto work = std::make_shared<TSingleWork>();
      work->Start();
      return work;
    }
    case tmThreadPooling:
      // Started after every successful log-in, stopped when the connection ends.
      return std::make_shared<TPooledWork>(count);
    case tmSemiPooling:
      return std::make_shared<TItemedThread>(count);
    case tmSingleSession:
    default:
      return std::make_shared<TSingleSession>();
  }
}

std::shared_ptr<TThreadedWork> TSocketRequest::WorkManager() {
  std::lock_guard lock(FWorkLock);
  return FWorkManager;
}

void TSocketRequest::SetThreadModel(ThxThreadModel value) {
  if (value == FThreadModel.load() && WorkManager()) return;
  if (GetConnected()) throw HxException::Format("Can not change thread model on connected", "SetThreadModel");
  std::shared_ptr<TThreadedWork> created = CreateWorkManager(value, FThreadCount.load());
  std::shared_ptr<TThreadedWork> old;
  {
    std::lock_guard lock(FWorkLock);
    old = std::move(FWorkManager);
    FWorkManager = std::move(created);
    FThreadModel.store(value);
  }
  if (old) old->StopWork();
}

void TSocketRequest::SetThreadCount(int32_t value) {
  CheckRequestThreadCount(value);
  FThreadCount.store(value);
}

void TSocketRequest::SetPingInterval(int32_t value) {
  if (GetConnected()) throw HxException("Halvex: Pinginterval can not be changed on Active(SetPingInterval)");
  FPingInterval.store(value);
}

void TSocketRequest::SetClientEngine(TClientEngine* value) {
  if (GetConnected()) throw HxException::Format("Can not change engine on active connection", "SetClientEngine");
  TClientEngine* old = FClientEngine.load();
  if (old == value) return;
  if (value != nullptr) {
    // An engine serves one request: another one that uses it gives it up.
    TSocketRequest* other = value->Request();
    if (other != nullptr && other != this) {
      if (value->Active()) throw HxException::Format("Can not change engine on active connection", "SetClientEngine");
      other->EngineDestroyed(value);
    }
  }
  if (old != nullptr) {
    TSocketRequest* self = this;
    old->FRequest.compare_exchange_strong(self, nullptr);
  }
  if (value != nullptr) value->Bind(this);
  FClientEngine.store(value);
}

void TSocketRequest::EngineDestroyed(TClientEngine* engine) {
  TClientEngine* expected = engine;
  FClientEngine.compare_exchange_strong(expected, nullptr);
}

void TSocketRequest::ReportProgress(int64_t cur, int64_t total) {
  if (OnProgress) Guarded([&] { OnProgress(cur, total); });
}

void TSocketRequest::RefuseReceived(int32_t code, const char* operation, const std::string& reason) {
  TClientEngine* engine = FClientEngine.load();
  if (engine == nullptr || !engine->Active()) return;
  const std::string text = std::string("Halvex: Connection closed (") + operation + ")\r\n" + reason;
  // LastError first, so that OnDisconnected handlers already find the reason;
  // the connection is closed before OnError, so that nothing more of it is
  // processed while an error box is up.
  SetLastError(text);
  Guarded([&] { engine->Close(); });
  if (!RaiseError(false, code, text) && HasOption(doShowDlgOnFailRequest)) ShowErrorBox(text);
}

std::string TSocketRequest::LastError() const {
  std::lock_guard lock(FStateLock);
  return FLastError;
}

void TSocketRequest::SetLastError(const std::string& text) {
  std::lock_guard lock(FStateLock);
  FLastError = text;
}

std::string TSocketRequest::ServerBanner() const {
  std::lock_guard lock(FStateLock);
  return FServerBanner;
}

std::string TSocketRequest::ServerDateFormat() const {
  std::lock_guard lock(FStateLock);
  return FServerDateFormat;
}

int32_t TSocketRequest::PendingID() const {
  std::lock_guard lock(FPendingLock);
  return FPendingID;
}

void TSocketRequest::SetPending(int32_t id) {
  std::lock_guard lock(FPendingLock);
  FPendingID = id;
}

bool TSocketRequest::Encrypted() const {
  TClientEngine* engine = FClientEngine.load();
  return engine != nullptr && engine->Encrypted();
}

std::string TSocketRequest::ServerFingerprint() const {
  TClientEngine* engine = FClientEngine.load();
  return engine != nullptr ? engine->ServerFingerprint() : std::string();
}

bool TSocketRequest::CheckServerCertificate(const std::string& fingerprint) {
  const std::string expected = NormalizeFingerprint(FTlsProp.Fingerprint());
  bool accept = !expected.empty() && expected == NormalizeFingerprint(fingerprint);
  if (OnServerCertificate) {
    try {
      OnServerCertificate(this, fingerprint, accept);
    } catch (...) {
      // A check that raises accepts nothing.
      accept = false;
    }
  }
  return accept;
}

void TSocketRequest::ShowErrorBox(const std::string& text) {
  if (ErrorBoxHook) Guarded([&] { ErrorBoxHook(text, "Error"); });
}

void TSocketRequest::SetScreenCursor(TCursor cursor) {
  if (CursorHook) Guarded([&] { CursorHook(cursor); });
}

std::unique_ptr<TmList> TSocketRequest::NewList() { return std::make_unique<TmList>(this); }

bool TSocketRequest::RaiseError(bool isTimeOut, int32_t code, const std::string& text) {
  bool handled = false;
  if (OnError) Guarded([&] { OnError(this, isTimeOut, code, text, handled); });
  return handled;
}

// ---- Connecting ---------------------------------------------------------------------

bool TSocketRequest::GetConnected() {
  TClientEngine* engine = FClientEngine.load();
  return engine != nullptr && engine->Active();
}

void TSocketRequest::SetConnected(bool value) {
  if (value) {
    ConnectToServer();
  } else {
    DisconnectFromServer();
  }
}

void TSocketRequest::ConnectToServer() {
  TClientEngine* engine = FClientEngine.load();
  if (engine == nullptr || GetConnected()) return;
  // The end of an earlier connection that another thread is still handling
  // must not reach this one.
  WaitForDisconnectHandling();
  std::lock_guard connect(FConnectLock);
  if (GetConnected()) throw HxException::Format("The request is already connected to server", "SetConnected");
  if (FConnectProp.Port() == 0 || FConnectProp.Host().empty()) {
    throw HxException::Format("Invalid Host or Port", "SetConnected");
  }
  const bool silent = HasOption(doSilentException);
  FWaiter->Reset();
  engine->Bind(this);
  SetLastError("");
  SetScreenCursor(WaitCursor());

  bool opened = false;
  try {
    opened = engine->Open(FConnectProp.Host(), FConnectProp.Port());
  } catch (...) {
    opened = false;
  }
  if (!opened) {
    SetScreenCursor(crDefault);
    // A TLS failure or a refused server says why; a connect that failed
    // stays as quiet as it always was.
    const TClientEngine::TOpenFailure failure = engine->LastOpenFailure();
    std::string text;
    if (failure.code != 0) {
      text = std::string(failure.code == kCertificateRefusedErrorCode ? "Halvex: Server certificate refused (Open)"
                                                                      : "Halvex: TLS handshake failed (Open)") +
             "\r\n" + failure.reason;
      SetLastError(text);
      if (!RaiseError(false, failure.code, text) && HasOption(doShowDlgOnFailRequest)) ShowErrorBox(text);
    }
    if (silent) return;
    throw HxException(text.empty() ? std::string("Halvex: Can not open connection(SetConnected)")
                                   : "Halvex: Can not open connection(SetConnected)\r\n" + text);
  }

  try {
    DoConnected();
  } catch (...) {
    // Whatever failed, the request is not logged in: do not leave the
    // connection open behind a reported failure.
    Guarded([&] { engine->Close(); });
    SetScreenCursor(crDefault);
    if (silent) return;
    throw HxException("Halvex: Can not open connection (SetConencted)");
  }
  SetScreenCursor(crDefault);
  // A refused log-in under doSilentException leaves the request
  // disconnected: there is nothing to queue for or to ping then.
  if (!GetConnected()) return;
  if (HasOption(doStreaming)) {
    auto queue = std::make_shared<TMsgQueue>(this);
    std::shared_ptr<TMsgQueue> old;
    {
      std::lock_guard lock(FWorkLock);
      old = std::move(FMsgQueue);
      FMsgQueue = std::move(queue);
    }
  }
  if (engine->SupportsPing() && PingInterval() > 0) StartPinging();
}

void TSocketRequest::DoConnected() {
  if (ThreadModel() == tmThreadPooling) {
    if (auto pool = std::dynamic_pointer_cast<TPooledWork>(WorkManager())) pool->Start();
  }
  FOutList.Compress = HasOption(doCompress);
  FOutList.MinCompressSize = MinCompressSize();

  const int32_t id = NextID();
  BeforeLogIn();
  TmList reply(this);
  const bool cursorChanged = WaitCursor() != crDefault;
  if (cursorChanged) SetScreenCursor(WaitCursor());
  struct RestoreCursor {
    TSocketRequest* self;
    bool changed;
    ~RestoreCursor() {
      if (changed) self->SetScreenCursor(crDefault);
    }
  } restore{this, cursorChanged};

  FOutList.Clear();
  FOutList.AddInteger("ID", id);
  FOutList.AddString("TYPE", "LOGIN");
  const std::string paramsText = FConnectProp.ParamsText();
  if (!paramsText.empty()) FOutList.AddString("PARAMS", paramsText);
  if (FLoginParams.Count() > 0) FLoginParams.SaveToList("DATA", FOutList);
  FOutList.AddString("USERNAME", FConnectProp.UserName());
  FOutList.AddString("PASSWORD", FConnectProp.Password());
  FOutList.AddString("GROUP", FConnectProp.Group());
  FOutList.AddString("APPNAME", FConnectProp.AppName());
  FOutList.AddString("DATABASENAME", FConnectProp.DatabaseName());
  const std::string lockId = FServerLock.LockID();
  if (!lockId.empty()) FOutList.AddString("LOCKID", lockId);

  if (SendWait(&reply, id, 0)) {
    if (GetConnected()) {
      {
        std::lock_guard lock(FStateLock);
        FServerBanner = reply.GetStringByName("BANNER", "");
        FServerDateFormat = reply.GetStringByName("DATEFORMAT", ShortDateFormat());
      }
      FLoginParams.Clear();
      try {
        FLoginParams.LoadFromList("DATA", reply);
      } catch (const EDecodeLimitError& e) {
        // Reply parameters over the decoding budget: no log-in.
        FLoginParams.Clear();
        RefuseReceived(kDecodeLimitErrorCode, "DoConnected", e.what());
        if (!HasOption(doSilentException)) {
          throw HxException("Halvex: Connection Error (DoConnected)\r\n" + LastError());
        }
        return;
      }
    }
    if (OnConnected) Guarded([&] { OnConnected(this); });
    return;
  }
  if (TClientEngine* engine = FClientEngine.load()) engine->Close();
  if (!HasOption(doSilentException)) {
    throw HxException("Halvex: Connection Error (DoConnected)\r\n" + LastError());
  }
}

void TSocketRequest::DisconnectFromServer() {
  TClientEngine* engine = FClientEngine.load();
  if (engine == nullptr) return;
  if (!GetConnected()) {
    // Ended already; its end may still be handled on another thread.
    WaitForDisconnectHandling();
    return;
  }
  {
    std::lock_guard connect(FConnectLock);
    // Closing makes the socket report the end of the connection, which runs
    // DoDisconnected on this thread, unless another thread ended the
    // connection first and is handling its end now.
    engine->Close();
    StopPinging();
    std::shared_ptr<TMsgQueue> queue;
    {
      std::lock_guard lock(FWorkLock);
      queue = std::move(FMsgQueue);
    }
    queue.reset();
    FWaiter->Reset();
    {
      // A request still waiting is cancelled rather than cleared: with 0 it
      // would take the empty reply list for a reply that arrived.
      std::lock_guard pending(FPendingLock);
      if (FPendingID != 0) FPendingID = -1;
    }
  }
  // Outside the connect lock, which an OnDisconnected handler that connects
  // again takes.
  WaitForDisconnectHandling();
}

void TSocketRequest::WaitForDisconnectHandling() {
  // The end of the old connection handled late would stop the queue, the
  // pool and the pinging of a new one and end its log-in's wait.
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock busy(FBusyLock);
  FBusyChanged.WaitUntil(
      busy,
      [&] {
        // This thread's own handling (a handler that disconnects) is not waited for.
        return std::all_of(FDisconnectThreads.begin(), FDisconnectThreads.end(),
                           [&](std::thread::id id) { return id == self; });
      },
      std::chrono::milliseconds(kDisconnectWaitMs));
}

void TSocketRequest::DoDisconnected() {
  {
    std::lock_guard busy(FBusyLock);
    FDisconnectThreads.push_back(std::this_thread::get_id());
  }
  struct THandled {
    TSocketRequest* self;
    ~THandled() {
      {
        std::lock_guard busy(self->FBusyLock);
        auto& threads = self->FDisconnectThreads;
        threads.erase(std::find(threads.begin(), threads.end(), std::this_thread::get_id()));
      }
      self->FBusyChanged.NotifyAll();
    }
  } handled{this};
  std::shared_ptr<TMsgQueue> queue;
  std::shared_ptr<TThreadedWork> work;
  {
    std::lock_guard lock(FWorkLock);
    queue = FMsgQueue;
    work = FWorkManager;
  }
  if (queue) queue->Stop();
  if (ThreadModel() == tmThreadPooling && work) work->StopWork();
  StopPinging();
  // A request waiting in the message-processing wait returns now.
  FWaiter->Signal("", 0);
  if (OnDisconnected) Guarded([&] { OnDisconnected(this); });
}

// ---- Sending ----------------------------------------------------------------------------

void TSocketRequest::Send(TmList& list) {
  list.AssignHooks(*this);
  TgStream packet;
  list.SaveToStream(packet);
  if (HasOption(doAutoConnect) && !GetConnected()) Connect(true);
  WritePacket(packet);
}

void TSocketRequest::WritePacket(TgStream& packet) {
  TClientEngine* engine = FClientEngine.load();
  if (engine == nullptr) return;
  // The whole packet under the write lock: pieces of two packets written by
  // different threads never interleave.
  std::lock_guard write(engine->Lock());
  WritePacketInPieces(packet.Memory(), static_cast<size_t>(packet.Size()), BulkPacketSize(),
                      [engine](const uint8_t* data, size_t size) {
                        engine->Write(data, static_cast<int64_t>(size));
                        return engine->Active();
                      });
}

bool TSocketRequest::SendWait(TmList* replyList, int32_t requestId, int32_t /*timeOut*/) {
  if (FDestroying.load()) return false;
  std::lock_guard request(FRequestLock);
  TRequestEnd cleanup{this};
  {
    std::lock_guard pending(FPendingLock);
    FReplyList.ClearItems();
    FPendingID = requestId;
  }

  if (!GetConnected()) {
    SetLastError("Halvex: Can not perform operation on disconnected client (SendWait)");
    if (HasOption(doShowDlgOnTimeOut)) ShowErrorBox(LastError());
    return false;
  }
  const bool showCursor = WaitCursor() != crDefault;
  if (showCursor) SetScreenCursor(WaitCursor());
  struct RestoreCursor {
    TSocketRequest* self;
    bool changed;
    ~RestoreCursor() {
      if (changed) self->SetScreenCursor(crDefault);
    }
  } restore{this, showCursor};

  int result;
  TClientEngine* engine = FClientEngine.load();
  if (HasOption(doBlockOnRequest) && engine != nullptr) {
    engine->BeforeWait();
    AbortWaitIfDestroying();
    try {
      Send(FOutList);
    } catch (...) {
      // End the prepared wait before the failure goes on to the caller.
      FWaiter->Abort("", 0);
      engine->WaitForReply();
      throw;
    }
    result = engine->WaitForReply();
  } else {
    FWaiter->Prepare();
    AbortWaitIfDestroying();
    try {
      Send(FOutList);
    } catch (...) {
      FWaiter->Abort("", 0);
      FWaiter->Wait(0);
      throw;
    }
    result = FWaiter->Wait(TimeOut() * 1000);
  }

  if (result == wrCompleted) {
    int32_t code = 0;
    std::string text;
    {
      std::lock_guard pending(FPendingLock);
      // No reply matched: the wait ended for another reason.
      if (FPendingID != 0) return false;
      if (FReplyList.GetByteByName("RESULT", 0) != 0) {
        if (replyList != nullptr) TmList::MoveItems(FReplyList, *replyList);
        return true;
      }
      code = FReplyList.GetIntegerByName("ERRCODE", 0);
      // -1 is a refusal the server does not report as an error.
      if (code == -1) return false;
      text = "ErrorCode: " + std::to_string(code) +
             ",  MessageCode:" + std::to_string(FReplyList.GetIntegerByName("ID", 0)) + "\r\n" +
             "ServerError:" + FReplyList.GetStringByName("MSG", "");
      if (replyList != nullptr) TmList::MoveItems(FReplyList, *replyList);
    }
    SetLastError(text);
    if (!RaiseError(false, code, text) && HasOption(doShowDlgOnFailRequest)) ShowErrorBox(text);
    return false;
  }
  if (result == wrAborted) return false;
  ReportTimeOut();
  return false;
}

void TSocketRequest::ReportTimeOut() {
  const std::string text = "Error: Request Timeout";
  SetLastError(text);
  if (!RaiseError(true, kTimeOutErrorCode, text) && HasOption(doShowDlgOnTimeOut)) ShowErrorBox(text);
}

// ---- Messages ---------------------------------------------------------------------------

void TSocketRequest::BroadcastMsg(const std::string& command, const Variant& data, const std::string& users) {
  if (HasOption(doStreaming)) {
    std::shared_ptr<TMsgQueue> queue;
    {
      std::lock_guard lock(FWorkLock);
      queue = FMsgQueue;
    }
    if (queue) {
      queue->QueueUserMsg(command, data, users);
      return;
    }
  }
  struct ClearAfter {
    TmList& list;
    ~ClearAfter() { list.Clear(); }
  } clear{FOutList};
  FOutList.Clear();
  FOutList.AddInteger("ID", NextID());
  FOutList.AddByte("NORESULT", 1);
  FOutList.AddString("SENDER", FConnectProp.UserName());
  FOutList.AddString("COMMAND", command);
  FOutList.AddString("TYPE", "BROADCAST");
  FOutList.AddString("USERS", users);
  if (HasOption(doBlockClientMsg)) FOutList.AddByte("BLOCK", 1);
  if (!data.IsNull()) FOutList.AddVariant("DATA", data);
  Send(FOutList);
}

void TSocketRequest::SendClientMsg(const std::string& command, const Variant& data) {
  if (HasOption(doStreaming)) {
    std::shared_ptr<TMsgQueue> queue;
    {
      std::lock_guard lock(FWorkLock);
      queue = FMsgQueue;
    }
    if (queue) {
      queue->QueueClientMsg(command, data);
      return;
    }
  }
  struct ClearAfter {
    TmList& list;
    ~ClearAfter() { list.Clear(); }
  } clear{FOutList};
  FOutList.Clear();
  FOutList.AddInteger("ID", NextID());
  FOutList.AddByte("NORESULT", 1);
  FOutList.AddString("COMMAND", command);
  FOutList.AddString("TYPE", "CLIENTMSG");
  if (!data.IsNull()) FOutList.AddVariant("DATA", data);
  Send(FOutList);
}

bool TSocketRequest::SendClientMsgWait(const std::string& command, const Variant& data, Variant& result) {
  FOutList.Clear();
  const int32_t id = NextID();
  FOutList.AddInteger("ID", id);
  FOutList.AddString("COMMAND", command);
  FOutList.AddString("TYPE", "CLIENTMSG");
  if (!data.IsNull()) FOutList.AddVariant("DATA", data);
  TmList reply(this);
  const bool ok = SendWait(&reply, id, 0);
  // The reply's items were charged when its packet was loaded; its value gets
  // a budget of its own here. Nothing of this request is touched after the
  // request ended unless the reply is refused: a destructor on another thread
  // may be freeing it once SendWait has returned.
  THxDecodeBudget budget;
  try {
    result = reply.GetVariantByName("DATA", Variant::Null(), budget);
  } catch (const EDecodeLimitError& e) {
    result = Variant::Null();
    RefuseReceived(kDecodeLimitErrorCode, "SendClientMsgWait", e.what());
    return false;
  }
  return ok && reply.GetByteByName("MSGRLT", 0) != 0;
}

void TSocketRequest::AbortWaitIfDestroying() {
  if (FDestroying.load()) FWaiter->Reset();
}

TSocketRequest::TRequestEnd::TRequestEnd(TSocketRequest* request) : self(request) {
  std::lock_guard busy(self->FBusyLock);
  self->FBusy = true;
}

TSocketRequest::TRequestEnd::~TRequestEnd() {
  {
    std::lock_guard pending(self->FPendingLock);
    self->FReplyList.ClearItems();
    self->FPendingID = 0;
  }
  {
    std::lock_guard busy(self->FBusyLock);
    self->FBusy = false;
  }
  self->FBusyChanged.NotifyAll();
}

}  // namespace hx
