// The application message loop on Qt's event loop, so that in the GUI
// programs the GUI thread is the middleware's main thread: queued calls arrive
// as posted events, descriptor watches are socket notifiers, timers are
// QTimers, and a sleep is a wait for Qt's next event.
#pragma once

#include <QObject>

#include <chrono>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "MainLoop.h"

class QSocketNotifier;
class QTimer;

namespace hx {

/// Create it on the GUI thread after the QApplication (or QCoreApplication),
/// and destroy it before. Run() runs Qt's event loop until Stop().
class QtLoop final : public QObject, public MainLoop {
 public:
  QtLoop();
  ~QtLoop() override;

  WatchId Watch(int fd, unsigned events, WatchHandler handler) override;
  void SetWatchEvents(WatchId id, unsigned events) override;
  void EnableEvents(WatchId id, unsigned events, bool enabled) override;
  void Unwatch(WatchId id) override;

  TimerId StartTimer(std::chrono::milliseconds interval, LoopCall call) override;
  void StopTimer(TimerId id) override;

 protected:
  bool DoProcess(std::chrono::milliseconds maxWait) override;
  void WakeUp() override;
  void customEvent(QEvent* event) override;

 private:
  struct WatchEntry {
    std::shared_ptr<std::atomic<bool>> alive;  // cleared by Unwatch on any thread
    int fd = -1;
    unsigned wanted = 0;
    std::shared_ptr<WatchHandler> handler;
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
  };
  struct TimerEntry {
    std::unique_ptr<QTimer> timer;
    std::shared_ptr<LoopCall> call;
    bool running = false;
  };

  // Main thread only: the notifier and timer objects belong to the GUI thread.
  void ApplyWatch(WatchId id, WatchEntry& entry);
  void Activated(WatchId id);
  void TimerFired(TimerId id);
  // Runs fn on the main thread: at once there, otherwise queued.
  void OnMain(std::function<void()> fn);

  // Locking contract: the tables are touched only on the main thread; ids
  // are handed out under id_mutex_ so that other threads can create watches
  // and timers whose objects are then made on the main thread.
  std::mutex id_mutex_;
  WatchId next_watch_id_ = 1;
  // Liveness of every watch, so that an Unwatch from another thread takes
  // effect at once: the descriptor may be closed (and its number reused by a
  // new connection) before the main thread gets to remove the notifiers.
  std::map<WatchId, std::shared_ptr<std::atomic<bool>>> alive_;  // guarded by id_mutex_
  TimerId next_timer_id_ = 1;
  std::map<WatchId, WatchEntry> watches_;
  std::map<TimerId, TimerEntry> timers_;
  bool processed_ = false;  // something ran during the current DoProcess
};

}  // namespace hx
