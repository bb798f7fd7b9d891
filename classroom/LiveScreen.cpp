/*
 * Writes and reads the live screen's binary frames and the numeric answers that go with them. A
 * frame is a fixed little-endian header, an optional move of six 32-bit values, then tile records:
 * index, codec byte and length, an extra 8-byte place for a patch, then the data. ReadLiveFrame
 * checks every count, range and length against the bytes actually there before trusting it. It
 * returns records whose data pointers point into the caller's buffer, so that buffer must outlive
 * the result. Sequence numbers and refusals travel as one signed integer.
 */
#include "LiveScreen.h"

#include <algorithm>

namespace lumora {

namespace {

// Every multi-byte field is little-endian, lowest byte first.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

}  // namespace

TTileRect TileRect(const TLiveHeader& header, uint32_t index) {
  const uint32_t columns = header.Columns();
  // A header whose Columns() is zero gets an empty rectangle.
  if (columns == 0) return {};
  TTileRect r;
  r.x = static_cast<int32_t>((index % columns) * header.tileSide);
  r.y = static_cast<int32_t>((index / columns) * header.tileSide);
  // Edge tiles are clipped to the screen. Example: tileSide 256 and width 1000, a tile at x 768
  // gets width min(256, 232) = 232.
  r.width = std::min<int32_t>(header.tileSide, static_cast<int32_t>(header.width) - r.x);
  r.height = std::min<int32_t>(header.tileSide, static_cast<int32_t>(header.height) - r.y);
  return r;
}

bool MoveInside(const TLiveMove& m, uint32_t width, uint32_t height) {
  // 64-bit sums: no value a peer sends can overflow them.
  auto inside = [&](int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x + m.width <= int64_t{width} && y + m.height <= int64_t{height};
  };
  return m.width > 0 && m.height > 0 && inside(m.x, m.y) && inside(m.toX, m.toY);
}

bool Overlap(const TTileRect& a, const TTileRect& b) {
  // Uses half-open ranges: rectangles that only touch, such as x 0 width 10 and x 10, do not
  // overlap. A rectangle of zero size overlaps nothing.
  return int64_t{a.x} < int64_t{b.x} + b.width && int64_t{b.x} < int64_t{a.x} + a.width &&
         int64_t{a.y} < int64_t{b.y} + b.height && int64_t{b.y} < int64_t{a.y} + a.height && a.width > 0 &&
         a.height > 0 && b.width > 0 && b.height > 0;
}

void WriteLiveHeader(const TLiveHeader& h, std::vector<uint8_t>& out) {
  // The field order and the zero padding must match the offsets ReadLiveFrame reads.
  Put32(out, kLiveMagic);
  out.push_back(h.kind);
  out.push_back(h.flags);
  Put16(out, 0);
  Put32(out, h.session);
  Put32(out, h.sequence);
  Put32(out, h.width);
  Put32(out, h.height);
  Put16(out, h.tileSide);
  Put16(out, 0);
  Put32(out, static_cast<uint32_t>(h.pointerX));
  Put32(out, static_cast<uint32_t>(h.pointerY));
  Put64(out, h.captureMicros);
  Put32(out, h.tileCount);
}

void WriteLiveMove(const TLiveMove& m, std::vector<uint8_t>& out) {
  for (int32_t v : {m.x, m.y, m.width, m.height, m.toX, m.toY}) Put32(out, static_cast<uint32_t>(v));
}

void WriteTileRecord(uint32_t index, TTileCodec codec, const uint8_t* data, uint32_t length,
                     std::vector<uint8_t>& out, bool explained) {
  Put32(out, index);
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(codec) | (explained ? kTileExplained : 0)));
  Put32(out, length);
  out.insert(out.end(), data, data + length);
}

void WritePatchRecord(const TLiveHeader& header, uint32_t index, const TTileRect& rect, TTileCodec codec,
                      const uint8_t* data, uint32_t length, std::vector<uint8_t>& out) {
  const TTileRect tile = TileRect(header, index);
  Put32(out, index);
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(codec) | kTilePatch));
  Put32(out, length);
  for (int32_t v : {rect.x - tile.x, rect.y - tile.y, rect.width, rect.height}) Put16(out, static_cast<uint16_t>(v));
  out.insert(out.end(), data, data + length);
}

