#include "LiveEncoder.h"

namespace lmadmin {

using lumora::TLiveHeader;

namespace {

constexpr auto kExact = TLiveEncoder::Clock::time_point::max();

}  // namespace

TLiveEncoder::TLiveEncoder(uint32_t session) : FSession(session) {}

TLiveEncoder::TOutput TLiveEncoder::Encode(const hx::TBitmap24& screen, int32_t pointerX, int32_t pointerY,
                                           uint64_t captureMicros, Clock::time_point now) {
  const bool reset = !FStarted || screen.Width != FLast.Width || screen.Height != FLast.Height;
  if (reset) {
    FShape = TLiveHeader{};
    FShape.width = static_cast<uint32_t>(screen.Width);
    FShape.height = static_cast<uint32_t>(screen.Height);
    FShape.tileSide = lumora::kLiveTileSide;
    FLossySince.assign(FShape.Tiles(), kExact);
    FLast = hx::TBitmap24{};
  }
  std::vector<uint32_t> changed = lumora::ChangedTiles(FLast, screen, FShape.tileSide);
  FLast = screen;
  FStarted = true;
  return Pack(changed, {}, reset, pointerX, pointerY, captureMicros, now);
}

TLiveEncoder::TOutput TLiveEncoder::Refresh(int32_t pointerX, int32_t pointerY, uint64_t captureMicros,
                                            Clock::time_point now) {
  if (!FStarted) return {};
  std::vector<uint32_t> refresh;
  for (uint32_t i = 0; i < FLossySince.size(); ++i)
    if (FLossySince[i] != kExact && now - FLossySince[i] >= kRefreshAfter) refresh.push_back(i);
  if (refresh.empty() && pointerX == FShape.pointerX && pointerY == FShape.pointerY) return {};
  return Pack({}, refresh, false, pointerX, pointerY, captureMicros, now);
}

TLiveEncoder::TOutput TLiveEncoder::Pack(const std::vector<uint32_t>& changed, const std::vector<uint32_t>& refresh,
                                         bool reset, int32_t pointerX, int32_t pointerY, uint64_t captureMicros,
                                         Clock::time_point now) {
  TOutput out;
  if (changed.empty() && refresh.empty() && !reset && pointerX == FShape.pointerX && pointerY == FShape.pointerY)
    return out;
  FShape.pointerX = pointerX;
  FShape.pointerY = pointerY;
  FShape.captureMicros = captureMicros;
  std::vector<uint8_t> frame;
  uint32_t count = 0;
  bool first = true;
  auto begin = [&] {
    TLiveHeader h = FShape;
    h.kind = lumora::kLiveKindFrame;
    h.flags = first && reset ? lumora::kLiveFlagReset : 0;
    h.session = FSession;
    h.sequence = ++FSequence;
    if (FSequence == 0) h.sequence = ++FSequence;  // 0 is never a frame's
    h.tileCount = 0;
    frame.clear();
    lumora::WriteLiveHeader(h, frame);
    count = 0;
    first = false;
  };
  auto finish = [&] {
    lumora::SetTileCount(frame, count);
    out.bytes += frame.size();
    out.frames.push_back(std::move(frame));
    out.sequences.push_back(FSequence);
    frame = {};
  };
  begin();
  auto add = [&](uint32_t index, bool allowLossy) {
    const lumora::TTileRect rect = lumora::TileRect(FShape, index);
    lumora::TEncodedTile tile = FEncoder.Encode(FLast, rect, allowLossy);
    if (count > 0 && frame.size() + lumora::kTileRecordHeaderSize + tile.bytes.size() > lumora::kLiveFrameBudget) {
      finish();
      begin();
    }
    lumora::WriteTileRecord(index, tile.codec, tile.bytes.data(), static_cast<uint32_t>(tile.bytes.size()), frame);
    ++count;
    ++out.tiles;
    FLossySince[index] = tile.lossy ? now : kExact;
  };
  for (uint32_t index : changed) {
    add(index, true);
    ++out.changedTiles;
  }
  for (uint32_t index : refresh) add(index, false);
  finish();
  return out;
}

std::vector<uint8_t> TLiveEncoder::End() {
  TLiveHeader h;
  h.kind = lumora::kLiveKindEnd;
  h.session = FSession;
  h.sequence = ++FSequence;
  h.width = FShape.width;
  h.height = FShape.height;
  std::vector<uint8_t> frame;
  lumora::WriteLiveHeader(h, frame);
  return frame;
}

}  // namespace lmadmin
