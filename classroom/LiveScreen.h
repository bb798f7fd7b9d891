// The live screen's messages: the teacher's screen as a map of tiles that
// change, carried as byte arrays.
//
//   "@LIVE"     message, client message, teacher -> server: a live frame (the
//               tiles that changed, the pointer) or the end of the live screen
//   "LIVE_OK"   message, server message, server -> teacher: integer, the
//               sequence of the "@LIVE" frame the server has dealt with;
//               -1 - that sequence when it refused the frame (an older
//               console ignores a negative answer)
//   "LIVE"      message, server message, server -> a student that asked for
//               it: the tiles that changed since what it last received
//   "@LIVEACK"  message, client message, student -> server: integer, the
//               sequence of the last "LIVE" it has drawn; 0 asks for the
//               whole screen (and subscribes a student that never asked)
//
// Peers that know none of this never send "@LIVEACK", so the server sends
// them no "LIVE"; they keep getting the teacher's "PIC" pictures.
//
// A live frame (both "@LIVE" and "LIVE"), every number little-endian:
//
//   offset size
//        0    4  magic "LVS1"
//        4    1  kind: 1 frame, 2 end of the live screen
//        5    1  flags: bit 0 reset (the receiver starts from nothing: the
//                screen's size and tile size are new); bit 1 move (a move
//                record follows the header); no other bit is set
//        6    2  reserved, 0
//        8    4  session: a number of the live screen's run (the teacher's
//                own in "@LIVE", the server's in "LIVE")
//       12    4  sequence: the teacher's frame counter in "@LIVE", the
//                server's map version in "LIVE" (what "@LIVEACK" returns)
//       16    4  width of the screen in pixels (1..kMaxLiveSide)
//       20    4  height
//       24    2  tile side in pixels (kMinTileSide..kMaxTileSide)
//       26    2  reserved, 0
//       28    4  pointer x (signed; -1: no pointer)
//       32    4  pointer y
//       36    8  capture time: the teacher's steady clock, microseconds, of
//                the newest screen this frame carries
//       44    4  tile count
//       48   24  only with the move flag: the move record, six uint32:
//                source x, y, width, height, destination x, y. The receiver
//                copies that rectangle of the screen it holds to the
//                destination (as if through a copy: the two may overlap)
//                before it draws any tile. Both rectangles lie inside the
//                screen; a reset frame carries no move.
//     48/72      tile records, each: index (uint32, row-major over the
//                screen's tiles), codec (uint8; bit 7 "explained", bit 6
//                "patch"), length (uint32), length bytes
//
// An explained tile is one that the frame's move, with the frame's patches,
// reproduces exactly on a receiver that holds the screen as it was before
// the frame: the teacher marks it so that the server, which keeps every
// tile, need not send it to such a receiver. A patch is the part of a tile
// that the move did not bring (the rows a scroll uncovers): its bytes start
// with the part's place in the tile, four uint16 x, y, width, height, and go
// on with that rectangle's pixels in the codec's form. Only a frame with a
// move has explained tiles and patches, each overlapping the move's
// destination; a tile comes at most once whole and at most once as a patch,
// and a tile that comes both ways comes whole as explained.
//
// Tiles of the last column and row are cut to the screen (a 1920 x 1080
// screen of 64-pixel tiles has 30 x 17 tiles, the last row 56 pixels high).
//
// Codecs (TileCodec.h decodes them):
//   0 solid:   3 bytes blue, green, red: the whole tile in one colour
//   1 zstd:    a zstd frame of the tile's pixels, rows of blue, green, red
//   2 jpeg:    a baseline JPEG of the tile
//
// Threads: plain data; safe anywhere. Everything read from a peer is checked
// against the bytes that are there before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HxVariant.h"