// The tile count sits inside the header, so it can be patched once the records are written. A
// buffer shorter than a header is left untouched.
void SetTileCount(std::vector<uint8_t>& frame, uint32_t count) {
  if (frame.size() < kLiveHeaderSize) return;
  for (int i = 0; i < 4; ++i) frame[kLiveTileCountOffset + static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
}

std::optional<TLiveFrame> ReadLiveFrame(const uint8_t* data, size_t size, std::string& problem) {
  if (data == nullptr || size < kLiveHeaderSize) {
    problem = "a live frame shorter than its header";
    return std::nullopt;
  }
  if (Get32(data) != kLiveMagic) {
    problem = "not a live frame (wrong magic)";
    return std::nullopt;
  }
  TLiveFrame frame;
  TLiveHeader& h = frame.header;
  h.kind = data[kLiveKindOffset];
  h.flags = data[kLiveFlagsOffset];
  h.session = Get32(data + kLiveSessionOffset);
  h.sequence = Get32(data + kLiveSequenceOffset);
  h.width = Get32(data + kLiveWidthOffset);
  h.height = Get32(data + kLiveHeightOffset);
  h.tileSide = Get16(data + kLiveTileSideOffset);
  h.pointerX = static_cast<int32_t>(Get32(data + kLivePointerXOffset));
  h.pointerY = static_cast<int32_t>(Get32(data + kLivePointerYOffset));
  h.captureMicros = Get64(data + kLiveCaptureOffset);
  h.tileCount = Get32(data + kLiveTileCountOffset);
  if ((h.flags & ~kLiveKnownFlags) != 0) {
    problem = "a live frame with unknown flags";
    return std::nullopt;
  }
  if (h.kind == kLiveKindEnd) {
    // An end frame is exactly a header: no tiles, no move, no further bytes.
    if (h.tileCount != 0 || size != kLiveHeaderSize || h.HasMove()) {
      problem = "an end of the live screen that carries tiles";
      return std::nullopt;
    }
    return frame;
  }
  if (h.kind != kLiveKindFrame) {
    problem = "a live frame of an unknown kind";
    return std::nullopt;
  }
  if (h.width == 0 || h.height == 0 || h.width > kMaxLiveSide || h.height > kMaxLiveSide) {
    problem = "a live screen of " + std::to_string(h.width) + " x " + std::to_string(h.height) +
              " pixels (at most " + std::to_string(kMaxLiveSide) + " each way)";
    return std::nullopt;
  }
  if (h.tileSide < kMinTileSide || h.tileSide > kMaxTileSide) {
    problem = "a tile side of " + std::to_string(h.tileSide) + " pixels";
    return std::nullopt;
  }
  size_t at = kLiveHeaderSize;
  if (h.HasMove()) {
    // A reset starts a new screen, so it has no old pixels to move.
    if (h.Reset()) {
      problem = "a move in a live frame that starts a new screen";
      return std::nullopt;
    }
    // at never exceeds size here, so size - at cannot wrap around.
    if (size - at < kLiveMoveSize) {
      problem = "a live frame cut inside its move";
      return std::nullopt;
    }
    TLiveMove m;
    int32_t* fields[] = {&m.x, &m.y, &m.width, &m.height, &m.toX, &m.toY};
    for (int32_t* field : fields) {
      *field = static_cast<int32_t>(Get32(data + at));
      at += 4;
    }
    if (!MoveInside(m, h.width, h.height)) {
      problem = "a move outside the live screen";
      return std::nullopt;
    }
    frame.move = m;
  }
  const uint32_t tiles = h.Tiles();
  // Every record needs its header: a count the bytes cannot hold is refused
  // before anything is reserved for it.
  // A frame with a move may carry a patch beside each whole tile.
  const uint64_t mostRecords = uint64_t{tiles} * (frame.move ? 2 : 1);
  // Caps the count by the tiles (twice as many with a move) and by the number of 9-byte record
  // headers the remaining bytes can hold. Example: 90 bytes left allow at most 10 records, before
  // reserve allocates anything.
  if (h.tileCount > mostRecords || h.tileCount > (size - at) / kTileRecordHeaderSize) {
    problem = "a live frame that announces more tiles than it can hold";
    return std::nullopt;
  }
  frame.tiles.reserve(h.tileCount);
  // Whole tiles and patches seen, each at most once per index.
  std::vector<bool> seen(h.tileCount > 0 ? tiles : 0, false);
  std::vector<bool> patched(h.tileCount > 0 && frame.move ? tiles : 0, false);
  std::vector<bool> plain(patched.size(), false);  // whole and not explained
  for (uint32_t i = 0; i < h.tileCount; ++i) {
    if (size - at < kTileRecordHeaderSize) {
      problem = "a live frame cut inside a tile's header";
      return std::nullopt;
    }
    TTileRecord r;
    r.offset = at;
    r.index = Get32(data + at);
    const uint8_t codecByte = data[at + 4];
    r.length = Get32(data + at + 5);
    at += kTileRecordHeaderSize;
    if (r.index >= tiles) {
      problem = "a tile outside the live screen";
      return std::nullopt;
    }
    // Masks out the two flag bits to leave the codec, and refuses codecs past Jpeg or both flags
    // at once.
    const uint8_t codec = codecByte & static_cast<uint8_t>(~(kTileExplained | kTilePatch));
    r.explained = (codecByte & kTileExplained) != 0;
    r.patch = (codecByte & kTilePatch) != 0;
    if (codec > static_cast<uint8_t>(TTileCodec::Jpeg) || (r.explained && r.patch)) {
      problem = "a tile of an unknown codec";
      return std::nullopt;
    }
    r.codec = static_cast<TTileCodec>(codec);
    r.rect = TileRect(h, r.index);
    // Explained tiles and patches only make sense next to a move, and only where its destination
    // reaches.
    if ((r.explained || r.patch) && (!frame.move || !Overlap(r.rect, frame.move->Destination()))) {
      problem = "an explained tile or a patch that the live frame's move does not reach";
      return std::nullopt;
    }
    // Whole tiles and patches are tracked separately, so a tile may appear once of each kind.
    std::vector<bool>& once = r.patch ? patched : seen;
    if (once[r.index]) {
      problem = "a tile twice in one live frame";
      return std::nullopt;
    }
    once[r.index] = true;
    if (!r.patch && !r.explained && !plain.empty()) plain[r.index] = true;
    if (r.patch) {
      if (size - at < kPatchPlaceSize) {
        problem = "a live frame cut inside a patch's place";
        return std::nullopt;
      }
      const TTileRect tile = r.rect;
      // The patch's place is four 16-bit values relative to its tile's top-left corner, and it
      // must stay inside the clipped tile. Example: a tile at x 256, width 256, offset 200, width
      // 60 ends at 516 > 512, so it is refused.
      r.rect = {tile.x + Get16(data + at), tile.y + Get16(data + at + 2), Get16(data + at + 4), Get16(data + at + 6)};
      at += kPatchPlaceSize;
      if (r.rect.width == 0 || r.rect.height == 0 || r.rect.x + r.rect.width > tile.x + tile.width ||
          r.rect.y + r.rect.height > tile.y + tile.height) {
        problem = "a patch outside its tile";
        return std::nullopt;
      }
    }
    // Checks the length against the remaining bytes before any pointer is kept into them.
    if (r.length > kMaxTileBytes || r.length > size - at) {
      problem = "a tile longer than the bytes that are there";
      return std::nullopt;
    }
    r.data = data + at;
    at += r.length;
    frame.tiles.push_back(r);
  }
  if (at != size) {
    problem = "bytes after the last tile of a live frame";
    return std::nullopt;
  }
  // Checked after the loop because a patch and a plain whole record of the same tile may come in
  // either order.
  for (size_t i = 0; i < patched.size(); ++i)
    if (patched[i] && plain[i]) {
      problem = "a patch of a tile that the live frame also draws whole";
      return std::nullopt;
    }
  return frame;
}

std::optional<uint32_t> ReadLiveSequence(const hx::Variant& payload) {
  if (!payload.IsNumeric() || payload.IsArray()) return std::nullopt;
  try {
    const int64_t value = payload.AsInt64();
    // Only 0 to 2^32 - 1 fits a sequence number. Any exception from the conversion also yields no
    // value.
    if (value < 0 || value > int64_t{0xFFFFFFFF}) return std::nullopt;
    return static_cast<uint32_t>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

hx::Variant MakeLiveSequence(uint32_t sequence) { return hx::Variant(static_cast<long long>(sequence)); }

// A refusal is encoded as -1 - sequence. Example: sequence 0 gives -1 and sequence 5 gives -6, so
// it never collides with an acceptance (0 or more).
hx::Variant MakeLiveRefusal(uint32_t sequence) { return hx::Variant(-1LL - static_cast<long long>(sequence)); }

std::optional<TLiveAnswer> ReadLiveAnswer(const hx::Variant& payload) {
  if (!payload.IsNumeric() || payload.IsArray()) return std::nullopt;
  try {
    const int64_t value = payload.AsInt64();
    // Accepts exactly the range of both encodings: 0 to 2^32 - 1 for acceptances, -1 down to -2^32
    // for refusals. A negative value is decoded back by -1 - value.
    if (value > int64_t{0xFFFFFFFF} || value < -1 - int64_t{0xFFFFFFFF}) return std::nullopt;
    if (value >= 0) return TLiveAnswer{static_cast<uint32_t>(value), false};
    return TLiveAnswer{static_cast<uint32_t>(-1 - value), true};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumora
