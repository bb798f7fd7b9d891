// tmThreadPooling: a fixed pool of workers sharing one first-in first-out
// queue.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ThreadWork.h"

namespace hx {

class TPooledWork;

/// A worker of a TPooledWork: runs the unit it was given, then takes the
/// next one from the pool's queue, and parks when the queue is empty.
class TWorkInPool : public THXThread {
 public:
  explicit TWorkInPool(TPooledWork* pool) : pool_(pool) {}
  /// Sets the stop flag and wakes the worker; a running unit finishes.
  void Stop();

 protected:
  void Execute() override;

 private:
  friend class TPooledWork;
  TPooledWork* const pool_;  // outlives the worker: the pool waits for it
  std::atomic<bool> stop_{false};
  std::unique_ptr<TWorkUnit> unit_;  // handed over under the pool's lock before Resume
};

/// The pool: inactive → Start → active → StopWork → inactive; it can be
/// started again. Work submitted while it is inactive or stopping is dropped.
///
/// StopWork does not wait for running units (it may be called from a
/// worker, or while a worker waits for the caller); destroying the pool
/// waits for every worker it ever started.
class TPooledWork : public TThreadedWork {
 public:
  explicit TPooledWork(int poolSize = 1) : pool_size_(poolSize) {}
  ~TPooledWork() override;

  /// Stored only while the pool is not active.
  void SetPoolSize(int size);
  int PoolSize() const { return pool_size_; }
  /// Creates PoolSize workers (parked until they get a unit) and activates
  /// the pool. Does nothing when it is active already.
  void Start();

  bool Active() const { return active_.load(); }
  bool Stopping() const { return stopping_.load(); }
  size_t QueueCount() const;
  size_t WorkerCount() const;

  /// Removes and returns the first queued unit, or null.
  std::unique_ptr<TWorkUnit> Dequeue();

  /// Stops every worker, deactivates the pool and frees the queued units.
  void StopWork() override;
  /// Queues the unit, or hands it to an idle worker when the queue is empty.
  void ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  void ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  /// Frees every queued unit of that key; running units are not affected.
  void CancelWork(TWorkKey key) override;

 private:
  friend class TWorkInPool;
  void Submit(TWorkKey key, Variant& data, bool ownsObj, TWorkObject& obj, TWorkEvent& event, bool synchronize);
  // The worker's step under the lock: the next unit, or mark it parked.
  // finished is a unit that has run, for reuse.
  std::unique_ptr<TWorkUnit> NextOrPark(TWorkInPool& worker, std::unique_ptr<TWorkUnit> finished);
  // Joins stopped workers that have ended. lock_ not held.
  void ReapStopped();

  // Locking contract: lock_ guards the queue, the worker lists and the
  // hand-over of a unit to a worker together with the worker's decision to
  // park, so that no unit is left queued while a worker parks.
  mutable std::recursive_mutex lock_;
  std::deque<std::unique_ptr<TWorkUnit>> queue_;
  // Units that have run, kept for reuse so that a busy pool does not
  // allocate one per submission.
  TSpareUnits spare_{64};
  std::vector<std::shared_ptr<TWorkInPool>> workers_;
  std::vector<std::shared_ptr<TWorkInPool>> stopped_;  // waited for at destruction
  int pool_size_;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace hx
