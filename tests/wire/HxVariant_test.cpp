// Variant values: the exact bytes of the encoding, the kinds that decode as a
// neighbouring kind, refusal of bad input, and the conversions applications use.
#include "HxVariant.h"

#include <gtest/gtest.h>

#include <cmath>

#include "HxException.h"
#include "support/Bytes.h"

namespace hx {
namespace {

using test::Bytes;
using test::FromHex;

// Writes one value with SaveVariant and returns the raw bytes.
Bytes Encode(const Variant& value) {
  TMemoryStream stream;
  SaveVariant(value, stream);
  return test::StreamBytes(stream);
}

// Reads one value from the bytes; when left is given, it receives the count of bytes the read did
// not consume.
Variant Decode(const Bytes& bytes, int64_t* left = nullptr) {
  TMemoryStream stream;
  test::Fill(stream, bytes);
  Variant value = LoadVariant(stream);
  if (left) *left = stream.Remaining();
  return value;
}

// decoded can differ from value because several kinds are written as a neighbouring kind and read
// back as that kind.
struct EncodingCase {
  const char* name;
  Variant value;
  const char* hex;   // the encoding
  Variant decoded;   // what reading it back gives
};

class VariantEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(VariantEncoding, WritesExactBytesAndReadsBackTheMappedKind) {
  const auto& c = GetParam();
  // Comparing hex text gives a readable difference when the bytes disagree.
  EXPECT_EQ(test::ToHex(Encode(c.value)), test::ToHex(FromHex(c.hex)));
  int64_t left = -1;
  Variant back = Decode(FromHex(c.hex), &left);
  EXPECT_EQ(back, c.decoded) << back.Debug() << " vs " << c.decoded.Debug();
  // The whole encoding must be consumed, so no trailing byte is left for the next value.
  EXPECT_EQ(left, 0) << "the whole encoding is consumed";
}

// A variant array whose two elements have different kinds.
Variant ArrayOfIntAndX() { return Variant::ArrayOf({Variant(int32_t{1}), Variant(u"x")}); }

INSTANTIATE_TEST_SUITE_P(
    Table, VariantEncoding,
    ::testing::Values(
        EncodingCase{"EmptyBecomesNull", Variant(), "00 00 00 00", Variant::Null()},
        EncodingCase{"Null", Variant::Null(), "01 00 00 00", Variant::Null()},
        EncodingCase{"EmptySingleByteString", Variant(""), "00 01 00 00 00 00 00 00", Variant("")},
        EncodingCase{"SingleByteString", Variant("hi"), "00 01 00 00 02 00 00 00 68 69", Variant("hi")},
        EncodingCase{"WideString", Variant(u"AB"), "08 00 00 00 04 00 00 00 41 00 42 00", Variant(u"AB")},
        EncodingCase{"WideArgumentBecomesWide", Variant::StrArg(u"A"), "48 00 00 00 02 00 00 00 41 00", Variant(u"A")},
        EncodingCase{"BooleanTrue", Variant(true), "0B 00 00 00 01", Variant(true)},
        EncodingCase{"BooleanFalse", Variant(false), "0B 00 00 00 00", Variant(false)},
        EncodingCase{"ShortIntWidensToSmallint", Variant(int8_t{-1}), "10 00 00 00 FF FF", Variant(int16_t{-1})},
        EncodingCase{"Smallint", Variant(int16_t{-2}), "02 00 00 00 FE FF", Variant(int16_t{-2})},
        EncodingCase{"WordWidensToLongWord", Variant(uint16_t{65535}), "12 00 00 00 FF FF 00 00", Variant(uint32_t{65535})},
        EncodingCase{"LongWord", Variant(uint32_t{0xDEADBEEF}), "13 00 00 00 EF BE AD DE", Variant(uint32_t{0xDEADBEEF})},
        EncodingCase{"Integer", Variant(int32_t{7}), "03 00 00 00 07 00 00 00", Variant(int32_t{7})},
        EncodingCase{"Byte", Variant(uint8_t{200}), "11 00 00 00 C8", Variant(uint8_t{200})},
        EncodingCase{"Int64Negative", Variant(-5LL), "14 00 00 00 02 00 00 00 2D 35", Variant(-5LL)},
        EncodingCase{"Int64BeyondInt32", Variant(4294967298LL),
                     "14 00 00 00 0A 00 00 00 34 32 39 34 39 36 37 32 39 38", Variant(4294967298LL)},
        EncodingCase{"Int64Zero", Variant(0LL), "14 00 00 00 01 00 00 00 30", Variant(0LL)},
        EncodingCase{"CurrencyOneAndAHalf", Variant::CurrencyFromDouble(1.5), "06 00 00 00 98 3A 00 00 00 00 00 00",
                     Variant::Currency(15000)},
        EncodingCase{"Double", Variant(1.0), "05 00 00 00 00 00 00 00 00 00 F0 3F", Variant(1.0)},
        EncodingCase{"SingleIsWrittenAsDouble", Variant(0.5f), "05 00 00 00 00 00 00 00 00 00 E0 3F", Variant(0.5)},
        EncodingCase{"DecimalIsWrittenAsDouble", Variant::Decimal(2.0), "05 00 00 00 00 00 00 00 00 00 00 40",
                     Variant(2.0)},
        EncodingCase{"Date", Variant::Date(2.0), "07 00 00 00 00 00 00 00 00 00 00 40", Variant::Date(2.0)},
        EncodingCase{"EmptyByteArrayBecomesNull", Variant::ByteArray(std::vector<uint8_t>{}), "11 20 00 00 00 00 00 00",
                     Variant::Null()},
        EncodingCase{"ByteArray", Variant::ByteArray({1, 2, 3}), "11 20 00 00 03 00 00 00 01 02 03",
                     Variant::ByteArray({1, 2, 3})},
        EncodingCase{"ByteArrayNotZeroBasedIsRebased", Variant::ByteArray({9, 8}, 5), "11 20 00 00 02 00 00 00 09 08",
                     Variant::ByteArray({9, 8})},
        EncodingCase{"ArrayOfVariants", ArrayOfIntAndX(),
                     "0C 20 00 00 00 00 00 00 01 00 00 00 03 00 00 00 01 00 00 00 08 00 00 00 02 00 00 00 78 00",
                     ArrayOfIntAndX()},
        EncodingCase{"IntegerArrayComesBackAsVariantArray",
                     Variant::Array(varInteger, 5, {Variant(int32_t{10}), Variant(int32_t{11})}),
                     "03 20 00 00 05 00 00 00 06 00 00 00 03 00 00 00 0A 00 00 00 03 00 00 00 0B 00 00 00",
                     Variant::Array(varVariant, 5, {Variant(int32_t{10}), Variant(int32_t{11})})},
        EncodingCase{"EmptyVariantArray", Variant::ArrayOf({}), "0C 20 00 00 00 00 00 00 FF FF FF FF",
                     Variant::ArrayOf({})}),
    [](const auto& info) { return std::string(info.param.name); });

// A decode-only case: bytes this code never writes but must still read.
struct DecodeCase {
  const char* name;
  const char* hex;
  Variant decoded;
};

class VariantDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(VariantDecoding, ReadsTagsWrittenOnlyByOtherPeers) {
  const auto& c = GetParam();
  Variant back = Decode(FromHex(c.hex));
  EXPECT_EQ(back, c.decoded) << back.Debug();
}

// Tags 4 and 0x0E both read an 8-byte double. A wide string with an odd byte count keeps only
// whole 16-bit units, so 3 bytes give one character.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantDecoding,
    ::testing::Values(DecodeCase{"BooleanAnyNonZeroIsTrue", "0B 00 00 00 02", Variant(true)},
                      DecodeCase{"Tag4ReadsADouble", "04 00 00 00 00 00 00 00 00 00 F0 3F", Variant(1.0)},
                      DecodeCase{"Tag14ReadsADouble", "0E 00 00 00 00 00 00 00 00 00 F0 3F", Variant(1.0)},
                      DecodeCase{"Int64EmptyTextIsZero", "14 00 00 00 00 00 00 00", Variant(0LL)},
                      DecodeCase{"WideOddCountDropsTheLastByte", "08 00 00 00 03 00 00 00 41 00 42", Variant(u"A")},
                      DecodeCase{"EmptyWideString", "08 00 00 00 00 00 00 00", Variant(u"")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantEncoding, WideStringWithOddCountConsumesTheOddByte) {
  int64_t left = -1;
  Decode(FromHex("08 00 00 00 03 00 00 00 41 00 42 FF"), &left);
  // The odd byte is still consumed; of the extra trailing FF, only 1 byte is left.
  EXPECT_EQ(left, 1);
}

TEST(VariantEncoding, LargeByteArrayRoundTripsAsOneBlock) {
  std::vector<uint8_t> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  Variant value = Variant::ByteArray(bytes);
  Bytes encoded = Encode(value);
  // The 8 extra bytes are the 4-byte tag and the 4-byte count; the data itself follows as one
  // block.
  ASSERT_EQ(encoded.size(), bytes.size() + 8);
  EXPECT_EQ(Decode(encoded).Bytes(), bytes);
}

TEST(VariantEncoding, VoiceBlockShape) {
  // The console's voice message: [samples, x, y].
  std::vector<uint8_t> samples(400, 0x80);
  // A nested array mixing a byte array with integers must keep bounds 0..2 and each element's
  // kind.
  Variant voice = Variant::ArrayOf({Variant::ByteArray(samples), Variant(int32_t{320}), Variant(int32_t{200})});
  Variant back = Decode(Encode(voice));
  ASSERT_TRUE(back.IsArray());
  EXPECT_EQ(back.LowBound(), 0);
  EXPECT_EQ(back.HighBound(), 2);
  EXPECT_EQ(back.Element(0).Bytes(), samples);
  EXPECT_EQ(back.Element(1).AsInteger(), 320);
  EXPECT_EQ(back.Element(2).AsInteger(), 200);
}

// ---- Refusals --------------------------------------------------------------

struct SaveRefusal {
  VarType type;
  // The exact exception text, giving the full type code in four hex digits.
  const char* message;
};

class VariantSaveRefusal : public ::testing::TestWithParam<SaveRefusal> {};

TEST_P(VariantSaveRefusal, RaisesWithTheHexCodeAndKeepsTheTag) {
  TMemoryStream stream;
  try {
    SaveVariant(Variant::OfType(GetParam().type), stream);
    FAIL() << "no exception";
  } catch (const HxException& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  // SaveVariant writes the tag before refusing the value, so those 4 bytes remain in the stream.
  EXPECT_EQ(stream.Size(), 4) << "the tag already written stays";
}

// The code in the message is the full type with its flags: varByRef|varInteger gives $4003, and a
// bare varArray gives $2000.
INSTANTIATE_TEST_SUITE_P(Table, VariantSaveRefusal,
                         ::testing::Values(SaveRefusal{varDispatch, "Invalid data format to save: $0009"},
                                           SaveRefusal{varError, "Invalid data format to save: $000A"},
                                           SaveRefusal{varUnknown, "Invalid data format to save: $000D"},
                                           SaveRefusal{varVariant, "Invalid data format to save: $000C"},
                                           SaveRefusal{varByRef | varInteger, "Invalid data format to save: $4003"},
                                           SaveRefusal{varArray, "Invalid data format to save: $2000"}));

struct LoadRefusal {
  const char* name;
  const char* hex;
  const char* message;  // substring of the exception text
};

class VariantLoadRefusal : public ::testing::TestWithParam<LoadRefusal> {};

// Huge counts and lengths are refused by comparing them with the bytes remaining, before any
// storage is set aside for them.
TEST_P(VariantLoadRefusal, RaisesHxExceptionWithoutAllocatingForAbsentData) {
  const auto& c = GetParam();
  try {
    Decode(FromHex(c.hex));
    FAIL() << "no exception";
  } catch (const HxException& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

// Bad tags are reported with their full 32-bit value. Truncated tags and payloads raise "ends
// inside a value". Sizes beyond what remains raise "exceeds the remaining", and a low bound above
// the high bound raises "array bounds". In ArrayShortOfElements, bounds 0..2 need three elements
// but only two follow.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantLoadRefusal,
    ::testing::Values(
        LoadRefusal{"Tag9", "09 00 00 00", "Invalid data format to load: $0009"},
        LoadRefusal{"NegativeTag", "FF FF FF FF", "Invalid data format to load: $FFFFFFFF"},
        LoadRefusal{"Tag0x3000", "00 30 00 00", "Invalid data format to load: $3000"},
        LoadRefusal{"NoTag", "03 00", "ends inside a value"},
        LoadRefusal{"TruncatedInteger", "03 00 00 00 07 00", "ends inside a value"},
        LoadRefusal{"HugeByteArray", "11 20 00 00 FF FF FF FF 01 02", "exceeds the remaining"},
        LoadRefusal{"HugeWideString", "08 00 00 00 00 00 00 80", "exceeds the remaining"},
        LoadRefusal{"HugeSingleByteString", "00 01 00 00 FF FF FF 7F 41", "exceeds the remaining"},
        LoadRefusal{"HugeArray", "0C 20 00 00 00 00 00 80 FF FF FF 7F", "exceeds the remaining"},
        LoadRefusal{"ReversedBounds", "0C 20 00 00 05 00 00 00 01 00 00 00", "array bounds"},
        LoadRefusal{"ArrayShortOfElements", "0C 20 00 00 00 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00",
                    "exceeds the remaining"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantLoadRefusal, NestingDeeperThanTheLimitIsRefused) {
  // Each level is an array with bounds 0..0 whose single element is the next level; the innermost
  // element is a Null.
  auto nested = [](int depth) {
    Bytes bytes;
    for (int i = 0; i < depth; ++i) {
      Bytes level = FromHex("0C 20 00 00 00 00 00 00 00 00 00 00");  // one element: the next level
      bytes.insert(bytes.end(), level.begin(), level.end());
    }
    Bytes leaf = FromHex("01 00 00 00");
    bytes.insert(bytes.end(), leaf.begin(), leaf.end());
    return bytes;
  };
  // Exactly kMaxVariantNesting array levels load, and one more is refused.
  EXPECT_NO_THROW(Decode(nested(kMaxVariantNesting)));
  EXPECT_THROW(Decode(nested(kMaxVariantNesting + 1)), HxException);
  // Depth is limited before the stack runs out, so 100000 levels raise instead of crashing.
  EXPECT_THROW(Decode(nested(100000)), HxException) << "no stack overflow on deep input";
}

TEST(VariantLoadRefusal, Int64TextThatIsNotANumberRaisesAConversionError) {
  // Int64 text is parsed as a decimal number; "12x" fails with EConvertError rather than
  // HxException.
  EXPECT_THROW(Decode(FromHex("14 00 00 00 03 00 00 00 31 32 78")), EConvertError);
  // Twenty nines exceed the 64-bit range and fail the same way.
  EXPECT_THROW(Decode(FromHex("14 00 00 00 14 00 00 00 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39 39")),
               EConvertError)
      << "beyond 64 bits";
}

// ---- Stream helpers ------------------------------------------------------------

TEST(VariantStreams, WriteAndReadString) {
  TMemoryStream stream;
  // Each string is a 32-bit length, then its bytes; an empty string is the zero length alone.
  WriteString(stream, "");
  WriteString(stream, "abc");
  EXPECT_EQ(test::ToHex(test::StreamBytes(stream)), "00 00 00 00 03 00 00 00 61 62 63");
  stream.SetPosition(0);
  EXPECT_EQ(ReadString(stream), "");
  EXPECT_EQ(ReadString(stream), "abc");
  // After both strings the stream is exhausted, so reading a third length raises EReadError.
  EXPECT_THROW(ReadString(stream), EReadError) << "nothing left for the length";
}

TEST(VariantStreams, ByteArrayConversions) {
  TMemoryStream empty;
  // An empty stream gives Null, while an empty buffer gives an empty byte array with bounds 0..-1.
  EXPECT_TRUE(StreamToByteArray(empty).IsNull());
  Variant none = BufferToByteArray(nullptr, 0);
  EXPECT_TRUE(none.IsByteArray());
  EXPECT_EQ(none.HighBound(), -1);

  TMemoryStream source;
  test::Fill(source, {5, 6, 7});
  source.SetPosition(2);  // the whole stream is taken whatever its position
  Variant bytes = StreamToByteArray(source);
  EXPECT_EQ(bytes, Variant::ByteArray({5, 6, 7}));

  TMemoryStream out;
  out.WriteValue<uint8_t>(1);
  // ByteArrayToStream appends at the current position. Null, Empty and an empty byte array add
  // nothing, so only 05 06 07 follow the leading 01.
  ByteArrayToStream(bytes, out);
  ByteArrayToStream(Variant::Null(), out);
  ByteArrayToStream(Variant(), out);
  ByteArrayToStream(none, out);
  EXPECT_EQ(test::ToHex(test::StreamBytes(out)), "01 05 06 07");
}

// ---- Conversions -----------------------------------------------------------------

TEST(VariantConversions, ToString) {
  struct Case {
    Variant value;
    const char* text;
  };
  // Currency prints its stored value divided by 10000, and wide text is converted to UTF-8. A Date
  // of 2.0 prints as 1900-01-01; the fraction .5 adds the time 12:00:00.
  const Case cases[] = {
      {Variant(), ""},
      {Variant(true), "True"},
      {Variant(int32_t{-42}), "-42"},
      {Variant(uint32_t{4000000000u}), "4000000000"},
      {Variant(1.5), "1.5"},
      {Variant::Currency(15000), "1.5"},
      {Variant::Currency(-10001), "-1.0001"},
      {Variant(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9"},
      {Variant::Date(2.0), "1900-01-01"},
      {Variant::Date(45000.5), "2023-03-15 12:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.AsString(), c.text) << c.value.Debug();
  EXPECT_THROW(Variant::Null().AsString(), EVariantError);
  // VarToStr is the lenient form: Null becomes an empty string instead of raising.
  EXPECT_EQ(VarToStr(Variant::Null()), "");
  EXPECT_THROW(Variant::ByteArray({1}).AsString(), EVariantError);
}

TEST(VariantConversions, ToIntegerAndBoolean) {
  // Text is trimmed before parsing, and doubles round half to even. True converts to -1 and Empty
  // to 0, while an Int64 beyond 32 bits and Null raise.
  EXPECT_EQ(Variant("  12 ").AsInteger(), 12);
  EXPECT_EQ(Variant(2.5).AsInteger(), 2) << "half to even";
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant().AsInteger(), 0);
  EXPECT_THROW(Variant("x1").AsInteger(), EVariantError);
  EXPECT_THROW(Variant(5000000000LL).AsInteger(), EVariantError);
  EXPECT_THROW(Variant::Null().AsInteger(), EVariantError);
  // AsBoolean accepts True or False text in any case and treats numbers as true when non-zero;
  // other text raises.
  EXPECT_TRUE(Variant("TRUE").AsBoolean());
  EXPECT_FALSE(Variant("false").AsBoolean());
  EXPECT_TRUE(Variant(int32_t{3}).AsBoolean());
  EXPECT_FALSE(Variant(0.0).AsBoolean());
  EXPECT_THROW(Variant("maybe").AsBoolean(), EVariantError);
}

TEST(VariantConversions, AdditionConcatenatesStrings) {
  // The console joins a question's sender and text this way.
  EXPECT_EQ((Variant("bob") + Variant(": ") + Variant("why?")).AsString(), "bob: why?");
  // A wide operand makes the result a wide string.
  EXPECT_EQ((Variant(u"a") + Variant("b")).Type(), varOleStr);
  // Null absorbs the sum, while Empty leaves the other operand unchanged.
  EXPECT_TRUE((Variant("a") + Variant::Null()).IsNull());
  EXPECT_EQ(Variant() + Variant("a"), Variant("a"));
  EXPECT_EQ(Variant(int32_t{2}) + Variant(int32_t{3}), Variant(int32_t{5}));
  // The result is a Double, not an Integer.
  EXPECT_EQ(Variant(int32_t{2}) + Variant("3"), Variant(5.0)) << "a numeric string beside a number is a number";
  // Int32 overflow widens to Int64: 2147483647 + 1 gives 2147483648.
  EXPECT_EQ(Variant(int32_t{0x7FFFFFFF}) + Variant(int32_t{1}), Variant(2147483648LL));
  EXPECT_THROW(Variant(int32_t{1}) + Variant("x"), EVariantError);
  // Arrays cannot take part in addition.
  EXPECT_THROW(Variant::ArrayOf({}) + Variant("x"), EVariantError);
}

TEST(VariantConversions, TypedArrayConvertsItsElements) {
  // Elements are converted to the array's element type on construction: "7" and 2.0 become the
  // Integers 7 and 2.
  Variant a = Variant::Array(varInteger, 0, {Variant("7"), Variant(2.0)});
  EXPECT_EQ(a.Type(), varArray | varInteger);
  EXPECT_EQ(a.Element(0), Variant(int32_t{7}));
  EXPECT_EQ(a.Element(1), Variant(int32_t{2}));
  // Index 2 is beyond the high bound of 1 and raises.
  EXPECT_THROW(a.Element(2), EVariantError);
  // With low bound 1, the valid indices are 1 and 2, so Element(2) is the second byte.
  Variant b = Variant::Array(varByte, 1, {Variant(int32_t{1}), Variant(int32_t{2})});
  EXPECT_TRUE(b.IsByteArray());
  EXPECT_EQ(b.LowBound(), 1);
  EXPECT_EQ(b.Element(2), Variant(uint8_t{2}));
}

TEST(VariantConversions, Utf8RoundTripAndInvalidBytes) {
  std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // The text covers 1-, 2-, 3- and 4-byte UTF-8 sequences; the last needs a surrogate pair in
  // UTF-16.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  // Each byte that is not valid UTF-8 becomes the code point with the same value.
  EXPECT_EQ(Utf8ToUtf16("\xff\xc3"), std::u16string(u"\u00ff\u00c3")) << "invalid bytes read as Latin-1";
}

}  // namespace
}  // namespace hx
