// TmList: adding, finding, typed getters and their errors, the item block.
#include "HxList.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "HxException.h"
#include "HxStream.h"
#include "HxVariant.h"
#include "HxVariantFormat.h"
#include "wire/WireBytes.h"

namespace {

using hx::TmList;
using hx::TMemoryStream;
using hx::TRefInfo;
using hx::Variant;
using wiretest::Bytes;
using wiretest::Hex;

// Expects fn to raise exactly the platform's plain exception with the text.
void ExpectPlainException(const std::function<void()>& fn, const std::string& text) {
  // Reaching the next line means fn returned normally, which counts as a failure because an
  // exception was required.
  try {
    fn();
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  } catch (const hx::Exception& e) {
    // Comparing the dynamic type with typeid(hx::Exception) rejects any derived exception class
    // caught here, so only the plain base type passes; an exception outside the hx::Exception
    // hierarchy is not caught and fails the test on its own.
    EXPECT_EQ(typeid(e), typeid(hx::Exception)) << "raised " << typeid(e).name();
    EXPECT_EQ(e.what(), text);
  }
}

// Every block comparison also checks that ItemBlockSize predicts exactly the number of bytes
// WriteItemBlock writes.
Bytes ItemBlockOf(const TmList& list) {
  TMemoryStream block;
  list.WriteItemBlock(block);
  EXPECT_EQ(block.Size(), list.ItemBlockSize());
  return wiretest::Content(block);
}

// Builds an item directly instead of through a typed adder, so Size and data can be shorter than
// the item type needs, as in a block received from a peer; with empty data, Data stays unset and
// Size is 0.
TRefInfo RawItem(std::string name, uint8_t type, const Bytes& data) {
  TRefInfo item;
  item.Name = std::move(name);
  item.ItemType = type;
  item.Size = static_cast<int32_t>(data.size());
  if (!data.empty()) {
    item.Data.reset(static_cast<uint8_t*>(std::malloc(data.size())));
    std::memcpy(item.Data.get(), data.data(), data.size());
  }
  return item;
}

// Trace: "ID" gets id 0 and "COMMAND" id 1; "id" matches "ID" ignoring case, so the old item is
// removed and the new one is appended after "COMMAND" with id 2 and the spelling of the latest
// call, leaving NextId at 3.
TEST(TmListAdd, AddingAnExistingNameReplacesItAtTheEndWithANewId) {
  TmList list;
  list.AddInteger("ID", 1);
  list.AddString("COMMAND", "X");
  list.AddInteger("id", 2);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(0).Name, "COMMAND");
  EXPECT_EQ(list.Items(1).Name, "id");
  EXPECT_EQ(list.Items(1).Id, 2);
  EXPECT_EQ(list.GetInteger(1), 2);
  EXPECT_EQ(list.NextId(), 3);
}

// Bytes 0xC4 and 0xE4 differ by 0x20 just like an ASCII case pair, yet they are not folded; only
// ASCII letters compare without case, and names must match in full.
TEST(TmListAdd, FindIgnoresAsciiCaseOnly) {
  TmList list;
  list.AddString("TYPE", "BROADCAST");
  list.AddString("\xC4pfel", "x");  // a non-ASCII byte must match only itself
  EXPECT_EQ(list.Find("type"), 0);
  EXPECT_EQ(list.Find("TyPe"), 0);
  // A prefix of a name does not match; the whole name is compared.
  EXPECT_EQ(list.Find("TYP"), -1);
  EXPECT_EQ(list.Find("\xE4pfel"), -1);
  EXPECT_EQ(list.Find("\xC4PFEL"), 1);
}

// A null stream adds no item and uses up no id, so NextId stays 0.
TEST(TmListAdd, AddStreamCopiesWholeContentAndIgnoresANullStream) {
  TmList list;
  list.AddStream("S", nullptr);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.NextId(), 0);

  TMemoryStream source;
  wiretest::Fill(source, Hex("01 02 03"));
  // Moving the source position to 2 checks that all three bytes are copied and not just the tail
  // after the current position.
  source.SetPosition(2);  // the copy starts at offset 0 whatever the position
  list.AddStream("S", &source);
  TMemoryStream out;
  list.GetStream(0, out);
  EXPECT_EQ(wiretest::Content(out), Hex("01 02 03"));

  TMemoryStream empty;
  list.AddStream("E", &empty);
  EXPECT_EQ(list.Items(1).Size, 0);

  // A stream of another class than TMemoryStream must still be copied completely, and the lookup
  // by "c" finds "C".
  wiretest::TChunkyStream chunky(Hex("0A 0B 0C 0D 0E 0F 10 11 12"));
  list.AddStream("C", &chunky);
  TMemoryStream out2;
  list.GetStreamByName("c", out2);
  EXPECT_EQ(wiretest::Content(out2), chunky.Data());
}

