// The application message loop: one per process, run by the main thread.
//
// The middleware relies on a main thread that processes messages: socket
// events are delivered there, worker threads run calls there and wait for them
// ("the main-thread call"), and waits on the main thread keep processing
// messages so that the rest of the program stays alive.
//
// MainLoop is the narrow interface every backend implements: queued calls
// (shared by all backends and implemented here), descriptor watches and
// repeating timers (backend). EpollLoop is the built-in Linux backend used by
// headless programs and the tests; a GUI program can supply one on Qt's event
// loop (socket notifiers, queued calls, timers), so that the GUI thread is the
// main thread.
//
// The free functions at the end are what the middleware uses. They are safe
// from any thread and at any time, also while the loop is being destroyed or
// when there is none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace hx {

/// Events of a descriptor watch; combine with |.
enum WatchEvent : unsigned {
  weRead = 1u << 0,    // readable (or end of stream)
  weWrite = 1u << 1,   // writable
  weHangUp = 1u << 2,  // the peer closed its side, or the descriptor hung up
  weError = 1u << 3,   // an error is pending on the descriptor
};

using LoopCall = std::function<void()>;
/// Called on the main thread with the descriptor and the events that occurred.
using WatchHandler = std::function<void(int fd, unsigned events)>;
using WatchId = uint64_t;
using TimerId = uint64_t;

namespace loop_detail {
struct CallQueue;
}

/// The process's message loop.
///
/// Thread rules: the thread that creates the loop is its main thread. Run,
/// ProcessMessages and the handlers run there. Post, Invoke, Stop, the watch
/// and timer operations and IsMainThread are safe from any thread.
///
/// Creating a loop makes it the process's current loop (MainLoop::Current());
/// only one may exist at a time. Destroying it cancels the calls still queued
/// (their waiters return false) and clears the current loop.
class MainLoop {
 public:
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  virtual ~MainLoop();

  /// The loop of this process, or nullptr. The pointer is only valid while the
  /// loop lives; threads other than the main thread should use the free
  /// functions below instead.
  static MainLoop* Current();

  /// Processes messages until Stop. Main thread only. A Stop that came before
  /// Run makes Run return at once; each Stop ends one Run.
  void Run();
  /// Ends Run. Safe from any thread.
  void Stop();

  /// True on the thread that created the loop.
  bool IsMainThread() const;
  std::thread::id MainThreadId() const { return main_thread_; }

  /// Queues a call to run on the main thread, in posting order. Safe from any
  /// thread.
  void Post(LoopCall call);

  /// Runs call on the main thread and waits for it. On the main thread itself
  /// the call runs at once. An exception raised by the call is raised again in
  /// the caller. Returns false when the loop was destroyed before it could run
  /// the call. Safe from any thread.
  bool Invoke(const LoopCall& call);

  /// Runs what is pending now: queued calls, due timers and ready watches.
  /// When nothing was pending, sleeps until something arrives or maxWait has
  /// passed (negative: no limit) and processes that. Re-entrant: a handler may
  /// call it. Returns true when anything was processed. Main thread only.
  bool ProcessMessages(std::chrono::milliseconds maxWait = std::chrono::milliseconds(0));

  /// Wakes the main thread from a sleep in Run or ProcessMessages. Safe from
  /// any thread.
  void Wake() { WakeUp(); }

  /// How many posted or invoked calls wait to be run. Safe from any thread.
  size_t PendingCalls() const;

  // ---- Descriptor watches ------------------------------------------------
  // The handler runs on the main thread. The events given are those wanted
  // (weRead and/or weWrite); hang-ups and errors are always reported while a
  // watch wants anything. A watch that wants nothing reports nothing, not even
  // a hang-up; this is how a server stops a busy connection from producing a
  // storm of read events while its read job is queued.

  /// Starts watching fd. Safe from any thread.
  virtual WatchId Watch(int fd, unsigned events, WatchHandler handler) = 0;
  /// Replaces the wanted events of a watch. Safe from any thread.
  virtual void SetWatchEvents(WatchId id, unsigned events) = 0;
  /// Switches the given parts of a watch (weRead and/or weWrite) off or on,
  /// keeping the others. Safe from any thread.
  virtual void EnableEvents(WatchId id, unsigned events, bool enabled) = 0;
  /// Switches the read part of a watch off or on, keeping the write part.
  /// Safe from any thread.
  void EnableRead(WatchId id, bool enabled) { EnableEvents(id, weRead, enabled); }
  /// Switches the write part of a watch off or on, keeping the read part: a
  /// connection with bytes waiting to be written wants to hear when the
  /// socket takes more. Safe from any thread.
  void EnableWrite(WatchId id, bool enabled) { EnableEvents(id, weWrite, enabled); }
  /// Ends a watch. After Unwatch returns on the main thread, its handler does
  /// not run again; from another thread, a handler already running may still
  /// finish. Does not close the descriptor. Safe from any thread.
  virtual void Unwatch(WatchId id) = 0;

  // ---- Timers --------------------------------------------------------------

  /// Starts a repeating timer: call runs on the main thread every interval
  /// (the first time one interval from now). A timer whose call is still
  /// running is not fired again inside it. Safe from any thread.
  virtual TimerId StartTimer(std::chrono::milliseconds interval, LoopCall call) = 0;
  /// Stops a timer; unknown ids are ignored. Safe from any thread.
  virtual void StopTimer(TimerId id) = 0;

 protected:
  /// Registers the loop as the process's current loop. Raises
  /// std::logic_error when another loop exists.
  MainLoop();

  /// Backends call this first in their destructor: the loop stops being
  /// current, queued calls are cancelled, and WakeUp is not called any more.
  void Shutdown();

  /// Runs the calls queued now (not those queued meanwhile). Returns how many
  /// ran. Main thread.
  int RunQueuedCalls();
  /// Runs a watch or timer handler; an exception it raises is reported on
  /// stderr and does not leave the loop.
  static void RunHandlerGuarded(const std::function<void()>& handler);

  /// Backend: process what is ready, sleeping at most maxWait (negative: no
  /// limit) when nothing is. Must return soon after WakeUp. Returns true when
  /// anything was processed, queued calls included.
  virtual bool DoProcess(std::chrono::milliseconds maxWait) = 0;
  /// Backend: interrupt a sleep of DoProcess. Safe from any thread.
  virtual void WakeUp() = 0;

 private:
  std::thread::id main_thread_;
  std::shared_ptr<loop_detail::CallQueue> queue_;
  std::atomic<int> stop_requests_{0};
  bool shut_down_ = false;
};

// ---- What the middleware uses ------------------------------------------------

/// True when a loop exists and the calling thread is its main thread.
bool IsMainThread();

/// True when a loop exists.
bool HasMainLoop();

/// The platform's main-thread call: runs call on the main thread and waits for
/// it. On the main thread, or when the process has no loop, the call runs at
/// once on the calling thread. An exception of the call reaches the caller.
/// Returns false when the loop went away before running the call.
bool RunOnMainThread(const LoopCall& call);

/// Queues call for the main thread. Returns false (and drops the call) when
/// the process has no loop.
bool PostToMainThread(LoopCall call);

/// Wakes the main thread if it sleeps in its loop.
void WakeMainThread();

/// On the main thread: ProcessMessages(maxWait) of the loop. On any other
/// thread, or without a loop: returns false at once without sleeping.
bool ProcessMainThreadMessages(std::chrono::milliseconds maxWait);

}  // namespace hx
