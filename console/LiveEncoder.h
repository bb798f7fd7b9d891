// TLiveEncoder: the console's half of the live screen's tile map. It keeps
// the last screen it encoded, finds the tiles that changed in the next one,
// encodes only those and packs them into "@LIVE" frames of at most
// kLiveFrameBudget bytes each (LiveScreen.h has the layout).
//
// Scrolling: when most changed tiles hold pixels that only moved up or down,
// the frame carries a move (LiveScreen.h) and marks the changed tiles that
// the move reproduces exactly as explained; a receiver that holds the last
// screen moves its own pixels and draws only the other tiles. A move is
// used only when it explains more tiles than it spoils (tiles that did not
// change but that the move would draw over wrongly, and that must then be
// sent too).
//
// A tile that keeps changing and looks like a photograph goes out as a JPEG;
// once it has stayed the same for kRefreshAfter, Refresh sends it again
// without loss, so that a still screen ends up exact on every student's.
//
// Threads: one thread at a time (the console's encoding thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "LiveScreen.h"
#include "ScreenCapture.h"
#include "TileCodec.h"

namespace lmadmin {

class TLiveEncoder {
 public:
  using Clock = std::chrono::steady_clock;
  /// A JPEG tile is sent again without loss after it stayed this long.
  static constexpr std::chrono::milliseconds kRefreshAfter{300};

  /// session: the number the frames carry (the console's own).
  explicit TLiveEncoder(uint32_t session);

  struct TOutput {
    /// The "@LIVE" payloads, in order (none when nothing changed).
    std::vector<std::vector<uint8_t>> frames;
    /// Their sequences.
    std::vector<uint32_t> sequences;
    /// Tiles carried, and how many of them were new pictures of the screen
    /// (the rest are lossless refreshes).
    size_t tiles = 0;
    size_t changedTiles = 0;
    size_t bytes = 0;
    /// The move the first frame carries, and the tiles it explains.
    std::optional<lumora::TLiveMove> move;
    size_t explainedTiles = 0;
    size_t patches = 0;
  };

  /// The tiles of screen that changed since the last screen (every tile of
  /// the first one, or after the screen's size changed: a reset), with the
  /// pointer. A pointer that moved on a still screen gives a frame without
  /// tiles.
  TOutput Encode(const hx::TBitmap24& screen, int32_t pointerX, int32_t pointerY, uint64_t captureMicros,
                 Clock::time_point now);
  /// The JPEG tiles that have settled, again without loss, and the pointer
  /// when it moved. Nothing before the first screen.
  TOutput Refresh(int32_t pointerX, int32_t pointerY, uint64_t captureMicros, Clock::time_point now);
  /// The end of the live screen.
  std::vector<uint8_t> End();
  /// The next Encode starts the screen again, every tile (the server
  /// refused a frame, so its map may lack tiles).
  void RequestReset() { FResetRequested = true; }

  /// The sequence of the last frame made.
  uint32_t Sequence() const { return FSequence; }
  bool Started() const { return FStarted; }

 private:
  /// What a move is worth for screen: the tiles to send, and those it
  /// explains; nothing when it spoils as many tiles as it explains. Marks in
  /// movedLossy the tiles it fills from JPEG tiles.
  struct TMovePlan {
    lumora::TLiveMove move;
    std::vector<uint32_t> send;
    /// In index order; a tile with a patch is one of them.
    std::vector<uint32_t> explained;
    /// The part of a tile the move does not bring, where that is less than
    /// half of it: the tile goes whole for the server's map (explained) and
    /// the part as a patch for the receivers that move.
    std::vector<std::pair<uint32_t, lumora::TTileRect>> patches;
    std::vector<bool> movedLossy;
  };
  std::optional<TMovePlan> PlanMove(const hx::TBitmap24& screen, const std::vector<uint32_t>& changed);
  TOutput Pack(const std::vector<uint32_t>& changed, const std::vector<uint32_t>& refresh, bool reset,
               int32_t pointerX, int32_t pointerY, uint64_t captureMicros, Clock::time_point now,
               const TMovePlan* plan = nullptr);

  const uint32_t FSession;
  uint32_t FSequence = 0;
  bool FStarted = false;
  bool FResetRequested = false;
  hx::TBitmap24 FLast;
  lumora::TLiveHeader FShape;
  /// Per tile: since when its JPEG has stood unchanged; max() for a tile
  /// that is exact.
  std::vector<Clock::time_point> FLossySince;
  lumora::TTileEncoder FEncoder;
};

}  // namespace lmadmin
