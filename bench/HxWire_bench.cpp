// Encoding and decoding list packets, against memcpy of the same bytes:
// a packet carrying a 1 MiB byte array (a screen image) and one carrying a
// voice block (the array [400-byte samples, x, y] with the broadcast items).
// Prints MB/s per case and, at the end, each case's ratio to memcpy and its
// CPU time per packet. Decoding ends with the value in hand: for a byte array
// that reads the received item's block in place, so a decode costs the one
// copy of loading the packet. It runs as a client's delivery does, under one
// decoding budget per packet (charged with the items as they load and with
// the value), so the budget's bookkeeping is in the figures. Encoding copies the bytes twice, into the item
// and from the item into the packet, so it runs at about half of memcpy;
// a byte array built from memory or decoded from a packet already has its
// encoding header in front and is carried by the item without the first copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HxList.h"
#include "HxReader.h"
#include "HxStream.h"
#include "HxVariant.h"

namespace {

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  return bytes;
}

const hx::Variant& ImageValue() {
  static const hx::Variant value = hx::Variant::ByteArray(Pattern(1 << 20));
  return value;
}

// A screen picture as the console builds one: copied from the compressor's
// memory, which puts the bytes behind their encoding header, so that a list
// carries them without a further copy.
const hx::Variant& PictureValue() {
  static const std::vector<uint8_t> bytes = Pattern(1 << 20);
  static const hx::Variant value = hx::Variant::ByteArray(bytes.data(), bytes.size());
  return value;
}

// A screen picture at the largest size the server relays (its 2 400 000-byte
// packet limit, less the message's other items).
const hx::Variant& LargePictureValue() {
  static const std::vector<uint8_t> bytes = Pattern(2390000);
  static const hx::Variant value = hx::Variant::ByteArray(bytes.data(), bytes.size());
  return value;
}

const hx::Variant& VoiceValue() {
  static const hx::Variant value =
      hx::Variant::ArrayOf({hx::Variant::ByteArray(Pattern(400)), hx::Variant(int32_t{512}), hx::Variant(int32_t{384})});
  return value;
}

// The list a request builds for one message: the broadcast items and "DATA".
void BuildList(hx::TmList& list, const hx::Variant& data) {
  list.Clear();
  list.AddString("ID", "1234");
  list.AddString("NORESULT", "1");
  list.AddString("SENDER", "admin");
  list.AddString("COMMAND", "VOC");
  list.AddString("TYPE", "BROADCAST");
  list.AddString("USERS", "");
  list.AddVariant("DATA", data);
}

int64_t PacketSize(const hx::Variant& data) {
  hx::TmList list;
  BuildList(list, data);
  hx::TMemoryStream packet;
  list.SaveToStream(packet);
  return packet.Size();
}

void SetRate(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void Memcpy(benchmark::State& state, const hx::Variant* data) {
  const int64_t size = PacketSize(*data);
  std::vector<uint8_t> from = Pattern(static_cast<size_t>(size)), to(static_cast<size_t>(size));
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  SetRate(state, size);
}

// memcpy into memory allocated for each copy, as a receiver's buffers are: on
// large blocks the page faults of fresh memory cost more than the copy itself.
void MemcpyFresh(benchmark::State& state, const hx::Variant* data) {
  const int64_t size = PacketSize(*data);
  std::vector<uint8_t> from = Pattern(static_cast<size_t>(size));
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> to(new uint8_t[from.size()]);
    std::memcpy(to.get(), from.data(), from.size());
    benchmark::DoNotOptimize(to.get());
    benchmark::ClobberMemory();
  }
  SetRate(state, size);
}

// Builds the list from the value and serialises it, as a sender does per message.
void Encode(benchmark::State& state, const hx::Variant* data) {
  hx::TmList list;
  hx::TMemoryStream packet;
  for (auto _ : state) {
    BuildList(list, *data);
    packet.SetSize(0);
    list.SaveToStream(packet);
    benchmark::DoNotOptimize(packet.Memory());
  }
  SetRate(state, packet.Size());
}

// Loads the packet and takes the value back out, as a receiver does per message.
void Decode(benchmark::State& state, const hx::Variant* data) {
  hx::TmList source;
  BuildList(source, *data);
  hx::TMemoryStream packet;
  source.SaveToStream(packet);
  hx::TmList list;
  for (auto _ : state) {
    hx::THxDecodeBudget budget;
    if (!list.LoadFromStream(packet, &budget)) state.SkipWithError("packet did not load");
    hx::Variant value = list.GetVariantByName("DATA", hx::Variant(), budget);
    benchmark::DoNotOptimize(value);
  }
  SetRate(state, packet.Size());
}

