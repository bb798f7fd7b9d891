#include "QtLoop.h"

#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace hx {
namespace {

// The event that asks the GUI thread to run the queued calls.
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x4858);

}  // namespace

QtLoop::QtLoop() {
  if (!QCoreApplication::instance()) {
    Shutdown();
    throw std::logic_error("QtLoop needs a QCoreApplication");
  }
}

QtLoop::~QtLoop() {
  Shutdown();
  timers_.clear();
  watches_.clear();
  // Notifiers and timers ended from inside their own handlers were left to
  // deleteLater; free them now rather than at the application's end.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Only the wake event is a custom event of this object. It arrives here
// without being read: the event was made on the posting thread and handed
// over inside Qt, whose locks the thread sanitizer cannot see.
void QtLoop::customEvent(QEvent* /*event*/) {
  if (RunQueuedCalls() > 0) processed_ = true;
}

void QtLoop::WakeUp() {
  // postEvent is safe from any thread; the event is run on the GUI thread.
  QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
  if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) dispatcher->wakeUp();
}

bool QtLoop::DoProcess(std::chrono::milliseconds maxWait) {
  processed_ = RunQueuedCalls() > 0;
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (processed_ || maxWait.count() == 0) return processed_;
  // Nothing was pending: wait for the next event, bounded by maxWait.
  std::unique_ptr<QTimer> limit;
  if (maxWait.count() > 0) {
    limit = std::make_unique<QTimer>();
    limit->setSingleShot(true);
    limit->start(static_cast<int>(std::min<int64_t>(maxWait.count(), INT32_MAX)));
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (RunQueuedCalls() > 0) processed_ = true;
  return processed_;
}

void QtLoop::OnMain(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
  } else {
    Post(std::move(fn));
  }
}

WatchId QtLoop::Watch(int fd, unsigned events, WatchHandler handler) {
  WatchId id;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  {
    std::lock_guard lock(id_mutex_);
    id = next_watch_id_++;
    alive_[id] = alive;
  }
  auto shared = std::make_shared<WatchHandler>(std::move(handler));
  OnMain([this, id, fd, events, shared, alive] {
    if (!alive->load()) return;  // ended before it was set up
    WatchEntry& entry = watches_[id];
    entry.alive = alive;
    entry.fd = fd;
    entry.wanted = events;
    entry.handler = shared;
    ApplyWatch(id, entry);
  });
  return id;
}

void QtLoop::ApplyWatch(WatchId id, WatchEntry& entry) {
  auto make = [&](QSocketNotifier::Type type) {
    auto notifier = std::make_unique<QSocketNotifier>(entry.fd, type);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [this, id] { Activated(id); });
    return notifier;
  };
  // A notifier that is not wanted is disabled, so that a watch that wants
  // nothing reports nothing, not even a hang-up.
  if (!entry.read) entry.read = make(QSocketNotifier::Read);
  if (!entry.write) entry.write = make(QSocketNotifier::Write);
  entry.read->setEnabled((entry.wanted & weRead) != 0);
  entry.write->setEnabled((entry.wanted & weWrite) != 0);
}

void QtLoop::Activated(WatchId id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  WatchEntry& entry = it->second;
  if (!entry.alive->load()) {
    // Ended from another thread; its removal is on the way. Keep its
    // notifiers quiet until then.
    entry.read->setEnabled(false);
    entry.write->setEnabled(false);
    return;
  }
  // Ask the kernel what is ready, so that hang-ups and errors are reported as
  // such, as the built-in loop does.
  pollfd p{entry.fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return;
  unsigned events = 0;
  if ((p.revents & POLLIN) && (entry.wanted & weRead)) events |= weRead;
  if ((p.revents & POLLOUT) && (entry.wanted & weWrite)) events |= weWrite;
  if (p.revents & (POLLHUP | POLLRDHUP)) events |= weHangUp;
  if (p.revents & (POLLERR | POLLNVAL)) events |= weError;
  if (entry.wanted == 0 || events == 0) return;
  processed_ = true;
  auto handler = entry.handler;  // the handler may end its own watch
  int fd = entry.fd;
  RunHandlerGuarded([&] { (*handler)(fd, events); });
}

void QtLoop::SetWatchEvents(WatchId id, unsigned events) {
  OnMain([this, id, events] {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    it->second.wanted = events;
    ApplyWatch(id, it->second);
  });
}

void QtLoop::EnableEvents(WatchId id, unsigned events, bool enabled) {
  events &= weRead | weWrite;
  OnMain([this, id, events, enabled] {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    it->second.wanted = enabled ? (it->second.wanted | events) : (it->second.wanted & ~events);
    ApplyWatch(id, it->second);
  });
}

void QtLoop::Unwatch(WatchId id) {
  {
    std::lock_guard lock(id_mutex_);
    auto it = alive_.find(id);
    if (it == alive_.end()) return;
    it->second->store(false);
    alive_.erase(it);
  }
  OnMain([this, id] {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    // Notifiers may be deleted while one of them is being activated; deleteLater
    // keeps the object alive until control returns to the event loop.
    if (it->second.read) it->second.read.release()->deleteLater();
    if (it->second.write) it->second.write.release()->deleteLater();
    watches_.erase(it);
  });
}

TimerId QtLoop::StartTimer(std::chrono::milliseconds interval, LoopCall call) {
  TimerId id;
  {
    std::lock_guard lock(id_mutex_);
    id = next_timer_id_++;
  }
  auto shared = std::make_shared<LoopCall>(std::move(call));
  OnMain([this, id, interval, shared] {
    TimerEntry& entry = timers_[id];
    entry.call = shared;
    entry.timer = std::make_unique<QTimer>();
    QObject::connect(entry.timer.get(), &QTimer::timeout, this, [this, id] { TimerFired(id); });
    entry.timer->start(static_cast<int>(std::min<int64_t>(interval.count(), INT32_MAX)));
  });
  return id;
}

void QtLoop::TimerFired(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end() || it->second.running) return;
  it->second.running = true;
  processed_ = true;
  auto call = it->second.call;
  RunHandlerGuarded(*call);
  it = timers_.find(id);  // the call may have stopped its own timer
  if (it != timers_.end()) it->second.running = false;
}

void QtLoop::StopTimer(TimerId id) {
  OnMain([this, id] {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.timer->stop();
    it->second.timer.release()->deleteLater();
    timers_.erase(it);
  });
}

}  // namespace hx
