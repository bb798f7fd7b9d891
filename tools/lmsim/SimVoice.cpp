/*
 * Builds the simulator's tone blocks and marked blocks, reads a marked header back, and tracks
 * sequence numbers on the receiving side. MakeMarkedBlock overwrites the first 16 bytes of a tone
 * block with the mark, the sequence and the send time, and ReadMarkedBlock reverses that byte
 * layout. TSequenceCheck::Take consumes the sequence numbers read from marked blocks in arrival
 * order.
 */
#include "SimVoice.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace lmsim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kSampleRate = 3600;
}  // namespace

std::vector<uint8_t> ToneBlock(uint32_t index, int bytes) {
  std::vector<uint8_t> block(static_cast<size_t>(std::max(bytes, 0)));
  // The phase continues from block to block, so that consecutive blocks
  // sound as one tone.
  const int64_t first = int64_t{index} * bytes;
  for (size_t i = 0; i < block.size(); ++i) {
    const double t = static_cast<double>(first + static_cast<int64_t>(i)) / kSampleRate;
    // Samples swing 60 either side of 128, so every value stays between 68 and 188.
    block[i] = static_cast<uint8_t>(128.0 + 60.0 * std::sin(2.0 * kPi * kToneHertz * t));
  }
  return block;
}

std::vector<uint8_t> MakeMarkedBlock(uint32_t sequence, int64_t sentNanos, int bytes) {
  // The size is raised to at least kMarkedHeaderBytes so that the 16-byte header always fits.
  std::vector<uint8_t> block = ToneBlock(sequence, std::max(bytes, kMarkedHeaderBytes));
  std::copy(std::begin(kMark), std::end(kMark), block.begin());
  // Bytes are written most significant first, so sequence 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
  const auto nanos = static_cast<uint64_t>(sentNanos);
  for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<uint8_t>(nanos >> (56 - 8 * i));
  return block;
}

std::optional<TMarkedBlock> ReadMarkedBlock(const std::vector<uint8_t>& samples) {
  if (samples.size() < static_cast<size_t>(kMarkedHeaderBytes) ||
      !std::equal(std::begin(kMark), std::end(kMark), samples.begin()))
    return std::nullopt;
  TMarkedBlock block;
  for (int i = 0; i < 4; ++i) block.sequence = (block.sequence << 8) | samples[4 + i];
  uint64_t nanos = 0;
  for (int i = 0; i < 8; ++i) nanos = (nanos << 8) | samples[8 + i];
  block.sentNanos = static_cast<int64_t>(nanos);
  return block;
}

int64_t MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void TSequenceCheck::Take(uint32_t sequence) {
  if (!FStarted) {
    // A student who logs in while the teacher talks starts anywhere.
    FStarted = true;
    FLast = sequence;
    return;
  }
  if (sequence <= FLast) {
    ++FOutOfOrder;
    // A late block whose number was recorded as skipped is taken back out of the lost count.
    if (FMissing.erase(sequence) > 0) --FLost;
    return;
  }
  // For example, with FLast 10 and sequence 14, skipped is 3 (11, 12 and 13).
  const uint32_t skipped = sequence - FLast - 1;
  FLost += skipped;
  // Remember only the most recent skipped numbers: a huge jump must not
  // allocate without bound.
  for (uint32_t n = sequence - std::min<uint32_t>(skipped, kMissingWindow); n < sequence; ++n) FMissing.insert(n);
  while (FMissing.size() > kMissingWindow) FMissing.erase(FMissing.begin());
  FLast = sequence;
}

}  // namespace lmsim