// Cuts the packet out of the byte stream as a connection's reader does, fed in
// the client's 10240-byte reads: the buffer grows with the bytes that arrive
// (in doublings from 64 KiB) instead of being sized from the length field.
void Collect(benchmark::State& state, const hx::Variant* data) {
  hx::TmList source;
  BuildList(source, *data);
  hx::TMemoryStream packet;
  source.SaveToStream(packet);
  hx::TByteReader reader;
  int64_t packets = 0;
  reader.OnPacket = [&](void*, std::unique_ptr<hx::TgStream>& cut) {
    benchmark::DoNotOptimize(cut->Memory());
    ++packets;
  };
  for (auto _ : state) {
    for (int64_t at = 0; at < packet.Size(); at += 10240) {
      reader.Feed(packet.Memory() + at, std::min<int64_t>(10240, packet.Size() - at));
    }
  }
  if (packets != state.iterations()) state.SkipWithError("packets lost");
  SetRate(state, packet.Size());
}

BENCHMARK_CAPTURE(Memcpy, image_1MiB, &ImageValue());
BENCHMARK_CAPTURE(MemcpyFresh, image_1MiB, &ImageValue());
BENCHMARK_CAPTURE(Encode, image_1MiB, &ImageValue());
BENCHMARK_CAPTURE(Decode, image_1MiB, &ImageValue());
BENCHMARK_CAPTURE(Memcpy, picture_1MiB, &PictureValue());
BENCHMARK_CAPTURE(MemcpyFresh, picture_1MiB, &PictureValue());
BENCHMARK_CAPTURE(Encode, picture_1MiB, &PictureValue());
BENCHMARK_CAPTURE(Decode, picture_1MiB, &PictureValue());
BENCHMARK_CAPTURE(Memcpy, picture_2_4MB, &LargePictureValue());
BENCHMARK_CAPTURE(MemcpyFresh, picture_2_4MB, &LargePictureValue());
BENCHMARK_CAPTURE(Encode, picture_2_4MB, &LargePictureValue());
BENCHMARK_CAPTURE(Decode, picture_2_4MB, &LargePictureValue());
BENCHMARK_CAPTURE(Collect, picture_2_4MB, &LargePictureValue());
BENCHMARK_CAPTURE(Memcpy, voice_block, &VoiceValue());
BENCHMARK_CAPTURE(MemcpyFresh, voice_block, &VoiceValue());
BENCHMARK_CAPTURE(Encode, voice_block, &VoiceValue());
BENCHMARK_CAPTURE(Decode, voice_block, &VoiceValue());
BENCHMARK_CAPTURE(Collect, voice_block, &VoiceValue());

// Remembers each case's MB/s so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("MB/s");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
      cpuNs_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }
  void PrintRatios() const {
    std::printf("\nRatio to memcpy of the same bytes (1.00 = as fast as memcpy);\n"
                "'fresh' copies into newly allocated memory each time:\n");
    for (const char* name : {"image_1MiB", "picture_1MiB", "picture_2_4MB", "voice_block"}) {
      const double copy = Rate(std::string("Memcpy/") + name);
      const double fresh = Rate(std::string("MemcpyFresh/") + name);
      if (copy <= 0 || fresh <= 0) continue;
      for (const char* op : {"Encode", "Decode", "Collect"}) {
        const double rate = Rate(std::string(op) + "/" + name);
        if (rate > 0) {
          const std::string key = std::string(op) + "/" + name;
          std::printf("  %-20s %9.1f MB/s  memcpy %9.1f MB/s ratio %.3f  fresh %9.1f MB/s ratio %.3f"
                      "  %10.1f ns CPU (memcpy %.1f ns)\n",
                      key.c_str(), rate, copy, rate / copy, fresh, rate / fresh, Cpu(key),
                      Cpu(std::string("Memcpy/") + name));
        }
      }
    }
  }

 private:
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  double Cpu(const std::string& name) const {
    auto it = cpuNs_.find(name);
    return it == cpuNs_.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
  std::map<std::string, double> cpuNs_;  // CPU time per iteration, in nanoseconds
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
