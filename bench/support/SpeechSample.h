// A sample of real speech for the voice benchmarks and tests: an English
// sentence rich in "s", "f", "sh" and "th" (the sounds the classic 3600 Hz
// stream cannot tell apart), spoken by espeak-ng and resampled to the rate
// asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VoiceMeasures.h"

namespace lumora::bench {

/// The sentence the sample speaks.
extern const char* const kSpeechText;

/// The samples of a WAV file's bytes and their rate: only PCM, mono, 16-bit
/// (what espeak-ng writes). Nothing for anything else, or when a chunk's
/// length runs past the bytes there are.
struct TWave {
  int rate = 0;
  std::vector<int16_t> samples;
};
std::optional<TWave> ReadWave(const std::vector<uint8_t>& bytes);

/// The sentence spoken by espeak-ng at rate (-1..1), with 300 ms of silence
/// before and after it. Nothing when espeak-ng cannot be run; error then says
/// why.
std::optional<TSignal> SpeechSample(int rate, std::string* error = nullptr);

}  // namespace lumora::bench
