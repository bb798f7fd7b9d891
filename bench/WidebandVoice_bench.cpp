// The wideband voice's cost per 20 ms frame on a speech-like signal (voiced
// stretches on a gliding 100-220 Hz pitch with their harmonics, and bursts
// of high noise like "s" and "f"): coding one capture into a frame and a
// classic block (what the console does while talking), decoding, concealing,
// and resampling alone. Counters: the Opus payload and the "WVOC" payload
// (with its header) in bit/s, beside the classic stream's 28 800 bit/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "ClassicResampler.h"
#include "WidebandCapture.h"
#include "WidebandCodec.h"
#include "WidebandFrame.h"

namespace {

using namespace lumora;

/// seconds of a speech-like signal at 16 kHz.
std::vector<int16_t> SpeechLike(int seconds) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int16_t> pcm(static_cast<size_t>(seconds) * kWidebandSampleRate);
  double phase = 0, hp = 0, last = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / kWidebandSampleRate;
    const double syllable = std::fmod(t, 0.25);  // four syllables a second
    double v = 0;
    if (syllable < 0.17) {
      const double pitch = 160 + 60 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase += 2 * std::numbers::pi * pitch / kWidebandSampleRate;
      for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / h * (h % 3 == 0 ? 1.5 : 1.0);
      v *= 0.15 * std::sin(std::numbers::pi * syllable / 0.17);
    } else if (syllable > 0.19) {
      // A fricative: noise, high-passed by a difference.
      const double n = noise(random);
      hp = n - last;
      last = n;
      v = 0.08 * hp;
    }
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
  }
  return pcm;
}

const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> pcm = SpeechLike(10);
  return pcm;
}

constexpr size_t kFrames = 10 * 1000 / kWidebandFrameMillis;

std::span<const int16_t> FrameOf(size_t index) {
  return std::span<const int16_t>(Speech().data() + (index % kFrames) * kWidebandFrameSamples, kWidebandFrameSamples);
}

/// The console while talking: a captured frame becomes a "WVOC" payload and
/// 72 classic samples.
void BM_CaptureFrame(benchmark::State& state) {
  TWidebandCapture capture;
  uint64_t opusBytes = 0, payloadBytes = 0, frames = 0;
  capture.onFrame = [&](hx::Variant payload) {
    payloadBytes += payload.Bytes().size();
    opusBytes += ReadWidebandFrame(payload)->opus.size();
    ++frames;
  };
  capture.onClassicBlock = [](std::vector<uint8_t> block) { benchmark::DoNotOptimize(block.data()); };
  std::vector<uint8_t> bytes;
  for (int16_t s : Speech()) {
    bytes.push_back(static_cast<uint8_t>(s & 0xff));
    bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
  }
  size_t index = 0;
  for (auto _ : state) {
    capture.Push(bytes.data() + (index % kFrames) * kWidebandFrameSamples * 2, kWidebandFrameSamples * 2,
                 TPointer{100, 100});
    ++index;
  }
  const double seconds = static_cast<double>(frames) * kWidebandFrameMillis / 1000;
  state.counters["opus_bit/s"] = static_cast<double>(opusBytes) * 8 / seconds;
  state.counters["payload_bit/s"] = static_cast<double>(payloadBytes) * 8 / seconds;
  // The share of one core the capture takes at 50 frames a second
  // (seconds per frame times 50 frames a second).
  state.counters["core_share"] = benchmark::Counter(static_cast<double>(state.iterations()) / 50,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureFrame);

void BM_EncodeFrame(benchmark::State& state) {
  TWidebandEncoder encoder;
  size_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(encoder.Encode(FrameOf(index++)));
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeFrame(benchmark::State& state) {
  TWidebandEncoder encoder;
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < kFrames; ++i) packets.push_back(*encoder.Encode(FrameOf(i)));
  TWidebandDecoder decoder;
  size_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.Decode(packets[index++ % kFrames]));
}
BENCHMARK(BM_DecodeFrame);

void BM_ConcealFrame(benchmark::State& state) {
  TWidebandEncoder encoder;
  TWidebandDecoder decoder;
  (void)decoder.Decode(*encoder.Encode(FrameOf(3)));
  for (auto _ : state) benchmark::DoNotOptimize(decoder.Conceal());
}
BENCHMARK(BM_ConcealFrame);

void BM_ClassicResampleFrame(benchmark::State& state) {
  TClassicResampler resampler;
  std::vector<uint8_t> out;
  size_t index = 0;
  for (auto _ : state) {
    out.clear();
    resampler.Push(FrameOf(index++), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ClassicResampleFrame);

}  // namespace

BENCHMARK_MAIN();
