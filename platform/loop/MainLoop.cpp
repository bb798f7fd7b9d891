#include "MainLoop.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace hx {
namespace loop_detail {

// A caller of Invoke waits on this until the main thread has run its call (or
// the loop went away).
struct InvokeWait {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ran = false;
  std::exception_ptr error;

  void Finish(bool did_run, std::exception_ptr raised) {
    std::lock_guard lock(mutex);
    done = true;
    ran = did_run;
    error = std::move(raised);
    done_cv.notify_all();
  }
};

struct QueuedCall {
  LoopCall call;
  std::shared_ptr<InvokeWait> wait;  // null for a posted call
};

// The queue of calls for the main thread. It is shared with the process-wide
// registry so that other threads can still reach it safely while the loop is
// being destroyed: Shutdown closes it under its mutex, after which nothing is
// queued and the backend is no longer woken.
struct CallQueue {
  mutable std::mutex mutex;
  std::deque<QueuedCall> calls;  // guarded by mutex
  MainLoop* loop = nullptr;      // guarded by mutex; null once closed
  std::thread::id main_thread;   // set once before the queue is published
  bool closed = false;           // guarded by mutex
};

}  // namespace loop_detail

using loop_detail::CallQueue;
using loop_detail::InvokeWait;
using loop_detail::QueuedCall;

namespace {

// The process's current loop. The registry mutex guards only the pointer.
std::mutex g_registry_mutex;
std::shared_ptr<CallQueue> g_current;

std::shared_ptr<CallQueue> CurrentQueue() {
  std::lock_guard lock(g_registry_mutex);
  return g_current;
}

// Handlers run by the loop must not end it: like a desktop application's
// default exception handler, the loop reports the exception and goes on.
void ReportHandlerException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "MainLoop: unhandled exception in a handler: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "MainLoop: unhandled exception in a handler\n");
  }
}

// Queues a call; returns false when the queue is closed. Wakes the loop.
bool Enqueue(CallQueue& queue, QueuedCall entry) {
  std::lock_guard lock(queue.mutex);
  if (queue.closed) return false;
  queue.calls.push_back(std::move(entry));
  // The backend outlives the open queue: Shutdown closes the queue (under
  // this mutex) before the backend is destroyed.
  queue.loop->Wake();
  return true;
}

bool InvokeThrough(CallQueue& queue, const LoopCall& call) {
  auto wait = std::make_shared<InvokeWait>();
  if (!Enqueue(queue, QueuedCall{call, wait})) return false;
  std::exception_ptr error;
  bool ran;
  {
    std::unique_lock lock(wait->mutex);
    wait->done_cv.wait(lock, [&] { return wait->done; });
    // Taken out, so that the exception is freed on this thread only.
    error = std::move(wait->error);
    ran = wait->ran;
  }
  if (error) std::rethrow_exception(std::move(error));
  return ran;
}

}  // namespace

MainLoop::MainLoop() : main_thread_(std::this_thread::get_id()), queue_(std::make_shared<CallQueue>()) {
  queue_->loop = this;
  queue_->main_thread = main_thread_;
  std::lock_guard lock(g_registry_mutex);
  if (g_current) throw std::logic_error("A main loop already exists in this process");
  g_current = queue_;
}

MainLoop::~MainLoop() { Shutdown(); }

void MainLoop::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    std::lock_guard lock(g_registry_mutex);
    if (g_current == queue_) g_current.reset();
  }
  std::deque<QueuedCall> cancelled;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->loop = nullptr;
    cancelled.swap(queue_->calls);
  }
  // Waiters learn that their call did not run; posted calls are dropped.
  for (auto& entry : cancelled) {
    if (entry.wait) entry.wait->Finish(false, nullptr);
  }
}

MainLoop* MainLoop::Current() {
  std::lock_guard lock(g_registry_mutex);
  return g_current ? g_current->loop : nullptr;
}

bool MainLoop::IsMainThread() const { return std::this_thread::get_id() == main_thread_; }

void MainLoop::Run() {
  // Each Stop ends one Run; a Stop that came first ends the next Run at once.
  for (;;) {
    int pending = stop_requests_.load();
    if (pending > 0 && stop_requests_.compare_exchange_weak(pending, pending - 1)) return;
    if (pending > 0) continue;
    DoProcess(std::chrono::milliseconds(-1));
  }
}

void MainLoop::Stop() {
  stop_requests_.fetch_add(1);
  WakeUp();
}

void MainLoop::Post(LoopCall call) { Enqueue(*queue_, QueuedCall{std::move(call), nullptr}); }

bool MainLoop::Invoke(const LoopCall& call) {
  if (IsMainThread()) {
    call();
    return true;
  }
  return InvokeThrough(*queue_, call);
}

bool MainLoop::ProcessMessages(std::chrono::milliseconds maxWait) { return DoProcess(maxWait); }

size_t MainLoop::PendingCalls() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->calls.size();
}

int MainLoop::RunQueuedCalls() {
  // Only the calls queued now: a call that queues another call cannot keep
  // the loop here for ever. One at a time, so that a handler that processes
  // messages itself finds the rest still queued, in order.
  size_t budget;
  {
    std::lock_guard lock(queue_->mutex);
    budget = queue_->calls.size();
  }
  int ran = 0;
  while (budget-- > 0) {
    QueuedCall entry;
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->calls.empty()) break;
      entry = std::move(queue_->calls.front());
      queue_->calls.pop_front();
    }
    ++ran;
    if (entry.wait) {
      std::exception_ptr error;
      try {
        entry.call();
      } catch (...) {
        error = std::current_exception();
      }
      entry.wait->Finish(true, std::move(error));
    } else {
      try {
        entry.call();
      } catch (...) {
        ReportHandlerException(std::current_exception());
      }
    }
  }
  return ran;
}

void MainLoop::RunHandlerGuarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    ReportHandlerException(std::current_exception());
  }
}

// ---- Free functions ---------------------------------------------------------

bool IsMainThread() {
  auto queue = CurrentQueue();
  return queue && queue->main_thread == std::this_thread::get_id();
}

bool HasMainLoop() { return CurrentQueue() != nullptr; }

bool RunOnMainThread(const LoopCall& call) {
  auto queue = CurrentQueue();
  if (!queue || queue->main_thread == std::this_thread::get_id()) {
    call();
    return true;
  }
  return InvokeThrough(*queue, call);
}

bool PostToMainThread(LoopCall call) {
  auto queue = CurrentQueue();
  if (!queue) return false;
  return Enqueue(*queue, QueuedCall{std::move(call), nullptr});
}

void WakeMainThread() {
  auto queue = CurrentQueue();
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  if (queue->loop) queue->loop->Wake();
}

bool ProcessMainThreadMessages(std::chrono::milliseconds maxWait) {
  auto queue = CurrentQueue();
  if (!queue || queue->main_thread != std::this_thread::get_id()) return false;
  // On the main thread the loop cannot go away under us: only the main
  // thread destroys it.
  MainLoop* loop;
  {
    std::lock_guard lock(queue->mutex);
    loop = queue->loop;
  }
  return loop ? loop->ProcessMessages(maxWait) : false;
}

}  // namespace hx
