// The request's services: the raw request on an already encoded list, the
// lock, unique-identifier, table-name and transaction requests, and pinging.
#include "HxClientEngine.h"
#include "HxException.h"
#include "HxPacket.h"
#include "HxRequest.h"
#include "ThreadTimeOut.h"

namespace hx {

// ---- Raw request --------------------------------------------------------------------------

bool TSocketRequest::RawSend(TStream& input, TStream* output, bool wait) {
  // FRequestLock serialises raw requests, since they share FOutList, the pending ID and the one
  // reply waiter. TRequestEnd is held for the whole call, so whatever it does at scope exit
  // happens on every return and on any throw.
  std::lock_guard request(FRequestLock);
  TRequestEnd cleanup{this};

  input.SetPosition(0);
  FOutList.AssignHooks(*this);
  bool loaded = false;
  try {
    loaded = FOutList.LoadFromStream(input);
  } catch (...) {
    loaded = false;
  }
  // A stream that fails to load, whether by returning false or by throwing, becomes one exception
  // with a fixed message.
  if (!loaded) throw Exception("Invalid raw stream format");
  // Without waiting, the loaded list goes out as it is: no ID is added and nothing is made
  // pending.
  if (!wait) {
    Send(FOutList);
    return true;
  }
  const int32_t id = NextID();
  // The ID is made pending before the send, so even a fast reply matches it. Dispatch sets it back
  // to 0 when it moves the reply with this ID into FReplyList.
  SetPending(id);
  FOutList.AddInteger("ID", id);
  // The disconnected check comes after the ID has been taken and made pending. On failure the
  // error is recorded and, with doShowDlgOnTimeOut, shown.
  if (!GetConnected()) {
    SetLastError("Halvex: Can not perform operation on disconnected client (SendWait)");
    if (HasOption(doShowDlgOnTimeOut)) ShowErrorBox(LastError());
    return false;
  }
  const bool showCursor = WaitCursor() != crDefault;
  if (showCursor) SetScreenCursor(WaitCursor());
  // The raw request always waits on the reply waiter, whatever
  // doBlockOnRequest says.
  FWaiter->Prepare();
  AbortWaitIfDestroying();
  int result;
  try {
    Send(FOutList);
    // The wait is given in milliseconds: a TimeOut() of 30 waits 30000.
    result = FWaiter->Wait(TimeOut() * 1000);
  } catch (...) {
    // When sending throws, the waiter is aborted and then waited on with 0 before the cursor is
    // restored and the exception passes on.
    FWaiter->Abort("", 0);
    FWaiter->Wait(0);
    if (showCursor) SetScreenCursor(crDefault);
    throw;
  }
  if (showCursor) SetScreenCursor(crDefault);
  // A completed wait still fails when FPendingID is nonzero, because no matching reply cleared it.
  // The reply is copied out under FPendingLock, which Dispatch also takes while it fills
  // FReplyList.
  if (result == wrCompleted) {
    std::lock_guard pending(FPendingLock);
    if (FPendingID != 0) return false;
    if (output != nullptr) FReplyList.SaveToStream(*output);
    return true;
  }
  // An aborted wait fails quietly; any other result is reported as a time-out.
  if (result == wrAborted) return false;
  ReportTimeOut();
  return false;
}

// ---- Service requests ------------------------------------------------------------------------

bool TSocketRequest::ServiceRequest(const char* type, const std::function<void(TmList&)>& fill, TmList* reply) {
  // Every service request rebuilds the shared FOutList: a fresh ID, the TYPE, then whatever fill
  // adds. The same ID goes to SendWait, so it waits for that reply.
  FOutList.Clear();
  const int32_t id = NextID();
  FOutList.AddInteger("ID", id);
  FOutList.AddString("TYPE", type);
  if (fill) fill(FOutList);
  return SendWait(reply, id, 0);
}

bool TSocketRequest::Lock(const std::string& name, int32_t seconds) {
  return ServiceRequest("LOCK", [&](TmList& list) {
    list.AddString("DATA", name);
    // Positive seconds go as milliseconds; a negative value is passed on as
    // it is; 0 sends no time.
    if (seconds > 0) {
      // For example, 5 seconds sends LOCKTIME 5000, and -1 sends -1.
      list.AddInteger("LOCKTIME", seconds * 1000);
    } else if (seconds < 0) {
      list.AddInteger("LOCKTIME", seconds);
    }
  }, nullptr);
}

bool TSocketRequest::Unlock(const std::string& name, int32_t seconds) {
  return ServiceRequest("UNLOCK", [&](TmList& list) {
    list.AddString("DATA", name);
    // Unlike Lock, only positive seconds send a LOCKTIME; zero and negative values send none.
    if (seconds > 0) list.AddInteger("LOCKTIME", seconds * 1000);
  }, nullptr);
}

bool TSocketRequest::CheckLock(const std::string& name) {
  return ServiceRequest("CHKLOCK", [&](TmList& list) { list.AddString("DATA", name); }, nullptr);
}

int64_t TSocketRequest::GetUniqueID(const std::string& field, int32_t increment) {
  TmList reply(this);
  const bool ok = ServiceRequest("UNIQUEID", [&](TmList& list) {
    list.AddString("FIELD", field);
    list.AddInteger("IDINC", increment);
  }, &reply);
  // A failed request returns 0, the same value as a reply without DATA.
  if (!ok) return 0;
  return reply.GetInt64ByName("DATA", 0);
}

void TSocketRequest::GetTableNames(std::vector<std::string>& list, bool systemTables) {
  TmList reply(this);
  const bool ok = ServiceRequest("TBLNAMES", [&](TmList& request) {
    request.AddByte("SYSTBL", systemTables ? 1 : 0);
  }, &reply);
  if (!ok) return;
  // The text of a string list: lines ended by CR LF, LF or CR.
  list.clear();
  const std::string text = reply.GetStringByName("DATA", "");
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      list.push_back(line);
      line.clear();
      // CR LF counts as one break. For example, "a\r\nb\rc\n" gives a, b and c, and "\n\n" gives
      // two empty lines. A last line with no break is kept only when it is not empty.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) list.push_back(line);
}

bool TSocketRequest::StartTransaction() {
  // The transaction calls turn a false result into an HxException that carries LastError; only
  // InTransaction returns the result as it is.
  if (!ServiceRequest("STARTTRANSACTION", nullptr, nullptr)) {
    throw HxException("Halvex (StartTransaction)\r\n" + LastError());
  }
  return true;
}

bool TSocketRequest::Commit() {
  if (!ServiceRequest("COMMIT", nullptr, nullptr)) {
    throw HxException("Halvex: Transaction error (Commit)\r\n" + LastError());
  }
  return true;
}

bool TSocketRequest::Rollback() {
  if (!ServiceRequest("ROLLBACK", nullptr, nullptr)) throw HxException("Halvex (Rollback)\r\n" + LastError());
  return true;
}

bool TSocketRequest::InTransaction() { return ServiceRequest("INTRANSACTION", nullptr, nullptr); }

// ---- Pinging ----------------------------------------------------------------------------------

void TSocketRequest::StartPinging() {
  const int32_t interval = PingInterval();
  TTimeOutManager manager(interval);
  // The ping timer runs on its own thread and fires again as long as the
  // request is connected.
  auto pingTimer = manager.StartTimer(Variant(), nullptr, false,
                                      [this](TTimeOutThread* timer, Variant&, const TWorkObject&, bool& done) {
                                        // done is cleared only when connected and after a ping has
                                        // gone out. When the request is destroying, the timer is
                                        // terminated or the request is disconnected, done is left
                                        // as it was given.
                                        if (FDestroying.load() || timer->Terminated()) return;
                                        if (GetConnected()) {
                                          SendPing();
                                          done = false;
                                        }
                                      });
  // The time-out fires on the main thread unless pongs keep resetting it.
  manager.SetInterval(interval * 2);
  auto timeOut = manager.StartSyncTimer(Variant(), nullptr, false,
                                        [this](TTimeOutThread* timer, Variant&, const TWorkObject&, bool&) {
                                          if (FDestroying.load() || timer->Terminated()) return;
                                          PingTimedOut();
                                        });
  // Timers being replaced are terminated and parked in FRetiredTimers instead of being released,
  // which keeps them alive until StopPinging finds them finished.
  std::lock_guard lock(FWorkLock);
  for (auto* t : {&FPingTimer, &FPingTimeOut}) {
    if (*t) {
      (*t)->Terminate();
      FRetiredTimers.push_back(std::move(*t));
    }
  }
  FPingTimer = std::move(pingTimer);
  FPingTimeOut = std::move(timeOut);
}

void TSocketRequest::StopPinging() {
  std::lock_guard lock(FWorkLock);
  for (auto* t : {&FPingTimer, &FPingTimeOut}) {
    if (*t) {
      (*t)->Terminate();
      FRetiredTimers.push_back(std::move(*t));
      t->reset();
    }
  }
  // Timers whose threads have ended need no waiting for any more.
  std::erase_if(FRetiredTimers, [](const std::shared_ptr<TTimeOutThread>& t) { return t->Finished(); });
}

void TSocketRequest::SendPing() {
  // FClientEngine is atomic and may be null; then no ping is sent.
  TClientEngine* engine = FClientEngine.load();
  if (engine == nullptr) return;
  TMemoryStream ping;
  BuildPingPacket(ping);
  // One write, under the write lock, so it never lands inside another packet.
  std::lock_guard write(engine->Lock());
  engine->Write(ping.Memory(), ping.Size());
}

void TSocketRequest::PingTimedOut() {
  {
    // Only the ping timer is retired here. FPingTimeOut, whose callback calls this method, stays
    // in place.
    std::lock_guard lock(FWorkLock);
    if (FPingTimer) {
      FPingTimer->Terminate();
      FRetiredTimers.push_back(std::move(FPingTimer));
      FPingTimer.reset();
    }
  }
  // Exceptions from SetConnected and from the handler are swallowed, so none reaches the timer
  // callback.
  try {
    SetConnected(false);
  } catch (...) {
  }
  if (OnPingTimeout) {
    try {
      OnPingTimeout(this);
    } catch (...) {
    }
  }
}

}  // namespace hx
