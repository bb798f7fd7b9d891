#include "EpollLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace hx {
namespace {

constexpr uint64_t kWakeTag = 0;   // epoll data of the wake descriptor
constexpr int kMaxEventsPerWait = 64;

[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

uint32_t EpollMask(unsigned wanted) {
  uint32_t mask = 0;
  if (wanted & weRead) mask |= EPOLLIN | EPOLLRDHUP;
  if (wanted & weWrite) mask |= EPOLLOUT;
  return mask;
}

unsigned WatchEvents(uint32_t mask) {
  unsigned events = 0;
  if (mask & (EPOLLIN | EPOLLPRI)) events |= weRead;
  if (mask & EPOLLOUT) events |= weWrite;
  if (mask & (EPOLLHUP | EPOLLRDHUP)) events |= weHangUp;
  if (mask & EPOLLERR) events |= weError;
  return events;
}

}  // namespace

EpollLoop::EpollLoop() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) ThrowErrno("epoll_create1");
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int saved = errno;
    close(epoll_fd_);
    throw std::system_error(saved, std::generic_category(), "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) < 0) {
    int saved = errno;
    close(wake_fd_);
    close(epoll_fd_);
    throw std::system_error(saved, std::generic_category(), "epoll_ctl");
  }
}

EpollLoop::~EpollLoop() {
  // Close the call queue first: from now on nobody calls WakeUp.
  Shutdown();
  close(wake_fd_);
  close(epoll_fd_);
}

void EpollLoop::WakeUp() {
  uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the descriptor readable: the wake
  // is not lost.
  ssize_t written = write(wake_fd_, &one, sizeof one);
  (void)written;
}

void EpollLoop::DrainWakeFd() {
  uint64_t count;
  while (read(wake_fd_, &count, sizeof count) > 0) {
  }
}

// ---- Watches ------------------------------------------------------------------

void EpollLoop::ApplyLocked(WatchId id, WatchEntry& entry) {
  uint32_t mask = entry.alive ? EpollMask(entry.wanted) : 0;
  if (mask == 0) {
    // Removed from the set rather than left with an empty mask: epoll would
    // still report hang-ups of a watch that wants nothing.
    if (entry.registered) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.registered = false;
    return;
  }
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = id;
  if (entry.registered) {
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.fd, &ev) == 0) return;
    // The kernel dropped the registration when the descriptor was closed;
    // a new descriptor of the same number is added afresh.
    if (errno != ENOENT) ThrowErrno("epoll_ctl(MOD)");
    entry.registered = false;
  }
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, entry.fd, &ev) < 0) {
    // The descriptor number is still in the set under an older watch whose
    // descriptor was closed and reused without Unwatch: take it over.
    if (errno != EEXIST || epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.fd, &ev) < 0) ThrowErrno("epoll_ctl(ADD)");
  }
  entry.registered = true;
}

WatchId EpollLoop::Watch(int fd, unsigned events, WatchHandler handler) {
  if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "Watch");
  auto entry = std::make_shared<WatchEntry>();
  entry->fd = fd;
  entry->wanted = events & (weRead | weWrite);
  entry->handler = std::make_shared<WatchHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  WatchId id = next_watch_id_++;
  // An older watch of the same number belongs to a descriptor that was
  // closed without Unwatch; it can never fire again.
  if (auto old = watch_by_fd_.find(fd); old != watch_by_fd_.end()) {
    if (auto it = watches_.find(old->second); it != watches_.end()) {
      it->second->alive = false;
      entry->registered = it->second->registered;
      watches_.erase(it);
    }
  }
  ApplyLocked(id, *entry);
  watches_[id] = entry;
  watch_by_fd_[fd] = id;
  return id;
}

void EpollLoop::SetWatchEvents(WatchId id, unsigned events) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second->wanted = events & (weRead | weWrite);
  ApplyLocked(id, *it->second);
}

void EpollLoop::EnableEvents(WatchId id, unsigned events, bool enabled) {
  events &= weRead | weWrite;
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  unsigned wanted = it->second->wanted;
  wanted = enabled ? (wanted | events) : (wanted & ~events);
  if (wanted == it->second->wanted) return;
  it->second->wanted = wanted;
  ApplyLocked(id, *it->second);
}

