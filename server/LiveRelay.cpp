#include "LiveRelay.h"

#include <algorithm>

namespace lumora {

namespace {

// A cache entry's key: the indexes, and a last element that is the kind of
// update (indexes are far below the kinds' values, so a kind cannot be one).

// The version before v (versions skip 0).
uint32_t Previous(uint32_t v) { return v == 1 ? 0xFFFFFFFF : v - 1; }
// Updates kept for the current version: receivers mostly hold one of a few
// states (up to date, one frame behind, new).
constexpr size_t kMaxCached = 8;

}  // namespace

TLiveRelay::TLiveRelay(TSend send, size_t updateBudget, size_t maxMapBytes)
    : FSend(std::move(send)), FBudget(updateBudget), FMaxMapBytes(maxMapBytes) {}

TLiveRelay::TTaken TLiveRelay::TeacherFrame(const uint8_t* data, size_t size, Clock::time_point now) {
  TTaken taken;
  std::optional<TLiveFrame> frame = ReadLiveFrame(data, size, taken.problem);
  if (!frame) return taken;
  const TLiveHeader& h = frame->header;
  taken.sequence = h.sequence;
  if (h.kind == kLiveKindEnd) {
    End();
    taken.ok = true;
    return taken;
  }
  TSends sends;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!h.Reset()) {
      if (!FLive) {
        taken.problem = "a live frame before the live screen started";
        return taken;
      }
      if (h.width != FShape.width || h.height != FShape.height || h.tileSide != FShape.tileSide) {
        taken.problem = "a live frame of another size than the live screen";
        return taken;
      }
    }
    // The map's size after this frame, checked before anything changes. A
    // patch must come with its tile whole: the map keeps only whole tiles.
    size_t bytes = h.Reset() ? 0 : FMapBytes;
    std::vector<bool> whole;
    for (const TTileRecord& t : frame->tiles) {
      if (t.patch) continue;
      if (whole.empty()) whole.assign(h.Tiles(), false);
      whole[t.index] = true;
    }
    for (const TTileRecord& t : frame->tiles)
      if (t.patch && (whole.empty() || !whole[t.index])) {
        taken.problem = "a patch of a live tile without the whole tile";
        return taken;
      }
    for (const TTileRecord& t : frame->tiles) {
      if (t.patch) continue;
      bytes += t.recordLength();
      if (!h.Reset() && FTiles[t.index].record) bytes -= FTiles[t.index].record->size();
    }
    if (bytes > FMaxMapBytes) {
      taken.problem = "a live screen larger than the server keeps (" + std::to_string(FMaxMapBytes) + " bytes)";
      return taken;
    }
    if (h.Reset()) {
      FLive = true;
      ++FSession;
      if (FSession == 0) ++FSession;  // 0 stands for "none"
      FShape = h;
      FTiles.assign(h.Tiles(), TTile{});
      FMapBytes = 0;
      // A new screen goes whole to everybody: no start-over is left to wait.
      for (auto& [key, r] : FReceivers) r.restartWanted = false;
    }
    ++FVersion;
    if (FVersion == 0) ++FVersion;
    FPatches.clear();
    FPatchBytes = 0;
    for (const TTileRecord& t : frame->tiles) {
      if (t.patch) {
        FPatches.emplace_back(data + t.offset, data + t.offset + t.recordLength());
        FPatchBytes += t.recordLength();
        continue;
      }
      TTile& tile = FTiles[t.index];
      if (tile.record) FMapBytes -= tile.record->size();
      auto record = std::make_shared<std::vector<uint8_t>>(data + t.offset, data + t.offset + t.recordLength());
      // Kept without the mark: whoever gets this tile from the map gets it
      // whole, without the move.
      (*record)[4] = static_cast<uint8_t>((*record)[4] & ~kTileExplained);
      tile.record = std::move(record);
      FMapBytes += tile.record->size();
      tile.version = FVersion;
      tile.explained = t.explained;
    }
    FMove = frame->move;
    if (h.Reset() || h.pointerX != FShape.pointerX || h.pointerY != FShape.pointerY) FPointerVersion = FVersion;
    FShape.pointerX = h.pointerX;
    FShape.pointerY = h.pointerY;
    FShape.captureMicros = h.captureMicros;
    for (auto& [key, r] : FReceivers) Decide(r, sends, now);
  }
  Deliver(sends);
  taken.ok = true;
  return taken;
}

