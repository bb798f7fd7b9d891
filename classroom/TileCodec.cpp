/*
 * Compresses and rebuilds screen frames tile by tile. ChangedTiles lists the tiles that differ
 * between two frames, FindVerticalMove looks among them for a band of rows that merely shifted up
 * or down so that ApplyMove can copy it on the receiving canvas, and ClassifyTile sorts each tile
 * into solid, drawn or photo. TTileEncoder turns a tile into one colour, zstd or JPEG bytes, and
 * TTileDecoder checks a record's size against its rectangle before writing it into the canvas.
 * Frames are packed three bytes per pixel, rows Width * 3 bytes apart.
 */
#include "TileCodec.h"

#include <turbojpeg.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

namespace lumora {

namespace {

const uint8_t* PixelAt(const hx::TBitmap24& frame, int32_t x, int32_t y) {
  // Rows follow each other with no padding; (x, y) = (2, 1) in a 10-wide frame starts at byte (1 *
  // 10 + 2) * 3 = 36.
  return frame.Pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(frame.Width) + static_cast<size_t>(x)) * 3;
}

uint8_t* PixelAt(hx::TBitmap24& frame, int32_t x, int32_t y) {
  return frame.Pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(frame.Width) + static_cast<size_t>(x)) * 3;
}

bool Inside(const hx::TBitmap24& frame, const TTileRect& r) {
  // Also requires the buffer to hold a whole frame, so every row inside the rectangle can be
  // addressed without reading past it.
  return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && r.x + r.width <= frame.Width &&
         r.y + r.height <= frame.Height &&
         frame.Pixels.size() >= static_cast<size_t>(frame.Width) * static_cast<size_t>(frame.Height) * 3;
}

// The three bytes packed into the low 24 bits; the top byte stays zero, so 0xFFFFFFFF is never a
// colour.
uint32_t Colour(const uint8_t* p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }

}  // namespace

// ---- Moves --------------------------------------------------------------------------------

bool ApplyMove(const TLiveMove& move, hx::TBitmap24& canvas) {
  // A canvas too small for its stated size, or a move reaching outside it, is refused before
  // anything is copied.
  if (canvas.Width <= 0 || canvas.Height <= 0 ||
      canvas.Pixels.size() < static_cast<size_t>(canvas.Width) * static_cast<size_t>(canvas.Height) * 3 ||
      !MoveInside(move, static_cast<uint32_t>(canvas.Width), static_cast<uint32_t>(canvas.Height)))
    return false;
  const size_t rowBytes = static_cast<size_t>(move.width) * 3;
  // Rows are copied in the order that never reads a row already written;
  // memmove takes care of the overlap within a row.
  const bool down = move.toY > move.y;
  // Moving down, rows are copied from the bottom so each source row is read before a copy
  // overwrites it; moving up or sideways, from the top.
  for (int32_t i = 0; i < move.height; ++i) {
    const int32_t row = down ? move.height - 1 - i : i;
    std::memmove(PixelAt(canvas, move.toX, move.toY + row), PixelAt(canvas, move.x, move.y + row), rowBytes);
  }
  return true;
}

namespace {

// A row's hash over columns [x0, x1): 64-bit words folded with a multiply,
// the few bytes left over one by one. Not for security: equal hashes are
// only candidates, the caller compares the pixels.
uint64_t RowHash(const hx::TBitmap24& frame, int32_t y, int32_t x0, int32_t x1) {
  const uint8_t* p = PixelAt(frame, x0, y);
  size_t n = static_cast<size_t>(x1 - x0) * 3;
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  while (n-- > 0) h = (h ^ *p++) * 0x100000001B3ull;
  return h;
}

// The first and one past the last byte column (in pixels) where the row
// differs between the two frames, within [x0, x1); nothing when equal.
std::optional<std::pair<int32_t, int32_t>> DifferingColumns(const hx::TBitmap24& a, const hx::TBitmap24& b, int32_t y,
                                                            int32_t x0, int32_t x1) {
  const uint8_t* p = PixelAt(a, x0, y);
  const uint8_t* q = PixelAt(b, x0, y);
  const size_t n = static_cast<size_t>(x1 - x0) * 3;
  // Once memcmp has found a difference, both scans below are sure to stop inside the row.
  if (std::memcmp(p, q, n) == 0) return std::nullopt;
  size_t first = 0;
  while (p[first] == q[first]) ++first;
  size_t last = n;
  while (p[last - 1] == q[last - 1]) --last;
  // Byte offsets become pixel columns: a first difference at byte 7 is pixel 2, and a last one at
  // byte 7 (last = 8) ends before pixel 3.
  return std::make_pair(x0 + static_cast<int32_t>(first / 3), x0 + static_cast<int32_t>((last - 1) / 3) + 1);
}

}  // namespace

