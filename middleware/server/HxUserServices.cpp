// The service commands of a user: unique identifiers ("UNIQUEID"), named
// locks ("LOCK", "UNLOCK", "CHKLOCK"), business objects ("BOEXEC") and
// plug-ins ("PLUGIN"). The server supplies the protocol, the choice of the
// component and the reply; what the component does is the application's.
// Every handler runs inside ThxUser::Dispatch, on the requesting user's thread
// with its request lock held; an exception that leaves a handler ends the
// request without a reply.
#include <exception>
#include <memory>
#include <string>

#include "BOItems.h"
#include "HalvexBase.h"
#include "HxDataList.h"
#include "HxLockBase.h"
#include "HxParams.h"
#include "HxPlugins.h"
#include "HxUserBase.h"
#include "HxUserCommands.h"

namespace hx {

namespace {

std::string CutLockName(const std::string& text) {
  return text.size() > kLockNameLimit ? text.substr(0, kLockNameLimit) : text;
}

}  // namespace

// ---- Unique identifiers --------------------------------------------------------------

void ThxUserCommands::UniqueID(TmList& request) {
  const std::string field = request.GetStringByName("FIELD", "");
  if (field.empty()) {
    FUser.SendResult(false, "Fieldname is not valid", 11262);
    return;
  }
  const int32_t increment = request.GetIntegerByName("IDINC", 1);
  int64_t value = 0;
  // Producing the numbers, and keeping them unique, is the handler's job.
  if (FServer.OnGetUniqueID) FServer.OnGetUniqueID(&FServer, &FUser, field, increment, value);
  TmList& reply = FUser.ReplyList();
  FUser.ReplyHeader(reply, true);
  reply.AddInt64("DATA", value);
  FUser.SendList(reply);
}

// ---- Locks -------------------------------------------------------------------------------

THxLockBase* ThxUserCommands::SelectLocker() {
  THxLockBase* locker = FServer.LockProp().Locker();
  if (FServer.OnSelectLocker) FServer.OnSelectLocker(&FServer, &FUser, locker);
  return locker;
}

std::string ThxUserCommands::LockOwnerName() {
  if (FServer.LockProp().LockByUserName()) return FUser.FUserInfo.UserName();
  std::string lockID = FUser.LockID();
  if (!lockID.empty()) return lockID;
  return std::to_string(FUser.ObjectNumber());
}

void ThxUserCommands::Lock(TmList& request, bool unlock) {
  std::string name = request.GetStringByName("DATA", "");
  THxLockBase* locker = SelectLocker();
  if (locker == nullptr) {
    FUser.SendResult(false, "Invalid locker", 11310);
    return;
  }
  if (name.empty()) {
    FUser.SendResult(false, "Invalid Lock Name", 11320);
    return;
  }
  // "UNLOCK" reads the time too, and does not use it.
  const int32_t lockTime = request.GetIntegerByName("LOCKTIME", locker->LockTimeOut());
  std::string owner = LockOwnerName();
  if (FServer.OnGetLockName) FServer.OnGetLockName(&FServer, &FUser, owner, name);
  owner = CutLockName(owner);
  name = CutLockName(name);
  const bool answer = unlock ? locker->Unlock(name, owner) : locker->Lock(name, owner, lockTime);
  FUser.SendResult(answer, "", -1);
}

void ThxUserCommands::CheckLock(TmList& request) {
  // The name is checked before the locker here, unlike "LOCK".
  const std::string name = request.GetStringByName("DATA", "");
  if (name.empty()) {
    FUser.SendResult(false, "Invalid lockname", 11320);
    return;
  }
  THxLockBase* locker = SelectLocker();
  if (locker == nullptr) {
    FUser.SendResult(false, "No locker assigned to server", 11310);
    return;
  }
  const bool answer = locker->CheckLock(name, CutLockName(LockOwnerName()));
  FUser.SendResult(answer, "", 11330);
}

void ThxUserCommands::ReleaseLocks() {
  THxLockBase* locker = SelectLocker();
  if (locker == nullptr) return;
  std::string owner = LockOwnerName();
  std::string name;
  if (FServer.OnGetLockName) FServer.OnGetLockName(&FServer, &FUser, owner, name);
  locker->ReleaseOwner(CutLockName(owner), FServer.LockProp().UnLockAllOnDisconnect());
}

// ---- Business objects ------------------------------------------------------------------

void ThxUserCommands::BOExec(TmList& request) {
  const std::string boName = request.GetStringByName("BONAME", "");
  if (boName.empty()) {
    FUser.SendResult(false, "Invalid Business Object's name", 11101);
    return;
  }
  ThxParams result;
  ThxParams params;
  params.LoadFromList("PARAMS", request);
  TDataSet* dataset = nullptr;
  bool autoFreeDataset = true;
  // A returned dataset is freed however the request ends, unless the
  // business object kept it (AutoFreeDataset cleared).
  struct TDatasetGuard {
    TDataSet*& dataset;
    bool& autoFree;
    ~TDatasetGuard() {
      if (autoFree) delete dataset;
    }
  } guard{dataset, autoFreeDataset};
  TmList& reply = FUser.ReplyList();
  reply.Clear();

  bool outcome = false;
  std::string failure;
  try {
    if (TBOManager* manager = FServer.BOManager())
      outcome = manager->Execute(boName, &FUser, &params, &result, dataset, autoFreeDataset);
  } catch (const std::exception& e) {
    if (FUser.DebugMode()) throw;  // the request ends without a reply
    failure = e.what();
    outcome = false;
  } catch (...) {
    if (FUser.DebugMode()) throw;
    outcome = false;
  }
  if (!outcome) {
    FUser.SendResult(false, "Failed to execute business object." + failure, 11102);
    return;
  }
  FUser.ReplyHeader(reply, true);
  if (result.Count() > 0) result.SaveToList("BORESULT", reply);
  if (dataset != nullptr) {
    // Datasets are encoded by the data services, which this engine does not
    // have: a returned dataset cannot be sent.
    FUser.SendResult(false, "Invalid data error.", 11250);
    return;
  }
  if (!FUser.SendList(reply)) FUser.SendResult(false, "Max packet limit exceeded", 99103);
}

// ---- Plug-ins ---------------------------------------------------------------------------

void ThxUserCommands::Plugin(TmList& request) {
  TpiList data;
  TMemoryStream requestStream;
  request.GetStreamByName("DATA", requestStream);
  const std::string service = request.GetStringByName("SVCNAME", "");
  THxServerPlugin* plugin = nullptr;
  bool autoFree = false;
  if (FServer.OnNeedPlugin) FServer.OnNeedPlugin(&FServer, &FUser, service, plugin, autoFree);
  // Freed last, after its lock has been left, when the handler handed it over.
  std::unique_ptr<THxServerPlugin> owned(autoFree ? plugin : nullptr);
  if (plugin == nullptr) {
    FUser.SendResult(false, "Unknown plugin. Please register plugin", 11510);
    return;
  }
  plugin->SetServiceName(service);
  requestStream.SetPosition(0);
  // One plug-in object serves one request at a time, the reply included.
  std::lock_guard<std::recursive_mutex> lock(plugin->Lock());
  plugin->BeginRequest(&FUser);
  try {
    plugin->LoadRequest(requestStream);
    const bool answer = plugin->Execute(&FUser, data);
    TgStream encoded;
    data.SaveToStream(encoded);
    encoded.SetPosition(0);
    TmList reply(&FServer);
    FUser.ReplyHeader(reply, true);
    reply.AddStream("DATA", &encoded);
    reply.AddByte("PLRESULT", answer ? 1 : 0);
    if (!FUser.SendList(reply)) FUser.SendResult(false, "Max packet limit exceeded", 99103);
  } catch (...) {
    plugin->EndRequest(&FUser);
    throw;
  }
  plugin->EndRequest(&FUser);
}

}  // namespace hx
