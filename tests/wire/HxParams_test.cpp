// ThxParams and TdataList: their encodings, lookups and malformed input.
#include "HxParams.h"

#include <gtest/gtest.h>

#include "HxDataList.h"
#include "HxException.h"
#include "HxList.h"
#include "HxStream.h"
#include "HxZCompress.h"
#include "wire/WireBytes.h"

namespace {

using hx::TdataList;
using hx::ThxParams;
using hx::TMemoryStream;
using hx::Variant;
using wiretest::Bytes;
using wiretest::Hex;

// Serializes through SaveToStream and returns the stream's bytes, so each test can compare the
// exact encoding against a hex literal.
Bytes Encode(const ThxParams& params) {
  TMemoryStream stream;
  params.SaveToStream(stream);
  return wiretest::Content(stream);
}

// Same as the ThxParams overload, but for TdataList, whose encoding starts with its own header.
Bytes Encode(const TdataList& list) {
  TMemoryStream stream;
  list.SaveToStream(stream);
  return wiretest::Content(stream);
}

TEST(Params, EmptyListIsAZeroCount) {
  ThxParams params;
  // An empty parameter set is only its 32-bit little-endian count, here zero.
  EXPECT_EQ(Encode(params), Hex("00000000"));
}

TEST(Params, EncodedFormCarriesEveryAttribute) {
  ThxParams params;
  params.AddValue("UID", Variant(int32_t{5}));
  hx::ThxParam& second = params.Add("x", Variant::Null(), 3);
  second.DataType = 7;
  second.Size = -2;
  // Each parameter is one DataType byte, a 32-bit name length and the name, a 32-bit Size, one
  // ParamType byte, then the value in the Variant encoding. AddValue leaves DataType 0, Size 0 and
  // ParamType 1. The second parameter's Size of -2 appears as FEFFFFFF and its null value as a tag
  // with no payload.
  const Bytes expected = Hex(
      "02000000"
      "00 03000000 554944 00000000 01 03000000 05000000"
      "07 01000000 78 FEFFFFFF 03 01000000");
  EXPECT_EQ(Encode(params), expected);

  ThxParams loaded;
  TMemoryStream stream;
  wiretest::Fill(stream, expected);
  loaded.LoadFromStream(stream);
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded.Items(0).Name, "UID");
  EXPECT_EQ(loaded.Items(0).ParamType, 1);
  EXPECT_EQ(loaded.Items(1).DataType, 7);
  EXPECT_EQ(loaded.Items(1).Size, -2);
  EXPECT_EQ(loaded.Items(1).ParamType, 3);
  EXPECT_TRUE(loaded.Items(1).Value.IsNull());
  // Re-encoding what was loaded must give the same bytes, so every attribute survives the round
  // trip.
  EXPECT_EQ(Encode(loaded), expected);
}

TEST(Params, DuplicateNamesStayAndLookupFindsTheFirst) {
  ThxParams params;
  params.AddValue("UID", Variant("first"));
  params.AddValue("uid", Variant("second"));
  EXPECT_EQ(params.Count(), 2);
  // Lookup ignores case, so "Uid" matches both entries and the first one added wins; AddValue kept
  // the second entry rather than replacing the first.
  EXPECT_EQ(params.GetValue("Uid", Variant::Null()).AsString(), "first");
  // GetValue returns the given default when no name matches, while Find signals absence with
  // nullptr.
  EXPECT_TRUE(params.GetValue("absent", Variant::Null()).IsNull());
  EXPECT_EQ(params.Find("absent"), nullptr);
  EXPECT_TRUE(params.Items(0).Value == Variant("first"));
  EXPECT_EQ(params.Find("UID"), &params.Items(0));
}

TEST(Params, CarriedInsideAListAsAStreamItem) {
  ThxParams params;
  params.AddValue("USERS", Variant::ArrayOf({Variant("ann"), Variant("bob")}));
  hx::TmList list;
  // The whole parameter set is stored as a single stream item in the list, under the given name.
  params.SaveToList("PARAMS", list);
  EXPECT_EQ(list.Items(0).ItemType, hx::itStream);

  ThxParams loaded;
  // The stale entry shows that LoadFromList replaces the current contents rather than appending.
  // The item name is matched without regard to case: "params" finds "PARAMS".
  loaded.AddValue("STALE", Variant(1));
  loaded.LoadFromList("params", list);
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_TRUE(loaded.GetValue("USERS", Variant()) == Variant::ArrayOf({Variant("ann"), Variant("bob")}));

  // An absent item or an empty stream leaves the parameters empty.
  loaded.LoadFromList("absent", list);
  EXPECT_EQ(loaded.Count(), 0);
  TMemoryStream empty;
  // An empty stream item is treated like an absent one: it clears the parameters instead of
  // raising.
  list.AddStream("EMPTY", &empty);
  loaded.AddValue("STALE", Variant(1));
  loaded.LoadFromList("EMPTY", list);
  EXPECT_EQ(loaded.Count(), 0);
}

