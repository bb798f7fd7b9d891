#include "HxServerWork.h"

#include <algorithm>
#include <chrono>

#include "HxServerType.h"
#include "MainLoop.h"

namespace hx {

namespace {

// Runs a job, discarding what it raises: a failing job never ends a worker.
void RunGuarded(const TServerJob& job, TServerWorker* thread) {
  try {
    if (job) job(thread);
  } catch (...) {
  }
}

}  // namespace

// ---- TWorkerGroup --------------------------------------------------------------

TWorkerGroup::TWorkerGroup(size_t threads) : FState(std::make_shared<State>()) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    auto worker = std::make_shared<TServerWorker>();
    FWorkers.push_back(worker);
    std::shared_ptr<State> state = FState;
    FThreads.emplace_back([state, worker] { Run(state, worker.get()); });
    FThreadIds.push_back(FThreads.back().get_id());
  }
}

TWorkerGroup::~TWorkerGroup() {
  StopWork();
  std::lock_guard<std::mutex> lock(FJoinLock);
  for (std::thread& t : FThreads)
    if (t.joinable()) t.detach();  // only our own thread is still joinable here
}

void TWorkerGroup::Run(const std::shared_ptr<State>& state, TServerWorker* self) {
  std::unique_lock<std::mutex> lock(state->lock);
  while (true) {
    state->wake.wait(lock, [&] { return state->stopped || !state->queue.empty(); });
    if (state->stopped) break;
    Job job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    RunGuarded(job.run, self);
    job.run = nullptr;  // the job's captures are freed outside the lock
    lock.lock();
  }
  ++state->finished;
}

void TWorkerGroup::ThrowWork(const void* key, TServerJob job) {
  {
    std::lock_guard<std::mutex> lock(FState->lock);
    if (!FState->stopped) {
      FState->queue.push_back(Job{key, std::move(job)});
      FState->wake.notify_one();
      return;
    }
  }
  // Dropped: the job (and what it captured) is freed here, outside the lock.
}

void TWorkerGroup::CancelWork(const void* key) {
  std::deque<Job> withdrawn;
  std::lock_guard<std::mutex> lock(FState->lock);
  for (auto it = FState->queue.begin(); it != FState->queue.end();) {
    if (it->key == key) {
      withdrawn.push_back(std::move(*it));
      it = FState->queue.erase(it);
    } else {
      ++it;
    }
  }
  // withdrawn is destroyed after the lock is left (declared first).
}

void TWorkerGroup::ClearQueue() {
  std::deque<Job> withdrawn;
  std::lock_guard<std::mutex> lock(FState->lock);
  withdrawn.swap(FState->queue);
}

bool TWorkerGroup::IsOwnThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::find(FThreadIds.begin(), FThreadIds.end(), self) != FThreadIds.end();
}

bool TWorkerGroup::Finished() const {
  std::lock_guard<std::mutex> lock(FState->lock);
  return FState->stopped && FState->finished == FThreadIds.size();
}

void TWorkerGroup::RequestStop() {
  std::deque<Job> dropped;
  std::lock_guard<std::mutex> lock(FState->lock);
  FState->stopped = true;
  dropped.swap(FState->queue);
  FState->wake.notify_all();
  // dropped is freed after the lock is left (declared first).
}

void TWorkerGroup::StopWork() {
  RequestStop();
  if (IsOwnThread()) return;  // a worker cannot wait for itself
  // A job may be waiting for the main thread (a log-in runs there); on the main
  // thread keep its messages flowing until every worker has left its loop.
  if (IsMainThread()) {
    while (!Finished()) ProcessMainThreadMessages(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(FJoinLock);
  for (std::thread& t : FThreads)
    if (t.joinable()) t.join();
}

// ---- TSingleSession ------------------------------------------------------------

void TSingleSession::ThrowWork(const void*, TServerJob job) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  RunGuarded(job, nullptr);
}

// ---- TSingleWork ---------------------------------------------------------------

TSingleWork::TSingleWork() = default;
TSingleWork::~TSingleWork() = default;

void TSingleWork::ThrowWork(const void* key, TServerJob job) { FGroup.ThrowWork(key, std::move(job)); }
void TSingleWork::CancelWork(const void*) { FGroup.ClearQueue(); }
void TSingleWork::StopWork() { FGroup.StopWork(); }

// ---- TSingleWorkMgr ------------------------------------------------------------

TSingleWorkMgr::~TSingleWorkMgr() {
  std::vector<std::shared_ptr<TSingleWork>> all;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FDestroying = true;
    all.swap(FPool);
    all.insert(all.end(), FRetired.begin(), FRetired.end());
    FRetired.clear();
    for (auto& weak : FHandedOut)
      if (std::shared_ptr<TSingleWork> work = weak.lock()) all.push_back(std::move(work));
    FHandedOut.clear();
  }
  for (auto& work : all) work->StopWork();
}

std::shared_ptr<TSingleWork> TSingleWorkMgr::AcquireWork() {
  std::vector<std::shared_ptr<TSingleWork>> reaped;
  std::lock_guard<std::mutex> lock(FLock);
  // Free retired works whose worker has ended and that nobody else holds.
  for (auto it = FRetired.begin(); it != FRetired.end();) {
    if ((*it)->FGroup.Finished() && it->use_count() == 1) {
      reaped.push_back(std::move(*it));
      it = FRetired.erase(it);
    } else {
      ++it;
    }
  }
  if (!FPool.empty()) {
    std::shared_ptr<TSingleWork> work = std::move(FPool.back());
    FPool.pop_back();
    return work;
  }
  FHandedOut.erase(std::remove_if(FHandedOut.begin(), FHandedOut.end(), [](const auto& w) { return w.expired(); }),
                   FHandedOut.end());
  auto work = std::make_shared<TSingleWork>();
  FHandedOut.push_back(work);
  return work;
  // reaped works are joined and freed after the lock is left
}

void TSingleWorkMgr::ReleaseWork(const std::shared_ptr<TSingleWork>& work) {
  if (!work) return;
  // Nothing here waits: this runs on any thread, the work's own worker and
  // the main thread (while it processes messages) included.
  work->FGroup.ClearQueue();
  std::lock_guard<std::mutex> lock(FLock);
  if (FDestroying) return;
  if (std::find(FPool.begin(), FPool.end(), work) != FPool.end()) return;
  if (FPool.size() < kSingleWorkPoolMax) {
    // Reused at once: a running job ends before the next holder's jobs start,
    // because the work runs its queue in order on its single worker.
    FPool.push_back(work);
  } else {
    // Told to stop without waiting; joined and freed by a later AcquireWork
    // or by the manager's destruction.
    work->FGroup.RequestStop();
    FRetired.push_back(work);
  }
}

size_t TSingleWorkMgr::PoolCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FPool.size();
}

// ---- Factory -------------------------------------------------------------------

std::unique_ptr<TServerWork> CreateServerWork(uint8_t threadModel, uint32_t threadCount) {
  switch (static_cast<ThxThreadModel>(threadModel)) {
    case tmSingleThread: return nullptr;
    case tmThreadPooling:
    case tmSemiPooling: return std::make_unique<TWorkerGroup>(threadCount == 0 ? 1 : threadCount);
    case tmSingleSession:
    default: return std::make_unique<TSingleSession>();
  }
}

}  // namespace hx
