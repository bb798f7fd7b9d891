// Units of work, the middleware's worker-thread base and the work managers
// that do not keep a queue of their own: the abstract manager, the
// single-session manager (runs on the calling thread) and the semi-pooling
// manager (a thread per unit, a few kept for reuse).
//
// The middleware never handles a received packet or a queued message by
// calling it from the socket code: it packs the call into a TWorkUnit and
// hands it to a TThreadedWork, which decides on which thread it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "HxThreadTypes.h"
#include "HxVariant.h"

namespace hx {

class THXThread;

/// Identity of the submitter of a unit (the request component, or the user
/// object on the server); CancelWork withdraws the units of one key.
using TWorkKey = const void*;

/// The object argument of a work event: any object or none. It remembers how
/// to free the object (as the type it was given as), so that a unit that owns
/// it can free it; whether it is freed is the unit's OwnsObj flag.
class TWorkObject {
 public:
  TWorkObject() = default;
  TWorkObject(std::nullptr_t) {}
  template <typename T>
  TWorkObject(T* object)
      : ptr_(const_cast<void*>(static_cast<const void*>(object))),
        deleter_(object ? &DeleteAs<T> : nullptr),
        type_(&typeid(T)) {}

  void* Get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  /// The object as the type it was given as. Asking for another type is a
  /// programming error.
  template <typename T>
  T* As() const {
    if (ptr_ && *type_ != typeid(T)) return nullptr;
    return static_cast<T*>(ptr_);
  }
  /// Frees the object and forgets it.
  void Free() {
    if (ptr_ && deleter_) deleter_(ptr_);
    Forget();
  }
  /// Forgets the object without freeing it.
  void Forget() {
    ptr_ = nullptr;
    deleter_ = nullptr;
    type_ = nullptr;
  }

 private:
  template <typename T>
  static void DeleteAs(void* p) {
    delete static_cast<T*>(p);
  }

  void* ptr_ = nullptr;
  void (*deleter_)(void*) = nullptr;
  const std::type_info* type_ = nullptr;
};

/// A work event: the worker that runs it (null when the unit runs on the
/// calling thread), the data by reference and the object.
using TWorkEvent = std::function<void(THXThread* thread, Variant& data, const TWorkObject& obj)>;

/// One unit of work, owned by whoever holds it (queue, worker, or the
/// executing routine). Destroying it frees Obj when OwnsObj is set.
struct TWorkUnit {
  /// The worker that runs the unit; filled in only when it runs on the main
  /// thread for a worker.
  THXThread* Thread = nullptr;
  Variant Data;
  TWorkObject Obj;
  /// Run the event on the main thread instead of the worker.
  bool Synchronize = false;
  bool OwnsObj = false;
  TWorkEvent Event;  // may be empty
  TWorkKey Key = nullptr;

  TWorkUnit() = default;
  TWorkUnit(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event, bool synchronize = false);
  TWorkUnit(const TWorkUnit&) = delete;
  TWorkUnit& operator=(const TWorkUnit&) = delete;
  ~TWorkUnit();

  /// Empties the unit for reuse: frees an owned object, releases the data
  /// and the event's captures.
  void Clear();
  /// Fills an empty unit.
  void Assign(TWorkKey key, Variant&& data, bool ownsObj, TWorkObject obj, TWorkEvent&& event, bool synchronize);

  /// Calls the event with the unit's own Thread, Data and Obj, then frees the
  /// unit and with it an owned object (also when the event raises; the
  /// exception goes on to the caller).
  static void RunAndFree(std::unique_ptr<TWorkUnit> unit);
};

/// Finished units kept for reuse, so that a busy manager does not allocate a
/// unit per submission. Not locked: its owner's queue lock guards it.
class TSpareUnits {
 public:
  explicit TSpareUnits(size_t limit) : limit_(limit) {}
  /// A filled unit: a spare one when there is one, otherwise a new one.
  std::unique_ptr<TWorkUnit> Make(TWorkKey key, Variant&& data, bool ownsObj, TWorkObject obj, TWorkEvent&& event,
                                  bool synchronize);
  /// Keeps a cleared unit for reuse, or frees it when enough are kept.
  void Keep(std::unique_ptr<TWorkUnit> finished);

