// tmSingleThread: a manager with one dedicated worker and a first-in
// first-out queue (TSingleWork with its TSingleThread), and the server's
// hand-out of one such work per connected user with a pool of idle works for
// reuse (TSingleWorkMgr).
//
// The worker parks when its queue is empty and is woken by the next
// submission: an idle worker costs no CPU time, and the units of one work
// start in submission order.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "HxSimplePool.h"
#include "ThreadWork.h"

namespace hx {

class TSingleWork;

/// Process-wide settings that every TSingleWorkMgr copies when it is
/// created: reuse idle works, and keep at most this many in the pool (0: no
/// limit).
extern std::atomic<bool> SingleWorkPooling;  // default true
extern std::atomic<int> SingleWorkPoolMax;   // default 20

namespace single_work_detail {
struct PoolCore;
}

/// The worker of a TSingleWork.
class TSingleThread : public THXThread {
 public:
  explicit TSingleThread(TSingleWork* work) : work_(work) {}
  /// Forgets the work, sets the stop flag and wakes the thread. The unit
  /// running now finishes; nothing queued runs afterwards.
  void Stop();
  bool StopRequested() const { return stop_.load(); }

 protected:
  void Execute() override;

 private:
  friend class TSingleWork;
  std::atomic<TSingleWork*> work_;
  std::atomic<bool> stop_{false};
  // The unit being run. Written by the worker, or by RunWork while the
  // worker is parked (before Resume).
  std::unique_ptr<TWorkUnit> current_;
};

/// One dedicated worker and its queue.
///
/// Whoever creates a TSingleWork starts it (Start). Destroying it frees the
/// queued units, stops the worker and waits for a unit that is running (on
/// the worker's own thread it cannot wait: the worker ends right after).
class TSingleWork : public TThreadedWork {
 public:
  TSingleWork();
  ~TSingleWork() override;

  /// Starts the worker (it stays parked until work comes).
  void Start();
  /// The worker is gone or has been told to stop.
  bool IsStopped() const;
  /// Removes and returns the first queued unit; null when stopped or empty.
  std::unique_ptr<TWorkUnit> Dequeue();
  /// Frees every queued unit.
  void ClearQueue();
  size_t QueueCount() const;

  /// Stops the worker, forgets it and refuses further work.
  void StopWork() override;
  /// Unless stopped: the worker's SyncCall (the object stays the caller's).
  void SyncWork(THXThread* thread, Variant data, TWorkObject obj, TWorkEvent event) override;
  /// Hands the unit to the worker as its next unit, ahead of the queue.
  void RunWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  /// Appends a unit to the queue, unless stopped.
  void ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  /// Unless stopped: runs the event now on the main thread through the
  /// worker's SyncCall, the caller waiting; an owned object is freed once.
  void ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  /// Frees every queued unit, whatever its key.
  void CancelWork(TWorkKey key) override;

  bool Stopped() const { return stopped_.load(); }
  /// Handed back to its manager while its worker was busy.
  bool Released() const { return released_.load(); }
  /// Belongs to a manager's reuse pool.
  bool Pooled() const { return pooled_.load(); }
  /// The worker, or null after StopWork.
  std::shared_ptr<TSingleThread> Worker() const;

 private:
  friend class TSingleThread;
  friend class TSingleWorkMgr;
  friend struct single_work_detail::PoolCore;

  // Locking contract: queue_lock_ guards the queue, the worker reference and
  // the decision between "take the next unit" and "park" (or "give the work
  // back"), so that a submission or a release never misses a parking worker.
  mutable std::recursive_mutex queue_lock_;
  std::deque<std::unique_ptr<TWorkUnit>> queue_;
  // Units that have run, kept for reuse so that a busy work does not
  // allocate one per submission.
  TSpareUnits spare_{32};
  std::shared_ptr<TSingleThread> worker_;
  std::vector<std::shared_ptr<TSingleThread>> stopped_workers_;  // waited for at destruction
  std::shared_ptr<single_work_detail::PoolCore> owner_;         // set once, before Start
  std::atomic<bool> stopped_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> pooled_{false};
};

/// The server's hand-out of single-thread works (tmSingleThread): each
/// connected user gets its own TSingleWork from AcquireWork and gives it
/// back with ReleaseWork. Idle works are kept for reuse in a pool.
///
/// Ownership: a work handed out belongs to its user; a work given back while
/// its worker is busy belongs to the manager until the worker has finished
/// its unit and moved it into the pool. Destroying the manager frees the
/// pool and the works still finishing (waiting for their units). Works still
/// handed out stay their users'; giving them back after the manager is gone
/// frees them.
class TSingleWorkMgr {
 public:
  TSingleWorkMgr();
  ~TSingleWorkMgr();
  TSingleWorkMgr(const TSingleWorkMgr&) = delete;
  TSingleWorkMgr& operator=(const TSingleWorkMgr&) = delete;

  /// A started work with an empty queue: reused from the pool when pooling,
  /// else new.
  std::unique_ptr<TSingleWork> AcquireWork();
  /// Takes a work back: into the pool (at once when its worker is idle,
  /// otherwise as soon as the running unit is done, without running the
  /// units still queued), or, when it is not pooled or the pool is full,
  /// stops and frees it.
  void ReleaseWork(std::unique_ptr<TSingleWork> work);

  bool Pooling() const;
  int PoolMax() const;
  /// Idle works in the pool.
  size_t PoolCount() const;
  /// Works given back while busy whose worker has not yet moved them to the
  /// pool.
  size_t DrainingCount() const;
  bool Destroying() const;
  /// Tests only: a call made inside ReleaseWork between the two steps of
  /// giving back a busy work, so that a test can let the worker finish there.
  /// Set it before the first release.
  void SetReleasePauseForTest(std::function<void()> pause);

 private:
  std::shared_ptr<single_work_detail::PoolCore> core_;
};

}  // namespace hx
