// The data module under test: a message loop on a thread of its own (the
// process's main thread), a Tdm on free ports in a scratch folder, a
// user-count display that records what it is shown, and the log lines.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClassroomClient.h"
#include "ScratchDir.h"
#include "EpollLoop.h"
#include "uDM.h"

namespace lumora::test {

/// Runs a message loop on its own thread, the process's main thread.
class LoopThread {
 public:
  LoopThread() {
    thread_ = std::thread([this] {
      hx::EpollLoop loop;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = &loop;
      }
      ready_.notify_all();
      loop.Run();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return loop_ != nullptr; });
  }
  ~LoopThread() {
    loop_->Stop();
    thread_.join();
  }
  /// Runs f on the main thread and waits; exceptions reach the caller.
  void Run(const std::function<void()>& f) { loop_->Invoke(f); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  hx::MainLoop* loop_ = nullptr;
  std::thread thread_;
};

inline LoopThread& SharedLoop() {
  static LoopThread loop;
  return loop;
}

/// Records every count the data module shows.
class RecordingView : public TUserCountView {
 public:
  std::mutex& CountLock() override { return countLock_; }
  void ShowUserCount(int count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(count);
  }
  std::vector<int> Shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }
  /// The last count shown, or -1.
  int Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.empty() ? -1 : shown_.back();
  }

 private:
  std::mutex countLock_;
  std::mutex mutex_;
  std::vector<int> shown_;
};

/// Polls cond until it holds or the bound passes.
inline bool WaitFor(const std::function<bool()>& cond, int millis = kWaitMillis) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// A data module on free ports, started with the given password unless told
/// otherwise.
class ClassroomHarness {
 public:
  explicit ClassroomHarness(const std::string& accounts = "", bool writeAccounts = true) {
    if (writeAccounts) dir.Write("usernames.txt", accounts);
    loop.Run([this] {
      dm = std::make_unique<Tdm>(dir.Path(), &view);
      dm->hx->ConnectProp().SetPort(0);
      dm->hxAudio->ConnectProp().SetPort(0);
      dm->OnLog = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.push_back(line);
      };
    });
  }
  ~ClassroomHarness() {
    loop.Run([this] { dm.reset(); });
  }

  void Start(const std::string& password = "secret") {
    loop.Run([&] { dm->StartServer(password); });
    port = dm->hxNative2->BoundPort();
    audioPort = dm->hxNative1->BoundPort();
  }
  void Stop() {
    loop.Run([&] { dm->StopServer(); });
  }

  /// A client of the message channel, logged in; fails the test when refused.
  std::unique_ptr<ClassroomClient> Join(const std::string& name, const std::string& password,
                                        hx::ThxParams* params = nullptr) {
    auto client = std::make_unique<ClassroomClient>(port);
    if (!client->Login(name, password, params)) throw std::runtime_error("log-in refused: " + name);
    return client;
  }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return log_;
  }
  bool LogHas(const std::string& prefix) {
    for (const std::string& line : Log())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  LoopThread& loop = SharedLoop();  // first: outlives the data module
  ScratchDir dir;
  RecordingView view;
  std::unique_ptr<Tdm> dm;
  uint16_t port = 0;
  uint16_t audioPort = 0;

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace lumora::test
