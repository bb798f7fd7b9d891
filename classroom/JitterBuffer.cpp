#include "JitterBuffer.h"

#include <algorithm>

namespace lumora {

int64_t TJitterBuffer::Unwrap(uint32_t sequence) const {
  const auto distance = static_cast<int32_t>(sequence - static_cast<uint32_t>(FNext));
  return FNext + distance;
}

void TJitterBuffer::RaiseTarget() { FTarget = std::min(FTarget + 1, kMaxDepthFrames); }

void TJitterBuffer::DropOldest() {
  auto first = FFrames.find(FNext);
  if (first != FFrames.end()) {
    FFrames.erase(first);
    ++FStats.dropped;
  }
  ++FNext;
}

void TJitterBuffer::Reset() {
  FFrames.clear();
  FStarted = false;
  FPlaying = false;
  FPrimeWaits = 0;
  FConcealRun = 0;
  FCalm = 0;
}

TJitterBuffer::TPushResult TJitterBuffer::Push(uint32_t sequence, std::vector<uint8_t> frame) {
  ++FStats.received;
  TPushResult result = TPushResult::Accepted;
  if (!FStarted) {
    FStarted = true;
    FNext = sequence;
  }
  int64_t number = Unwrap(sequence);
  const int64_t distance = number - FNext;
  if (distance < -kRestartDistance || distance > kRestartDistance) {
    Reset();
    FStarted = true;
    FNext = number = sequence;
    ++FStats.restarts;
    result = TPushResult::Restarted;
  } else if (distance < 0) {
    // Before playback starts, an earlier frame simply starts the stream
    // earlier, as long as the depth allows it.
    const bool fits = FFrames.empty() || FFrames.rbegin()->first - number < kMaxDepthFrames + 1;
    if (FPlaying || !fits) {
      ++FStats.stale;
      RaiseTarget();
      return TPushResult::Stale;
    }
    FNext = number;
  }
  if (!FFrames.try_emplace(number, std::move(frame)).second) {
    ++FStats.duplicates;
    return TPushResult::Duplicate;
  }
  // Invariant: at most kMaxDepthFrames + 1 frames' span waits, so the delay
  // stays within kMaxDepthFrames once the next turn has played one.
  while (FFrames.rbegin()->first - FNext + 1 > kMaxDepthFrames + 1) DropOldest();
  return result;
}

TJitterBuffer::TOut TJitterBuffer::Pull() {
  TOut out;
  if (!FStarted) return out;
  if (!FPlaying) {
    if (FFrames.empty()) return out;
    if (static_cast<int>(FFrames.size()) < FTarget && ++FPrimeWaits < FTarget) return out;
    FPlaying = true;
    FPrimeWaits = 0;
    FConcealRun = 0;
    FNext = FFrames.begin()->first;
  }
  auto it = FFrames.find(FNext);
  if (it != FFrames.end()) {
    out.kind = TKind::Frame;
    out.sequence = static_cast<uint32_t>(FNext);
    out.frame = std::move(it->second);
    FFrames.erase(it);
    ++FNext;
    ++FStats.played;
    FConcealRun = 0;
    if (++FCalm >= kCalmFrames) {
      FCalm = 0;
      if (FTarget > 1) {
        --FTarget;
        // A target of n frames means n wait at a turn, this one included:
        // n - 1 are left once it played.
        if (static_cast<int>(FFrames.size()) >= FTarget) DropOldest();
      }
    }
    return out;
  }
  // The frame whose turn it is has not come.
  if (FConcealRun >= kMaxConcealFrames) {
    // The sender has stopped: silence until frames come again.
    FPlaying = false;
    FConcealRun = 0;
    return out;
  }
  ++FConcealRun;
  ++FStats.concealed;
  FCalm = 0;
  out.kind = TKind::Conceal;
  out.sequence = static_cast<uint32_t>(FNext);
  if (FFrames.empty()) {
    // Late network: wait for the frame, one turn longer from now on.
    RaiseTarget();
  } else if (FFrames.rbegin()->first - FNext >= FTarget) {
    // Enough later frames wait: this one is lost (or too late); skip it.
    ++FNext;
  }
  return out;
}

}  // namespace lumora
