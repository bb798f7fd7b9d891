// Turns the wideband capture (16 kHz, signed 16-bit, mono) into the classic
// voice stream (3600 Hz, 8-bit unsigned, mono), so that one capture feeds
// both the wideband frames and the classic "VOC" blocks.
//
// 16000 : 3600 is 40 : 9, so output sample n lies at input position n * 40 / 9
// and falls on one of nine fractional phases. Each phase has its own
// precomputed low-pass kernel (a Blackman-windowed sinc cutting at 1.55 kHz,
// below the classic stream's 1.8 kHz limit, so nothing above it folds back
// into the band); an output sample is one dot product of kTaps inputs.
// 320 inputs (a 20 ms frame) give exactly 72 outputs; the stream is delayed
// by kTaps / 2 inputs (5 ms).
//
// Not thread-safe: used by the capture's thread alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lumora {

class TClassicResampler {
 public:
  static constexpr int kInRate = 16000;
  static constexpr int kOutRate = 3600;
  static constexpr int kStep = 40;    // input positions per output, in ninths...
  static constexpr int kPhases = 9;   // ...of an input sample
  static_assert(kInRate * kPhases == kOutRate * kStep);
  static constexpr int kHalfTaps = 80;
  static constexpr int kTaps = 2 * kHalfTaps;
  static constexpr double kCutoffHertz = 1550.0;

  TClassicResampler();

  /// Appends the classic samples that pcm completes to out.
  void Push(std::span<const int16_t> pcm, std::vector<uint8_t>& out);

 private:
  std::array<std::array<float, kTaps>, kPhases> FKernel{};
  /// The input that outputs still to come will weigh.
  std::vector<float> FHistory;
  /// The next output's position in ninths of an input sample, counted from
  /// FHistory[0].
  int64_t FNext = 0;
};

}  // namespace lumora
