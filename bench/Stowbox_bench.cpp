// Container store costs: a lookup walks the chain from the first entry, so a
// read of the last of N keys grows with N; rewrites in place, with and without
// fsync after each write.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "HxVariant.h"
#include "Stowbox.h"

namespace {

// A scratch container file, deleted afterwards.
struct Scratch {
  std::string path;
  Scratch() {
    path = "/tmp/stowbox-bench-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  ~Scratch() { unlink(path.c_str()); }
};

void Fill(hx::TStowbox& store, int64_t entries) {
  for (int64_t i = 0; i < entries; ++i) store.WriteValue("key" + std::to_string(i), "value " + std::to_string(i), false);
}

void BM_ReadLastOfN(benchmark::State& state) {
  Scratch scratch;
  hx::TStowbox store;
  store.SetFileName(scratch.path);
  store.SetAutoFlush(false);
  store.Open(false);
  Fill(store, state.range(0));
  std::string last = "key" + std::to_string(state.range(0) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(store.ReadValue(last, ""));
  state.SetLabel(std::to_string(state.range(0)) + " entries, file");
}
BENCHMARK(BM_ReadLastOfN)->Arg(1)->Arg(10)->Arg(50)->Arg(200);

void BM_ReadLastOfNInMemory(benchmark::State& state) {
  hx::TStowbox store;
  store.SetInMemory(true);
  store.Open(false);
  Fill(store, state.range(0));
  std::string last = "key" + std::to_string(state.range(0) - 1);
  for (auto _ : state) benchmark::DoNotOptimize(store.ReadValue(last, ""));
  state.SetLabel(std::to_string(state.range(0)) + " entries, memory");
}
BENCHMARK(BM_ReadLastOfNInMemory)->Arg(1)->Arg(10)->Arg(50)->Arg(200);

void BM_RewriteInPlace(benchmark::State& state) {
  Scratch scratch;
  hx::TStowbox store;
  store.SetFileName(scratch.path);
  store.SetAutoFlush(state.range(0) != 0);
  store.Open(false);
  Fill(store, 10);
  for (auto _ : state) store.WriteValue("key5", "new value", false);
  state.SetLabel(state.range(0) ? "fsync after each write" : "no flush");
}
BENCHMARK(BM_RewriteInPlace)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
