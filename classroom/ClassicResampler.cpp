#include "ClassicResampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumora {

TClassicResampler::TClassicResampler() {
  const double pi = std::numbers::pi;
  const double fc = kCutoffHertz / kInRate;  // cycles per input sample
  for (int phase = 0; phase < kPhases; ++phase) {
    const double frac = static_cast<double>(phase) / kPhases;
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      // Tap k weighs input (base - kHalfTaps + 1 + k); x is its distance from
      // the output position.
      const double x = frac - (k - kHalfTaps + 1);
      const double sinc = x == 0 ? 2 * fc : std::sin(2 * pi * fc * x) / (pi * x);
      const double w = (x + kHalfTaps) / (2.0 * kHalfTaps);  // 0..1 across the window
      const double blackman = 0.42 - 0.5 * std::cos(2 * pi * w) + 0.08 * std::cos(4 * pi * w);
      const double tap = sinc * blackman;
      FKernel[phase][k] = static_cast<float>(tap);
      sum += tap;
    }
    // Unity gain at 0 Hz on every phase, so no phase is louder than another.
    for (float& tap : FKernel[phase]) tap = static_cast<float>(tap / sum);
  }
  // Silence before the first input, so the first outputs have their window.
  FHistory.assign(kHalfTaps, 0.0f);
  FNext = int64_t{kHalfTaps} * kPhases;
}

void TClassicResampler::Push(std::span<const int16_t> pcm, std::vector<uint8_t>& out) {
  FHistory.insert(FHistory.end(), pcm.begin(), pcm.end());
  const auto available = static_cast<int64_t>(FHistory.size());
  for (;;) {
    const int64_t base = FNext / kPhases;
    const int phase = static_cast<int>(FNext % kPhases);
    if (base + kHalfTaps >= available) break;
    const float* input = FHistory.data() + (base - kHalfTaps + 1);
    const std::array<float, kTaps>& kernel = FKernel[phase];
    float y = 0;
    for (int k = 0; k < kTaps; ++k) y += input[k] * kernel[k];
    // Signed 16-bit to unsigned 8-bit: the top byte, rounded, offset by 128.
    const long level = std::lround(y / 256.0f) + 128;
    out.push_back(static_cast<uint8_t>(std::clamp(level, 0L, 255L)));
    FNext += kStep;
  }
  // Drop the input that no later output reaches.
  const int64_t keepFrom = FNext / kPhases - kHalfTaps + 1;
  if (keepFrom > 0) {
    FHistory.erase(FHistory.begin(), FHistory.begin() + keepFrom);
    FNext -= keepFrom * kPhases;
  }
}

}  // namespace lumora
