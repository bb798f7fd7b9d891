// The live screen's frames and tiles: which tiles changed (a table of
// screens), the codecs round trip, and frames from the network checked
// before anything is used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "LiveScreen.h"
#include "TileCodec.h"

namespace lumora {
namespace {

// Builds a width x height bitmap of 3 bytes per pixel, row after row, every pixel set to one
// colour with the colour's low byte first; for example, 0xFF0000 is written as 0x00, 0x00, 0xFF.
hx::TBitmap24 Screen(int32_t width, int32_t height, uint32_t colour = 0x203040) {
  hx::TBitmap24 b;
  b.Width = width;
  b.Height = height;
  // The cast to size_t comes first, so the whole product is computed in size_t and not in int32_t.
  b.Pixels.resize(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < b.Pixels.size(); i += 3) {
    b.Pixels[i] = static_cast<uint8_t>(colour);
    b.Pixels[i + 1] = static_cast<uint8_t>(colour >> 8);
    b.Pixels[i + 2] = static_cast<uint8_t>(colour >> 16);
  }
  return b;
}

// Paints a rectangle with the same byte order as Screen; the rectangle must lie inside the bitmap,
// since the index is computed without any bounds check.
void Fill(hx::TBitmap24& b, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour) {
  for (int32_t yy = y; yy < y + h; ++yy)
    for (int32_t xx = x; xx < x + w; ++xx) {
      // Byte offset of pixel (xx, yy) is (yy * Width + xx) * 3; for example, (70, 5) on a 200-wide
      // screen gives (5 * 200 + 70) * 3 = 3210.
      uint8_t* p = &b.Pixels[(static_cast<size_t>(yy) * b.Width + xx) * 3];
      p[0] = static_cast<uint8_t>(colour);
      p[1] = static_cast<uint8_t>(colour >> 8);
      p[2] = static_cast<uint8_t>(colour >> 16);
    }
}

// Lines of "text": dark strokes on white, shifted by offset rows.
void Text(hx::TBitmap24& b, int32_t x, int32_t y, int32_t w, int32_t h, int32_t offset) {
  Fill(b, x, y, w, h, 0xFFFFFF);
  for (int32_t yy = y; yy < y + h; ++yy) {
    // Row yy with offset k draws what row yy + k draws with offset 0, so offset 3 shows the same
    // text moved up by three rows; 10 of every 16 lines carry strokes, and the stroke pattern also
    // depends on the line, so neighbouring rows differ.
    const int32_t line = yy - y + offset;
    if (line % 16 < 10)
      for (int32_t xx = x; xx < x + w; ++xx)
        if ((xx * 7 + line * 3) % 11 < 4) Fill(b, xx, yy, 1, 1, 0x101010);
  }
}

// Turns a brace list into the std::vector that ChangedTiles returns, so the two compare with
// EXPECT_EQ.
std::vector<uint32_t> Tiles(std::initializer_list<uint32_t> list) { return std::vector<uint32_t>(list); }

// ---- Which tiles changed -------------------------------------------------------------------

struct TChangeCase {
  // Tile indices run row-major: 200 pixels make 4 columns (the last one 8 wide) and 130 make 3
  // rows (the last one 2 high), so index = row * 4 + column; (70, 5) lies in tile 1, (63, 64) in
  // tile 4 and (199, 129) in tile 11.
  const char* name;
  // Both bitmaps start as the same plain screen, so a case that draws only on the second changes
  // only what it paints.
  std::function<void(hx::TBitmap24& before, hx::TBitmap24& after)> draw;
  std::vector<uint32_t> expected;  // on a 200 x 130 screen of 64-pixel tiles: 4 x 3 tiles
};

// The result must match exactly, order included, so each expected list is written in ascending
// index order.
TEST(LiveTiles, ChangedTilesAreFoundExactly) {
  const std::vector<TChangeCase> cases = {
      {"nothing", [](hx::TBitmap24&, hx::TBitmap24&) {}, {}},
      {"one pixel", [](hx::TBitmap24&, hx::TBitmap24& a) { Fill(a, 70, 5, 1, 1, 0xFF0000); }, Tiles({1})},
      {"the last pixel of the cut corner tile",
       [](hx::TBitmap24&, hx::TBitmap24& a) { Fill(a, 199, 129, 1, 1, 0xFF0000); }, Tiles({11})},
      {"a pixel on a tile's edge", [](hx::TBitmap24&, hx::TBitmap24& a) { Fill(a, 63, 64, 1, 1, 1); }, Tiles({4})},
      {"a window moved right by 70 pixels",
       [](hx::TBitmap24& b, hx::TBitmap24& a) {
         // The square covers x 10..49 (tile 0) before and x 80..119 (tile 1) after; one tile loses
         // it and the other gains it, so both count as changed.
         Fill(b, 10, 10, 40, 40, 0x00FF00);
         Fill(a, 80, 10, 40, 40, 0x00FF00);
       },
       Tiles({0, 1})},
      {"scrolled text",
       [](hx::TBitmap24& b, hx::TBitmap24& a) {
         // The text fills rows 64..127, which is exactly tile row 1 (tiles 4 to 7); the shift of 3
         // alters every column there and leaves rows 0 and 2 alone.
         Text(b, 0, 64, 200, 64, 0);
         Text(a, 0, 64, 200, 64, 3);
       },
       Tiles({4, 5, 6, 7})},
      {"the whole screen", [](hx::TBitmap24&, hx::TBitmap24& a) { Fill(a, 0, 0, 200, 130, 0x123456); },
       Tiles({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
  };
  for (const TChangeCase& c : cases) {
    // Each case starts from fresh bitmaps, so one case's drawing cannot carry over into the next.
    hx::TBitmap24 before = Screen(200, 130), after = Screen(200, 130);
    c.draw(before, after);
    EXPECT_EQ(ChangedTiles(before, after, 64), c.expected) << c.name;
  }
}

// When the size differs, every tile of the new screen counts: 130 x 100 gives 3 columns x 2 rows =
// 6 tiles, and an empty bitmap against 64 x 64 gives only tile 0.
TEST(LiveTiles, EveryTileChangesWithTheScreenSize) {
  EXPECT_EQ(ChangedTiles(Screen(100, 100), Screen(130, 100), 64).size(), 6u);
  EXPECT_EQ(ChangedTiles(hx::TBitmap24{}, Screen(64, 64), 64), Tiles({0}));
}

// 1920 / 64 = 30 columns, and 1080 / 64 = 16.875 rounds up to 17 rows; the last tile (column 29,
// row 16) starts at 1856, 1024 and is only 1080 - 1024 = 56 high.
TEST(LiveTiles, TileRectsCoverTheScreenAndCutTheLastRowAndColumn) {
  TLiveHeader h;
  h.width = 1920;
  h.height = 1080;
  h.tileSide = 64;
  EXPECT_EQ(h.Columns(), 30u);
  EXPECT_EQ(h.Rows(), 17u);
  const TTileRect last = TileRect(h, h.Tiles() - 1);
  EXPECT_EQ(last.x, 1856);
  EXPECT_EQ(last.y, 1024);
  EXPECT_EQ(last.width, 64);
  EXPECT_EQ(last.height, 56);
}

// ---- Codecs ------------------------------------------------------------------------------

TEST(LiveTiles, TilesAreClassifiedByWhatTheyShow) {
  // Three tiles side by side: the left one keeps the plain colour, the middle one gets text, and
  // the right one gets random bytes.
  hx::TBitmap24 s = Screen(64 * 3, 64);
  Text(s, 64, 0, 64, 64, 0);
  std::mt19937 random(7);
  // i starts at the first byte of pixel (128, 0) and steps one row (192 pixels x 3 = 576 bytes),
  // while j covers 64 pixels x 3 = 192 bytes, so every byte of the right tile is randomised; the
  // fixed seed makes the result repeatable.
  for (size_t i = 64 * 2 * 3; i < s.Pixels.size(); i += 64 * 3 * 3)
    for (size_t j = 0; j < 64 * 3 && i + j < s.Pixels.size(); ++j) s.Pixels[i + j] = static_cast<uint8_t>(random());
  EXPECT_EQ(ClassifyTile(s, {0, 0, 64, 64}), TTileKind::Solid);
  EXPECT_EQ(ClassifyTile(s, {64, 0, 64, 64}), TTileKind::Drawn);
  EXPECT_EQ(ClassifyTile(s, {128, 0, 64, 64}), TTileKind::Photo);
}

// A tolerance of -1 marks the solid codec, whose result is checked by colour equality at a corner
// and not by per-channel differences.
struct TCodecCase {
  const char* name;
  TTileCodec codec;
  int tolerance;  // the largest difference of one channel
};

TEST(LiveTiles, EachCodecRoundTripsATileIntoItsPlace) {
  hx::TBitmap24 source = Screen(150, 100);
  Text(source, 0, 0, 150, 100, 5);
  Fill(source, 20, 20, 30, 30, 0x3366CC);
  const TTileRect rect{70, 40, 50, 45};  // not a multiple of 8 either way
  for (const TCodecCase& c : {TCodecCase{"solid", TTileCodec::Solid, -1}, TCodecCase{"zstd", TTileCodec::Zstd, 0},
                              TCodecCase{"jpeg", TTileCodec::Jpeg, 255}}) {
    TTileEncoder encoder;
    // The encoded rect is 50 x 45 at 70, 40 in a 150 x 100 source with text and a filled square,
    // so it is neither plain nor aligned to the screen's edge.
    TEncodedTile tile = encoder.EncodeAs(source, rect, c.codec, c.codec == TTileCodec::Jpeg ? 95 : 1);
    // The canvas starts at colour 0, so any pixel the decoder writes outside the rect would show
    // as nonzero at the checks just left of it (x 69) and just below it (y 40 + 45 = 85).
    hx::TBitmap24 canvas = Screen(150, 100, 0);
    // The record points into tile.bytes, so tile must stay alive until Decode returns.
    TTileRecord record{0, tile.codec, tile.bytes.data(), static_cast<uint32_t>(tile.bytes.size()), 0};
    TTileDecoder decoder;
    std::string problem;
    ASSERT_TRUE(decoder.Decode(record, rect, canvas, problem)) << c.name << ": " << problem;
    EXPECT_EQ(tile.lossy, c.codec == TTileCodec::Jpeg) << c.name;
    // Outside the rect nothing was touched.
    EXPECT_EQ(canvas.Pixel(69, 40), 0u) << c.name;
    EXPECT_EQ(canvas.Pixel(70, 85), 0u) << c.name;
    if (c.tolerance < 0) {
      // A solid tile fills the whole rect with the colour of its first pixel (70, 40); the check
      // reads the opposite corner, (119, 84).
      EXPECT_EQ(canvas.Pixel(119, 84), source.Pixel(70, 40)) << c.name;  // the tile's first colour everywhere
      continue;
    }
    int worst = 0;
    int64_t total = 0;
    for (int32_t y = rect.y; y < rect.y + rect.height; ++y)
      for (int32_t x = rect.x; x < rect.x + rect.width; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          // Pixel returns the packed colour; shifting by 8 * ch and masking picks out one channel
          // to compare.
          const int d = std::abs(int((source.Pixel(x, y) >> (8 * ch)) & 0xFF) - int((canvas.Pixel(x, y) >> (8 * ch)) & 0xFF));
          worst = std::max(worst, d);
          total += d;
        }
    // Zstd's tolerance of 0 demands an exact copy, while JPEG's 255 lets any single channel differ
    // as long as the mean difference stays under 12 per channel.
    EXPECT_LE(worst, c.tolerance) << c.name;
    EXPECT_LT(static_cast<double>(total) / (rect.width * rect.height * 3), 12.0) << c.name;
  }
}

TEST(LiveTiles, BadTilesAreRefusedNotDrawn) {
  hx::TBitmap24 source = Screen(64, 64);
  Text(source, 0, 0, 64, 64, 0);
  TTileEncoder encoder;
  const TEncodedTile zstd = encoder.EncodeAs(source, {0, 0, 64, 64}, TTileCodec::Zstd, 1);
  const TEncodedTile jpeg = encoder.EncodeAs(source, {0, 0, 64, 64}, TTileCodec::Jpeg, 70);
  struct TBad {
    const char* name;
    TTileCodec codec;
    std::vector<uint8_t> bytes;
    TTileRect rect;
  };
  // The first half of a valid zstd tile, to test a stream that ends early.
  std::vector<uint8_t> cut(zstd.bytes.begin(), zstd.bytes.begin() + static_cast<std::ptrdiff_t>(zstd.bytes.size() / 2));
  std::vector<uint8_t> garbage(200, 0x5A);
  // Each case is wrong in one way: bytes encoded for another rect size, truncated or meaningless
  // data, a solid tile that is not 3 bytes, or a rect reaching x and y 96 on a 64 x 64 canvas.
  const std::vector<TBad> cases = {
      {"zstd of another size", TTileCodec::Zstd, zstd.bytes, {0, 0, 32, 64}},
      {"zstd cut short", TTileCodec::Zstd, cut, {0, 0, 64, 64}},
      {"jpeg of another size", TTileCodec::Jpeg, jpeg.bytes, {0, 0, 64, 32}},
      {"jpeg of garbage", TTileCodec::Jpeg, garbage, {0, 0, 64, 64}},
      {"solid of four bytes", TTileCodec::Solid, {1, 2, 3, 4}, {0, 0, 64, 64}},
      {"a tile beyond the canvas", TTileCodec::Solid, {1, 2, 3}, {32, 32, 64, 64}},
  };
  for (const TBad& c : cases) {
    hx::TBitmap24 canvas = Screen(64, 64, 0);
    TTileRecord record{0, c.codec, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0};
    TTileDecoder decoder;
    std::string problem;
    // Every refusal must also explain itself in problem, so a caller can report why a tile was
    // dropped.
    EXPECT_FALSE(decoder.Decode(record, c.rect, canvas, problem)) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
}

// ---- Frames --------------------------------------------------------------------------------

std::vector<uint8_t> Frame(uint32_t width, uint32_t height, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& tiles,
                           uint8_t flags = kLiveFlagReset) {
  // Writes a header with fixed field values (reset by default) followed by Solid tile records, so
  // readers can check each field after a round trip.
  TLiveHeader h;
  h.flags = flags;
  h.session = 9;
  h.sequence = 4;
  h.width = width;
  h.height = height;
  h.pointerX = 12;
  h.pointerY = -1;
  h.captureMicros = 0x0102030405060708ull;
  h.tileCount = static_cast<uint32_t>(tiles.size());
  std::vector<uint8_t> out;
  WriteLiveHeader(h, out);
  for (const auto& [index, bytes] : tiles)
    WriteTileRecord(index, TTileCodec::Solid, bytes.data(), static_cast<uint32_t>(bytes.size()), out);
  return out;
}

TEST(LiveFrames, AFrameReadsBackAsWritten) {
  const std::vector<uint8_t> bytes = Frame(200, 130, {{3, {1, 2, 3}}, {11, {4, 5, 6}}});
  // A frame with no move is just the header plus, for each tile, a record header and its data
  // bytes.
  ASSERT_EQ(bytes.size(), kLiveHeaderSize + 2 * (kTileRecordHeaderSize + 3));
  std::string problem;
  std::optional<TLiveFrame> frame = ReadLiveFrame(bytes.data(), bytes.size(), problem);
  ASSERT_TRUE(frame) << problem;
  EXPECT_TRUE(frame->header.Reset());
  EXPECT_EQ(frame->header.session, 9u);
  EXPECT_EQ(frame->header.sequence, 4u);
  EXPECT_EQ(frame->header.pointerX, 12);
  EXPECT_EQ(frame->header.pointerY, -1);
  EXPECT_EQ(frame->header.captureMicros, 0x0102030405060708ull);
  ASSERT_EQ(frame->tiles.size(), 2u);
  EXPECT_EQ(frame->tiles[1].index, 11u);
  EXPECT_EQ(frame->tiles[1].data[2], 6);
  // 'offset' is where the record starts within the frame: the second record follows the header and
  // the first record (record header + 3 bytes).
  EXPECT_EQ(frame->tiles[1].offset, kLiveHeaderSize + kTileRecordHeaderSize + 3);
}

TEST(LiveFrames, DamagedFramesAreRefused) {
  // Each damage is applied to its own copy of one valid single-tile frame, so each case breaks
  // exactly one thing.
  const std::vector<uint8_t> good = Frame(200, 130, {{3, {1, 2, 3}}});
  struct TBad {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Writes v as four little-endian bytes starting at 'at'.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The tile record begins with its 4-byte index, then the codec byte at +4 and the length at +5;
  // an index of 12 lies outside the 4 x 3 tiles of a 200 x 130 screen, and a length of 4 asks for
  // more than the 3 bytes present.
  const std::vector<TBad> cases = {
      {"shorter than a header", [](std::vector<uint8_t>& b) { b.resize(kLiveHeaderSize - 1); }},
      {"wrong magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"unknown kind", [](std::vector<uint8_t>& b) { b[kLiveKindOffset] = 7; }},
      {"no width", [&](std::vector<uint8_t>& b) { put32(b, kLiveWidthOffset, 0); }},
      {"too high", [&](std::vector<uint8_t>& b) { put32(b, kLiveHeightOffset, kMaxLiveSide + 1); }},
      {"tiles of 8 pixels", [](std::vector<uint8_t>& b) { b[kLiveTileSideOffset] = 8; }},
      {"a billion tiles announced", [&](std::vector<uint8_t>& b) { put32(b, kLiveTileCountOffset, 1000000000); }},
      {"two tiles announced, one there", [&](std::vector<uint8_t>& b) { put32(b, kLiveTileCountOffset, 2); }},
      {"a tile outside the screen", [&](std::vector<uint8_t>& b) { put32(b, kLiveHeaderSize, 12); }},
      {"an unknown codec", [](std::vector<uint8_t>& b) { b[kLiveHeaderSize + 4] = 9; }},
      {"a tile longer than the bytes", [&](std::vector<uint8_t>& b) { put32(b, kLiveHeaderSize + 5, 4); }},
      {"a byte after the last tile", [](std::vector<uint8_t>& b) { b.push_back(0); }},
      {"an end with a tile", [](std::vector<uint8_t>& b) { b[kLiveKindOffset] = kLiveKindEnd; }},
  };
  for (const TBad& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    std::string problem;
    EXPECT_FALSE(ReadLiveFrame(bytes.data(), bytes.size(), problem)) << c.name;
    EXPECT_FALSE(problem.empty()) << c.name;
  }
  // Each tile is valid on its own; only the repeated index makes the frame invalid.
  const std::vector<uint8_t> twice = Frame(200, 130, {{3, {1, 2, 3}}, {3, {1, 2, 3}}});
  std::string problem;
  EXPECT_FALSE(ReadLiveFrame(twice.data(), twice.size(), problem)) << "the same tile twice";
}

// A frame of a 200 x 130 screen with the move (when the flags say so) and
// solid tiles given as (index, explained).
std::vector<uint8_t> MoveFrame(const TLiveMove& move, const std::vector<std::pair<uint32_t, bool>>& tiles,
                               uint8_t flags = kLiveFlagMove, uint8_t codecBits = 0) {
  // The move is written only when the flags carry kLiveFlagMove, so cases can pair a move with
  // wrong flags or leave it out.
  TLiveHeader h;
  h.flags = flags;
  h.width = 200;
  h.height = 130;
  h.tileCount = static_cast<uint32_t>(tiles.size());
  std::vector<uint8_t> out;
  WriteLiveHeader(h, out);
  if (flags & kLiveFlagMove) WriteLiveMove(move, out);
  const uint8_t colour[3] = {1, 2, 3};
  for (const auto& [index, explained] : tiles) {
    WriteTileRecord(index, TTileCodec::Solid, colour, 3, out, explained);
    // Counting back from the end past 3 data bytes and the 4-byte length lands on the codec byte,
    // so codecBits sets flag bits such as kTilePatch beside the codec.
    out[out.size() - 3 - 5] |= codecBits;
  }
  return out;
}

TEST(LiveFrames, AMoveAndExplainedTilesReadBackAsWritten) {
  // Fields run x, y, width, height, toX, toY: rows 64..129 copied to the top, reaching rows 0..65,
  // which include tile 1 but not tile 11.
  const TLiveMove move{0, 64, 200, 66, 0, 0};
  const std::vector<uint8_t> bytes = MoveFrame(move, {{1, true}, {9, false}});
  ASSERT_EQ(bytes.size(), kLiveHeaderSize + kLiveMoveSize + 2 * (kTileRecordHeaderSize + 3));
  std::string problem;
  std::optional<TLiveFrame> frame = ReadLiveFrame(bytes.data(), bytes.size(), problem);
  ASSERT_TRUE(frame) << problem;
  ASSERT_TRUE(frame->move);
  EXPECT_EQ(*frame->move, move);
  ASSERT_EQ(frame->tiles.size(), 2u);
  EXPECT_TRUE(frame->tiles[0].explained);
  EXPECT_EQ(frame->tiles[0].codec, TTileCodec::Solid);
  EXPECT_FALSE(frame->tiles[1].explained);
  EXPECT_EQ(frame->tiles[1].offset, kLiveHeaderSize + kLiveMoveSize + kTileRecordHeaderSize + 3);
}

// A patch is written in screen coordinates and must lie inside its tile: tile 5 spans 64..127 both
// ways, and the patch covers x 70..119, y 124..127.
TEST(LiveFrames, APatchReadsAsThePartOfItsTile) {
  TLiveHeader h;
  h.flags = kLiveFlagMove;
  h.width = 200;
  h.height = 130;
  h.tileCount = 2;
  std::vector<uint8_t> bytes;
  WriteLiveHeader(h, bytes);
  WriteLiveMove({0, 4, 200, 126, 0, 0}, bytes);
  const uint8_t colour[3] = {1, 2, 3};
  // Tile 5: 64 x 64 at 64, 64.
  WriteTileRecord(5, TTileCodec::Solid, colour, 3, bytes, true);
  WritePatchRecord(h, 5, {70, 124, 50, 4}, TTileCodec::Solid, colour, 3, bytes);
  std::string problem;
  std::optional<TLiveFrame> frame = ReadLiveFrame(bytes.data(), bytes.size(), problem);
  ASSERT_TRUE(frame) << problem;
  ASSERT_EQ(frame->tiles.size(), 2u);
  EXPECT_FALSE(frame->tiles[0].patch);
  EXPECT_EQ(frame->tiles[0].rect.y, 64);
  EXPECT_TRUE(frame->tiles[1].patch);
  EXPECT_EQ(frame->tiles[1].rect.x, 70);
  EXPECT_EQ(frame->tiles[1].rect.y, 124);
  EXPECT_EQ(frame->tiles[1].rect.width, 50);
  EXPECT_EQ(frame->tiles[1].rect.height, 4);
  EXPECT_EQ(frame->tiles[1].length, 3u);
  // A patch record carries its place within the tile between the record header and the data.
  EXPECT_EQ(frame->tiles[1].recordLength(), kTileRecordHeaderSize + kPatchPlaceSize + 3);
  EXPECT_EQ(frame->tiles[1].data[0], 1);
}

TEST(LiveFrames, MovesThatReachOutsideTheScreenOrExplainNothingAreRefused) {
  struct TBad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const TLiveMove good{0, 64, 200, 66, 0, 0};
  std::vector<uint8_t> cut = MoveFrame(good, {});
  cut.resize(kLiveHeaderSize + kLiveMoveSize - 1);
  // Bounds are checked on both ends: y 65 + height 66 = 131 passes the 130 rows, toX 101 + width
  // 100 = 201 passes the 200 columns, and 0x7FFFFFF0 + 0x7FFFFFF0 overflows int32_t.
  const std::vector<TBad> cases = {
      {"source below the screen", MoveFrame({0, 65, 200, 66, 0, 0}, {})},
      {"destination right of the screen", MoveFrame({0, 0, 100, 10, 101, 0}, {})},
      {"no width", MoveFrame({0, 0, 0, 10, 0, 5}, {})},
      {"a negative height", MoveFrame({0, 20, 10, -5, 0, 0}, {})},
      {"a negative source", MoveFrame({-1, 0, 10, 10, 0, 0}, {})},
      {"a height that overflows 32 bits", MoveFrame({0, 0x7FFFFFF0, 10, 0x7FFFFFF0, 0, 0}, {})},
      {"a move in a reset", MoveFrame(good, {}, kLiveFlagMove | kLiveFlagReset)},
      {"cut inside the move", cut},
      {"an explained tile without a move", MoveFrame(good, {{1, true}}, 0)},
      {"an explained tile the move does not reach", MoveFrame(good, {{11, true}})},
      {"an unknown flag", MoveFrame(good, {}, kLiveFlagMove | 0x04)},
      {"explained and a patch at once", MoveFrame(good, {{1, true}}, kLiveFlagMove, kTilePatch)},
  };
  // Patches: x, y, width, height in the tile (1, the second of the top row:
  // 64 x 64 at 64, 0), with one byte of data.
  auto patch = [&](uint16_t x, uint16_t y, uint16_t w, uint16_t hh, uint8_t flags = kLiveFlagMove,
                   bool wholeToo = false) {
    TLiveHeader h;
    h.flags = flags;
    h.width = 200;
    h.height = 130;
    h.tileCount = wholeToo ? 2 : 1;
    std::vector<uint8_t> out;
    WriteLiveHeader(h, out);
    if (flags & kLiveFlagMove) WriteLiveMove(good, out);
    const uint8_t colour[3] = {1, 2, 3};
    if (wholeToo) WriteTileRecord(1, TTileCodec::Solid, colour, 3, out);
    // Tile 1 spans x 64..127 and y 0..63, so patch(1, 0, 64, 4) reaches x 128 and patch(0, 61, 64,
    // 4) reaches y 64, while patch(0, 60, 64, 4) ends exactly at row 63.
    WritePatchRecord(h, 1, {64 + x, y, w, hh}, TTileCodec::Solid, colour, 3, out);
    return out;
  };
  const std::vector<TBad> patches = {
      {"a patch wider than its tile", patch(1, 0, 64, 4)},
      {"a patch below its tile", patch(0, 61, 64, 4)},
      {"an empty patch", patch(0, 0, 0, 4)},
      {"a patch without a move", patch(0, 0, 64, 4, 0)},
      {"a patch of a tile also drawn whole, unexplained", patch(0, 0, 64, 4, kLiveFlagMove, true)},
  };
  {
    std::vector<uint8_t> ok = patch(0, 60, 64, 4);
    std::string problem;
    EXPECT_TRUE(ReadLiveFrame(ok.data(), ok.size(), problem)) << problem;
    std::vector<uint8_t> cutPlace = ok;
    // Cuts the frame five bytes into the patch's place, just past the record header.
    cutPlace.resize(kLiveHeaderSize + kLiveMoveSize + kTileRecordHeaderSize + 5);
    EXPECT_FALSE(ReadLiveFrame(cutPlace.data(), cutPlace.size(), problem)) << "cut inside the patch's place";
  }
  for (const std::vector<TBad>* table : {&cases, &patches})
    for (const TBad& c : *table) {
      std::string problem;
      EXPECT_FALSE(ReadLiveFrame(c.bytes.data(), c.bytes.size(), problem)) << c.name;
      EXPECT_FALSE(problem.empty()) << c.name;
    }
}

// Every row of the screen different: a hash of its number and column.
void Rows(hx::TBitmap24& b, int32_t offset) {
  for (int32_t y = 0; y < b.Height; ++y)
    for (int32_t x = 0; x < b.Width; ++x) {
      // Every pixel gets a value hashed from its row + offset and its column, so Rows(b, k) shows
      // at row y what Rows(b, 0) shows at row y + k.
      const uint32_t v = static_cast<uint32_t>(y + offset) * 2654435761u ^ static_cast<uint32_t>(x) * 40503u;
      Fill(b, x, y, 1, 1, v * 2246822519u);
    }
}

TEST(LiveMoves, AMoveCopiesLikeThroughABufferEitherWay) {
  for (int32_t dy : {-37, -1, 1, 37}) {
    hx::TBitmap24 canvas = Screen(200, 130);
    Rows(canvas, 0);
    // Source and destination both stay inside the 130 rows: for dy 37 the copy lands at rows
    // 42..121, and for -37 it reads rows 42..121; the rows overlap in both directions.
    const TLiveMove move{10, dy > 0 ? 5 : 5 - dy, 150, 80, 20, dy > 0 ? 5 + dy : 5};
    hx::TBitmap24 expected = canvas;
    // Reading from the untouched canvas gives the result of a copy through a buffer, so ApplyMove
    // must get overlapping rows right whichever way they move.
    for (int32_t y = 0; y < move.height; ++y)
      std::memcpy(&expected.Pixels[(static_cast<size_t>(move.toY + y) * 200 + move.toX) * 3],
                  &canvas.Pixels[(static_cast<size_t>(move.y + y) * 200 + move.x) * 3], 150 * 3);
    ASSERT_TRUE(ApplyMove(move, canvas)) << dy;
    EXPECT_TRUE(canvas.Pixels == expected.Pixels) << "dy " << dy;
  }
  hx::TBitmap24 canvas = Screen(200, 130);
  const std::vector<uint8_t> before = canvas.Pixels;
  // toX 195 + width 10 = 205 passes the 200 columns, so the move is refused and the canvas is left
  // as it was.
  EXPECT_FALSE(ApplyMove({0, 0, 10, 10, 195, 0}, canvas));
  EXPECT_TRUE(canvas.Pixels == before);
}

TEST(LiveMoves, TheShiftOfAScrolledRegionIsFound) {
  struct TCase {
    const char* name;
    int32_t dy;
  };
  for (const TCase& c : std::vector<TCase>{{"up 1", -1}, {"down 1", 1}, {"up 17", -17}, {"down 64", 64}}) {
    hx::TBitmap24 before = Screen(200, 300), after = Screen(200, 300);
    Rows(before, 0);
    // With offset -dy, the after screen's row y shows the before screen's row y - dy, meaning the
    // content moved down by dy (up when dy is negative).
    Rows(after, -c.dy);
    const std::vector<uint32_t> changed = ChangedTiles(before, after, 64);
    std::optional<TLiveMove> move = FindVerticalMove(before, after, changed, 64);
    ASSERT_TRUE(move) << c.name;
    EXPECT_EQ(move->toY - move->y, c.dy) << c.name;
    EXPECT_EQ(move->width, 200) << c.name;
    EXPECT_EQ(move->height, 300 - std::abs(c.dy)) << c.name;
    ASSERT_TRUE(ApplyMove(*move, before));
    // After the move only the uncovered rows differ, and these fit within one row of tiles, which
    // is at most 4 tiles across 200 pixels.
    EXPECT_LE(ChangedTiles(before, after, 64).size(), 4u) << c.name << ": only the uncovered rows differ";
  }
  // Noise has no shift.
  hx::TBitmap24 before = Screen(200, 300), after = Screen(200, 300);
  std::mt19937 random(5);
  for (uint8_t& p : before.Pixels) p = static_cast<uint8_t>(random());
  for (uint8_t& p : after.Pixels) p = static_cast<uint8_t>(random());
  // Two independent random screens share no rows, so no vertical shift can explain them.
  EXPECT_FALSE(FindVerticalMove(before, after, ChangedTiles(before, after, 64), 64));
}

TEST(LiveFrames, SequencesAreReadFromIntegersOnly) {
  // The whole uint32_t range must round trip, up to 0xFFFFFFFF; negative, text, null and array
  // values are not sequences.
  EXPECT_EQ(ReadLiveSequence(MakeLiveSequence(0xFFFFFFFFu)), 0xFFFFFFFFu);
  EXPECT_EQ(ReadLiveSequence(hx::Variant(int32_t{7})), 7u);
  EXPECT_FALSE(ReadLiveSequence(hx::Variant(int32_t{-1})));
  EXPECT_FALSE(ReadLiveSequence(hx::Variant("7")));
  EXPECT_FALSE(ReadLiveSequence(hx::Variant::Null()));
  EXPECT_FALSE(ReadLiveSequence(hx::Variant::ArrayOf({hx::Variant(1)})));
  // The server's answer: a sequence, or a refusal as -1 - the sequence.
  EXPECT_FALSE(ReadLiveAnswer(MakeLiveSequence(7))->refused);
  EXPECT_EQ(ReadLiveAnswer(MakeLiveSequence(7))->sequence, 7u);
  for (uint32_t sequence : {0u, 7u, 0xFFFFFFFFu}) {
    std::optional<TLiveAnswer> refused = ReadLiveAnswer(MakeLiveRefusal(sequence));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->refused);
    EXPECT_EQ(refused->sequence, sequence);
    EXPECT_FALSE(ReadLiveSequence(MakeLiveRefusal(sequence))) << "an older console ignores it";
  }
  // -2 - 0xFFFFFFFF is one below the lowest refusal, -1 - 0xFFFFFFFF, so it is neither a sequence
  // nor a refusal.
  EXPECT_FALSE(ReadLiveAnswer(hx::Variant(static_cast<long long>(-2) - 0xFFFFFFFFll)));
  EXPECT_FALSE(ReadLiveAnswer(hx::Variant("7")));
}

}  // namespace
}  // namespace lumora
