#include "LiveEncoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace lmadmin {

using lumora::TLiveHeader;

namespace {

constexpr auto kExact = TLiveEncoder::Clock::time_point::max();
// Fewer changed tiles than this are sent as they are: a move would save
// little and the search costs a pass over them.
constexpr size_t kMinMoveTiles = 4;

// The smallest rectangle of rect outside which a and b are equal; nothing
// when they are equal in all of it.
std::optional<lumora::TTileRect> DifferingRect(const hx::TBitmap24& a, const hx::TBitmap24& b,
                                               const lumora::TTileRect& rect) {
  const size_t stride = static_cast<size_t>(a.Width) * 3;
  auto at = [&](const hx::TBitmap24& f, int32_t x, int32_t y) {
    return f.Pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3;
  };
  int32_t top = -1, bottom = -1, left = rect.x + rect.width, right = rect.x;
  for (int32_t y = rect.y; y < rect.y + rect.height; ++y) {
    const uint8_t* p = at(a, rect.x, y);
    const uint8_t* q = at(b, rect.x, y);
    const size_t n = static_cast<size_t>(rect.width) * 3;
    if (std::memcmp(p, q, n) == 0) continue;
    if (top < 0) top = y;
    bottom = y;
    size_t first = 0, last = n;
    while (p[first] == q[first]) ++first;
    while (p[last - 1] == q[last - 1]) --last;
    left = std::min(left, rect.x + static_cast<int32_t>(first / 3));
    right = std::max(right, rect.x + static_cast<int32_t>((last - 1) / 3) + 1);
  }
  if (top < 0) return std::nullopt;
  return lumora::TTileRect{left, top, right - left, bottom - top + 1};
}

}  // namespace

TLiveEncoder::TLiveEncoder(uint32_t session) : FSession(session) {}

TLiveEncoder::TOutput TLiveEncoder::Encode(const hx::TBitmap24& screen, int32_t pointerX, int32_t pointerY,
                                           uint64_t captureMicros, Clock::time_point now) {
  const bool reset = !FStarted || FResetRequested || screen.Width != FLast.Width || screen.Height != FLast.Height;
  FResetRequested = false;
  if (reset) {
    FShape = TLiveHeader{};
    FShape.width = static_cast<uint32_t>(screen.Width);
    FShape.height = static_cast<uint32_t>(screen.Height);
    FShape.tileSide = lumora::kLiveTileSide;
    FLossySince.assign(FShape.Tiles(), kExact);
    FLast = hx::TBitmap24{};
  }
  std::vector<uint32_t> changed = lumora::ChangedTiles(FLast, screen, FShape.tileSide);
  std::optional<TMovePlan> plan;
  if (!reset && changed.size() >= kMinMoveTiles) plan = PlanMove(screen, changed);
  if (plan) {
    // Tiles the move fills from JPEG pixels hold those on the receivers that
    // moved them: they are refreshed without loss like any JPEG tile. Those
    // sent now take their state from what is sent (Pack).
    for (uint32_t i = 0; i < FLossySince.size(); ++i)
      if (plan->movedLossy[i]) FLossySince[i] = now;
  }
  FLast = screen;
  FStarted = true;
  return plan ? Pack(plan->send, {}, false, pointerX, pointerY, captureMicros, now, &*plan)
              : Pack(changed, {}, reset, pointerX, pointerY, captureMicros, now);
}

