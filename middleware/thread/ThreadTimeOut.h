// Whole-second time-out timers: a thread that counts seconds and then calls
// an event once, or again and again while the event asks for it. The server
// uses them for per-user idle limits, the request for pinging.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "MainLoop.h"
#include "ThreadWork.h"

namespace hx {

class TTimeOutThread;

/// The time-out event: the timer, the data by reference, the object, and
/// Done by reference. Done is true when the event is called; an event that
/// sets it to false makes the timer count again from zero.
using TTimeOutEvent =
    std::function<void(TTimeOutThread* timer, Variant& data, const TWorkObject& obj, bool& done)>;

/// A timer thread. It sleeps in one-second steps; when as many seconds as its
/// time-out have passed it calls the event (on the main thread when
/// Synchronize is set) and ends, unless the event cleared Done.
///
/// It is owned through a std::shared_ptr and lives until its owner lets go
/// and its loop has ended. Terminate ends the loop at once; an event that is
/// running finishes first. An exception of the event ends the timer without
/// a report (an owned object is still freed).
class TTimeOutThread : public THXThread {
 public:
  /// A timer that fires after timeOutMs milliseconds; it must be Resumed to
  /// start counting (the manager does that).
  TTimeOutThread(int timeOutMs, Variant data, TWorkObject obj, bool ownsObj, TTimeOutEvent event, bool synchronize);
  ~TTimeOutThread() override;

  /// Starts counting from zero again. Safe from any thread.
  void Reset();
  /// Runs method through the platform's main-thread call (at once on the
  /// main thread).
  void CallSynchronized(const LoopCall& method);

  bool Done() const { return done_.load(); }
  int TimeOut() const { return time_out_ms_; }
  bool Synchronize() const { return synchronize_; }
  /// Milliseconds counted so far.
  int Elapsed() const;

 protected:
  void Execute() override;

 private:
  void FreeObject();

  const int time_out_ms_;
  const bool synchronize_;
  const bool owns_obj_;
  std::atomic<bool> done_{false};
  // Locking contract: fire_lock_ keeps the event from running twice at once;
  // count_lock_ guards elapsed_ against Reset from other threads.
  std::mutex fire_lock_;
  mutable std::mutex count_lock_;
  int elapsed_ = 0;
  // Used only by the timer's own thread once it runs.
  Variant data_;
  TWorkObject obj_;
  TTimeOutEvent event_;
};

/// Creates timers of Interval seconds.
class TTimeOutManager {
 public:
  explicit TTimeOutManager(int interval = 0) : interval_(interval) {}

  int Interval() const;
  void SetInterval(int seconds);

  /// A started timer of Interval seconds whose event runs on its own thread.
  std::shared_ptr<TTimeOutThread> StartTimer(Variant data, TWorkObject obj, bool ownsObj, TTimeOutEvent event);
  /// The same, with the event run on the main thread.
  std::shared_ptr<TTimeOutThread> StartSyncTimer(Variant data, TWorkObject obj, bool ownsObj, TTimeOutEvent event);
  /// A started timer of the given seconds without a manager; the event runs
  /// on the timer's own thread.
  static std::shared_ptr<TTimeOutThread> StartTimer(int seconds, Variant data, bool ownsObj, TWorkObject obj,
                                                    TTimeOutEvent event);

 private:
  std::shared_ptr<TTimeOutThread> Start(Variant& data, TWorkObject obj, bool ownsObj, TTimeOutEvent& event,
                                        bool synchronize);

  mutable std::mutex lock_;
  int interval_;
};

}  // namespace hx
