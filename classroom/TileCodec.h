// The live screen's tiles: which tiles of a screen changed, and each tile
// encoded in the codec that suits it (LiveScreen.h lists the codecs).
//
// A tile of one colour is sent as that colour. A tile that looks drawn (text,
// lines, flat areas: few colours, or most pixels equal to their left
// neighbour) is compressed without loss by zstd; a tile that looks like a
// photograph or video is a JPEG when loss is allowed. The console allows loss
// while a tile keeps changing and sends it again without loss once it has
// settled, so a still screen always ends up exact.
//
// Threads: an encoder or decoder belongs to one thread at a time (it keeps
// the libraries' contexts); the free functions are safe anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LiveScreen.h"
#include "ScreenCapture.h"

namespace lumora {

/// The indexes of the tiles (row-major, tileSide pixels, the last column
/// and row cut to the screen) whose pixels differ between before and after.
/// Every tile when the two differ in size.
std::vector<uint32_t> ChangedTiles(const hx::TBitmap24& before, const hx::TBitmap24& after, uint16_t tileSide);

/// Copies move's source rectangle of canvas to its destination (the two may
/// overlap), as a receiver does before it draws a frame's tiles. False, and
/// the canvas unchanged, when a rectangle does not lie inside it.
bool ApplyMove(const TLiveMove& move, hx::TBitmap24& canvas);

/// The vertical scroll that turns part of before into after, if any: within
/// the columns where the changed tiles differ, the shift that matches the
/// most rows of after with rows of before (rows found by their hashes; rows
/// that repeat often, like blank lines, do not vote), spanning from the
/// first to the last row it matches. Only a candidate: the caller checks
/// what it reproduces tile by tile. Nothing when no shift matches at least
/// kMinMoveRows rows.
std::optional<TLiveMove> FindVerticalMove(const hx::TBitmap24& before, const hx::TBitmap24& after,
                                          const std::vector<uint32_t>& changed, uint16_t tileSide);
constexpr int kMinMoveRows = 4;

/// What a tile looks like.
enum class TTileKind { Solid, Drawn, Photo };
/// Solid: one colour; Drawn: at most kDrawnColours colours or at least
/// kDrawnRuns of its pixels equal to their left neighbour; else Photo.
TTileKind ClassifyTile(const hx::TBitmap24& frame, const TTileRect& rect);
constexpr int kDrawnColours = 64;
constexpr double kDrawnRuns = 0.6;

struct TEncodedTile {
  TTileCodec codec = TTileCodec::Solid;
  std::vector<uint8_t> bytes;
  /// The tile was encoded with loss (a JPEG).
  bool lossy = false;
};

/// JPEG quality of photo-like tiles (libjpeg's 1..100 scale) and zstd's
/// level for drawn ones; chosen with bench/LiveCodec_bench.
constexpr int kJpegQuality = 70;
constexpr int kZstdLevel = 1;

class TTileEncoder {
 public:
  TTileEncoder();
  ~TTileEncoder();
  TTileEncoder(const TTileEncoder&) = delete;
  TTileEncoder& operator=(const TTileEncoder&) = delete;

  /// The tile rect of frame (inside it), lossy only where allowLossy.
  TEncodedTile Encode(const hx::TBitmap24& frame, const TTileRect& rect, bool allowLossy);
  /// The same with a given codec (for the benchmark's comparisons).
  TEncodedTile EncodeAs(const hx::TBitmap24& frame, const TTileRect& rect, TTileCodec codec, int quality);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

class TTileDecoder {
 public:
  TTileDecoder();
  ~TTileDecoder();
  TTileDecoder(const TTileDecoder&) = delete;
  TTileDecoder& operator=(const TTileDecoder&) = delete;

  /// Decodes a tile record into rect of canvas (rows of blue, green, red,
  /// canvas.Width * 3 bytes each; rect inside the canvas). False with the
  /// problem in a sentence when the bytes are not a tile of exactly rect's
  /// size; the canvas may then hold part of it.
  bool Decode(const TTileRecord& tile, const TTileRect& rect, hx::TBitmap24& canvas, std::string& problem);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace lumora