TEST(Params, MalformedInputRaisesHxException) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each case breaks a different field of the layout above. A count or length larger than the
  // bytes left must raise HxException rather than read past the end.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short count", Hex("0100")},
      {"huge count", Hex("FFFFFFFF 00 00000000 00000000 00 01000000")},
      {"huge name length", Hex("01000000 00 FFFFFFF0 41 00000000 00 01000000")},
      {"ends inside the name", Hex("01000000 00 05000000 41 00000000 00 01000000")},
      {"ends before the value", Hex("01000000 00 04000000 41414141 00000000 00")},
      {"ends inside the value", Hex("01000000 00 01000000 41 00000000 00 03000000 0500")},
      {"unknown variant tag", Hex("01000000 00 01000000 41 00000000 00 09000000 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThxParams params;
    TMemoryStream stream;
    wiretest::Fill(stream, c.bytes);
    EXPECT_THROW(params.LoadFromStream(stream), hx::HxException);
  }
}

TEST(DataList, EmptyListBytes) {
  TdataList list;
  // The header is a 4-byte tag, a one-byte compression flag (0 here) and the 32-bit body length.
  // The empty body is just the zero count, so the length is 4.
  EXPECT_EQ(Encode(list), Hex("9D4EBA00 00 04000000 00000000"));
}

TEST(DataList, EntriesRoundTrip) {
  hx::TpiList list;
  EXPECT_EQ(list.Add("Name", 2, Variant(u"AB")), 0);
  list.Add("n2", 0, Variant::Null());
  // Body length 0x24 = 36. The count takes 4 bytes. The first entry takes 4+4+1+12 = 21: name
  // length, "Name", kind and a wide-string value. The second takes 4+2+1+4 = 11, with a null
  // value.
  const Bytes expected = Hex(
      "9D4EBA00 00 24000000"
      "02000000"
      "04000000 4E616D65 02 08000000 04000000 41004200"
      "02000000 6E32 00 01000000");
  EXPECT_EQ(Encode(list), expected);

  TdataList loaded;
  TMemoryStream stream;
  wiretest::Fill(stream, expected);
  loaded.LoadFromStream(stream);
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded.Names(0), "Name");
  EXPECT_EQ(loaded.Items(0).Kind, 2);
  EXPECT_TRUE(loaded.Items(0).Value == Variant(u"AB"));
  // IndexOf matches names without regard to case and returns -1 when none matches.
  EXPECT_EQ(loaded.IndexOf("NAME"), 0);
  EXPECT_EQ(loaded.IndexOf("none"), -1);
  // Loading must consume exactly the header and the declared body length.
  EXPECT_EQ(stream.Position(), stream.Size());
  // Delete shifts later entries down, so index 0 then names the second entry.
  loaded.Delete(0);
  EXPECT_EQ(loaded.Names(0), "n2");
}

TEST(DataList, CompressedBodyIsExpanded) {
  TdataList list;
  list.Add("A", 1, Variant(int32_t{42}));
  Bytes plain = Encode(list);
  TMemoryStream body, packed;
  // Skipping 9 bytes drops the tag, flag and length, leaving only the body to compress.
  wiretest::Fill(body, Bytes(plain.begin() + 9, plain.end()));
  hx::CompressStream(body, packed, hx::TZCompressionLevel::zcDefault);
  // The rebuilt header sets the flag byte to 1 and carries the compressed length; LoadFromStream
  // expands the body before parsing it.
  Bytes compressed = wiretest::Concat({Hex("9D4EBA00 01"), wiretest::U32(static_cast<uint32_t>(packed.Size())),
                                       wiretest::Content(packed)});
  TdataList loaded;
  TMemoryStream stream;
  wiretest::Fill(stream, compressed);
  loaded.LoadFromStream(stream);
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(loaded.Items(0).Value.AsInteger(), 42);
}

TEST(DataList, MalformedInputRaises) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The cases include a tag one byte off from the expected one and a declared body length one byte
  // longer than the data. Others have counts or name lengths far beyond the declared body.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"wrong magic", Hex("9D4EBA01 00 04000000 00000000")},
      {"body length beyond the data", Hex("9D4EBA00 00 05000000 00000000")},
      {"body without a count", Hex("9D4EBA00 00 02000000 0000")},
      {"huge count", Hex("9D4EBA00 00 0D000000 FFFFFF0F 00000000 00 01000000")},
      {"huge name length", Hex("9D4EBA00 00 0D000000 01000000 FFFFFF0F 00 01000000")},
      {"ends before the kind", Hex("9D4EBA00 00 0D000000 01000000 05000000 4141414141")},
      {"value cut short", Hex("9D4EBA00 00 0E000000 01000000 00000000 00 03000000 05")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TdataList list;
    TMemoryStream stream;
    wiretest::Fill(stream, c.bytes);
    EXPECT_THROW(list.LoadFromStream(stream), hx::HxException);
  }
  // A damaged compressed body raises the compression error.
  TdataList list;
  TMemoryStream stream;
  wiretest::Fill(stream, Hex("9D4EBA00 01 04000000 01020304"));
  // The failure propagates as EZCompressionError, not wrapped in HxException.
  EXPECT_THROW(list.LoadFromStream(stream), hx::EZCompressionError);
}

}  // namespace
