// Byte arrays share their bytes: with copies of the value and with the packet
// item they were decoded from. What callers see must stay a value: a decoded
// array outlives its packet and list, and a change to one copy never shows in
// another copy or in the item.
#include "HxBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "HxException.h"
#include "HxList.h"
#include "HxStream.h"
#include "HxVariant.h"

namespace hx {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t size, uint8_t seed = 7) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

// A received packet: the list a peer sent, serialised, loaded by a fresh list.
struct Received {
  std::unique_ptr<TgStream> packet = std::make_unique<TgStream>();
  std::unique_ptr<TmList> list = std::make_unique<TmList>();
};

Received Receive(const Variant& data) {
  TmList sent;
  sent.AddString("COMMAND", "PIC");
  sent.AddVariant("DATA", data);
  Received r;
  sent.SaveToStream(*r.packet);
  EXPECT_TRUE(r.list->LoadFromStream(*r.packet));
  return r;
}

Variant Voice(const Bytes& samples) {
  return Variant::ArrayOf({Variant::ByteArray(samples), Variant(int32_t{320}), Variant(int32_t{200})});
}

// ---- Decoded arrays and their packet ------------------------------------------------

TEST(DecodedByteArray, ReadsTheItemBlockInPlace) {
  const Bytes picture = Pattern(64 * 1024);
  Received r = Receive(Variant::ByteArray(picture));
  const TRefInfo& item = r.list->Items(r.list->Find("DATA"));
  const Variant value = r.list->GetVariantByName("DATA", Variant());
  ASSERT_TRUE(value.IsByteArray());
  // The bytes follow the tag and count inside the item's block: not copied.
  EXPECT_EQ(value.Bytes().data(), item.Bytes() + kByteArrayHeaderSize);
  EXPECT_EQ(value.ByteStorage().Block(), item.Bytes());
  EXPECT_EQ(item.Data.ShareCount(), 2) << "the item and the value";
  EXPECT_EQ(value.Bytes(), picture);
}