 private:
  size_t limit_;
  std::vector<std::unique_ptr<TWorkUnit>> units_;
};

/// Runs a unit on behalf of a worker: on the main thread (waiting for it)
/// when the unit asks for it and thread is a worker, otherwise right here.
/// An exception of the event is discarded. Afterwards the data is released
/// and an owned object freed. The caller frees the unit.
void ExecuteWorkUnit(TWorkUnit& unit, THXThread* thread);

/// Frees a unit's owned object and data without running it: what happens to
/// work that a stopped manager refuses.
void DropWork(Variant& data, bool ownsObj, TWorkObject& obj);

/// The middleware's worker-thread base.
///
/// A worker is created suspended (no system thread yet) and must be owned by
/// a std::shared_ptr: Resume starts it, and the running thread holds a
/// reference of its own, so the object lives until both its owner has let go
/// and its run loop has ended ("frees itself when its run loop ends"). A
/// subclass's Execute parks with Suspend when it has nothing to do and is
/// woken by Resume; a Resume that comes before the Suspend is not lost.
///
/// Owners stop a worker (Terminate or a stop flag of the subclass) and wait
/// for it with WaitFor. WaitFor on the main thread keeps processing the
/// loop's messages, so a worker that is waiting for a main-thread call can
/// finish; a worker cannot wait for itself (WaitFor returns at once there and
/// the thread is released when its run loop ends).
class THXThread : public std::enable_shared_from_this<THXThread> {
 public:
  THXThread(const THXThread&) = delete;
  THXThread& operator=(const THXThread&) = delete;
  virtual ~THXThread();

  /// Starts the thread the first time; afterwards wakes it from Suspend.
  /// Safe from any thread.
  void Resume();
  /// Not started yet, or parked in Suspend (or about to park: see
  /// MarkSuspended). Safe from any thread.
  bool Suspended() const;
  /// Started and parked (or about to park). Safe from any thread.
  bool Parked() const;
  bool Started() const;
  /// The run loop has ended.
  bool Finished() const;

  /// Asks the run loop to end and wakes it. Safe from any thread.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }

  /// Waits until the run loop has ended (see the class comment). Returns at
  /// once for a thread that was never started or when called on itself.
  void WaitFor();

  /// True on this worker's own thread.
  bool IsCurrent() const { return Current() == this; }
  /// The worker whose thread is calling, or null.
  static THXThread* Current();

  /// Runs event(this, data, obj) on the main thread through the platform's
  /// main-thread call and waits for it; on the main thread it runs at once.
  /// The unit made for it is available through SyncUnit() meanwhile and is
  /// freed afterwards, which frees obj when ownsObj is set. An exception of
  /// the event reaches the caller.
  void SyncCall(Variant data, TWorkObject obj, TWorkEvent event, bool ownsObj = true);
  /// The unit being run on the main thread by SyncCall, or null.
  TWorkUnit* SyncUnit() const { return sync_unit_.load(); }

 protected:
  THXThread() = default;

  /// The run loop, on the worker's own thread. An exception that leaves it
  /// ends the thread quietly.
  virtual void Execute() = 0;

  /// Parks the calling worker until Resume or Terminate. Own thread only.
  void Suspend();
  /// Marks the worker as parked before it calls Suspend. A manager calls it
  /// under the lock of its queue when the queue is empty, so that a
  /// submitter holding the same lock sees the worker as idle and wakes it:
  /// no unit can be queued between the check and the park.
  void MarkSuspended();
  /// Sleeps up to the given time; returns early (false) when terminated.
  bool SleepFor(std::chrono::milliseconds time);

 private:
  static void ThreadMain(std::shared_ptr<THXThread> self);

