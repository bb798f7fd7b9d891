/*
 * Runs the message-server component's lifecycle: it builds the property objects, starts and stops
 * the bound engine, and keeps the user list, the parked released users, the idle timers and the
 * watched components. SetActive swaps in a new message queue and new work managers under FWorkLock
 * before the engine starts listening. WorkManager, SingleWorkManager and SendServerMsgToAll read
 * those members under the same lock. ReleaseUser parks users while Active and Sweep lets them go
 * through the parked list. The destructor tears down in a fixed order: it deactivates, unbinds the
 * engine, drops the queue, waits for distribution threads, stops the workers and idle timers, lets
 * the users go and withdraws its free notifications.
 */
#include "HalvexBase.h"

#include <algorithm>

#include "BOItems.h"
#include "HxBrcast.h"
#include "HxException.h"
#include "HxLockBase.h"
#include "HxServerComponent.h"
#include "HxServerWork.h"
#include "HxUserBase.h"
#include "ThreadTimeOut.h"
#include "MainLoop.h"
#include "MsgInQueueSvr.h"
#include "HxSwallow.h"

namespace hx {

// ---- THalvexBase: construction and properties -----------------------------------

THalvexBase::THalvexBase()
    : FLockProp(std::make_unique<ThxLockProp>(this)),
      FDBProp(std::make_unique<ThxDBProp>(this)),
      FConnectProp(std::make_unique<ThxConnectProp>(this)),
      FPacketOptions(std::make_unique<THxPacketOptions>(this)),
      FUnBoundOptions(std::make_unique<ThxUnBoundOptions>(this)),
      FTlsProp(std::make_unique<ThxTlsProp>(this)),
      FReleased(std::make_unique<TDummyList>()),
      FBroadcaster(std::make_unique<ThxBroadcast>(this)) {
  // SetUserClass keeps this factory when it is given an empty one, so CreateUser can call
  // FUserClass without checking it.
  FUserClass = [](THalvexBase* server, std::shared_ptr<THxConnection> connection) {
    return std::make_shared<ThxUser>(server, std::move(connection));
  };
  // The broadcaster stays stopped until an activation actually leaves the engine active; SetActive
  // switches it on only then.
  FBroadcaster->SetStopped(true);
}

// A failing deactivation is logged and swallowed so that the rest of the teardown still runs.
THalvexBase::~THalvexBase() {
  try {
    if (FState == THxServerState::Active) SetActive(false);
  } catch (...) {
    LogSwallowed("THalvexBase::~THalvexBase");
  }
  // Destroying makes any ReleaseUser call during the remaining teardown clean the user up at once
  // instead of parking it in FReleased.
  FState = THxServerState::Destroying;
  if (FEngine) {
    FEngine.load()->FServer = nullptr;
    FEngine = nullptr;
  }
  // Everything that may still run for this component ends before it goes:
  // distribution threads, the queue's threads and the workers.
  std::shared_ptr<TMsgQueueSvr> queue;
  // The members are moved out under FWorkLock, so other threads asking for the work managers or
  // the queue see null from here on. Stopping happens outside the lock because it waits for
  // running jobs.
  std::unique_ptr<TSharedServerWork> work;
  std::shared_ptr<TUserWorkMgr> single;
  {
    std::lock_guard<std::mutex> lock(FWorkLock);
    queue = std::move(FMsgQueue);
    work = std::move(FWorkManager);
    single = std::move(FSingleWorkMgr);
  }
  queue.reset();
  FBroadcaster->SetStopped(true);
  // Waits for distribution threads started under soBroadcastQueue, so none of them still uses the
  // component afterwards.
  FBroadcaster->WaitThreads();
  StopWorkManagers(std::move(work), std::move(single));
  StopIdleTimers();
  FUsers.TakeAll().clear();
  // Parked and staged users are let go now.
  FReleased->Purge();
  // The watched list is swapped out so that RemoveFreeNotification runs without FWatchLock held;
  // ComponentRemoved takes that lock.
  std::vector<THxServerComponent*> watched;
  {
    std::lock_guard<std::mutex> lock(FWatchLock);
    watched.swap(FWatched);
  }
  for (THxServerComponent* component : watched) component->RemoveFreeNotification(this);
}

void THalvexBase::StopIdleTimers() {
  std::vector<std::weak_ptr<TTimeOutThread>> timers;
  {
    std::lock_guard<std::mutex> lock(FTimerLock);
    timers.swap(FIdleTimers);
  }
  // Timers that have already gone fail to lock and are skipped.
  for (auto& weak : timers) {
    if (std::shared_ptr<TTimeOutThread> timer = weak.lock()) {
      timer->Terminate();
      // On the main thread the wait keeps the message loop running, so a
      // disconnect that the timer started can finish.
      timer->WaitFor();
    }
  }
}

// Before appending, expired or finished entries are pruned, so the list holds only live timers.
// For example, with entries {gone, finished, running}, one call leaves {running, new}.
void THalvexBase::AddIdleTimer(const std::shared_ptr<TTimeOutThread>& timer) {
  std::lock_guard<std::mutex> lock(FTimerLock);
  FIdleTimers.erase(std::remove_if(FIdleTimers.begin(), FIdleTimers.end(),
                                   [](const auto& weak) {
                                     std::shared_ptr<TTimeOutThread> t = weak.lock();
                                     return !t || t->Finished();
                                   }),
                    FIdleTimers.end());
  FIdleTimers.push_back(timer);
}

void THalvexBase::WatchComponent(THxServerComponent* component) {
  // A null component is ignored, and a component that is already watched is stored only once.
  if (component == nullptr) return;
  component->FreeNotification(this);
  std::lock_guard<std::mutex> lock(FWatchLock);
  if (std::find(FWatched.begin(), FWatched.end(), component) == FWatched.end()) FWatched.push_back(component);
}

void THalvexBase::ComponentRemoved(THxServerComponent* component) {
  {
    std::lock_guard<std::mutex> lock(FWatchLock);
    FWatched.erase(std::remove(FWatched.begin(), FWatched.end(), component), FWatched.end());
  }
  // Each reference is compared with the departing component as a THxServerComponent pointer and
  // cleared only when it matches.
  if (FLockProp->Locker() != nullptr && static_cast<THxServerComponent*>(FLockProp->Locker()) == component)
    FLockProp->SetLocker(nullptr);
  if (FDBProp->Dataprovider() != nullptr &&
      static_cast<THxServerComponent*>(FDBProp->Dataprovider()) == component)
    FDBProp->SetDataprovider(nullptr);
  // The atomic is read once, so the test and the comparison use the same value.
  TBOManager* manager = FBOManager;
  if (manager != nullptr && static_cast<THxServerComponent*>(manager) == component) FBOManager = nullptr;
}

void THalvexBase::SetBOManager(TBOManager* value) {
  FBOManager = value;
  WatchComponent(value);
}

bool THalvexBase::Active() const { return FEngine != nullptr && FEngine.load()->GetActive(); }

void THalvexBase::SetExpectedMaxUsers(uint32_t value) {
  FExpectedMaxUsers = value;
  // Sweeping needs a positive limit: 0 becomes 1 and 50 stays 50.
  FSweepLimit = value == 0 ? 1 : value;
}

void THalvexBase::SetGraceTime(uint32_t value) {
  if (value == 0) throw Exception("GraceTime must be greater than zero(0)");
  FGraceTime = value;
}

void THalvexBase::SetOptions(THxServerOptions value) {
  // Options are stored as bits in one atomic byte so that every thread can read them without a
  // lock.
  if (FState == THxServerState::Active) throw HxException("Can not change property on Active state");
  FOptions = value.Bits();
}

void THalvexBase::SetEngine(THalvexEngine* value) {
  // Rebinding the same engine does nothing. An engine that points to another server is refused.
  // The current engine is deactivated and unbound before the new one points back to this
  // component.
  if (value == FEngine) return;
  if (value != nullptr && value->FServer.load() != nullptr && value->FServer.load() != this)
    throw HxException::Format("Engine can not be shared with other component", "SetEngine");
  if (FEngine) {
    if (FState == THxServerState::Active) SetActive(false);
    FEngine.load()->FServer = nullptr;
  }
  FEngine = value;
  if (FEngine) FEngine.load()->FServer = this;
}

void THalvexBase::EngineRemoved(THalvexEngine* engine) {
  // Notices about engines other than the bound one are ignored.
  if (engine != FEngine) return;
  try {
    if (FState == THxServerState::Active) SetActive(false);
  } catch (...) {
    LogSwallowed("THalvexBase::EngineRemoved");
  }
  FEngine = nullptr;
}

void THalvexBase::SetUserClass(TUserFactory factory) {
  if (factory) FUserClass = std::move(factory);
}

// ---- Activation ----------------------------------------------------------------

void THalvexBase::SetActive(bool Value) {
  // Activating while already Active returns at once. A deactivation when not Active returns after
  // the state checks.
  if (Value && FState == THxServerState::Active) return;
  FChanging = true;
  if (Value && FEngine == nullptr) throw HxException::Format("Engine is not assigned", "SetActive");
  if (!Value) {
    if (FState != THxServerState::Active) return;
    FState = THxServerState::Stopping;
  } else {
    FState = THxServerState::Starting;
  }

  if (Value) {
    // The previous activation's workers end first (on the main thread this
    // keeps the message loop running meanwhile), so that no connection of the
    // new activation can be accepted while the work managers are replaced.
    std::shared_ptr<TMsgQueueSvr> oldQueue;
    std::unique_ptr<TSharedServerWork> oldWork;
    std::shared_ptr<TUserWorkMgr> oldSingle;
    {
      std::lock_guard<std::mutex> lock(FWorkLock);
      oldQueue = std::move(FMsgQueue);
      oldWork = std::move(FWorkManager);
      oldSingle = std::move(FSingleWorkMgr);
    }
    oldQueue.reset();
    StopWorkManagers(std::move(oldWork), std::move(oldSingle));
    // The new queue and managers are built outside the lock and then installed together. The work
    // manager is null when CreateServerWork returns none, and the single-thread manager exists
    // only under tmSingleThread.
    const ThxThreadModel model = FConnectProp->ThreadModel();
    auto queue = std::make_shared<TMsgQueueSvr>(this);
    std::unique_ptr<TServerWork> created = CreateServerWork(model, FConnectProp->ThreadCount());
    auto work = created ? std::make_unique<TSharedServerWork>(std::move(created)) : nullptr;
    std::shared_ptr<TUserWorkMgr> single = model == tmSingleThread ? std::make_shared<TUserWorkMgr>() : nullptr;
    std::lock_guard<std::mutex> lock(FWorkLock);
    FMsgQueue = std::move(queue);
    FWorkManager = std::move(work);
    FSingleWorkMgr = std::move(single);
  }

  // When the engine raises, the component becomes Inactive with the broadcaster stopped and the
  // exception is rethrown. The managers installed above stay in place until the next activation or
  // destruction.
  try {
    FEngine.load()->SetActive(Value);
  } catch (...) {
    FState = THxServerState::Inactive;
    FBroadcaster->SetStopped(true);
    throw;
  }

  // The branch follows the engine's reported state, not Value.
  if (FEngine.load()->GetActive()) {
    FBroadcaster->SetStopped(false);
    // Only swoCustom gives the parked list a batch size, SweepLimit; the other options pass 0.
    FReleased->SetBatchSize(FSweepOption == swoCustom ? FSweepLimit.load() : 0);
    // Users left over from an earlier activation are dropped before the state turns Active.
    FUsers.TakeAll().clear();
    FState = THxServerState::Active;
    FChanging = false;
  } else {
    FState = THxServerState::Inactive;
    FBroadcaster->SetStopped(true);
    // The users of the ended connections are let go now rather than at the
    // next activation; the count reports 0 while inactive either way.
    FUsers.TakeAll().clear();
  }
}

// ---- User list -------------------------------------------------------------------

void THalvexBase::LockUserList() { FUsers.Lock(); }
void THalvexBase::UnlockUserList() { FUsers.Unlock(); }

int THalvexBase::GetUserCount(bool Lock) {
  if (HasOption(soNoUserList)) return 0;
  if (FState == THxServerState::Inactive) return 0;
  return FUsers.Count(Lock);
}

ThxUser* THalvexBase::UserByIndex(int index) { return FUsers.At(index); }

int THalvexBase::IndexOfUser(const ThxUser* user, bool Lock) { return FUsers.IndexOf(user, Lock); }

void THalvexBase::AddUser(const std::shared_ptr<ThxUser>& user) {
  if (HasOption(soNoUserList)) return;
  FUsers.Add(user);
}

void THalvexBase::RemoveUser(const ThxUser* user) {
  if (HasOption(soNoUserList)) return;
  FUsers.Remove(user);
}

std::shared_ptr<ThxUser> THalvexBase::FindUser(const std::string& Name, bool Lock, ThxUser* Sender) {
  // An assigned OnFindUser takes precedence even under soNoUserList. The result is whatever the
  // handler stores in found, and null when it stores nothing.
  if (OnFindUser) {
    std::shared_ptr<ThxUser> found;
    OnFindUser(this, Sender, Name, found);
    return found;
  }
  if (HasOption(soNoUserList)) return nullptr;
  return FUsers.FindByName(Name, Lock);
}

void THalvexBase::GetUserList(std::vector<std::string>& List, bool WithGroup, bool WithAddress) {
  if (HasOption(soNoUserList)) return;
  FUsers.Names(List, WithGroup, WithAddress);
}

std::vector<std::shared_ptr<ThxUser>> THalvexBase::SnapshotUsers() {
  if (HasOption(soNoUserList)) return {};
  return FUsers.Snapshot();
}

// ---- Server messages ---------------------------------------------------------------

void THalvexBase::SendServerMsgToAll(const std::string& command, const Variant& data,
                                     const std::vector<ThxUser*>* exclude, bool block) {
  // Messages sent while the component is not Active are dropped.
  if (!IsActiveState()) return;
  if (HasOption(soStreaming)) {
    // The queue is copied under FWorkLock and used outside it. Without a queue (for example after
    // the destructor took it), the message is dropped.
    std::shared_ptr<TMsgQueueSvr> queue;
    {
      std::lock_guard<std::mutex> lock(FWorkLock);
      queue = FMsgQueue;
    }
    if (queue) queue->Add(command, data, exclude, block);
    return;
  }
  auto job = std::make_unique<TBroadcastMsg>();
  job->server = this;
  job->command = command;
  job->data = data;
  if (exclude) job->exclusion.assign(exclude->begin(), exclude->end());
  job->block = block;
  job->threaded = false;
  // Under soBroadcastQueue the job goes to a broadcaster thread and this call returns at once;
  // otherwise it runs on the calling thread.
  if (HasOption(soBroadcastQueue)) {
    FBroadcaster->StartThread(std::move(job));
  } else {
    FBroadcaster->RunServerMsg(*job);
  }
}

// ---- Users -------------------------------------------------------------------------

std::shared_ptr<ThxUser> THalvexBase::CreateUser(std::shared_ptr<THxConnection> connection) {
  // A null user from the factory is returned as is; AfterCreate runs only for a real user.
  std::shared_ptr<ThxUser> user = FUserClass(this, std::move(connection));
  if (user) user->AfterCreate();
  return user;
}

void THalvexBase::ConnectUser(const std::shared_ptr<ThxUser>& user) {
  user->Connected();
  // Unbound users log in here, with no credentials; a refusal disconnects.
  if (user->UnBound() && !user->UnBoundLogin()) return;
  if (user->IdleTimeout() > 0) user->StartIdleTimer();
}

void THalvexBase::StopWorkManagers(std::unique_ptr<TSharedServerWork> work, std::shared_ptr<TUserWorkMgr> single) {
  // A submission in progress holds the shared manager for a moment: Stop
  // waits for it to let go, then destroys the manager here.
  if (work) work->Stop();
  // Every per-user worker is stopped before this reference to the manager is released.
  if (single) {
    single->StopAll();
    single.reset();
  }
}

void THalvexBase::QueueWork(const std::shared_ptr<ThxUser>& user, TServerJob job) {
  std::shared_ptr<TServerWork> work = user->Work();
  // When the user has no work manager, the job is dropped without notice.
  if (work) work->ThrowWork(user.get(), std::move(job));
}

void THalvexBase::ReleaseUser(const std::shared_ptr<ThxUser>& user) {
  if (!user) return;
  // During destruction the user is cleaned up without MarkReleased and is never parked, because
  // FReleased is purged anyway.
  if (FState == THxServerState::Destroying) {
    try {
      user->CleanupUser();
      user->DropConnection();
    } catch (...) {
      LogSwallowed("THalvexBase::ReleaseUser");
    }
    return;
  }
  // MarkReleased succeeds once per user, so a second ReleaseUser on the same user does nothing.
  if (!user->MarkReleased()) return;  // released before
  try {
    // Under swoDisconnect, each release first sweeps the users parked earlier.
    if (FSweepOption == swoDisconnect) Sweep();
    user->CleanupUser();
    // The connection's descriptor is closed once no sender still uses it,
    // not when the parked user is let go.
    user->DropConnection();
    // Parked while Active, so that freeing is batched; while the server
    // stops, the users of the ended connections are let go at once.
    if (FState == THxServerState::Active) FReleased->Add(user);
  } catch (...) {
    LogSwallowed("THalvexBase::ReleaseUser");
  }
}

// ---- Sweep ---------------------------------------------------------------------------

uint32_t THalvexBase::SweepCounter() { return TDummyList::SweepCounter(); }

void THalvexBase::SetSweepCounter(uint32_t value) { TDummyList::SetSweepCounter(value); }

void THalvexBase::Sweep(TDummyList::TUserList* list) {
  // The application hears of a batch after it was let go.
  if (!FReleased->Sweep(FSweepLimit, list) || !OnSweep) return;
  try {
    OnSweep(this);
  } catch (...) {
    LogSwallowed("THalvexBase::Sweep");
  }
}

std::shared_ptr<TServerWork> THalvexBase::WorkManager() {
  std::lock_guard<std::mutex> lock(FWorkLock);
  // Share hands out a counted share. Stopping the manager waits until every share has been let go,
  // so callers must drop it quickly.
  return FWorkManager ? FWorkManager->Share() : nullptr;
}

std::shared_ptr<TUserWorkMgr> THalvexBase::SingleWorkManager() {
  std::lock_guard<std::mutex> lock(FWorkLock);
  return FSingleWorkMgr;
}

}  // namespace hx