TEST(DecodedByteArray, OutlivesItsPacketAndList) {
  const Bytes picture = Pattern(256 * 1024, 3);
  const Bytes samples = Pattern(400, 9);
  struct Case {
    const char* name;
    Variant sent;
    std::function<Variant(const Variant&)> bytesOf;
    Bytes expected;
  };
  const Case cases[] = {
      {"picture", Variant::ByteArray(picture), [](const Variant& v) { return v; }, picture},
      {"voice samples in an array", Voice(samples), [](const Variant& v) { return v.Element(0); }, samples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variant kept;
    {
      Received r = Receive(c.sent);
      kept = c.bytesOf(r.list->GetVariant(r.list->Find("DATA")));
      r.list.reset();
      r.packet.reset();
    }
    // Under AddressSanitizer a read of freed packet memory fails here.
    ASSERT_TRUE(kept.IsByteArray());
    EXPECT_EQ(kept.Bytes(), c.expected);
    EXPECT_EQ(kept.ByteStorage().ShareCount(), 1) << "the value alone keeps the block";
  }
}

TEST(DecodedByteArray, ReloadingTheListLeavesTakenValuesAlone) {
  const Bytes first = Pattern(1000, 1);
  Received r = Receive(Variant::ByteArray(first));
  const Variant taken = r.list->GetVariantByName("DATA", Variant());
  // The same list object loads the next packet, as a connection's list does.
  TmList next;
  next.AddVariant("DATA", Variant::ByteArray(Pattern(1000, 2)));
  TMemoryStream packet;
  next.SaveToStream(packet);
  ASSERT_TRUE(r.list->LoadFromStream(packet));
  EXPECT_EQ(taken.Bytes(), first);
}

TEST(DecodedByteArray, StreamDecodingCopiesOutOfTheCallersStream) {
  // LoadVariant cannot know how long a caller's stream lives: it copies.
  const Bytes bytes = Pattern(300);
  TMemoryStream stream;
  SaveVariant(Variant::ByteArray(bytes), stream);
  stream.SetPosition(0);
  const Variant value = LoadVariant(stream);
  EXPECT_EQ(stream.Remaining(), 0);
  stream.Clear();
  stream.WriteBuffer(Pattern(4096, 99).data(), 4096);
  EXPECT_EQ(value.Bytes(), bytes);
}

// ---- Copy-on-write ------------------------------------------------------------------

// Each source gives a byte array 10 20 30 40 whose bytes something else shares.
struct Source {
  const char* name;
  std::function<Variant(std::shared_ptr<void>& keep)> make;
};

const Bytes kFour = {10, 20, 30, 40};

std::vector<Source> Sources() {
  return {
      {"built from a vector", [](std::shared_ptr<void>&) { return Variant::ByteArray(kFour); }},
      {"copied from memory", [](std::shared_ptr<void>&) { return Variant::ByteArray(kFour.data(), kFour.size()); }},
      {"decoded from a packet",
       [](std::shared_ptr<void>& keep) {
         auto r = std::make_shared<Received>(Receive(Variant::ByteArray(kFour)));
         keep = r;
         return r->list->GetVariantByName("DATA", Variant());
       }},
  };
}

struct Change {
  const char* name;
  std::function<void(Variant&)> apply;
  Bytes after;
};

std::vector<Change> Changes() {
  return {
      {"write through Bytes()", [](Variant& v) { v.Bytes()[0] = 99; }, {99, 20, 30, 40}},
      {"grow through Bytes()", [](Variant& v) { v.Bytes().push_back(50); }, {10, 20, 30, 40, 50}},
      {"SetElement", [](Variant& v) { v.SetElement(3, Variant(int32_t{7})); }, {10, 20, 30, 7}},
  };
}

TEST(ByteArrayCopies, AChangeToOneCopyShowsNowhereElse) {
  for (const auto& source : Sources()) {
    for (const auto& change : Changes()) {
      SCOPED_TRACE(std::string(source.name) + ", " + change.name);
      std::shared_ptr<void> keep;
      Variant original = source.make(keep);
      Variant copy = original;
      EXPECT_EQ(copy.ByteStorage().Block(), original.ByteStorage().Block()) << "copies share until a change";
      change.apply(copy);
      EXPECT_EQ(copy.Bytes(), change.after);
      EXPECT_EQ(std::as_const(original).Bytes(), kFour);
      if (keep) {
        auto* r = static_cast<Received*>(keep.get());
        EXPECT_EQ(r->list->GetVariantByName("DATA", Variant()).Bytes(), kFour) << "the item is unchanged";
      }
    }
  }
}

TEST(ByteArrayCopies, AKeptReferenceNeverReachesALaterCopy) {
  for (const auto& source : Sources()) {
    SCOPED_TRACE(source.name);
    std::shared_ptr<void> keep;
    Variant value = source.make(keep);
    std::vector<uint8_t>& bytes = value.Bytes();
    Variant later = value;  // taken while the caller still holds the reference
    bytes[1] = 77;
    EXPECT_EQ(later.Bytes(), kFour);
    EXPECT_EQ(std::as_const(value).Bytes()[1], 77);
    Variant assigned;
    assigned = value;
    bytes[1] = 78;
    EXPECT_EQ(std::as_const(assigned).Bytes()[1], 77);
  }
}

TEST(ByteArrayCopies, OnlyAHandedOutVectorStopsLaterCopiesFromSharing) {
  Variant changed = Variant::ByteArray(kFour);
  changed.SetElement(0, Variant(int32_t{1}));  // changed by the value itself
  Variant copy = changed;
  EXPECT_EQ(copy.ByteStorage().Block(), changed.ByteStorage().Block());

  Variant handedOut = Variant::ByteArray(kFour);
  (void)handedOut.Bytes();  // a reference went out
  Variant copy2 = handedOut;
  EXPECT_NE(copy2.ByteStorage().Block(), handedOut.ByteStorage().Block());
  EXPECT_EQ(copy2, handedOut);
}

TEST(ByteArrayCopies, ValuesCompareByTheirBytes) {
  std::shared_ptr<void> keep;
  const Variant decoded = Sources()[2].make(keep);
  EXPECT_EQ(decoded, Variant::ByteArray(kFour));
  EXPECT_FALSE(decoded == Variant::ByteArray({10, 20, 30}));
  EXPECT_TRUE(decoded.Bytes() == kFour);
  EXPECT_TRUE(kFour == decoded.Bytes());
  const Bytes asVector = decoded.Bytes();
  EXPECT_EQ(asVector, kFour);
  EXPECT_EQ(decoded.Bytes().ToVector(), kFour);
}

TEST(ByteArrayCopies, SharedBytesAreReadSafelyFromManyThreads) {
  const Bytes picture = Pattern(32 * 1024);
  auto r = std::make_unique<Received>(Receive(Variant::ByteArray(picture)));
  const Variant value = r->list->GetVariantByName("DATA", Variant());
  std::atomic<int> good{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, copy = value] {
      Variant mine = copy;
      mine.Bytes()[0] ^= 0xFF;  // each thread changes its own copy
      if (std::as_const(copy).Bytes() == picture && std::as_const(mine).Bytes()[0] == (picture[0] ^ 0xFF)) ++good;
    });
  }
  r.reset();  // the list and packet go while the threads read
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(value.Bytes(), picture);
}