std::optional<TLiveMove> FindVerticalMove(const hx::TBitmap24& before, const hx::TBitmap24& after,
                                          const std::vector<uint32_t>& changed, uint16_t tileSide) {
  // Both frames must have the same non-empty size and whole pixel buffers, since rows of one are
  // compared with rows of the other.
  if (changed.empty() || tileSide == 0 || before.Width != after.Width || before.Height != after.Height ||
      after.Width <= 0 || after.Height <= 0 ||
      before.Pixels.size() != static_cast<size_t>(after.Width) * static_cast<size_t>(after.Height) * 3 ||
      after.Pixels.size() != before.Pixels.size())
    return std::nullopt;
  TLiveHeader shape;
  shape.width = static_cast<uint32_t>(after.Width);
  shape.height = static_cast<uint32_t>(after.Height);
  shape.tileSide = tileSide;
  // The changed tiles' bounds, then the columns that really changed in them
  // (a scrolled window narrower than its tiles keeps its frame still).
  int32_t top = after.Height, bottom = 0, left = after.Width, right = 0;
  for (uint32_t index : changed) {
    const TTileRect r = TileRect(shape, index);
    top = std::min(top, r.y);
    bottom = std::max(bottom, r.y + r.height);
    left = std::min(left, r.x);
    right = std::max(right, r.x + r.width);
  }
  if (top >= bottom || left >= right) return std::nullopt;
  int32_t x0 = right, x1 = left;
  for (int32_t y = top; y < bottom; ++y)
    if (auto columns = DifferingColumns(before, after, y, left, right)) {
      x0 = std::min(x0, columns->first);
      x1 = std::max(x1, columns->second);
    }
  // When no row differs within the changed tiles, x0 stays past x1 and there is no move.
  if (x0 >= x1) return std::nullopt;
  const int32_t rows = bottom - top;
  // Each row's hash covers only columns [x0, x1), so unchanged columns beside the moving area do
  // not affect matching.
  std::vector<uint64_t> old(static_cast<size_t>(rows)), now(static_cast<size_t>(rows));
  for (int32_t i = 0; i < rows; ++i) {
    old[static_cast<size_t>(i)] = RowHash(before, top + i, x0, x1);
    now[static_cast<size_t>(i)] = RowHash(after, top + i, x0, x1);
  }
  // Where each row of before is; rows that repeat more than a few times
  // (blank lines, flat areas) match anywhere and do not vote.
  constexpr size_t kMaxRepeats = 4;
  std::unordered_map<uint64_t, std::vector<int32_t>> where;
  where.reserve(static_cast<size_t>(rows));
  for (int32_t i = 0; i < rows; ++i) {
    std::vector<int32_t>& at = where[old[static_cast<size_t>(i)]];
    // A hash keeps at most kMaxRepeats + 1 positions; holding more than kMaxRepeats marks it as
    // too common to vote.
    if (at.size() <= kMaxRepeats) at.push_back(i);
  }
  // dy = i - from runs from -(rows - 1) to rows - 1 and is shifted by rows into an index; with
  // rows = 100, a row moving from 10 to 7 votes at 97 (dy = -3).
  std::vector<int32_t> votes(static_cast<size_t>(2 * rows + 1), 0);  // dy + rows
  for (int32_t i = 0; i < rows; ++i) {
    auto found = where.find(now[static_cast<size_t>(i)]);
    if (found == where.end() || found->second.size() > kMaxRepeats) continue;
    // Rows that stayed in place are no move and cast no vote.
    for (int32_t from : found->second)
      if (from != i) ++votes[static_cast<size_t>(i - from + rows)];
  }
  int32_t best = 0;
  // Ties keep the lowest index, the most upward shift.
  for (int32_t d = 0; d < static_cast<int32_t>(votes.size()); ++d)
    if (votes[static_cast<size_t>(d)] > votes[static_cast<size_t>(best)]) best = d;
  if (votes[static_cast<size_t>(best)] < kMinMoveRows) return std::nullopt;
  const int32_t dy = best - rows;
  // The rows the shift matches form stretches, broken where more than
  // kMaxGap rows in a row do not match (a window's frame, another window);
  // shorter gaps (a line that changed) are left to the tiles. The stretch
  // with the most distinctive rows wins, from its first to its last
  // distinctive row: blank rows match anywhere and prove nothing.
  constexpr int32_t kMaxGap = 8;
  int32_t first = -1, last = -1, votesOf = 0;
  int32_t runFirst = -1, runLast = -1, runVotes = 0, gap = 0;
  auto close = [&] {
    if (runVotes > votesOf) {
      first = runFirst;
      last = runLast;
      votesOf = runVotes;
    }
    runFirst = runLast = -1;
    runVotes = 0;
  };
  // i runs only where i - dy is a row of before: for dy = -3 and rows = 100, i goes from 0 to 96
  // and reads before's rows 3 to 99.
  for (int32_t i = std::max(0, dy); i < std::min(rows, rows + dy); ++i) {
    const uint64_t h = now[static_cast<size_t>(i)];
    if (h != old[static_cast<size_t>(i - dy)]) {
      // The ninth unmatched row in a row closes the current stretch; shorter gaps only pause it.
      if (++gap > kMaxGap && runFirst >= 0) close();
      continue;
    }
    // A matched row, distinctive or not, ends the gap; only distinctive rows start, extend or
    // count toward a stretch.
    gap = 0;
    auto found = where.find(h);
    if (found == where.end() || found->second.size() > kMaxRepeats) continue;
    if (runFirst < 0) runFirst = i;
    runLast = i;
    ++runVotes;
  }
  // The last stretch is still open when the loop ends.
  close();
  if (first < 0 || votesOf < kMinMoveRows) return std::nullopt;
  TLiveMove move;
  move.x = move.toX = x0;
  move.width = x1 - x0;
  move.toY = top + first;
  // The source band lies dy rows from the destination: a row matched at after's index i came from
  // before's index i - dy.
  move.y = top + first - dy;
  move.height = last - first + 1;
  return move;
}