std::optional<TLiveEncoder::TMovePlan> TLiveEncoder::PlanMove(const hx::TBitmap24& screen,
                                                              const std::vector<uint32_t>& changed) {
  std::optional<lumora::TLiveMove> move = lumora::FindVerticalMove(FLast, screen, changed, FShape.tileSide);
  if (!move) return std::nullopt;
  // What a receiver that holds FLast sees after the move, compared with the
  // screen tile by tile: the tiles that still differ are sent.
  hx::TBitmap24 moved = FLast;
  if (!lumora::ApplyMove(*move, moved)) return std::nullopt;
  TMovePlan plan;
  plan.move = *move;
  plan.send = lumora::ChangedTiles(moved, screen, FShape.tileSide);
  // Both lists are in index order.
  std::vector<uint32_t> spoiled;
  std::set_difference(changed.begin(), changed.end(), plan.send.begin(), plan.send.end(),
                      std::back_inserter(plan.explained));
  std::set_difference(plan.send.begin(), plan.send.end(), changed.begin(), changed.end(),
                      std::back_inserter(spoiled));
  if (plan.explained.empty() || plan.explained.size() <= spoiled.size()) return std::nullopt;
  // Tiles of which the move brings most: only the rest goes as a patch (a
  // scroll's uncovered rows), beside the whole tile for the map.
  std::vector<uint32_t> whole;
  for (uint32_t index : plan.send) {
    const lumora::TTileRect tile = lumora::TileRect(FShape, index);
    std::optional<lumora::TTileRect> part = DifferingRect(moved, screen, tile);
    if (part && lumora::Overlap(tile, move->Destination()) &&
        int64_t{part->width} * part->height * 2 < int64_t{tile.width} * tile.height) {
      plan.patches.emplace_back(index, *part);
      plan.explained.push_back(index);
    } else {
      whole.push_back(index);
    }
  }
  plan.send = std::move(whole);
  std::sort(plan.explained.begin(), plan.explained.end());
  // The tiles that take pixels from a JPEG tile.
  plan.movedLossy.assign(FLossySince.size(), false);
  const lumora::TTileRect to = move->Destination();
  const int32_t dx = move->x - move->toX, dy = move->y - move->toY;
  const int32_t side = FShape.tileSide;
  for (uint32_t i = 0; i < FLossySince.size(); ++i) {
    const lumora::TTileRect tile = lumora::TileRect(FShape, i);
    const int32_t x0 = std::max(tile.x, to.x), x1 = std::min(tile.x + tile.width, to.x + to.width);
    const int32_t y0 = std::max(tile.y, to.y), y1 = std::min(tile.y + tile.height, to.y + to.height);
    if (x0 >= x1 || y0 >= y1) continue;
    // The source of that part, in tiles.
    for (int32_t row = (y0 + dy) / side; row <= (y1 - 1 + dy) / side && !plan.movedLossy[i]; ++row)
      for (int32_t column = (x0 + dx) / side; column <= (x1 - 1 + dx) / side; ++column) {
        const uint32_t from = static_cast<uint32_t>(row) * FShape.Columns() + static_cast<uint32_t>(column);
        if (FLossySince[from] != kExact) {
          plan.movedLossy[i] = true;
          break;
        }
      }
  }
  return plan;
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
                                         Clock::time_point now, const TMovePlan* plan) {
  TOutput out;
  if (changed.empty() && refresh.empty() && !reset && !plan && pointerX == FShape.pointerX &&
      pointerY == FShape.pointerY)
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
    const bool withMove = first && plan != nullptr;
    if (withMove) h.flags |= lumora::kLiveFlagMove;
    h.session = FSession;
    h.sequence = ++FSequence;
    if (FSequence == 0) h.sequence = ++FSequence;  // 0 is never a frame's
    h.tileCount = 0;
    frame.clear();
    lumora::WriteLiveHeader(h, frame);
    if (withMove) lumora::WriteLiveMove(plan->move, frame);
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
  // Only the first frame carries the move: an explained tile that falls in a
  // later one goes unmarked, as a tile like any other.
  bool inMoveFrame = plan != nullptr;
  // A tile with a patch goes whole and explained, its patch right after it
  // in the same frame; where they do not both fit in the move's frame the
  // tile goes whole, unmarked, in the next.
  auto add = [&](uint32_t index, bool allowLossy, bool explained, const lumora::TTileRect* patch) {
    const lumora::TTileRect rect = lumora::TileRect(FShape, index);
    lumora::TEncodedTile tile = FEncoder.Encode(FLast, rect, allowLossy);
    lumora::TEncodedTile part;
    if (patch) part = FEncoder.Encode(FLast, *patch, allowLossy);
    size_t bytes = lumora::kTileRecordHeaderSize + tile.bytes.size();
    if (patch) bytes += lumora::kTileRecordHeaderSize + lumora::kPatchPlaceSize + part.bytes.size();
    if (count > 0 && frame.size() + bytes > lumora::kLiveFrameBudget) {
      finish();
      begin();
      inMoveFrame = false;
    }
    const bool marked = explained && inMoveFrame;
    lumora::WriteTileRecord(index, tile.codec, tile.bytes.data(), static_cast<uint32_t>(tile.bytes.size()), frame,
                            marked);
    ++count;
    ++out.tiles;
    if (marked && patch) {
      lumora::WritePatchRecord(FShape, index, *patch, part.codec, part.bytes.data(),
                               static_cast<uint32_t>(part.bytes.size()), frame);
      ++count;
      ++out.patches;
    }
    if (marked) ++out.explainedTiles;
    // A receiver that moved JPEG pixels into an explained tile holds them,
    // not this tile's pixels, and a lossy patch over them.
    const bool lossy = tile.lossy || (marked && (plan->movedLossy[index] || (patch && part.lossy)));
    FLossySince[index] = lossy ? now : kExact;
  };
  if (plan) {
    out.move = plan->move;
    auto patch = plan->patches.begin();  // in index order, as explained
    for (uint32_t index : plan->explained) {
      while (patch != plan->patches.end() && patch->first < index) ++patch;
      const bool patched = patch != plan->patches.end() && patch->first == index;
      add(index, true, true, patched ? &patch->second : nullptr);
      ++out.changedTiles;
    }
  }
  for (uint32_t index : changed) {
    add(index, true, false, nullptr);
    ++out.changedTiles;
  }
  for (uint32_t index : refresh) add(index, false, false, nullptr);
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
