// The simulator's voice: a continuous test tone cut into blocks of the
// classroom's size, and the marked block that lets a listener see order.
//
// The teacher's voice blocks carry no sequence number, so a listener alone
// cannot tell a lost block from a pause in speech. A sender that wants its
// blocks checked (the end-to-end tests, the load benchmark) writes a marked
// block: the samples begin with the four bytes "LMSQ", a 32-bit sequence
// number and the sender's CLOCK_MONOTONIC time in nanoseconds (both big
// endian); the rest is tone. A student that receives marked blocks counts a
// block as lost when the sequence skips numbers and as out of order when a
// number is not above the last one seen; it also measures each block's delay
// (same machine only: the clock is the system's monotonic clock). Blocks
// without the mark (a real console) are counted but not checked: nothing in
// them says what came before.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace lmsim {

/// One voice block: 100 ms at 3600 samples per second.
constexpr int kVoiceBlockBytes = 360;
constexpr int kVoiceBlockMillis = 100;
/// The tone's pitch.
constexpr double kToneHertz = 450.0;

/// Block number index of a continuous 8-bit unsigned sine tone.
std::vector<uint8_t> ToneBlock(uint32_t index, int bytes = kVoiceBlockBytes);

/// "LMSQ" + sequence (4 bytes) + monotonic nanoseconds (8 bytes).
constexpr uint8_t kMark[4] = {'L', 'M', 'S', 'Q'};
constexpr int kMarkedHeaderBytes = 4 + 4 + 8;

struct TMarkedBlock {
  uint32_t sequence = 0;
  int64_t sentNanos = 0;
};

/// A marked block of the given size (at least kMarkedHeaderBytes): the header,
/// then tone.
std::vector<uint8_t> MakeMarkedBlock(uint32_t sequence, int64_t sentNanos, int bytes = kVoiceBlockBytes);
/// The header of a marked block; nothing for unmarked samples.
std::optional<TMarkedBlock> ReadMarkedBlock(const std::vector<uint8_t>& samples);

/// CLOCK_MONOTONIC in nanoseconds: comparable between processes of one machine.
int64_t MonotonicNanos();

/// Follows one sender's marked blocks: how many were lost or came out of
/// order. A block that arrives after a later one counts as out of order; if
/// its number had been skipped it is no longer counted as lost (the most
/// recent kMissingWindow skipped numbers are remembered). A repeated number
/// counts as out of order.
class TSequenceCheck {
 public:
  static constexpr size_t kMissingWindow = 4096;
  /// Takes the next received sequence number.
  void Take(uint32_t sequence);
  int64_t Lost() const { return FLost; }
  int64_t OutOfOrder() const { return FOutOfOrder; }

 private:
  bool FStarted = false;
  uint32_t FLast = 0;
  int64_t FLost = 0;
  int64_t FOutOfOrder = 0;
  std::set<uint32_t> FMissing;
};

}  // namespace lmsim