void TLiveRelay::End() {
  TSends sends;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FLive) return;
    FLive = false;
    auto update = std::make_shared<TLiveUpdate>();
    TLiveHeader h;
    h.kind = kLiveKindEnd;
    h.session = FSession;
    h.sequence = FVersion;
    WriteLiveHeader(h, update->payload);
    update->sequence = FVersion;
    for (auto& [key, r] : FReceivers) {
      const bool saw = r.session == FSession;
      r.waiting = false;
      r.have.clear();
      if (!saw) continue;
      if (TReceiver who = r.who.lock()) sends.emplace_back(std::move(who), update);
    }
    FTiles.clear();
    FTiles.shrink_to_fit();
    FMapBytes = 0;
    FMove.reset();
    FPatches.clear();
    FPatchBytes = 0;
    FCache.clear();
  }
  Deliver(sends);
}

void TLiveRelay::Ack(const TReceiver& receiver, uint32_t sequence, Clock::time_point now) {
  if (!receiver) return;
  TSends sends;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto [it, added] = FReceivers.try_emplace(std::weak_ptr<void>(receiver));
    TReceiverState& r = it->second;
    if (added) r.who = receiver;
    if (sequence == 0) {
      // The whole screen again (a new receiver, or one that lost track),
      // once its time is up.
      if (!r.restartWanted && r.restarted && now - *r.restarted < kRestartInterval) ++FRestartsDeferred;
      r.restartWanted = true;
    } else if (r.waiting && sequence == r.awaited) {
      r.waiting = false;
    } else {
      return;  // an acknowledgement of nothing on its way: ignored
    }
    Decide(r, sends, now);
  }
  Deliver(sends);
}

void TLiveRelay::Tick(Clock::time_point now) {
  TSends sends;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FLive) return;
    for (auto& [key, r] : FReceivers)
      if (r.restartWanted) Decide(r, sends, now);
  }
  Deliver(sends);
}

void TLiveRelay::Leave(const TReceiver& receiver) {
  std::lock_guard<std::mutex> lock(FLock);
  if (receiver) FReceivers.erase(std::weak_ptr<void>(receiver));
  // Receivers that went without a word go too.
  std::erase_if(FReceivers, [](const auto& item) { return item.first.expired(); });
}

void TLiveRelay::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FLive = false;
  FReceivers.clear();
  FTiles.clear();
  FTiles.shrink_to_fit();
  FMapBytes = 0;
  FMove.reset();
  FPatches.clear();
  FPatchBytes = 0;
  FCache.clear();
}

void TLiveRelay::Decide(TReceiverState& r, TSends& sends, Clock::time_point now) {
  if (!FLive || r.waiting) return;
  if (r.restartWanted) {
    // Too soon after the last one: nothing until its time is up, when the
    // whole screen goes (Tick, or the next frame or acknowledgement).
    if (r.restarted && now - *r.restarted < kRestartInterval) return;
    r.restartWanted = false;
    r.session = 0;
    ++FRestartsHonoured;
  }
  const bool reset = r.session != FSession;
  if (reset) {
    // Whatever made it (a start-over, the teacher's new screen), a whole
    // screen starts the receiver's second.
    r.restarted = now;
    r.have.assign(FTiles.size(), 0);
    r.pointerVersion = 0;
    r.complete = 0;
  }
  // A receiver that holds the screen just before the newest frame can move
  // its pixels as the teacher's did; the tiles the move explains it then
  // holds already.
  const bool move =
      !reset && FMove && r.complete != 0 && r.complete == Previous(FVersion) && FPatchBytes <= FBudget;
  std::vector<uint32_t> indexes;
  size_t bytes = move ? FPatchBytes : 0;
  bool cut = false;
  for (uint32_t i = 0; i < FTiles.size(); ++i) {
    const TTile& t = FTiles[i];
    if (t.version == 0 || t.version == r.have[i]) continue;
    if (move && t.explained) continue;
    // At least one tile, then as many as the budget holds.
    if (!indexes.empty() && bytes + t.record->size() > FBudget) {
      cut = true;
      break;
    }
    indexes.push_back(i);
    bytes += t.record->size();
  }
  if (indexes.empty() && !reset && !move && r.pointerVersion == FPointerVersion) {
    r.complete = FVersion;  // nothing differs from what it holds
    return;
  }
  TReceiver who = r.who.lock();
  if (!who) return;
  const TUpdateKind kind = move ? TUpdateKind::Move : reset ? TUpdateKind::Reset : TUpdateKind::Tiles;
  std::shared_ptr<TLiveUpdate> update = Build(kind, indexes);
  if (move) {
    for (uint32_t i = 0; i < FTiles.size(); ++i)
      if (FTiles[i].explained && FTiles[i].version == FVersion) r.have[i] = FVersion;
    ++FMovesSent;
  }
  for (uint32_t i : indexes) r.have[i] = FTiles[i].version;
  r.session = FSession;
  r.pointerVersion = FPointerVersion;
  r.waiting = true;
  r.awaited = FVersion;
  r.complete = cut ? 0 : FVersion;
  sends.emplace_back(std::move(who), std::move(update));
}