// ---- Changes -----------------------------------------------------------------------------

std::vector<uint32_t> ChangedTiles(const hx::TBitmap24& before, const hx::TBitmap24& after, uint16_t tileSide) {
  std::vector<uint32_t> changed;
  // A zero tile side or an empty frame yields no tiles.
  if (tileSide == 0 || after.Width <= 0 || after.Height <= 0) return changed;
  TLiveHeader shape;
  shape.width = static_cast<uint32_t>(after.Width);
  shape.height = static_cast<uint32_t>(after.Height);
  shape.tileSide = tileSide;
  const uint32_t tiles = shape.Tiles();
  const bool sameSize = before.Width == after.Width && before.Height == after.Height &&
                        before.Pixels.size() == after.Pixels.size();
  for (uint32_t index = 0; index < tiles; ++index) {
    // When the frame's size changed, every tile counts as changed, since nothing of before lines
    // up with after.
    if (!sameSize) {
      changed.push_back(index);
      continue;
    }
    const TTileRect r = TileRect(shape, index);
    const size_t rowBytes = static_cast<size_t>(r.width) * 3;
    for (int32_t y = r.y; y < r.y + r.height; ++y) {
      // The first differing row settles the tile; the remaining rows are not compared.
      if (std::memcmp(PixelAt(before, r.x, y), PixelAt(after, r.x, y), rowBytes) != 0) {
        changed.push_back(index);
        break;
      }
    }
  }
  return changed;
}