// Deleting an absent name is a no-op, while Delete with an index out of range raises.
TEST(TmListAdd, DeleteClearAndClearItems) {
  TmList list;
  list.AddByte("A", 1);
  list.AddByte("B", 2);
  list.AddByte("C", 3);
  list.DeleteByName("absent");
  EXPECT_EQ(list.Count(), 3);
  list.DeleteByName("b");
  list.Delete(0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0).Name, "C");
  EXPECT_THROW(list.Delete(5), hx::Exception);

  // ClearItems keeps the id counter: A, B and C used ids 0 to 2, so D gets 3; only Clear resets
  // the counter to 0.
  list.ClearItems();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.NextId(), 3);
  list.AddByte("D", 4);
  EXPECT_EQ(list.Items(0).Id, 3);
  list.Clear();
  EXPECT_EQ(list.NextId(), 0);
}

// Trace: A gets id 0 and B id 1, then A is deleted and added again with id 2; the move replaces
// OLD in the target and keeps both the order B, A and the ids 1 and 2.
TEST(TmListAdd, MoveItemsKeepsOrderAndIdsAndEmptiesTheSource) {
  TmList source, target;
  source.AddString("A", "a");
  source.AddString("B", "b");
  source.DeleteByName("A");
  source.AddString("A", "a2");
  target.AddString("OLD", "x");
  TmList::MoveItems(source, target);
  EXPECT_EQ(source.Count(), 0);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_EQ(target.Items(0).Name, "B");
  EXPECT_EQ(target.Items(0).Id, 1);
  EXPECT_EQ(target.Items(1).Name, "A");
  EXPECT_EQ(target.Items(1).Id, 2);
  TmList::MoveItems(target, target);  // moving onto itself leaves it alone
  EXPECT_EQ(target.Count(), 2);
}

// Each typed adder round-trips through its matching getter, and name lookups ignore case ("result"
// finds "RESULT").
TEST(TmListGet, ValuesRoundTripThroughEveryGetter) {
  TmList list;
  list.AddByte("RESULT", 1);
  list.AddInteger("ERRCODE", -99001);
  list.AddString("MSG", "hello");
  list.AddInt64("BIG", (int64_t{1} << 32) + 2);
  list.AddVariant("DATA", Variant::ArrayOf({Variant(int32_t{1}), Variant(u"x")}));
  EXPECT_EQ(list.GetByteByName("result", 0), 1);
  EXPECT_EQ(list.GetIntegerByName("ERRCODE", 0), -99001);
  EXPECT_EQ(list.GetStringByName("MSG", ""), "hello");
  EXPECT_EQ(list.GetInt64ByName("BIG", 0), (int64_t{1} << 32) + 2);
  EXPECT_EQ(list.GetVariantByName("DATA", Variant()),
            Variant::ArrayOf({Variant(int32_t{1}), Variant(u"x")}));
  // AddVariant stores the variant's encoding as the item's data.
  const TRefInfo& data = list.Items(4);
  // The expected bytes fix the exact variant encoding, so any change to that format makes this
  // check fail.
  EXPECT_EQ(Bytes(data.Bytes(), data.Bytes() + data.Size),
            Hex("0C 20 00 00 00 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 08 00 00 00 02 00 00 00 78 00"));
}

// A by-name getter given an absent name returns its default argument and GetStreamByName leaves
// the target as it is, but GetBufferByName has no default and raises instead.
TEST(TmListGet, AbsentNamesGiveTheDefault) {
  TmList list;
  EXPECT_EQ(list.GetByteByName("X", 7), 7);
  EXPECT_EQ(list.GetIntegerByName("X", -3), -3);
  EXPECT_EQ(list.GetStringByName("X", "def"), "def");
  EXPECT_EQ(list.GetInt64ByName("X", 5), 5);
  EXPECT_TRUE(list.GetVariantByName("X", Variant::Null()).IsNull());
  TMemoryStream untouched;
  wiretest::Fill(untouched, Hex("AA"));
  list.GetStreamByName("X", untouched);
  EXPECT_EQ(wiretest::Content(untouched), Hex("AA"));
  uint8_t buffer[4];
  ExpectPlainException([&] { list.GetBufferByName("X", buffer, sizeof buffer); }, "Invalid name of buffer");
}