// ---- Carrying a byte array in a list without copying it ------------------------------------

TEST(ByteArrayItems, ArraysWithTheirHeaderInFrontAreCarriedUncopied) {
  const Bytes picture = Pattern(10000);
  std::shared_ptr<void> keep;
  struct Case {
    const char* name;
    std::function<Variant()> make;
    bool shared;  // carried without a copy
  };
  const Case cases[] = {
      {"decoded from a packet",
       [&] {
         auto r = std::make_shared<Received>(Receive(Variant::ByteArray(picture)));
         keep = r;
         return r->list->GetVariantByName("DATA", Variant());
       },
       true},
      {"built from memory", [&] { return Variant::ByteArray(picture.data(), picture.size()); }, true},
      {"read from a stream",
       [&] {
         TMemoryStream stream;
         SaveVariant(Variant::ByteArray(picture), stream);
         stream.SetPosition(0);
         return LoadVariant(stream);
       },
       true},
      {"built from a vector", [&] { return Variant::ByteArray(picture); }, false},
      {"with a low bound", [&] { return Variant::ByteArray(picture, 5); }, false},
  };
  // The bytes every way must give.
  TMemoryStream expected;
  SaveVariant(Variant::ByteArray(picture), expected);
  const Bytes encoding(expected.Memory(), expected.Memory() + expected.Size());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variant value = c.make();
    auto list = std::make_unique<TmList>();
    list->AddVariant("DATA", value);
    const TRefInfo& item = list->Items(0);
    ASSERT_EQ(item.Size, static_cast<int32_t>(encoding.size()));
    EXPECT_EQ(Bytes(item.Bytes(), item.Bytes() + item.Size), encoding);
    EXPECT_EQ(item.Bytes() + kByteArrayHeaderSize == std::as_const(value).Bytes().data(), c.shared);

    // A change to the value after it was added leaves the item alone.
    value.Bytes()[0] ^= 0xFF;
    EXPECT_EQ(list->GetVariant(0).Bytes(), picture);
    // The item outlives the value and the packet it came from.
    value = Variant();
    keep.reset();
    TMemoryStream packet;
    list->SaveToStream(packet);
    list.reset();
    TmList again;
    ASSERT_TRUE(again.LoadFromStream(packet));
    EXPECT_EQ(again.GetVariant(0).Bytes(), picture);
  }
}

// ---- The blocks themselves --------------------------------------------------------------

TEST(ByteBlock, AdoptsMallocMemoryAndLendsItOut) {
  auto* raw = static_cast<uint8_t*>(std::malloc(8));
  ASSERT_NE(raw, nullptr);
  for (uint8_t i = 0; i < 8; ++i) raw[i] = i;
  ByteBlock block(raw);
  EXPECT_EQ(block.get(), raw);
  std::shared_ptr<const void> lent = block.Share();
  block.reset();  // the owner lets go; the lent share keeps the memory
  EXPECT_FALSE(block);
  EXPECT_EQ(static_cast<const uint8_t*>(lent.get())[7], 7);

  ByteBlock moved = ByteBlock::Allocate(16);
  ByteBlock target = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(target);
  EXPECT_FALSE(ByteBlock::Allocate(0)) << "nothing to hold";
}

// ---- Encoding into a sized block ------------------------------------------------------------

TEST(VariantBlockEncoding, SizeAndBytesMatchTheStreamEncoding) {
  const Variant values[] = {Variant(),          Variant(int32_t{7}),         Variant(u"wide"),
                            Variant("text"),    Variant(-5LL),               Variant::ByteArray(Pattern(1000)),
                            Voice(Pattern(400)), Variant::Date(45000.5)};
  for (const auto& value : values) {
    SCOPED_TRACE(value.Debug());
    TMemoryStream stream;
    SaveVariant(value, stream);
    ASSERT_EQ(EncodedVariantSize(value), stream.Size());
    Bytes block(static_cast<size_t>(stream.Size()));
    EncodeVariant(value, block.data(), stream.Size());
    EXPECT_EQ(block, Bytes(stream.Memory(), stream.Memory() + stream.Size()));
  }
}

TEST(VariantBlockEncoding, ABlockOfTheWrongSizeIsRefusedNotOverrun) {
  const Variant value = Variant::ByteArray(Pattern(100));
  Bytes small(50), large(200);
  EXPECT_THROW(EncodeVariant(value, small.data(), static_cast<int64_t>(small.size())), Exception);
  EXPECT_THROW(EncodeVariant(value, large.data(), static_cast<int64_t>(large.size())), Exception);
}

}  // namespace
}  // namespace hx
