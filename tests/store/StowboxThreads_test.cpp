// One store used from several threads at once: writes that grow values (and so
// move entries), reads and lookups interleave without losing or mixing values.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HxVariant.h"
#include "Stowbox.h"
#include "StowboxTestUtil.h"

namespace {

using hx::TStowbox;
using hx::Variant;

constexpr int kThreads = 4;
constexpr int kRounds = 60;

std::string ValueFor(int thread, int round) {
  // Lengths vary so that entries outgrow their slots and move.
  return std::to_string(thread) + ":" + std::to_string(round) + ":" +
         std::string(static_cast<size_t>((round * 37 + thread * 11) % 300), char('a' + thread));
}

void Hammer(TStowbox& store) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &failures, t] {
      std::string own = "key" + std::to_string(t);
      std::string shared = "SHARED";
      for (int round = 0; round < kRounds; ++round) {
        std::string value = ValueFor(t, round);
        store.WriteValue(own, value, round % 3 == 0);
        if (store.ReadValue(own, "").AsString() != value) ++failures;
        if (!store.Exists(own)) ++failures;
        store.WriteValue(shared, value, false);
        // Another thread may have replaced it, but it is always someone's whole value.
        std::string seen = store.ReadValue(shared, "").AsString();
        if (seen.empty() || seen.find(':') == std::string::npos) ++failures;
        int32_t rect[4];
        store.WriteBuffer("SCRRECT", rect, 16, false);
        if (store.ReadBuffer("SCRRECT", rect, 16) != 16) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store.ReadValue("key" + std::to_string(t), "").AsString(), ValueFor(t, kRounds - 1));
  }
  std::vector<std::string> problems = store.Check();
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(store.Entries().size(), static_cast<size_t>(kThreads + 2));
}

TEST(StowboxThreads, FileStoreFromSeveralThreads) {
  stowbox_test::TempDir dir;
  TStowbox store;
  store.SetFileName(dir.File("threads.vfg"));
  store.SetAutoFlush(false);
  store.SetBlockSize(32);
  store.Open(false);
  Hammer(store);
}

TEST(StowboxThreads, MemoryStoreFromSeveralThreads) {
  TStowbox store;
  store.SetInMemory(true);
  store.SetBlockSize(32);
  store.Open(false);
  Hammer(store);
}

}  // namespace
