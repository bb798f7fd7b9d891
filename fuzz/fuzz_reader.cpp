// Feeds arbitrary bytes through the receive path of a connection: the packet
// reader (in chunks whose sizes come from the input, with a maximum packet
// size), the control-packet recognisers, the list loader and every getter on
// every item, with the limits a client runs with: one decoding budget per
// packet, charged by the list load and every value decoded from it, and
// process-wide limits for the decoding that gets no budget. Bad input may
// only raise the middleware's exceptions or give false; a budget never ends
// above its caps; a broken reader says why; a list that loads must serialise
// and load again to the same items. Byte arrays decoded from a
// packet read the packet's item blocks in place: they are kept past the end of
// the list and the packet and must still hold their bytes, and a change to a
// copy must not reach them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HxDataList.h"
#include "HxException.h"
#include "HxList.h"
#include "HxPacket.h"
#include "HxParams.h"
#include "HxReader.h"
#include "HxStream.h"
#include "HxStreamBase.h"
#include "HxVariant.h"

namespace {

constexpr int kMaxNestedLists = 4;

// Small caps, so that refusals are common and cheap to reach.
constexpr hx::THxDecodeLimits kPacketLimits{4096, 4 << 20};
constexpr hx::THxDecodeLimits kProcessLimits{1024, 1 << 20};

void CheckWithin(const hx::THxDecodeBudget& budget) {
  if (budget.Elements() > budget.Limits().MaxElements || budget.Bytes() > budget.Limits().MaxBytes) std::abort();
}

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename F>
void Try(F&& call) {
  try {
    call();
  } catch (const hx::Exception&) {
  }
}

// A decoded value kept beyond its packet, with a copy of the bytes of every
// byte array in it taken while the packet was alive.
struct Kept {
  hx::Variant value;
  std::vector<std::vector<uint8_t>> bytes;
};
constexpr size_t kMaxKept = 16;

void CollectBytes(const hx::Variant& value, std::vector<std::vector<uint8_t>>& out, int depth) {
  if (value.IsByteArray()) {
    out.push_back(value.Bytes().ToVector());
  } else if (value.IsArray() && depth < hx::kMaxVariantNesting) {
    for (const auto& element : value.Elements()) CollectBytes(element, out, depth + 1);
  }
}

void CheckKept(const hx::Variant& value, const std::vector<std::vector<uint8_t>>& bytes, size_t& next, int depth) {
  if (value.IsByteArray()) {
    Check(next < bytes.size() && value.Bytes() == bytes[next]);
    ++next;
  } else if (value.IsArray() && depth < hx::kMaxVariantNesting) {
    for (const auto& element : value.Elements()) CheckKept(element, bytes, next, depth + 1);
  }
}

void ExerciseList(const hx::TmList& list, int depth, std::vector<Kept>& kept, hx::THxDecodeBudget& budget);

void ExerciseItem(const hx::TmList& list, int index, int depth, std::vector<Kept>& kept,
                  hx::THxDecodeBudget& budget) {
  const hx::TRefInfo& item = list.Items(index);
  // Decoded under the packet's budget and with the process-wide limits: where
  // both succeed they must agree.
  Try([&] {
    hx::Variant budgeted = list.GetVariant(index, budget);
    CheckWithin(budget);
    Try([&] { Check(list.GetVariant(index) == budgeted); });
  });
  CheckWithin(budget);
  Try([&] { (void)list.GetByte(index); });
  Try([&] { (void)list.GetInteger(index); });
  Try([&] { (void)list.GetString(index); });
  Try([&] { (void)list.GetInt64(index); });
  Try([&] {
    hx::Variant value = list.GetVariant(index);
    Try([&] { (void)value.AsString(); });
    Try([&] { (void)value.AsInteger(); });
    Try([&] { (void)value.AsBoolean(); });
    if (value.IsArray() && kept.size() < kMaxKept) {
      Kept k{value, {}};
      CollectBytes(value, k.bytes, 0);
      if (value.IsByteArray() && !value.Bytes().empty()) {
        // A changed copy must leave the shared bytes alone.
        hx::Variant changed = value;
        changed.Bytes()[0] ^= 0xFF;
        Check(value.Bytes()[0] == k.bytes[0][0]);
      }
      kept.push_back(std::move(k));
    }
  });
  Try([&] {
    hx::TMemoryStream out;
    list.GetStream(index, out);
    Check(out.Size() == item.Size);
  });
  Try([&] {
    std::vector<uint8_t> buffer(item.Size > 0 ? static_cast<size_t>(item.Size) : 1);
    list.GetBuffer(index, buffer.data(), buffer.size());
  });
  Try([&] {
    hx::TmList nested;
    list.GetList(index, nested);
    if (depth < kMaxNestedLists) ExerciseList(nested, depth + 1, kept, budget);
  });
  Try([&] {
    hx::ThxParams params;
    params.LoadFromList(item.Name, list);
  });
  Try([&] {
    hx::ThxParams params;
    params.LoadFromList(item.Name, list, &budget);
  });
  CheckWithin(budget);
  Try([&] {
    hx::TMemoryStream out;
    list.GetStream(index, out);
    out.SetPosition(0);
    hx::TdataList data;
    data.LoadFromStream(out);
  });
  Try([&] { (void)list.GetIntegerByName(item.Name, 0); });
  Try([&] { (void)list.GetVariantByName(item.Name, hx::Variant()); });
}

void ExerciseList(const hx::TmList& list, int depth, std::vector<Kept>& kept, hx::THxDecodeBudget& budget) {
  for (int i = 0; i < list.Count(); ++i) ExerciseItem(list, i, depth, kept, budget);
}

void ExercisePacket(hx::TgStream& packet, const hx::THXStreamBase& component, std::vector<Kept>& kept) {
  int32_t version = 0;
  (void)hx::IsPingPacket(packet);
  (void)hx::IsPongPacket(packet, version);
  // The packet's budget: its items as they load, then every value decoded.
  hx::THxDecodeBudget budget(kPacketLimits);
  hx::TmList list(&component);
  bool loaded = false;
  try {
    loaded = list.LoadFromStream(packet, &budget);
  } catch (const hx::EDecodeLimitError&) {
    CheckWithin(budget);
    // Refused whole, the list loads without a budget all the same.
    packet.SetPosition(0);
    try {
      loaded = list.LoadFromStream(packet);
    } catch (const hx::Exception&) {
      return;
    }
    budget = hx::THxDecodeBudget(kPacketLimits);
  } catch (const hx::Exception&) {
    return;
  }
  if (!loaded) return;
  CheckWithin(budget);
  ExerciseList(list, 0, kept, budget);

  // What loads must save and load again to the same item block.
  hx::TMemoryStream first, resaved, second;
  list.WriteItemBlock(first);
  list.SaveToStream(resaved);
  hx::TmList again;
  Check(again.LoadFromStream(resaved));
  again.WriteItemBlock(second);
  Check(first.Size() == second.Size());
  for (int64_t i = 0; i < first.Size(); ++i) Check(first.Memory()[i] == second.Memory()[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Expansion is capped low so that compressed bodies stay cheap to fuzz.
  hx::SetMaxExpandedBody(1 << 20);
  hx::SetDecodeLimits(kProcessLimits);

  // A receive hook that reverses a byte-wise XOR, so crypt packets reach the parser.
  hx::THXStreamBase component;
  component.OnReceiveStream = [](std::unique_ptr<hx::TMemoryStream>& stream, bool, bool&) {
    for (int64_t i = 0; i < stream->Size(); ++i) stream->Memory()[i] ^= 0x5A;
  };

  // The first byte's low bit chooses a small maximum packet size, so that
  // refused lengths are met as often as accepted ones.
  hx::TByteReader reader((data[0] & 1) ? 4096 : 1 << 20);
  reader.OnPacket = [&](void*, std::unique_ptr<hx::TgStream>& packet) {
    // The reader swallows exceptions from its handler; anything that is not
    // one of ours is a fault and must surface here.
    std::vector<Kept> kept;
    try {
      // The handler takes the packet over, so that it is freed before the
      // kept values are checked.
      std::unique_ptr<hx::TgStream> mine = std::move(packet);
      ExercisePacket(*mine, component, kept);
      mine.reset();
      for (const Kept& k : kept) {
        size_t next = 0;
        CheckKept(k.value, k.bytes, next, 0);
        Check(next == k.bytes.size());
      }
    } catch (const hx::Exception&) {
      std::abort();  // ExercisePacket catches these itself
    } catch (...) {
      std::abort();
    }
  };

  // The first byte chooses how the rest is cut into Feed calls: 0 feeds it
  // whole, other values give varying chunk sizes up to 4 x the byte.
  const unsigned pattern = data[0];
  size_t offset = 1;
  unsigned step = 0;
  while (offset < size) {
    size_t chunk = size - offset;
    if (pattern != 0) {
      size_t limit = 1 + ((pattern * 2654435761u + step * 40503u) >> 7) % (4 * pattern);
      if (chunk > limit) chunk = limit;
    }
    bool fed = reader.Feed(data + offset, static_cast<int64_t>(chunk));
    Check(fed || reader.Failed());
    // A reader that broke says why; one that did not has nothing to say.
    Check(fed || !reader.FailReason().empty());
    Check(reader.Failed() || reader.FailReason().empty());
    offset += chunk;
    ++step;
  }
  return 0;
}