// Every getter, by index or by name, must raise exactly the plain hx::Exception with this text
// when the item type differs from the one it reads.
TEST(TmListGet, EveryTypedGetterRefusesAnotherItemType) {
  TmList list;
  list.AddString("S", "text");  // index 0: type 3
  list.AddInteger("I", 1);      // index 1: type 2
  TmList other;
  uint8_t buffer[16];
  TMemoryStream stream;
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"GetByte", [&] { list.GetByte(0); }},
      {"GetInteger", [&] { list.GetInteger(0); }},
      {"GetString", [&] { list.GetString(1); }},
      {"GetInt64", [&] { list.GetInt64(0); }},
      {"GetVariant", [&] { list.GetVariant(0); }},
      {"GetStream", [&] { list.GetStream(0, stream); }},
      {"GetBuffer", [&] { list.GetBuffer(0, buffer, sizeof buffer); }},
      {"GetList", [&] { list.GetList(0, other); }},
      {"GetIntegerByName", [&] { list.GetIntegerByName("S", 0); }},
      {"GetStringByName", [&] { list.GetStringByName("I", ""); }},
      {"GetByteByName", [&] { list.GetByteByName("S", 0); }},
      {"GetInt64ByName", [&] { list.GetInt64ByName("S", 0); }},
      {"GetVariantByName", [&] { list.GetVariantByName("S", Variant()); }},
      {"GetStreamByName", [&] { list.GetStreamByName("S", stream); }},
      {"GetBufferByName", [&] { list.GetBufferByName("S", buffer, sizeof buffer); }},
      {"GetListByName", [&] { list.GetListByName("S", other); }},
  };
  // SCOPED_TRACE puts the getter's name into any failure message, because all the cases share one
  // loop.
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    ExpectPlainException(call, "Incompatible data type");
  }
}

// Both an index past the end of an empty list and a negative index are refused.
TEST(TmListGet, IndexOutOfRangeRaises) {
  TmList list;
  EXPECT_THROW(list.GetInteger(0), hx::Exception);
  EXPECT_THROW(list.Items(-1), hx::Exception);
}

// Trace: the byte item has 0 data bytes, the integer 1, the int64 4 and the variant 0; each getter
// checks Size against its type's width before reading.
TEST(TmListGet, ItemsTooShortForTheirTypeRaiseInsteadOfReadingPastThem) {
  // Blocks as a peer may send them: a type-2 item of 1 byte, and so on.
  TmList list;
  list.Append(RawItem("B", hx::itByte, {}));
  list.Append(RawItem("I", hx::itInteger, Hex("01")));
  list.Append(RawItem("L", hx::itInt64, Hex("01 02 03 04")));
  list.Append(RawItem("V", hx::itVariant, {}));
  EXPECT_THROW(list.GetByte(0), hx::HxException);
  EXPECT_THROW(list.GetInteger(1), hx::HxException);
  EXPECT_THROW(list.GetInt64(2), hx::HxException);
  EXPECT_THROW(list.GetVariant(3), hx::HxException);
}

// The variant decoder's own exception passes through GetVariant unchanged, message text included.
TEST(TmListGet, BadVariantItemRaisesTheVariantError) {
  TmList list;
  list.Append(RawItem("V", hx::itVariant, Hex("09 00 00 00")));
  try {
    list.GetVariant(0);
    FAIL();
  } catch (const hx::HxException& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid data format to load: $0009");
  }
}