TTileKind ClassifyTile(const hx::TBitmap24& frame, const TTileRect& r) {
  // A small open-addressed set of colours, given up once it holds more than
  // kDrawnColours; runs of equal neighbours are counted meanwhile.
  constexpr size_t kSlots = 256;
  // The table never holds more than kDrawnColours + 1 colours, so this bound keeps free slots and
  // every probe ends.
  static_assert(kSlots > 2 * kDrawnColours);
  std::array<uint32_t, kSlots> slots;
  slots.fill(0xFFFFFFFF);
  int colours = 0;
  int64_t runs = 0;
  const uint32_t first = Colour(PixelAt(frame, r.x, r.y));
  bool solid = true;
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    const uint8_t* p = PixelAt(frame, r.x, y);
    // Reset for each row, so a row's first pixel never extends a run from the row above.
    uint32_t left = 0xFFFFFFFF;
    for (int32_t x = 0; x < r.width; ++x, p += 3) {
      const uint32_t c = Colour(p);
      if (c == left) ++runs;
      left = c;
      if (c != first) solid = false;
      // Counting stops once the set exceeds kDrawnColours, which is all the verdict needs.
      if (colours <= kDrawnColours) {
        // The 32-bit product's top 8 bits give a slot in 0..255.
        size_t slot = (c * 2654435761u) >> 24;
        while (slots[slot] != 0xFFFFFFFF && slots[slot] != c) slot = (slot + 1) % kSlots;
        if (slots[slot] == 0xFFFFFFFF) {
          slots[slot] = c;
          ++colours;
        }
      }
    }
  }
  if (solid) return TTileKind::Solid;
  if (colours <= kDrawnColours) return TTileKind::Drawn;
  const double pixels = static_cast<double>(r.width) * r.height;
  // A many-coloured tile is still drawn when at least kDrawnRuns of its pixels repeat their left
  // neighbour.
  return static_cast<double>(runs) >= kDrawnRuns * pixels ? TTileKind::Drawn : TTileKind::Photo;
}

// ---- Encoder -------------------------------------------------------------------------------

struct TTileEncoder::TImpl {
  tjhandle jpeg = tjInitCompress();
  ZSTD_CCtx* zstd = ZSTD_createCCtx();
  std::vector<uint8_t> rows;
  ~TImpl() {
    if (jpeg) tjDestroy(jpeg);
    ZSTD_freeCCtx(zstd);
  }
};

TTileEncoder::TTileEncoder() : FImpl(std::make_unique<TImpl>()) {
  if (!FImpl->jpeg || !FImpl->zstd) throw std::runtime_error("The tile encoder could not be set up.");
}

TTileEncoder::~TTileEncoder() = default;

TEncodedTile TTileEncoder::Encode(const hx::TBitmap24& frame, const TTileRect& rect, bool allowLossy) {
  switch (ClassifyTile(frame, rect)) {
    case TTileKind::Solid:
      return EncodeAs(frame, rect, TTileCodec::Solid, 0);
    case TTileKind::Drawn:
      return EncodeAs(frame, rect, TTileCodec::Zstd, kZstdLevel);
    case TTileKind::Photo:
      break;
  }
  // Photos go to JPEG only when loss is allowed; otherwise they are kept exact with zstd, like
  // drawn tiles.
  return allowLossy ? EncodeAs(frame, rect, TTileCodec::Jpeg, kJpegQuality)
                    : EncodeAs(frame, rect, TTileCodec::Zstd, kZstdLevel);
}

TEncodedTile TTileEncoder::EncodeAs(const hx::TBitmap24& frame, const TTileRect& r, TTileCodec codec, int quality) {
  if (!Inside(frame, r)) throw std::invalid_argument("a tile outside its frame");
  TEncodedTile out;
  out.codec = codec;
  switch (codec) {
    case TTileCodec::Solid: {
      const uint8_t* p = PixelAt(frame, r.x, r.y);
      // A solid tile sends just the three bytes of its top-left pixel.
      out.bytes.assign(p, p + 3);
      break;
    }
    case TTileCodec::Zstd: {
      const size_t rowBytes = static_cast<size_t>(r.width) * 3;
      // The tile's rows are packed back to back in a scratch buffer kept between calls, so zstd
      // sees one contiguous block.
      FImpl->rows.resize(rowBytes * static_cast<size_t>(r.height));
      for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(FImpl->rows.data() + rowBytes * static_cast<size_t>(y), PixelAt(frame, r.x, r.y + y), rowBytes);
      // ZSTD_compressBound is the worst-case output size, so compression cannot run out of room.
      out.bytes.resize(ZSTD_compressBound(FImpl->rows.size()));
      const size_t n = ZSTD_compressCCtx(FImpl->zstd, out.bytes.data(), out.bytes.size(), FImpl->rows.data(),
                                         FImpl->rows.size(), quality);
      if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
      out.bytes.resize(n);
      break;
    }
    case TTileCodec::Jpeg: {
      unsigned char* buffer = nullptr;
      unsigned long size = 0;
      // The tile is read in place: its rows lie frame.Width * 3 bytes apart.
      if (tjCompress2(FImpl->jpeg, PixelAt(frame, r.x, r.y), r.width, frame.Width * 3, r.height, TJPF_BGR, &buffer,
                      &size, TJSAMP_420, quality, TJFLAG_FASTDCT) != 0) {
        // tjCompress2 may have allocated the buffer before failing, so it is freed here as well.
        if (buffer) tjFree(buffer);
        throw std::runtime_error(std::string("JPEG: ") + tjGetErrorStr2(FImpl->jpeg));
      }
      out.bytes.assign(buffer, buffer + size);
      tjFree(buffer);
      out.lossy = true;
      break;
    }
  }
  return out;
}