void EpollLoop::Unwatch(WatchId id) {
  std::lock_guard lock(mutex_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  WatchEntry& entry = *it->second;
  entry.alive = false;
  ApplyLocked(id, entry);
  if (auto byFd = watch_by_fd_.find(entry.fd); byFd != watch_by_fd_.end() && byFd->second == id) {
    watch_by_fd_.erase(byFd);
  }
  watches_.erase(it);
}

// ---- Timers -------------------------------------------------------------------

TimerId EpollLoop::StartTimer(std::chrono::milliseconds interval, LoopCall call) {
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_timer_id_++;
    TimerEntry& timer = timers_[id];
    timer.interval = interval;
    timer.due = Clock::now() + interval;
    timer.call = std::make_shared<LoopCall>(std::move(call));
  }
  // A sleeping main thread must recompute how long it may sleep.
  if (!IsMainThread()) WakeUp();
  return id;
}

void EpollLoop::StopTimer(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

int EpollLoop::RunDueTimers() {
  std::vector<TimerId> due;
  auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, timer] : timers_) {
      if (!timer.running && timer.due <= now) due.push_back(id);
    }
  }
  int ran = 0;
  for (TimerId id : due) {
    std::shared_ptr<LoopCall> call;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      // Stopped, or already run by a handler that processed messages.
      if (it == timers_.end() || it->second.running || it->second.due > Clock::now()) continue;
      TimerEntry& timer = it->second;
      timer.running = true;
      // The next firing keeps the rhythm; firings missed while the thread
      // was busy are not made up.
      timer.due += timer.interval;
      if (timer.due <= now) timer.due = now + timer.interval;
      call = timer.call;
    }
    RunHandlerGuarded(*call);
    ++ran;
    std::lock_guard lock(mutex_);
    if (auto it = timers_.find(id); it != timers_.end()) it->second.running = false;
  }
  return ran;
}

int EpollLoop::MillisToNextTimer() {
  std::lock_guard lock(mutex_);
  bool found = false;
  Clock::time_point next{};
  for (auto& [id, timer] : timers_) {
    if (timer.running) continue;
    if (!found || timer.due < next) next = timer.due;
    found = true;
  }
  if (!found) return -1;
  auto left = next - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the loop does not wake just before the timer is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// ---- Processing -----------------------------------------------------------------

bool EpollLoop::DoProcess(std::chrono::milliseconds maxWait) {
  bool any = RunQueuedCalls() > 0;
  any = RunDueTimers() > 0 || any;

  int timeout = 0;
  if (!any && PendingCalls() == 0) {
    long long wait = maxWait.count() < 0 ? -1 : maxWait.count();
    int toTimer = MillisToNextTimer();
    if (toTimer >= 0 && (wait < 0 || toTimer < wait)) wait = toTimer;
    timeout = wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
  }

  epoll_event events[kMaxEventsPerWait];
  int count;
  do {
    count = epoll_wait(epoll_fd_, events, kMaxEventsPerWait, timeout);
  } while (count < 0 && errno == EINTR && timeout < 0);
  if (count < 0) count = 0;

  for (int i = 0; i < count; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      DrainWakeFd();
      any = RunQueuedCalls() > 0 || any;
      continue;
    }
    std::shared_ptr<WatchHandler> handler;
    unsigned fired = 0;
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(tag);
      // Ended, or switched off by an earlier handler of this batch.
      if (it == watches_.end() || !it->second->alive || it->second->wanted == 0) continue;
      WatchEntry& entry = *it->second;
      fired = WatchEvents(events[i].events);
      // Report only what is wanted, plus hang-ups and errors.
      if (!(entry.wanted & weRead)) fired &= ~unsigned{weRead};
      if (!(entry.wanted & weWrite)) fired &= ~unsigned{weWrite};
      if (fired == 0) continue;
      handler = entry.handler;
      fd = entry.fd;
    }
    RunHandlerGuarded([&] { (*handler)(fd, fired); });
    any = true;
  }

  any = RunDueTimers() > 0 || any;
  return any;
}

}  // namespace hx