  // Locking contract: mutex_ guards the wake token and every change of the
  // run state below; the run state is atomic so that managers can look at it
  // without the lock (they decide under locks of their own). The subclass's
  // hand-over fields are written before Resume and read after Suspend, which
  // orders them through mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_cv_;      // the worker waits here in Suspend and SleepFor
  std::condition_variable finished_cv_;  // WaitFor waits here
  std::atomic<bool> started_{false};
  std::atomic<bool> parked_{true};  // created suspended
  std::atomic<bool> finished_{false};
  bool wake_ = false;  // a Resume that Suspend has not consumed yet
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<TWorkUnit*> sync_unit_{nullptr};
};

/// Creates a worker owned by a shared_ptr, as THXThread requires.
template <typename T, typename... Args>
std::shared_ptr<T> MakeThread(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

/// The abstract work manager.
///
/// Work that a manager cannot take (stopped, inactive) is dropped: its data
/// is released and an owned object freed.
class TThreadedWork {
 public:
  TThreadedWork() = default;
  TThreadedWork(const TThreadedWork&) = delete;
  TThreadedWork& operator=(const TThreadedWork&) = delete;
  virtual ~TThreadedWork() = default;

  /// Stops the manager's workers. Does nothing here.
  virtual void StopWork() {}
  /// Runs the event on the main thread through thread's SyncCall, or with a
  /// null thread directly on the calling thread. The object stays the
  /// caller's in both cases.
  virtual void SyncWork(THXThread* thread, Variant data, TWorkObject obj, TWorkEvent event);
  /// Hands a unit straight to the worker; only the single-thread manager
  /// supports it. Elsewhere the work is dropped and HxException raised.
  virtual void RunWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event);
  /// Submits a unit.
  virtual void ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) = 0;
  /// Submits a unit whose event is to run on the main thread.
  virtual void ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) = 0;
  /// Withdraws queued units of that key. Does nothing here.
  virtual void CancelWork(TWorkKey key) { (void)key; }
};

/// tmSingleSession: every unit runs at once on the calling thread, one at a
/// time whichever thread submits it. The lock is held while the event runs;
/// it is recursive, so an event that processes messages (a wait on the main
/// thread) may receive and run further units of the same manager.
class TSingleSession : public TThreadedWork {
 public:
  /// Text of the error for a unit without an event (reported internally).
  static constexpr const char* kInvalidEventText = "Internal error: Invalid event to throw work";

  void ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  void ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;

 private:
  void Run(Variant& data, bool ownsObj, TWorkObject& obj, const TWorkEvent& event, bool checkEvent);

  std::recursive_mutex lock_;
};

class TItemedThread;

/// A worker of the semi-pooling manager: runs one unit, then parks for the
/// next one when it is kept in the manager's list, or ends when it was a
/// temporary helper for a burst.
class TThreadItem : public THXThread {
 public:
  explicit TThreadItem(bool kept) : kept_(kept) {}
  bool Kept() const { return kept_; }
  /// Sets the stop flag and wakes the item.
  void Stop();

 protected:
  void Execute() override;

 private:
  friend class TItemedThread;
  const bool kept_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<TWorkUnit> unit_;  // written by the manager before Resume
};

/// tmSemiPooling: each unit gets a thread of its own; up to MaxCount threads
/// stay in the list for reuse, bursts beyond that get temporary threads that
/// end after one unit. Nothing is ever queued. Destroying the manager stops
/// every item and waits for the units still running.
class TItemedThread : public TThreadedWork {
 public:
  explicit TItemedThread(int maxCount);
  ~TItemedThread() override;

  void ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;
  void ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) override;

  int MaxCount() const { return max_count_; }
  /// Items kept in the list.
  size_t ItemCount() const;
  /// Temporary items that have not ended yet.
  size_t TemporaryCount() const;

 private:
  void Give(TWorkKey key, Variant& data, bool ownsObj, TWorkObject& obj, TWorkEvent& event, bool synchronize);

  // Locking contract: lock_ guards both lists while a unit is handed out and
  // while the manager is destroyed.
  mutable std::recursive_mutex lock_;
  std::vector<std::shared_ptr<TThreadItem>> items_;
  std::vector<std::shared_ptr<TThreadItem>> temporaries_;
  const int max_count_;
  bool destroying_ = false;
};

}  // namespace hx