std::shared_ptr<TLiveUpdate> TLiveRelay::Build(TUpdateKind kind, const std::vector<uint32_t>& indexes) {
  if (FCacheVersion != FVersion) {
    FCache.clear();
    FCacheVersion = FVersion;
  }
  std::vector<uint32_t> key = indexes;
  key.push_back(static_cast<uint32_t>(kind));
  for (const auto& [cachedKey, update] : FCache)
    if (cachedKey == key) return update;

  auto update = std::make_shared<TLiveUpdate>();
  TLiveHeader h = FShape;
  h.kind = kLiveKindFrame;
  const bool move = kind == TUpdateKind::Move;
  h.flags = kind == TUpdateKind::Reset ? kLiveFlagReset : move ? kLiveFlagMove : 0;
  h.session = FSession;
  h.sequence = FVersion;
  h.tileCount = static_cast<uint32_t>(indexes.size() + (move ? FPatches.size() : 0));
  size_t bytes = kLiveHeaderSize + (move ? kLiveMoveSize + FPatchBytes : 0);
  for (uint32_t i : indexes) bytes += FTiles[i].record->size();
  update->payload.reserve(bytes);
  WriteLiveHeader(h, update->payload);
  if (move) WriteLiveMove(*FMove, update->payload);
  std::vector<uint8_t>& out = update->payload;
  for (uint32_t i : indexes) out.insert(out.end(), FTiles[i].record->begin(), FTiles[i].record->end());
  // The patches after the whole tiles: drawn over the moved pixels.
  if (move)
    for (const std::vector<uint8_t>& patch : FPatches) out.insert(out.end(), patch.begin(), patch.end());
  update->sequence = FVersion;
  update->tiles = indexes.size();
  ++FBuilt;
  if (FCache.size() >= kMaxCached) FCache.erase(FCache.begin());
  FCache.emplace_back(std::move(key), update);
  return update;
}

void TLiveRelay::Deliver(TSends& sends) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSent += sends.size();
  }
  for (auto& [who, update] : sends) FSend(who, update);
}

bool TLiveRelay::Live() const { return Locked(FLive); }
uint32_t TLiveRelay::Version() const { return Locked(FVersion); }
size_t TLiveRelay::MapBytes() const { return Locked(FMapBytes); }
size_t TLiveRelay::ReceiverCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FReceivers.size();
}
uint64_t TLiveRelay::UpdatesBuilt() const { return Locked(FBuilt); }
uint64_t TLiveRelay::UpdatesSent() const { return Locked(FSent); }
uint64_t TLiveRelay::MovesSent() const { return Locked(FMovesSent); }
uint64_t TLiveRelay::RestartsHonoured() const { return Locked(FRestartsHonoured); }
uint64_t TLiveRelay::RestartsDeferred() const { return Locked(FRestartsDeferred); }

}  // namespace lumora