namespace lumora {

constexpr std::string_view kMsgLive = "@LIVE";
constexpr std::string_view kMsgLiveOk = "LIVE_OK";
constexpr std::string_view kMsgLiveUpdate = "LIVE";
constexpr std::string_view kMsgLiveAck = "@LIVEACK";

// ---- Layout --------------------------------------------------------------------------

constexpr uint32_t kLiveMagic = 0x3153564C;  // bytes "LVS1"
constexpr size_t kLiveKindOffset = 4;
constexpr size_t kLiveFlagsOffset = 5;
constexpr size_t kLiveSessionOffset = 8;
constexpr size_t kLiveSequenceOffset = 12;
constexpr size_t kLiveWidthOffset = 16;
constexpr size_t kLiveHeightOffset = 20;
constexpr size_t kLiveTileSideOffset = 24;
constexpr size_t kLivePointerXOffset = 28;
constexpr size_t kLivePointerYOffset = 32;
constexpr size_t kLiveCaptureOffset = 36;
constexpr size_t kLiveTileCountOffset = 44;
constexpr size_t kLiveHeaderSize = kLiveTileCountOffset + 4;  // 48
static_assert(kLiveHeaderSize == 48);
/// source x, y, width, height, destination x, y.
constexpr size_t kLiveMoveSize = 6 * 4;  // 24
/// index, codec, length.
constexpr size_t kTileRecordHeaderSize = 4 + 1 + 4;  // 9

constexpr uint8_t kLiveKindFrame = 1;
constexpr uint8_t kLiveKindEnd = 2;
constexpr uint8_t kLiveFlagReset = 0x01;
constexpr uint8_t kLiveFlagMove = 0x02;
constexpr uint8_t kLiveKnownFlags = kLiveFlagReset | kLiveFlagMove;
/// The codec byte's bits that mark an explained tile and a patch.
constexpr uint8_t kTileExplained = 0x80;
constexpr uint8_t kTilePatch = 0x40;
/// A patch's place in its tile: x, y, width, height.
constexpr size_t kPatchPlaceSize = 4 * 2;  // 8

enum class TTileCodec : uint8_t { Solid = 0, Zstd = 1, Jpeg = 2 };

// ---- Limits ----------------------------------------------------------------------------

/// The widest and tallest live screen, as for pictures.
constexpr uint32_t kMaxLiveSide = 8192;
constexpr uint16_t kMinTileSide = 16;
constexpr uint16_t kMaxTileSide = 256;
/// The tile side the console uses.
constexpr uint16_t kLiveTileSide = 64;
/// The longest tile record's data: twice the raw pixels of the largest tile
/// and a little, far above what a codec makes of a tile.
constexpr uint32_t kMaxTileBytes = 2u * kMaxTileSide * kMaxTileSide * 3 + 1024;
/// A "LIVE" update carries at most about this many bytes of tiles; an update
/// that would carry more is sent in parts, one after the other's "@LIVEACK",
/// so that a receiver never holds more than one of them queued.
constexpr size_t kLiveUpdateBudget = 1024 * 1024;
/// The teacher's "@LIVE" frames stay this far below the server's packet
/// limit (2 400 000 bytes); a larger frame is sent in several.
constexpr size_t kLiveFrameBudget = 2 * 1024 * 1024;

// ---- Frames ------------------------------------------------------------------------------

struct TLiveHeader {
  uint8_t kind = kLiveKindFrame;
  uint8_t flags = 0;
  uint32_t session = 0;
  uint32_t sequence = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t tileSide = kLiveTileSide;
  int32_t pointerX = -1;
  int32_t pointerY = -1;
  uint64_t captureMicros = 0;
  uint32_t tileCount = 0;
  bool Reset() const { return (flags & kLiveFlagReset) != 0; }
  bool HasMove() const { return (flags & kLiveFlagMove) != 0; }
  uint32_t Columns() const { return tileSide ? (width + tileSide - 1) / tileSide : 0; }
  uint32_t Rows() const { return tileSide ? (height + tileSide - 1) / tileSide : 0; }
  uint32_t Tiles() const { return Columns() * Rows(); }
};

/// A rectangle of the screen in pixels: x, y, width, height.
struct TTileRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

/// A tile record inside a frame's bytes: a view, valid while they are.
struct TTileRecord {
  uint32_t index = 0;
  TTileCodec codec = TTileCodec::Solid;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  /// The frame's move reproduces this tile (see the layout above).
  bool explained = false;
  /// Only part of the tile: rect, in the screen's pixels.
  bool patch = false;
  TTileRect rect{};
  /// Where the whole record (its header included) starts in the frame, and
  /// its length.
  size_t offset = 0;
  size_t recordLength() const { return kTileRecordHeaderSize + (patch ? kPatchPlaceSize : 0) + length; }
};

/// Where tile index lies on a screen of the header's size.
TTileRect TileRect(const TLiveHeader& header, uint32_t index);

/// A move: the receiver copies the rectangle (x, y, width, height) of its
/// screen to (toX, toY).
struct TLiveMove {
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t toX = 0, toY = 0;
  bool operator==(const TLiveMove&) const = default;
  TTileRect Source() const { return {x, y, width, height}; }
  TTileRect Destination() const { return {toX, toY, width, height}; }
};
/// Both rectangles of move lie inside a screen of width x height and are
/// not empty.
bool MoveInside(const TLiveMove& move, uint32_t width, uint32_t height);
/// The two rectangles share at least one pixel.
bool Overlap(const TTileRect& a, const TTileRect& b);

/// Appends the header (its tile count as given) to out.
void WriteLiveHeader(const TLiveHeader& header, std::vector<uint8_t>& out);
/// Appends the move record, right after a header with the move flag.
void WriteLiveMove(const TLiveMove& move, std::vector<uint8_t>& out);
/// Appends one tile record to out.
void WriteTileRecord(uint32_t index, TTileCodec codec, const uint8_t* data, uint32_t length,
                     std::vector<uint8_t>& out, bool explained = false);
/// Appends a patch of tile index of a screen shaped as header: rect (in the
/// screen's pixels, inside the tile) in the codec's form.
void WritePatchRecord(const TLiveHeader& header, uint32_t index, const TTileRect& rect, TTileCodec codec,
                      const uint8_t* data, uint32_t length, std::vector<uint8_t>& out);
/// Sets the tile count of a frame written with WriteLiveHeader.
void SetTileCount(std::vector<uint8_t>& frame, uint32_t count);

/// A parsed frame: the header and its tile records (views into the bytes).
struct TLiveFrame {
  TLiveHeader header;
  std::optional<TLiveMove> move;
  std::vector<TTileRecord> tiles;
};

/// Reads a frame, checking everything: the magic, a known kind and known
/// flags, the sizes within the limits, a move (only in a frame that is not a
/// reset) with both rectangles inside the screen, as many well-formed
/// records as announced, each within the bytes and kMaxTileBytes, with an
/// index inside the screen and a known codec, each index at most once,
/// explained tiles and patches only where the move's destination overlaps
/// them, a patch's place inside its tile, and no bytes left over. The
/// records' rects are where they are drawn. An end frame carries no tiles and no move. Nothing,
/// with the problem in a sentence, for anything else.
std::optional<TLiveFrame> ReadLiveFrame(const uint8_t* data, size_t size, std::string& problem);

/// The sequence an "@LIVEACK" or "LIVE_OK" payload carries: an integer from
/// 0 to 2^32 - 1 (sent as a 64-bit integer). Nothing for another shape.
std::optional<uint32_t> ReadLiveSequence(const hx::Variant& payload);
/// The payload of "@LIVEACK" and of "LIVE_OK" for a frame taken.
hx::Variant MakeLiveSequence(uint32_t sequence);

/// What "LIVE_OK" says of the teacher's frame of sequence.
struct TLiveAnswer {
  uint32_t sequence = 0;
  bool refused = false;
};
/// The payload of "LIVE_OK" for a frame the server refused (its map may
/// now lack tiles): -1 - sequence (0 when the frame could not be read).
hx::Variant MakeLiveRefusal(uint32_t sequence);
/// Reads "LIVE_OK": a sequence, or a refusal. Nothing for another shape.
std::optional<TLiveAnswer> ReadLiveAnswer(const hx::Variant& payload);

}  // namespace lumora
