// How the voice sounds at the listener, wideband against classic: one speech
// sample (espeak-ng, 16 kHz) through both streams of the console's capture,
// measured against the original. A driver that prints its figures, no
// Google Benchmark.
//
// The codec chain, in this process, as the programs run it:
//   wideband  the capture in 20 ms blocks -> TWidebandCapture -> "WVOC"
//             payloads -> TWidebandReceiver (jitter buffer, decoder) -> one
//             20 ms frame pulled per frame pushed;
//   classic   the same TWidebandCapture's classic blocks (3600 Hz, 8-bit) ->
//             played as the classic student plays them: the bytes as
//             samples, brought to 16 kHz by a band-limited resampler (what
//             the sound server does for the student's 3600 Hz stream).
// A third run drops every tenth frame of the wideband stream, so the
// receiver conceals it.
//
// Printed for the original and each received copy: the bandwidth that
// arrives (highest frequency within 50 dB of the strongest 250 Hz band of
// the long-term spectrum), the share of the energy above 3 kHz, the
// log-spectral distance to the original (32 ms Hann frames, the band the
// original occupies; the formula is beside LogSpectralDistance) and the delay
// the alignment found.
#include <cstdio>
#include <string>
#include <vector>

#include "SpeechSample.h"
#include "VoiceMeasures.h"
#include "WidebandCapture.h"
#include "WidebandFrame.h"
#include "WidebandReceiver.h"

namespace {

using namespace lumora;
using lumora::bench::TSignal;

constexpr int kRate = kWidebandSampleRate;

struct TChain {
  TSignal wideband;  // at kRate
  TSignal classic;   // at kRate, from the 3600 Hz bytes
};

/// The speech through the console's capture and a listener's receiver;
/// every dropEvery-th frame (0: none) is lost on the way.
TChain RunChain(const TSignal& speech, int dropEvery) {
  const std::vector<int16_t> pcm = bench::ToPcm16(speech);
  TWidebandCapture capture;
  TWidebandReceiver receiver;
  std::vector<uint8_t> classicBytes;
  uint64_t frames = 0;
  capture.onFrame = [&](hx::Variant payload) {
    ++frames;
    if (dropEvery > 0 && frames % static_cast<uint64_t>(dropEvery) == 0) return;
    receiver.Push(payload);
  };
  capture.onClassicBlock = [&](std::vector<uint8_t> samples) {
    classicBytes.insert(classicBytes.end(), samples.begin(), samples.end());
  };
  TChain out;
  auto pull = [&] {
    std::vector<int16_t> frame = receiver.Pull();
    if (frame.empty()) frame.assign(kWidebandFrameSamples, 0);
    for (int16_t s : frame) out.wideband.push_back(static_cast<float>(s / 32768.0));
  };
  // The capture device's blocks: 20 ms of little-endian samples each; the
  // player takes one frame every 20 ms, right after the block was sent.
  // Silence after the speech flushes the codec's and resampler's delay.
  std::vector<int16_t> padded = pcm;
  padded.resize(pcm.size() + kRate / 5, 0);
  padded.resize(padded.size() - padded.size() % kWidebandFrameSamples);
  std::vector<uint8_t> block(kWidebandFrameSamples * 2);
  for (size_t at = 0; at < padded.size(); at += kWidebandFrameSamples) {
    for (int i = 0; i < kWidebandFrameSamples; ++i) {
      const uint16_t s = static_cast<uint16_t>(padded[at + static_cast<size_t>(i)]);
      block[2 * static_cast<size_t>(i)] = static_cast<uint8_t>(s & 0xff);
      block[2 * static_cast<size_t>(i) + 1] = static_cast<uint8_t>(s >> 8);
    }
    capture.Push(block.data(), static_cast<uint32_t>(block.size()), TPointer{100, 100});
    pull();
  }
  out.classic = bench::Resample(bench::FromUnsigned8(classicBytes), 3600, kRate);
  return out;
}

void Print(const char* name, const TSignal& original, const TSignal& x) {
  const long maxLag = kRate / 2;
  const bool same = &original == &x;
  const double lsd = same ? 0.0 : bench::LogSpectralDistance(original, x, kRate, maxLag);
  const long lag = same ? 0 : bench::BestLag(original, x, maxLag);
  std::printf("  %-28s %8.0f Hz %10.2f %% %10.1f dB %8.1f ms\n", name, bench::Bandwidth(x, kRate),
              100 * bench::BandEnergyShare(x, kRate, 3000, kRate / 2), lsd, 1000.0 * lag / kRate);
}

}  // namespace

int main() {
  std::string error;
  const std::optional<TSignal> speech = bench::SpeechSample(kRate, &error);
  if (!speech) {
    std::printf("voice quality: no speech sample (%s); nothing measured\n", error.c_str());
    return 0;
  }
  std::printf("voice quality: \"%s\" spoken by espeak-ng, %.1f s at %d Hz\n", bench::kSpeechText,
              static_cast<double>(speech->size()) / kRate, kRate);
  std::printf("codec chain in one process: TWidebandCapture -> WVOC -> TWidebandReceiver; classic 3600 Hz 8-bit "
              "blocks of the same capture, resampled to %d Hz\n\n",
              kRate);
  std::printf("  %-28s %11s %12s %13s %11s\n", "stream", "bandwidth", "above 3 kHz", "LSD to orig.", "delay");
  const TChain clean = RunChain(*speech, 0);
  const TChain lossy = RunChain(*speech, 10);
  Print("original", *speech, *speech);
  Print("wideband (Opus, 24 kbit/s)", *speech, clean.wideband);
  Print("wideband, 10 % frames lost", *speech, lossy.wideband);
  Print("classic (3600 Hz, 8-bit)", *speech, clean.classic);
  return 0;
}
