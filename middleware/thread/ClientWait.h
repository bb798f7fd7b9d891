// The reply waiter: a thread waits on it until a reply is signalled, the wait
// is aborted, or a time limit passes. Despite its name it is not a thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace hx {

/// Results of TWaitThread::Wait and of the client engine's blocking wait.
enum TWaitResult : int {
  wrCompleted = 0,  // a reply was signalled
  wrTimedOut = 1,
  wrAborted = 2,
  wrPending = 3,  // still waiting for the reply
};

/// One wait at a time: Prepare (armed) → Wait (waiting) → signalled (0),
/// aborted (2) or timed out (1) → idle.
///
/// Prepare and Wait run on the waiting thread, Wait right after Prepare.
/// Signal, Abort and Reset come from any thread (the thread that delivers the
/// reply, or the engine). A Signal that comes between Prepare and Wait makes
/// the Wait return 0 at once.
///
/// Time limits count in 50-millisecond slices by the clock; a reply or an
/// abort ends the wait as soon as it arrives. A wait on the main thread keeps
/// processing the loop's messages, so that the reply itself can be read and
/// other events of the program run: a handler that runs meanwhile must not
/// start another wait on the same waiter. On any other thread, or without a
/// loop, the wait blocks.
class TWaitThread {
 public:
  static constexpr int kSliceMs = 50;

  TWaitThread() = default;
  /// Aborts a wait in progress and, when another thread is inside Wait,
  /// waits until it has left.
  ~TWaitThread();
  TWaitThread(const TWaitThread&) = delete;
  TWaitThread& operator=(const TWaitThread&) = delete;

  /// Arms the waiter (state 3). While another wait is armed or in progress,
  /// delays in 50-millisecond steps (processing messages) until it has ended.
  /// Returns true.
  bool Prepare();
  /// Waits for the reply. milliseconds other than 0 become the time limit;
  /// 0 keeps the previous one (none at first); a limit of 0 or less waits
  /// until Signal or Abort. Returns a TWaitResult.
  int Wait(int milliseconds);
  /// The reply arrived: stores text and code and ends the wait with 0. Before
  /// the wait has begun (armed), makes the coming Wait return 0 at once.
  void Signal(const std::string& text, int code);
  /// Ends a wait in progress with 2; stores text and code.
  void Abort(const std::string& text, int code);
  /// Abort with an empty text and code 0.
  void Reset() { Abort("", 0); }
  /// Marks a wait as in progress without Wait: the client engine's blocking
  /// read loop watches Waiting() itself.
  void BeginBlockingWait();
  /// The state as a wait result.
  int StateResult() const;

  bool Waiting() const;
  bool Armed() const;
  bool Aborted() const;
  std::string Text() const;
  int Code() const;
  /// The time limit kept from the last Wait that gave one (0: none).
  int TimeLimit() const;

 private:
  // Locking contract: mutex_ guards every field; changed_ is notified on each
  // Signal, Abort and end of a wait.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int code_ = 0;
  bool waiting_ = false;
  bool armed_ = false;
  bool aborted_ = false;
  int time_limit_ = 0;
  int state_ = wrCompleted;
  int active_waits_ = 0;  // threads inside Wait
  std::thread::id waiter_;
};

}  // namespace hx
