// The receiving side's jitter buffer for one sender's wideband frames: it
// puts frames back in sequence order, drops duplicates and frames that come
// after their turn, and tells the player, once every 20 ms, what to play:
// the next frame, a concealment of a missing one, or silence.
//
// The delay adapts between one frame and kMaxDepthFrames (60 ms):
// - it starts at one frame: playback begins as soon as a frame is there;
// - when nothing is there at a frame's turn (the network was late), the
//   player conceals and waits for that frame (the delay grows by a frame),
//   and the target depth rises by one; so does a frame that came too late;
// - a missing frame with later ones waiting is waited for while fewer than
//   the target depth of frames wait behind it, then concealed and skipped;
// - frames beyond kMaxDepthFrames + 1 waiting (a burst after a stall) drop
//   the oldest, so the delay cannot grow past 60 ms;
// - after kCalmFrames frames without a concealment the target falls by one
//   and one waiting frame beyond it is dropped.
// After kMaxConcealFrames concealments in a row the sender has stopped
// talking: the buffer falls silent and waits for the target depth again.
// A sequence number far from the expected one (a new sender, a restarted
// one) starts over.
//
// Not thread-safe: used by the thread of the data module that plays.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <vector>

namespace lumora {

class TJitterBuffer {
 public:
  static constexpr int kMaxDepthFrames = 3;    // 60 ms of 20 ms frames
  static constexpr int kMaxConcealFrames = 5;  // 100 ms
  static constexpr int kCalmFrames = 150;      // 3 s
  /// Farther than this from the expected number, a frame starts over.
  static constexpr int kRestartDistance = 50;  // 1 s

  enum class TPushResult { Accepted, Duplicate, Stale, Restarted };

  enum class TKind { Silence, Frame, Conceal };
  struct TOut {
    TKind kind = TKind::Silence;
    /// The frame played or concealed.
    uint32_t sequence = 0;
    /// The frame's bytes (Frame only).
    std::vector<uint8_t> frame;
  };

  struct TStats {
    uint64_t received = 0;
    uint64_t played = 0;
    uint64_t concealed = 0;
    uint64_t duplicates = 0;
    uint64_t stale = 0;
    uint64_t dropped = 0;
    uint64_t restarts = 0;
  };

  /// Takes a frame that arrived.
  TPushResult Push(uint32_t sequence, std::vector<uint8_t> frame);
  /// What to play for the next 20 ms.
  TOut Pull();
  /// Forgets every frame and the sequence (another sender).
  void Reset();

  int TargetFrames() const { return FTarget; }
  size_t Waiting() const { return FFrames.size(); }
  const TStats& Stats() const { return FStats; }

 private:
  void RaiseTarget();
  /// The unwrapped number of a received sequence number, near FNext.
  int64_t Unwrap(uint32_t sequence) const;
  void DropOldest();

  std::map<int64_t, std::vector<uint8_t>> FFrames;  // by unwrapped number
  bool FStarted = false;   // FNext means something
  bool FPlaying = false;   // past the first wait for the target depth
  int64_t FNext = 0;       // the unwrapped number of the next frame to play
  int FTarget = 1;
  int FPrimeWaits = 0;     // turns waited while a frame is there, not playing
  int FConcealRun = 0;
  int FCalm = 0;
  TStats FStats;
};

}  // namespace lumora
