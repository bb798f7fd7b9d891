// The work managers of the server's thread models, behind the narrow interface
// the server needs: submit a job for a user (key), withdraw a user's queued
// jobs, stop. Jobs of one TServerWork start in submission order; a job that
// raises is discarded after it ran. Jobs capture what they use (the user is
// held by a shared reference), so withdrawing or dropping a job frees nothing
// that is still in use elsewhere.
//
// Models:
//   tmSingleSession  the job runs at once on the submitting thread, one at a time;
//   tmSingleThread   each user gets a TSingleWork (one worker, first-in first-out)
//                    from TSingleWorkMgr, which keeps up to 20 idle ones for reuse;
//   tmThreadPooling  ThreadCount workers share one first-in first-out queue;
//   tmSemiPooling    as the pool, with ThreadCount workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hx {

/// A worker thread of a work manager, as handed to the job that it runs
/// (null when the job runs on the submitting thread).
class TServerWorker;

/// One job; thread is the worker running it, or null on the calling thread.
using TServerJob = std::function<void(TServerWorker* thread)>;

/// Where a user's work goes.
class TServerWork {
 public:
  virtual ~TServerWork() = default;
  /// Submits a job keyed by key. Jobs given after Stop are dropped.
  /// Safe from any thread.
  virtual void ThrowWork(const void* key, TServerJob job) = 0;
  /// Withdraws queued jobs of key; a running job is not affected.
  virtual void CancelWork(const void* key) = 0;
  /// Stops the workers: queued jobs are dropped, running ones finish.
  /// Waits for the workers unless called from one of them.
  virtual void StopWork() = 0;
};

/// A first-in first-out queue served by a fixed set of threads.
///
/// The queue state is shared with the threads, so a group may be destroyed on
/// one of its own threads (the last holder of a user's work can be a job of
/// that work): the thread is then let go and ends on its own.
class TWorkerGroup : public TServerWork {
 public:
  explicit TWorkerGroup(size_t threads);
  ~TWorkerGroup() override;

  void ThrowWork(const void* key, TServerJob job) override;
  void CancelWork(const void* key) override;
  void StopWork() override;

  /// Tells the workers to stop and drops the queued jobs, without waiting.
  void RequestStop();
  /// Drops every queued job.
  void ClearQueue();
  /// True on one of this group's threads.
  bool IsOwnThread() const;
  /// True once stopped and every thread has left its loop.
  bool Finished() const;

 private:
  struct Job {
    const void* key;
    TServerJob run;
  };
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> queue;
    bool stopped = false;
    size_t finished = 0;  // threads that have left their loop
  };
  static void Run(const std::shared_ptr<State>& state, TServerWorker* self);

  std::shared_ptr<State> FState;
  std::vector<std::shared_ptr<TServerWorker>> FWorkers;
  std::vector<std::thread::id> FThreadIds;
  std::mutex FJoinLock;  // two threads never join the same thread
  std::vector<std::thread> FThreads;
};

/// Runs each job at once on the submitting thread, one at a time.
class TSingleSession : public TServerWork {
 public:
  void ThrowWork(const void* key, TServerJob job) override;
  void CancelWork(const void*) override {}
  void StopWork() override {}

 private:
  std::recursive_mutex FLock;  // re-entrant: a job may submit work of its own
};

class TSingleWorkMgr;

/// One user's own worker under tmSingleThread.
class TSingleWork : public TServerWork {
 public:
  TSingleWork();
  ~TSingleWork() override;

  void ThrowWork(const void* key, TServerJob job) override;
  /// Withdraws every queued job (one user owns the work).
  void CancelWork(const void* key) override;
  void StopWork() override;

 private:
  friend class TSingleWorkMgr;
  TWorkerGroup FGroup{1};
};

/// Hands out TSingleWork objects and keeps released ones for reuse.
/// Safe from any thread; ReleaseWork may run on the released work's own worker.
class TSingleWorkMgr {
 public:
  static constexpr size_t kSingleWorkPoolMax = 20;

  TSingleWorkMgr() = default;
  TSingleWorkMgr(const TSingleWorkMgr&) = delete;
  TSingleWorkMgr& operator=(const TSingleWorkMgr&) = delete;
  /// Stops every work it handed out, those still held by users included,
  /// and waits for their workers (on the main thread, processing messages).
  ~TSingleWorkMgr();

  std::shared_ptr<TSingleWork> AcquireWork();
  /// Withdraws the work's queued jobs and takes it back: into the reuse pool
  /// (it starts new jobs only after its running job has ended), or stopped
  /// when the pool is full.
  void ReleaseWork(const std::shared_ptr<TSingleWork>& work);
  /// Idle works kept for reuse.
  size_t PoolCount();

 private:
  std::mutex FLock;
  std::vector<std::shared_ptr<TSingleWork>> FPool;
  std::vector<std::shared_ptr<TSingleWork>> FRetired;  // stopped, joined and freed later
  std::vector<std::weak_ptr<TSingleWork>> FHandedOut;  // every work made, for the final stop
  bool FDestroying = false;
};

/// The worker identity handed to jobs.
class TServerWorker {};

/// Creates the work manager of a thread model. For tmSingleThread the result
/// is null: users take their works from a TSingleWorkMgr instead.
std::unique_ptr<TServerWork> CreateServerWork(uint8_t threadModel, uint32_t threadCount);

}  // namespace hx
