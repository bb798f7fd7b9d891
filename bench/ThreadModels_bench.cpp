// Throughput of tiny units through each thread model, against a plain
// std::thread + mutex + condition-variable queue in the same run, and the CPU
// time that 200 idle single-thread workers use while parked.
//
// The figures printed after the table: units per second of each model and
// its ratio to the plain queue; CPU seconds used by the idle workers over 5 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PoolWork.h"
#include "SingleThread.h"
#include "ThreadWork.h"

namespace {

constexpr int kUnitsPerBatch = 10000;

// Counts finished units; the submitter waits for a whole batch.
class Completion {
 public:
  void Reset(int expected) {
    std::lock_guard lock(mutex_);
    expected_ = expected;
    done_ = 0;
  }
  void One() {
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == expected_) {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_.load() >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> done_{0};
  int expected_ = 0;
};

// The yardstick: plain threads, one mutex, one condition variable, a deque of
// std::function.
class PlainWorkQueue {
 public:
  explicit PlainWorkQueue(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Run(); });
  }
  ~PlainWorkQueue() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  void Push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void PlainQueue(benchmark::State& state) {
  PlainWorkQueue queue(static_cast<int>(state.range(0)));
  Completion done;
  for (auto _ : state) {
    done.Reset(kUnitsPerBatch);
    for (int i = 0; i < kUnitsPerBatch; ++i) queue.Push([&] { done.One(); });
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kUnitsPerBatch);
}
BENCHMARK(PlainQueue)->Arg(1)->Arg(2)->UseRealTime();

// Submits batches of tiny units to a manager.
void RunModel(benchmark::State& state, hx::TThreadedWork& manager) {
  Completion done;
  hx::TWorkEvent event = [&](hx::THXThread*, hx::Variant&, const hx::TWorkObject&) { done.One(); };
  for (auto _ : state) {
    done.Reset(kUnitsPerBatch);
    for (int i = 0; i < kUnitsPerBatch; ++i) manager.ThrowWork(nullptr, hx::Variant(), false, nullptr, event);
    done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kUnitsPerBatch);
}

void SingleSession(benchmark::State& state) {
  hx::TSingleSession manager;
  RunModel(state, manager);
}
BENCHMARK(SingleSession)->UseRealTime();

void SingleThread(benchmark::State& state) {
  hx::TSingleWork manager;
  manager.Start();
  RunModel(state, manager);
}
BENCHMARK(SingleThread)->UseRealTime();

void ThreadPooling(benchmark::State& state) {
  hx::TPooledWork manager(static_cast<int>(state.range(0)));
  manager.Start();
  RunModel(state, manager);
}
BENCHMARK(ThreadPooling)->Arg(1)->Arg(2)->UseRealTime();

void SemiPooling(benchmark::State& state) {
  hx::TItemedThread manager(static_cast<int>(state.range(0)));
  RunModel(state, manager);
}
BENCHMARK(SemiPooling)->Arg(2)->UseRealTime();

// Keeps the items/s of every run so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void IdleWorkers() {
  constexpr int kWorkers = 200;
  std::vector<std::unique_ptr<hx::TSingleWork>> works;
  std::atomic<int> ran{0};
  for (int i = 0; i < kWorkers; ++i) {
    works.push_back(std::make_unique<hx::TSingleWork>());
    works.back()->Start();
    // One unit each, so that every worker has run and parked.
    works.back()->ThrowWork(nullptr, hx::Variant(), false, nullptr,
                            [&](hx::THXThread*, hx::Variant&, const hx::TWorkObject&) { ++ran; });
  }
  while (ran.load() < kWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double used = CpuSeconds() - before;
  std::printf("idle: %d parked single-thread workers used %.4f s of CPU time in 5 s (%.3f%% of one core)\n",
              kWorkers, used, used / 5.0 * 100.0);
  works.clear();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto base = reporter.rates.find("PlainQueue/1/real_time");
  if (base != reporter.rates.end() && base->second > 0) {
    std::printf("\nunits per second, and the ratio to the plain std::thread + mutex + condition-variable queue with one thread:\n");
    for (const auto& [name, rate] : reporter.rates) {
      std::printf("  %-32s %12.0f  x%.2f\n", name.c_str(), rate, rate / base->second);
    }
  }
  IdleWorkers();
  return 0;
}
