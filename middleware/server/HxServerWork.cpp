#include "HxServerWork.h"

#include <algorithm>
#include <thread>

#include "HxCondition.h"
#include "PoolWork.h"
#include "SingleThread.h"
#include "ThreadWork.h"

namespace hx {

namespace {

// A work event that runs a server job with the worker that runs it.
TWorkEvent AsEvent(TServerJob job) {
  return [job = std::move(job)](THXThread* thread, Variant&, const TWorkObject&) { job(thread); };
}

}  // namespace

// ---- TManagedWork ----------------------------------------------------------------

TManagedWork::TManagedWork(std::unique_ptr<TThreadedWork> work) : FWork(std::move(work)) {}

TManagedWork::~TManagedWork() {
  FWork->StopWork();
  FWork.reset();  // waits for running jobs
}

void TManagedWork::ThrowWork(const void* key, TServerJob job) {
  FWork->ThrowWork(key, Variant(), false, nullptr, AsEvent(std::move(job)));
}

void TManagedWork::CancelWork(const void* key) { FWork->CancelWork(key); }

void TManagedWork::StopWork() { FWork->StopWork(); }

// ---- TUserWork -------------------------------------------------------------------

TUserWork::TUserWork(std::unique_ptr<TSingleWork> work, std::weak_ptr<TUserWorkMgr> manager)
    : FWork(std::move(work)), FManager(std::move(manager)) {}

TUserWork::~TUserWork() {
  if (std::shared_ptr<TUserWorkMgr> manager = FManager.lock()) {
    manager->ReleaseWork(std::move(FWork));
  } else {
    FWork->StopWork();
    FWork.reset();
  }
}

void TUserWork::ThrowWork(const void* key, TServerJob job) {
  FWork->ThrowWork(key, Variant(), false, nullptr, AsEvent(std::move(job)));
}

void TUserWork::CancelWork(const void* key) { FWork->CancelWork(key); }

void TUserWork::StopWork() { FWork->StopWork(); }

void TUserWork::StopAndWait() {
  std::shared_ptr<TSingleThread> worker = FWork->Worker();
  FWork->StopWork();
  FWork->CancelWork(nullptr);  // the queued jobs would hold their users forever
  if (worker && !worker->IsCurrent()) worker->WaitFor();
}

// ---- TUserWorkMgr ------------------------------------------------------------------

TUserWorkMgr::TUserWorkMgr() : FManager(std::make_unique<TSingleWorkMgr>()) {}

TUserWorkMgr::~TUserWorkMgr() {
  StopAll();
  FManager.reset();
}

std::shared_ptr<TUserWork> TUserWorkMgr::AcquireWork() {
  std::vector<TRetired> done;
  std::lock_guard<std::mutex> lock(FLock);
  TakeFinished(done);
  auto work = std::make_shared<TUserWork>(FManager->AcquireWork(), weak_from_this());
  FHandedOut.erase(std::remove_if(FHandedOut.begin(), FHandedOut.end(), [](const auto& w) { return w.expired(); }),
                   FHandedOut.end());
  FHandedOut.push_back(work);
  return work;
}

void TUserWorkMgr::TakeFinished(std::vector<TRetired>& done) {
  for (auto it = FRetired.begin(); it != FRetired.end();) {
    if (!it->worker || it->worker->Finished()) {
      done.push_back(std::move(*it));
      it = FRetired.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TUserWorkMgr::RetiredCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FRetired.size();
}

void TUserWorkMgr::StopAll() {
  std::vector<std::shared_ptr<TUserWork>> live;
  std::vector<TRetired> retired;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& weak : FHandedOut)
      if (std::shared_ptr<TUserWork> work = weak.lock()) live.push_back(std::move(work));
    FHandedOut.clear();
    retired.swap(FRetired);
  }
  // Held here while stopping, so that a user freed by its dropped jobs cannot
  // free its work in the middle of the call.
  for (auto& work : live) work->StopAndWait();
  for (auto& r : retired)
    if (r.worker && !r.worker->IsCurrent()) r.worker->WaitFor();
  // Works handed back while this ran are stopped and waited for too.
  std::vector<TRetired> late;
  {
    std::lock_guard<std::mutex> lock(FLock);
    late.swap(FRetired);
  }
  for (auto& r : late)
    if (r.worker && !r.worker->IsCurrent()) r.worker->WaitFor();
}

void TUserWorkMgr::ReleaseWork(std::unique_ptr<TSingleWork> work) {
  if (!work) return;
  std::vector<TRetired> done;  // freed after the lock; their workers have ended
  std::lock_guard<std::mutex> lock(FLock);
  TakeFinished(done);
  std::shared_ptr<TSingleThread> worker = work->Worker();
  const bool idle = worker && worker->Suspended() && work->QueueCount() == 0;
  const int max = FManager->PoolMax();
  // Only idle works go to the pool, and only while it has room: giving back
  // a busy work, or one the pool cannot take, would make the thread library
  // wait for its worker.
  if (idle && FManager->Pooling() && (max <= 0 || FManager->PoolCount() < static_cast<size_t>(max))) {
    FManager->ReleaseWork(std::move(work));
    return;
  }
  work->StopWork();
  FRetired.push_back(TRetired{std::move(work), std::move(worker)});
}

size_t TUserWorkMgr::PoolCount() const { return FManager->PoolCount(); }

// ---- TSharedServerWork -------------------------------------------------------------

// Set by the deleter of the shares: the last holder let go.
struct TSharedServerWork::TRelease {
  std::mutex lock;
  bool released = false;  // guarded by lock
  THxCondition changed;
};

TSharedServerWork::TSharedServerWork(std::unique_ptr<TServerWork> work)
    : FRelease(std::make_shared<TRelease>()), FWork(std::move(work)) {
  std::shared_ptr<TRelease> release = FRelease;
  // The shares do not own the manager: the last one only says it is gone.
  FShared = std::shared_ptr<TServerWork>(FWork.get(), [release](TServerWork*) {
    {
      std::lock_guard<std::mutex> lock(release->lock);
      release->released = true;
    }
    release->changed.NotifyAll();
  });
}

TSharedServerWork::~TSharedServerWork() { Stop(); }

std::shared_ptr<TServerWork> TSharedServerWork::Share() {
  std::lock_guard<std::mutex> lock(FLock);
  return FShared;
}

void TSharedServerWork::Stop() {
  std::shared_ptr<TServerWork> shared;
  {
    std::lock_guard<std::mutex> lock(FLock);
    shared.swap(FShared);
  }
  if (!shared) return;  // stopped before
  shared->StopWork();
  shared.reset();
  {
    std::unique_lock<std::mutex> lock(FRelease->lock);
    FRelease->changed.WaitUntil(lock, [this] { return FRelease->released; });
  }
  FWork.reset();  // waits for the running jobs
}

// ---- Factory -------------------------------------------------------------------------

std::unique_ptr<TServerWork> CreateServerWork(ThxThreadModel threadModel, uint32_t threadCount) {
  const int count = threadCount == 0 ? 1 : static_cast<int>(threadCount);
  switch (threadModel) {
    case tmSingleThread:
      return nullptr;
    case tmThreadPooling: {
      auto pool = std::make_unique<TPooledWork>(count);
      pool->Start();
      return std::make_unique<TManagedWork>(std::move(pool));
    }
    case tmSemiPooling:
      return std::make_unique<TManagedWork>(std::make_unique<TItemedThread>(count));
    case tmSingleSession:
    default:
      return std::make_unique<TManagedWork>(std::make_unique<TSingleSession>());
  }
}

}  // namespace hx
