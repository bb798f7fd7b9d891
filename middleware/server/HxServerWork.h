// How the server hands work to the work managers of its thread model
// (middleware/thread): submit a job for a user (its key), withdraw a user's
// queued jobs, stop. Jobs capture what they use (the user is held by a shared
// reference), so withdrawing or dropping a job frees nothing still in use.
//
//   tmSingleSession  TSingleSession: at once on the submitting thread;
//   tmSingleThread   each user its own TSingleWork, handed out by
//                    TSingleWorkMgr (idle ones are kept for reuse);
//   tmThreadPooling  TPooledWork of ThreadCount workers;
//   tmSemiPooling    TItemedThread keeping ThreadCount threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "HxThreadTypes.h"

namespace hx {

class THXThread;
class TThreadedWork;
class TSingleWork;
class TSingleThread;
class TSingleWorkMgr;

/// One job; thread is the worker running it, or null on the calling thread.
using TServerJob = std::function<void(THXThread* thread)>;

/// Where a user's work goes. Safe from any thread.
class TServerWork {
 public:
  virtual ~TServerWork() = default;
  /// Submits a job keyed by key; dropped once stopped.
  virtual void ThrowWork(const void* key, TServerJob job) = 0;
  /// Withdraws queued jobs of key; a running job is not affected.
  virtual void CancelWork(const void* key) = 0;
  /// Stops the workers: queued jobs are dropped, running ones finish.
  virtual void StopWork() = 0;
};

/// The server's shared manager (single session, pool, semi-pool). Destroying
/// it waits for the jobs still running (on the main thread the wait keeps the
/// message loop running).
class TManagedWork : public TServerWork {
 public:
  explicit TManagedWork(std::unique_ptr<TThreadedWork> work);
  ~TManagedWork() override;
  void ThrowWork(const void* key, TServerJob job) override;
  void CancelWork(const void* key) override;
  void StopWork() override;

 private:
  std::unique_ptr<TThreadedWork> FWork;
};

class TUserWorkMgr;

/// One user's own worker under tmSingleThread. It goes back to the manager
/// when the last holder lets go (the user, or a job submission in progress).
class TUserWork : public TServerWork {
 public:
  TUserWork(std::unique_ptr<TSingleWork> work, std::weak_ptr<TUserWorkMgr> manager);
  ~TUserWork() override;
  void ThrowWork(const void* key, TServerJob job) override;
  /// Withdraws every queued job (one user owns the work).
  void CancelWork(const void* key) override;
  void StopWork() override;
  /// Stops the worker, drops its queue and waits for its running job.
  void StopAndWait();

 private:
  std::unique_ptr<TSingleWork> FWork;
  std::weak_ptr<TUserWorkMgr> FManager;
};

/// Hands out per-user works and, when the server goes, stops every work it
/// handed out and waits for their running jobs, so that nothing runs for a
/// server that no longer exists.
///
/// Handing a work back never waits, whatever thread it runs on (a sweep on
/// the main thread lets many users go at once, and a wait there would run
/// the main thread's messages in the middle of it): an idle work goes to the
/// reuse pool while it has room; any other is told to stop and kept until
/// its worker has ended, then freed by a later hand-out or hand-back, or
/// waited for when the server goes.
class TUserWorkMgr : public std::enable_shared_from_this<TUserWorkMgr> {
 public:
  TUserWorkMgr();
  ~TUserWorkMgr();
  TUserWorkMgr(const TUserWorkMgr&) = delete;
  TUserWorkMgr& operator=(const TUserWorkMgr&) = delete;

  std::shared_ptr<TUserWork> AcquireWork();
  /// Stops every work handed out and waits for their running jobs.
  void StopAll();
  /// Idle works kept for reuse.
  size_t PoolCount() const;
  /// Stopped works whose workers have not been freed yet.
  size_t RetiredCount();

 private:
  friend class TUserWork;
  /// A stopped work and its worker, kept until the worker has ended.
  struct TRetired {
    std::unique_ptr<TSingleWork> work;
    std::shared_ptr<TSingleThread> worker;
  };
  void ReleaseWork(std::unique_ptr<TSingleWork> work);
  /// Moves the retired works whose workers have ended to done; under FLock.
  void TakeFinished(std::vector<TRetired>& done);

  std::unique_ptr<TSingleWorkMgr> FManager;
  std::mutex FLock;  // guards FHandedOut, FRetired and the pool decisions
  std::vector<std::weak_ptr<TUserWork>> FHandedOut;
  std::vector<TRetired> FRetired;
};

/// The server's shared work manager of one activation, owned here and shared
/// with whoever uses it for a moment: a user looking it up, a submission or a
/// withdrawal in progress. Stop stops the manager, waits until the last of
/// them has let go and destroys it on the calling thread, so that the wait
/// for its running jobs happens there and never on one of the manager's own
/// workers. Nothing may keep a share for longer than a call.
class TSharedServerWork {
 public:
  explicit TSharedServerWork(std::unique_ptr<TServerWork> work);
  /// Stops, unless stopped before.
  ~TSharedServerWork();
  TSharedServerWork(const TSharedServerWork&) = delete;
  TSharedServerWork& operator=(const TSharedServerWork&) = delete;

  /// A share of the manager; null after Stop. Any thread.
  std::shared_ptr<TServerWork> Share();
  /// Stops the manager (queued jobs are dropped, submissions refused), waits
  /// for the shares to be let go (on the main thread the loop's messages are
  /// processed meanwhile) and destroys it, waiting for its running jobs. Not
  /// from a job of this manager, nor while holding a share.
  void Stop();

 private:
  struct TRelease;
  std::shared_ptr<TRelease> FRelease;
  std::unique_ptr<TServerWork> FWork;
  std::mutex FLock;  // guards FShared
  std::shared_ptr<TServerWork> FShared;
};

/// Creates the shared work manager of a thread model; null for tmSingleThread,
/// whose users take their works from a TUserWorkMgr.
std::unique_ptr<TServerWork> CreateServerWork(ThxThreadModel threadModel, uint32_t threadCount);

}  // namespace hx