// ---- Decoder -------------------------------------------------------------------------------

struct TTileDecoder::TImpl {
  tjhandle jpeg = tjInitDecompress();
  ZSTD_DCtx* zstd = ZSTD_createDCtx();
  std::vector<uint8_t> rows;
  ~TImpl() {
    if (jpeg) tjDestroy(jpeg);
    ZSTD_freeDCtx(zstd);
  }
};

TTileDecoder::TTileDecoder() : FImpl(std::make_unique<TImpl>()) {
  if (!FImpl->jpeg || !FImpl->zstd) throw std::runtime_error("The tile decoder could not be set up.");
}

TTileDecoder::~TTileDecoder() = default;

bool TTileDecoder::Decode(const TTileRecord& tile, const TTileRect& r, hx::TBitmap24& canvas, std::string& problem) {
  // Checked first, since every write below goes through PixelAt with the rectangle's coordinates.
  if (!Inside(canvas, r)) {
    problem = "a tile outside the screen";
    return false;
  }
  const size_t rowBytes = static_cast<size_t>(r.width) * 3;
  switch (tile.codec) {
    case TTileCodec::Solid: {
      if (tile.length != 3) {
        problem = "a solid tile that is not one colour";
        return false;
      }
      for (int32_t y = 0; y < r.height; ++y) {
        uint8_t* p = PixelAt(canvas, r.x, r.y + y);
        for (int32_t x = 0; x < r.width; ++x, p += 3) std::memcpy(p, tile.data, 3);
      }
      return true;
    }
    case TTileCodec::Zstd: {
      const size_t expected = rowBytes * static_cast<size_t>(r.height);
      // The frame must say its size, and it must be the tile's: nothing is
      // inflated beyond it.
      const unsigned long long announced = ZSTD_getFrameContentSize(tile.data, tile.length);
      // ZSTD_getFrameContentSize returns a special large value when the size is missing or the
      // data is no frame; neither equals expected, so both are refused.
      if (announced != expected) {
        problem = "a compressed tile of the wrong size";
        return false;
      }
      FImpl->rows.resize(expected);
      const size_t n = ZSTD_decompressDCtx(FImpl->zstd, FImpl->rows.data(), expected, tile.data, tile.length);
      // A frame that announced the right size but yields fewer bytes is refused too, and the
      // canvas is left untouched.
      if (ZSTD_isError(n) || n != expected) {
        problem = "a compressed tile that does not inflate";
        return false;
      }
      for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(PixelAt(canvas, r.x, r.y + y), FImpl->rows.data() + rowBytes * static_cast<size_t>(y), rowBytes);
      return true;
    }
    case TTileCodec::Jpeg: {
      int width = 0, height = 0, subsampling = 0, colourspace = 0;
      // The header's dimensions must match the rectangle, since the image is decoded straight into
      // the canvas with a row pitch of canvas.Width * 3.
      if (tjDecompressHeader3(FImpl->jpeg, tile.data, tile.length, &width, &height, &subsampling, &colourspace) != 0 ||
          width != r.width || height != r.height) {
        problem = "a JPEG tile of the wrong size";
        return false;
      }
      // Only a fatal error fails the tile; a non-fatal warning still counts as decoded.
      if (tjDecompress2(FImpl->jpeg, tile.data, tile.length, PixelAt(canvas, r.x, r.y), r.width, canvas.Width * 3,
                        r.height, TJPF_BGR, TJFLAG_FASTDCT) != 0 &&
          tjGetErrorCode(FImpl->jpeg) == TJERR_FATAL) {
        problem = "a JPEG tile that does not decode";
        return false;
      }
      return true;
    }
  }
  // A codec value outside the enum's cases falls out of the switch to here.
  problem = "a tile of an unknown codec";
  return false;
}

}  // namespace lumora