// VariantTagByName gives the tag of a variant item without decoding the rest; it gives nullopt for
// a non-variant item, for an absent name and for a variant item of 3 bytes, while 4 bytes are
// enough to report a tag.
TEST(TmListGet, VariantTagIsReadWithoutDecoding) {
  TmList list;
  list.AddVariant("PIC", Variant::ByteArray({1, 2, 3}));
  list.AddVariant("VOC", Variant::ArrayOf({Variant::ByteArray({1}), Variant(1), Variant(2)}));
  list.AddVariant("ASK", Variant(std::string("why?")));
  list.AddString("TEXT", "not a variant");
  list.Append(RawItem("SHORT", hx::itVariant, Hex("11 20 00")));
  // A tag the decoder refuses is still reported as it stands.
  list.Append(RawItem("ODD", hx::itVariant, Hex("09 00 00 00")));
  struct Case {
    const char* name;
    std::optional<uint32_t> tag;
  } cases[] = {
      {"PIC", hx::varByteArray}, {"VOC", hx::varArray | hx::varVariant},
      {"ASK", hx::varString},    {"TEXT", std::nullopt},
      {"SHORT", std::nullopt},   {"ODD", 0x0009},
      {"ABSENT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(list.VariantTagByName(c.name), c.tag) << c.name;
}

// The lookup "raw" finds "RAW", and the 5 bytes fit into an 8-byte target; a 4-byte target raises
// rather than receiving a truncated copy.
TEST(TmListGet, GetBufferCopiesAndRefusesASmallerTarget) {
  TmList list;
  list.Append(RawItem("RAW", hx::itBuffer, Hex("01 02 03 04 05")));
  uint8_t big[8] = {};
  list.GetBufferByName("raw", big, sizeof big);
  EXPECT_EQ(Bytes(big, big + 5), Hex("01 02 03 04 05"));
  uint8_t small[4];
  EXPECT_THROW(list.GetBuffer(0, small, sizeof small), hx::HxException);
}

// The nested item holds a whole saved packet, and loading it replaces the target's earlier items,
// so STALE is gone.
TEST(TmListGet, NestedListsLoadIntoAnotherListOrTheSameOne) {
  TmList inner;
  inner.AddString("USERNAME", "ann");
  inner.AddInteger("N", 3);
  TMemoryStream packet;
  inner.SaveToStream(packet);

  TmList outer;
  outer.Append(RawItem("LIST", hx::itList, wiretest::Content(packet)));
  TmList loaded;
  loaded.AddString("STALE", "x");
  outer.GetListByName("list", loaded);
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded.GetStringByName("USERNAME", ""), "ann");

  // With an absent name the target ends up empty, unlike GetStreamByName, which leaves its target
  // untouched.
  outer.GetListByName("absent", loaded);
  EXPECT_EQ(loaded.Count(), 0);

  // Loading into the list that owns the item clears that list first, so the item's bytes must
  // already be held elsewhere before the clear.
  outer.GetList(0, outer);  // the item's bytes must survive the target being cleared
  ASSERT_EQ(outer.Count(), 2);
  EXPECT_EQ(outer.GetIntegerByName("N", 0), 3);
}

// Bytes that are not a packet raise nothing; the target is cleared and stays empty.
TEST(TmListGet, NestedListThatIsNotAPacketLeavesTheTargetEmpty) {
  TmList outer;
  outer.Append(RawItem("LIST", hx::itList, Hex("01 02 03")));
  TmList loaded;
  loaded.AddByte("X", 1);
  EXPECT_NO_THROW(outer.GetList(0, loaded));
  EXPECT_EQ(loaded.Count(), 0);
}

// The empty block is 24 reserved zero bytes followed by a 4-byte item count of 0, 28 bytes in all.
TEST(TmListItemBlock, EmptyListIs24ZeroBytesAndACount) {
  TmList list;
  EXPECT_EQ(ItemBlockOf(list), wiretest::Zeros(28));
}

// Item layout in little-endian order: 4-byte id, 4-byte name length, name bytes, 1 type byte,
// 4-byte data size, data. For "ID" = 7 that gives id 0, length 2, "ID", type 02, size 4, value
// 07000000.
TEST(TmListItemBlock, EachItemTypeHasItsWireForm) {
  struct Case {
    const char* what;
    std::function<void(TmList&)> add;
    Bytes item;  // the bytes after the count
  };
  const std::vector<Case> cases = {
      {"byte", [](TmList& l) { l.AddByte("R", 1); }, Hex("00000000 01000000 52 01 01000000 01")},
      {"integer", [](TmList& l) { l.AddInteger("ID", 7); }, Hex("00000000 02000000 4944 02 04000000 07000000")},
      {"string", [](TmList& l) { l.AddString("T", "ab"); }, Hex("00000000 01000000 54 03 02000000 6162")},
      {"empty string", [](TmList& l) { l.AddString("T", ""); }, Hex("00000000 01000000 54 03 00000000")},
      {"int64", [](TmList& l) { l.AddInt64("L", -2); }, Hex("00000000 01000000 4C 06 08000000 FEFFFFFFFFFFFFFF")},
      {"date-time", [](TmList& l) { l.AddDateTime("D", 2.5); },
       Hex("00000000 01000000 44 07 08000000 0000000000000440")},
      {"variant", [](TmList& l) { l.AddVariant("V", Variant(true)); }, Hex("00000000 01000000 56 09 05000000 0B00000001")},
      {"reference", [](TmList& l) {
         // A reference item has no size field on the wire: after the type byte comes only the
         // 4-byte value.
         TRefInfo ref;
         ref.Name = "P";
         ref.ItemType = hx::itReference;
         ref.Reference = 0x11223344;
         l.Append(std::move(ref));
       },
       Hex("00000000 01000000 50 08 44332211")},
      {"unknown type", [](TmList& l) { l.Append(RawItem("Z", 200, Hex("AB CD"))); },
       Hex("00000000 01000000 5A C8 02000000 ABCD")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmList list;
    c.add(list);
    // The helper puts the reserved bytes and a count of 1 in front of the item bytes.
    Bytes expected = wiretest::ItemBlock(1, c.item);
    EXPECT_EQ(ItemBlockOf(list), expected);
    // Reading gives the same block back.
    TmList reread;
    // Reading the block and writing it again must reproduce it byte for byte, including an unknown
    // type 200 with its size and data.
    ASSERT_TRUE(reread.ReadItemBlock(expected.data(), static_cast<int64_t>(expected.size())));
    EXPECT_EQ(ItemBlockOf(reread), expected);
  }
}

// Reading does not merge duplicate names ("A" and "a" both stay), Find returns the first match,
// and ids come from the wire (5 and 9) instead of from the counter.
TEST(TmListItemBlock, ReadKeepsDuplicateNamesAndIds) {
  Bytes block = wiretest::ItemBlock(2, Hex("05000000 01000000 41 03 01000000 78"
                                           "09000000 01000000 61 03 01000000 79"));
  TmList list;
  ASSERT_TRUE(list.ReadItemBlock(block.data(), static_cast<int64_t>(block.size())));
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Find("A"), 0);
  EXPECT_EQ(list.GetStringByName("a", ""), "x");
  EXPECT_EQ(list.Items(0).Id, 5);
  EXPECT_EQ(list.Items(1).Id, 9);
  EXPECT_EQ(list.Items(0).Size, 1);
}

// Without a size field, the item records Size as -1, and 78563412 read little-endian gives
// 0x12345678.
TEST(TmListItemBlock, ReferenceItemsReadWithSizeMinusOne) {
  Bytes block = wiretest::ItemBlock(1, Hex("00000000 01000000 50 08 78563412"));
  TmList list;
  ASSERT_TRUE(list.ReadItemBlock(block.data(), static_cast<int64_t>(block.size())));
  EXPECT_EQ(list.Items(0).Size, -1);
  EXPECT_EQ(list.Items(0).Reference, 0x12345678u);
}

// Examples: a count of 0xFFFFFFFF with only one item, a name length of 0xFFFFFFFF, a size
// 0x10000000 past the end, a size 0xFFFFFFFF beyond the int32 range, and a reference with 2 of its
// 4 bytes.
TEST(TmListItemBlock, MalformedBlocksAreRefused) {
  struct Case {
    const char* what;
    Bytes block;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"reserved bytes only", wiretest::Zeros(24)},
      {"count beyond the items", wiretest::ItemBlock(1, {})},
      {"huge count", wiretest::ItemBlock(0xFFFFFFFF, Hex("00000000 00000000 03 00000000"))},
      {"name longer than the block", wiretest::ItemBlock(1, Hex("00000000 FFFFFFFF 41 03"))},
      {"missing item type", wiretest::ItemBlock(1, Hex("00000000 01000000 41"))},
      {"string longer than the block", wiretest::ItemBlock(1, Hex("00000000 01000000 41 03 05000000 6162"))},
      {"size longer than the block", wiretest::ItemBlock(1, Hex("00000000 01000000 41 05 00000010 01"))},
      {"size beyond int32", wiretest::ItemBlock(1, Hex("00000000 01000000 41 05 FFFFFFFF"))},
      {"truncated reference", wiretest::ItemBlock(1, Hex("00000000 01000000 41 08 0102"))},
      {"second item truncated",
       wiretest::ItemBlock(2, Hex("00000000 01000000 41 01 01000000 01  00000000 01000000"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmList list;
    // Malformed input is reported by a false return, not by an exception.
    EXPECT_FALSE(list.ReadItemBlock(c.block.data(), static_cast<int64_t>(c.block.size())));
  }
}

// Append checks Size against the data it is given; a Size of 10 with no data raises and leaves the
// list unchanged.
TEST(TmListAppend, RefusesAnItemWhoseSizeDoesNotMatchItsData) {
  TmList list;
  TRefInfo item;
  item.Name = "X";
  item.ItemType = hx::itStream;
  item.Size = 10;  // but no data
  EXPECT_THROW(list.Append(std::move(item)), hx::HxException);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
