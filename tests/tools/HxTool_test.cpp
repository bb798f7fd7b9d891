// hxtool: the JSON reader, the packet description (every packet must come back
// byte for byte), and the program's handling of good and bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HxList.h"
#include "HxPacket.h"
#include "HxPacketFormat.h"
#include "HxParams.h"
#include "HxStream.h"
#include "HxStreamBase.h"
#include "HxVariant.h"
#include "HxZCompress.h"
#include "Json.h"
#include "PacketJson.h"
#include "wire/WireBytes.h"

namespace {

using hxtool::Json;
using wiretest::Bytes;
using wiretest::Hex;

// ---- Fixtures: packets of every shape ----------------------------------------------

Bytes Save(const hx::TmList& list) {
  // Writes the list as a whole packet into memory and returns the stream's bytes.
  hx::TMemoryStream stream;
  list.SaveToStream(stream);
  return wiretest::Content(stream);
}

// Builds an item with any type, id and bytes, bypassing the typed Add methods, so packets can hold
// items whose bytes do not fit their type. Empty data leaves Data unset with Size 0.
hx::TRefInfo RawItem(std::string name, uint8_t type, const Bytes& data, int32_t id = 0) {
  hx::TRefInfo item;
  item.Name = std::move(name);
  item.Id = id;
  item.ItemType = type;
  item.Size = static_cast<int32_t>(data.size());
  if (!data.empty()) {
    item.Data.reset(static_cast<uint8_t*>(std::malloc(data.size())));
    std::memcpy(item.Data.get(), data.data(), data.size());
  }
  return item;
}

// Wraps a single item in a packet of its own.
Bytes PacketOfItem(hx::TRefInfo item) {
  hx::TmList list;
  list.Append(std::move(item));
  return Save(list);
}

struct NamedPacket {
  std::string what;
  Bytes bytes;
};

// Gathers well-formed, odd and malformed packets, each named for SCOPED_TRACE and looked up by
// name elsewhere. Every one must survive describe then encode byte for byte.
std::vector<NamedPacket> MixedPackets() {
  std::vector<NamedPacket> out;
  hx::TmList id;
  id.AddInteger("ID", 7);
  out.push_back({"79-byte packet", Save(id)});

  hx::TMemoryStream ping, pong;
  hx::BuildPingPacket(ping);
  hx::BuildPongPacket(pong, -3);
  out.push_back({"ping", wiretest::Content(ping)});
  out.push_back({"pong", wiretest::Content(pong)});

  hx::TmList voice;
  // Four string items whose values are their own names.
  for (const char* name : {"ID", "NORESULT", "SENDER", "COMMAND"}) voice.AddString(name, name);
  voice.AddString("TYPE", "BROADCAST");
  voice.AddString("USERS", "");
  voice.AddVariant("DATA", hx::Variant::ArrayOf({hx::Variant::ByteArray(Bytes(400, 0x80)), hx::Variant(int32_t{10}),
                                                 hx::Variant(int32_t{-20})}));
  out.push_back({"voice block", Save(voice)});

  hx::TmList every;
  every.AddByte("RESULT", 1);
  every.AddInt64("BIG", -(int64_t{1} << 40));
  // A date of -0.0 checks that the sign of zero survives.
  every.AddDateTime("WHEN", -0.0);
  every.AddDateTime("LATER", 45123.123456789);
  // Quotes, backslashes, control characters, DEL and non-ASCII text all go through the JSON string
  // escaping.
  every.AddString("MSG", "quote \" backslash \\ tab \t nl \n del \x7F \x01 ü €");
  every.AddVariant("WIDE", hx::Variant(u"AB \U0001F600"));
  every.AddVariant("CUR", hx::Variant::Currency(15000));
  every.AddVariant("ARR", hx::Variant::Array(hx::varInteger, 5, {hx::Variant(int32_t{1}), hx::Variant(int32_t{2})}));
  every.AddVariant("NEST", hx::Variant::ArrayOf({hx::Variant::ArrayOf({hx::Variant::ArrayOf({})})}));
  hx::ThxParams params;
  params.AddValue("UID", hx::Variant("0123456789ABCDEF0123456789ABCDEF"));
  // The params are stored as one nested item of the list.
  params.SaveToList("PARAMS", every);
  // A nested list item with a non-zero id, holding the small packet above.
  every.Append(RawItem("LIST", hx::itList, Save(id), 41));
  every.Append(RawItem("RAW", hx::itBuffer, Hex("000102")));
  every.Append(RawItem("EMPTY", hx::itStream, {}));
  // 200 is not one of the item type constants used here.
  every.Append(RawItem("ODD", 200, Hex("AB")));
  every.Append(RawItem("ID", hx::itInteger, Hex("0102"), 9));  // too short for its type; duplicate name
  every.Append(RawItem("\xFF\xFE", hx::itByte, Hex("05")));   // a name that is not UTF-8
  hx::TRefInfo ref;
  ref.Name = "OBJ";
  ref.ItemType = hx::itReference;
  // A reference with every bit set.
  ref.Reference = 0xFFFFFFFF;
  every.Append(std::move(ref));
  out.push_back({"every item type", Save(every)});

  // Variant encodings that do not come back from the Variant class unchanged.
  const std::vector<Bytes> odd = {
      Hex("00000000"),                       // Empty (reads back as Null)
      Hex("10000000 FFFF"),                  // 8-bit integer, widened on the wire
      Hex("04000000 000000000000F83F"),      // single written with its own tag
      Hex("0E000000 000000000000F87F"),      // decimal tag with a NaN body
      Hex("0B000000 02"),                    // Boolean byte 2
      Hex("08000000 03000000 410042"),       // wide string of odd length
      Hex("08000000 02000000 00D8"),         // lone surrogate
      Hex("48000000 02000000 4100"),         // wide string argument
      Hex("14000000 02000000 2B35"),         // 64-bit text "+5"
      Hex("00010000 02000000 FF00"),         // single-byte string, not UTF-8
      Hex("11200000 00000000"),              // empty byte array
      Hex("03200000 FFFFFFFF FFFFFFFF 03000000 07000000"),  // int array with bounds -1 .. -1
      Hex("0C200000 05000000 04000000"),     // empty array with low bound 5
      Hex("12000000 FFFFFFFF"),              // word
      Hex("06000000 0100000000000080"),      // currency, most negative-ish
      Hex("07000000 0000000000000080"),      // date -0.0
  };
  // Each odd variant is wrapped in a packet of its own, named by its index.
  for (size_t i = 0; i < odd.size(); ++i) {
    out.push_back({"odd variant " + std::to_string(i), PacketOfItem(RawItem("V", hx::itVariant, odd[i]))});
  }
  out.push_back({"undecodable variant", PacketOfItem(RawItem("V", hx::itVariant, Hex("09000000")))});
  out.push_back({"variant with trailing bytes", PacketOfItem(RawItem("V", hx::itVariant, Hex("01000000 00")))});
  out.push_back({"nested list that is not a packet", PacketOfItem(RawItem("L", hx::itList, Hex("0102")))});

  hx::TmList compressed;
  // A minimum size of 0 makes the list compress even though it would anyway skip small bodies.
  compressed.Compress = true;
  compressed.MinCompressSize = 0;
  compressed.AddString("MSG", std::string(5000, 'x'));
  out.push_back({"compressed", Save(compressed)});

  // The same items compressed at another level: items shown, body kept.
  {
    hx::TMemoryStream block, packed;
    // The item block is written, rewound so CompressStream reads it from the start, and packed at
    // another level than the list itself uses.
    compressed.WriteItemBlock(block);
    block.SetPosition(0);
    hx::CompressStream(block, packed, hx::TZCompressionLevel::zcMax);
    out.push_back({"compressed elsewhere", wiretest::ListPacket(wiretest::Content(packed), 1)});
  }
  out.push_back({"compressed body that does not expand", wiretest::ListPacket(Hex("0102030405"), 1)});

  hx::THXStreamBase component;
  // The send hook XORs every byte with 0xA5 and marks the stream as encrypted. The describer
  // cannot read the items, so this packet is described with a body and no items.
  component.OnSendStream = [](std::unique_ptr<hx::TMemoryStream>& stream, bool, bool& crypt) {
    for (int64_t i = 0; i < stream->Size(); ++i) stream->Memory()[i] ^= 0xA5;
    crypt = true;
  };
  hx::TmList crypt(&component);
  crypt.AddString("USERNAME", "ann");
  out.push_back({"crypt", Save(crypt)});

  const Bytes block = wiretest::ItemBlock(0, {});
  // Byte 20 lies in the header's reserved area; setting it makes the describer fall back to raw.
  Bytes reserved = wiretest::ListPacket(block);
  reserved[20] = 1;
  out.push_back({"header with reserved bytes set", reserved});
  Bytes flag = wiretest::ListPacket(block);
  // A compress flag of 2 is neither false nor true.
  flag[hx::kListIsCompressOffset] = 2;
  out.push_back({"compress flag 2", flag});
  out.push_back({"trailing bytes after the body",
                 wiretest::Concat({wiretest::ListPacket(block, 0, 0, 60 + 3), Hex("AABBCC")})});
  Bytes itemReserved = block;
  // Sets a reserved byte in the item block; the items stay readable but the body is kept alongside
  // them.
  itemReserved[3] = 9;
  out.push_back({"item block reserved bytes set", wiretest::ListPacket(itemReserved)});
  out.push_back({"bytes after the last item", wiretest::ListPacket(wiretest::Concat({block, Hex("00")}))});
  out.push_back({"malformed item block", wiretest::ListPacket(wiretest::ItemBlock(5, {}))});
  out.push_back({"control packet with other text",
                 wiretest::Concat({Hex("12000000 0D000000 06000000"), wiretest::Ascii("^PANG^")})});
  out.push_back({"ping with a trailing byte", wiretest::Concat({Hex("13000000 0D000000 06000000"),
                                                               wiretest::Ascii("^PING^"), Hex("00")})});
  // The smallest length, 4, which covers only the length field itself.
  out.push_back({"packet of its length only", Hex("04000000")});
  out.push_back({"unknown packet kind", Hex("0C000000 07000000 01020304")});
  return out;
}

// Describes the packet, writes the description as text and parses it back before encoding, so both
// the JSON writer and the parser are exercised.
Bytes RoundTrip(const Bytes& packet, Json* description = nullptr) {
  Json json = hxtool::DescribePacket(packet.data(), packet.size());
  std::string line = hxtool::WriteJson(json);
  // The program writes one packet per line, so a description containing a newline would break the
  // stream.
  EXPECT_EQ(line.find('\n'), std::string::npos) << "a description must fit one line";
  if (description) *description = json;
  return hxtool::EncodePacket(hxtool::ParseJson(line));
}

// Gives "" when there is no kind member.
std::string KindOf(const Json& json) { return json.Find("kind") ? json.Find("kind")->text : ""; }

TEST(HxToolDescribe, EveryPacketComesBackByteForByte) {
  for (const NamedPacket& p : MixedPackets()) {
    SCOPED_TRACE(p.what);
    Json json;
    // On a mismatch the description is printed to show which form was chosen.
    EXPECT_EQ(RoundTrip(p.bytes, &json), p.bytes) << hxtool::WriteJson(json);
  }
}

TEST(HxToolDescribe, FormsChosenForEachShape) {
  struct Case {
    std::string what;
    std::string kind;
    bool hasItems;
    bool hasBody;
  };
  const std::vector<Case> cases = {
      {"79-byte packet", "list", true, false},
      {"ping", "ping", false, false},
      {"pong", "pong", false, false},
      {"compressed", "list", true, false},
      {"compressed elsewhere", "list", true, true},
      {"compressed body that does not expand", "list", false, true},
      {"crypt", "list", false, true},
      {"header with reserved bytes set", "raw", false, false},
      {"trailing bytes after the body", "raw", false, false},
      {"item block reserved bytes set", "list", true, true},
      {"malformed item block", "list", false, true},
      {"control packet with other text", "raw", false, false},
      {"ping with a trailing byte", "raw", false, false},
      {"unknown packet kind", "raw", false, false},
  };
  std::vector<NamedPacket> packets = MixedPackets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NamedPacket* found = nullptr;
    // Keeps the last packet with the wanted name; ASSERT_NE catches a name that is missing.
    for (const NamedPacket& p : packets) found = p.what == c.what ? &p : found;
    ASSERT_NE(found, nullptr);
    Json json = hxtool::DescribePacket(found->bytes.data(), found->bytes.size());
    EXPECT_EQ(KindOf(json), c.kind);
    EXPECT_EQ(json.Find("items") != nullptr, c.hasItems);
    EXPECT_EQ(json.Find("body") != nullptr, c.hasBody);
  }
}

TEST(HxToolDescribe, ItemsAndVariantsReadable) {
  hx::TmList list;
  list.AddInteger("ID", 7);
  list.AddVariant("DATA", hx::Variant::ArrayOf({hx::Variant::ByteArray(Hex("0102")), hx::Variant(u"x")}));
  Bytes packet = Save(list);
  // Pins the exact text: compact output with no spaces and members in a fixed order.
  EXPECT_EQ(hxtool::WriteJson(hxtool::DescribePacket(packet.data(), packet.size())),
            R"({"kind":"list","compress":false,"crypt":false,"items":[{"id":0,"name":"ID","type":2,"value":7},)"
            R"({"id":1,"name":"DATA","type":9,"value":{"vt":8204,"low":0,"items":[{"vt":8209,"hex":"0102"},)"
            R"({"vt":8,"value":"x"}]}}]})");
  Bytes ping = Hex("12000000 0D000000 06000000 5E50494E475E");
  // A ping is described by its kind alone.
  EXPECT_EQ(hxtool::WriteJson(hxtool::DescribePacket(ping.data(), ping.size())), R"({"kind":"ping"})");
}

TEST(HxToolDescribe, DeeplyNestedListsFallBackToHex) {
  hx::TmList innermost;
  innermost.AddInteger("N", 1);
  Bytes packet = Save(innermost);
  // Wraps the packet kMaxListNesting + 3 levels deep, beyond the describer's limit; the bytes must
  // still come back unchanged.
  for (int i = 0; i < hxtool::kMaxListNesting + 3; ++i) packet = PacketOfItem(RawItem("L", hx::itList, packet));
  EXPECT_EQ(RoundTrip(packet), packet);
}

TEST(HxToolDescribe, DeepVariantArraysFallBackToHex) {
  Bytes variant = Hex("03000000 01000000");
  // Each round prepends an array header that holds the variant built so far. kMaxVariantNesting +
  // 2 levels exceed the bound, so the deep part is given as hex, which the check finds by its
  // array tag.
  for (int i = 0; i < hx::kMaxVariantNesting + 2; ++i) variant = wiretest::Concat({Hex("0C200000 00000000 00000000"), variant});
  Bytes packet = PacketOfItem(RawItem("V", hx::itVariant, variant));
  Json json;
  EXPECT_EQ(RoundTrip(packet, &json), packet);
  EXPECT_NE(hxtool::WriteJson(json).find("\"hex\":\"0C200000"), std::string::npos);
}

TEST(HxToolEncode, BadDescriptionsAreRefusedWithTheirPlace) {
  struct Case {
    const char* what;
    std::string json;
    std::string message;  // a part of the error text
  };
  // The common opening for cases that need a list with items; each case closes the array and the
  // object itself.
  const std::string list = R"({"kind":"list","compress":false,"crypt":false,"items":[)";
  const std::vector<Case> cases = {
      {"not an object", "[1]", "an object is expected"},
      {"unknown kind", R"({"kind":"pang"})", "packet.kind"},
      {"missing kind", R"({"hex":"00"})", "\"kind\" is missing"},
      {"unknown member", R"({"kind":"ping","extra":1})", "unknown member \"extra\""},
      {"pong without version", R"({"kind":"pong"})", "\"version\" is missing"},
      {"version beyond int32", R"({"kind":"pong","version":2147483648})", "outside"},
      {"odd hex", R"({"kind":"raw","hex":"ABC"})", "even number"},
      {"not hex", R"({"kind":"raw","hex":"GG"})", "not a hex digit"},
      {"flag not Boolean", R"({"kind":"list","compress":0,"crypt":false,"items":[]})", "packet.compress"},
      {"items missing", R"({"kind":"list","compress":false,"crypt":false})", "\"items\" is missing"},
      {"byte too large", list + R"({"id":0,"name":"B","type":1,"value":256}]})", "packet.items[0].value"},
      {"integer beyond int32", list + R"({"id":0,"name":"I","type":2,"value":4294967296}]})", "outside"},
      {"fraction for an integer", list + R"({"id":0,"name":"I","type":2,"value":1.5}]})", "an integer is expected"},
      {"value and hex", list + R"({"id":0,"name":"I","type":2,"value":1,"hex":"01000000"}]})", "exactly one"},
      {"name and nameHex", list + R"({"id":0,"name":"I","nameHex":"49","type":2,"value":1}]})", "exactly one"},
      {"raw type without hex", list + R"({"id":0,"name":"R","type":0,"value":1}]})", "takes \"hex\""},
      {"reference as hex", list + R"({"id":0,"name":"R","type":8,"hex":"00000000"}]})", "takes \"value\""},
      {"type beyond a byte", list + R"({"id":0,"name":"R","type":256,"hex":""}]})", "packet.items[0].type"},
      {"unknown variant type", list + R"({"id":0,"name":"V","type":9,"value":{"vt":9}}]})", "not a variant type"},
      {"variant value of the wrong kind", list + R"({"id":0,"name":"V","type":9,"value":{"vt":11,"value":1}}]})",
       "true or false"},
      {"fixed-size hex of the wrong size", list + R"({"id":0,"name":"V","type":9,"value":{"vt":5,"hex":"00"}}]})",
       "needs 8 bytes"},
      {"byte array as value", list + R"({"id":0,"name":"V","type":9,"value":{"vt":8209,"value":"x"}}]})",
       "given as \"hex\""},
      {"array without items", list + R"({"id":0,"name":"V","type":9,"value":{"vt":8204,"low":0}}]})",
       "\"items\" is missing"},
      {"array bound overflow",
       list + R"({"id":0,"name":"V","type":9,"value":{"vt":8204,"low":2147483647,"items":[{"vt":1},{"vt":1}]}}]})",
       "high bound"},
      {"nested list of another kind", list + R"({"id":0,"name":"L","type":10,"value":{"kind":"ping"}}]})",
       "\"list\" is expected"},
      {"huge double", list + R"({"id":0,"name":"D","type":7,"value":1e999}]})", "out of range"},
  };
  // Every description must throw ToolError whose text contains the expected phrase or place; one
  // that is accepted records a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      hxtool::EncodePacket(hxtool::ParseJson(c.json));
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const hxtool::ToolError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(HxToolEncode, VariantNestingAndListNestingAreBounded) {
  std::string variant = R"({"vt":3,"value":1})";
  // One array level more than kMaxVariantNesting around an integer variant, which EncodePacket
  // must refuse.
  for (int i = 0; i < hx::kMaxVariantNesting + 1; ++i) variant = R"({"vt":8204,"low":0,"items":[)" + variant + "]}";
  std::string packet =
      R"({"kind":"list","compress":false,"crypt":false,"items":[{"id":0,"name":"V","type":9,"value":)" + variant + "}]}";
  EXPECT_THROW(hxtool::EncodePacket(hxtool::ParseJson(packet)), hxtool::ToolError);

  std::string nested = R"({"kind":"list","compress":false,"crypt":false,"items":[]})";
  // One list level beyond kMaxListNesting, likewise refused.
  for (int i = 0; i < hxtool::kMaxListNesting + 1; ++i) {
    nested = R"({"kind":"list","compress":false,"crypt":false,"items":[{"id":0,"name":"L","type":10,"value":)" +
             nested + "}]}";
  }
  EXPECT_THROW(hxtool::EncodePacket(hxtool::ParseJson(nested)), hxtool::ToolError);
}

TEST(HxToolJson, ParsesAndWritesStrictJson) {
  // Covers a surrogate pair, the escapes, -0, an exponent and all three literals in one document.
  Json value = hxtool::ParseJson(R"( {"a":[1,-0,2.5e3,true,false,null],"s":"\u00FC\uD83D\uDE00\"\\\/\n"} )");
  ASSERT_EQ(value.type, Json::Type::Object);
  const Json& a = *value.Find("a");
  int64_t n = 0;
  EXPECT_TRUE(a.array[0].ToInt64(n));
  EXPECT_EQ(n, 1);
  // -0 is kept as a negative zero, not folded to 0.
  EXPECT_TRUE(std::signbit(a.array[1].ToDouble()));
  // 2.5e3 is whole, but written with an exponent it is not read as an integer.
  EXPECT_FALSE(a.array[2].ToInt64(n));
  EXPECT_EQ(a.array[2].ToDouble(), 2500.0);
  EXPECT_EQ(value.Find("s")->text, "\xC3\xBC\xF0\x9F\x98\x80\"\\/\n");
  EXPECT_EQ(hxtool::WriteJson(value), R"({"a":[1,-0,2.5e3,true,false,null],"s":"ü😀\"\\/\n"})");
  // 20 digits overflow int64, so ToInt64 reports failure.
  EXPECT_FALSE(hxtool::ParseJson("99999999999999999999").ToInt64(n));
  EXPECT_EQ(hxtool::WriteJson(Json::Double(0.1)), "0.1");
  EXPECT_EQ(hxtool::WriteJson(Json::String(std::string("\x01\x7F", 2))), R"("\u0001\u007F")");
}

TEST(HxToolJson, MalformedTextIsRefused) {
  // Trailing commas, a missing colon, two top-level values, duplicate keys, malformed numbers and
  // literals, raw control characters, bad escapes, lone surrogates, invalid or overlong UTF-8,
  // single quotes and 300 levels of nesting are all refused.
  const std::vector<std::string> cases = {
      "",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1}{}",
      "{\"a\":1,\"a\":2}",
      "01",
      "1.",
      "-",
      "1e",
      "+1",
      ".5",
      "NaN",
      "tru",
      "\"unterminated",
      "\"tab\there\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\uD800\"",
      "\"\\uDC00\"",
      "\"\\uD800\\u0041\"",
      std::string("\"\xC3\x28\""),
      std::string("\"\xED\xA0\x80\""),  // an encoded surrogate
      std::string("\"\xC0\xAF\""),      // overlong
      "{'a':1}",
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_THROW(hxtool::ParseJson(text), hxtool::ToolError);
  }
  // 200 levels are accepted while 300 are refused, so the depth limit lies between them.
  EXPECT_NO_THROW(hxtool::ParseJson(std::string(200, '[') + std::string(200, ']')));
}

// ---- The program ----------------------------------------------------------------------

class HxToolProgram : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array rather than a
    // literal.
    char pattern[] = "/tmp/hxtool_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory and everything the test wrote into it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    // The temporary ofstream is flushed and closed at the end of the statement, before the program
    // reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string ToString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  /// Runs hxtool with the arguments; returns its exit code.
  int Run(const std::string& arguments, const std::string& out, const std::string& err) const {
    // The program's path comes from HXTOOL_PATH; its standard output and standard error go to the
    // given files for the test to read.
    std::string command = std::string(HXTOOL_PATH) + " " + arguments + " > '" + out + "' 2> '" + err + "'";
    int status = std::system(command.c_str());
    // Gives -1 when the program did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(HxToolProgram, DecodeThenEncodeReproducesAStreamOfMixedPackets) {
  Bytes stream;
  size_t count = 0;
  for (const NamedPacket& p : MixedPackets()) {
    stream.insert(stream.end(), p.bytes.begin(), p.bytes.end());
    ++count;
  }
  WriteFile(Path("in.bin"), ToString(stream));
  // On failure, the program's error output is printed.
  ASSERT_EQ(Run("decode '" + Path("in.bin") + "'", Path("out.jsonl"), Path("err1")), 0) << ReadFile(Path("err1"));
  const std::string lines = ReadFile(Path("out.jsonl"));
  // One line per packet.
  EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), count);
  EXPECT_EQ(ReadFile(Path("err1")), "");
  ASSERT_EQ(Run("encode '" + Path("out.jsonl") + "'", Path("back.bin"), Path("err2")), 0) << ReadFile(Path("err2"));
  EXPECT_TRUE(ReadFile(Path("back.bin")) == ToString(stream));
  // Standard input works the same way.
  ASSERT_EQ(Run("decode < '" + Path("in.bin") + "'", Path("out2.jsonl"), Path("err3")), 0);
  EXPECT_EQ(ReadFile(Path("out2.jsonl")), lines);
}

TEST_F(HxToolProgram, StreamsThatDoNotCutIntoPacketsKeepTheirTailAndFail) {
  hx::TmList list;
  list.AddString("A", "b");
  const Bytes packet = Save(list);
  struct Case {
    const char* what;
    Bytes stream;
    std::string note;
  };
  // Each stream starts with a good packet and then breaks. decode must exit with 1, print one
  // error line and put the unreadable rest into a tail object, which encode turns back into the
  // same bytes.
  const std::vector<Case> cases = {
      {"cut inside a packet", wiretest::Concat({packet, Bytes(packet.begin(), packet.begin() + 10)}), "ends inside a packet"},
      {"cut inside a length field", wiretest::Concat({packet, Hex("0102")}), "inside a length field"},
      {"negative length", wiretest::Concat({packet, Hex("FFFFFFFF 0102"), packet}), "bad packet length -1"},
      {"length 2", wiretest::Concat({packet, Hex("02000000")}), "bad packet length 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("in.bin"), ToString(c.stream));
    EXPECT_EQ(Run("decode '" + Path("in.bin") + "'", Path("out.jsonl"), Path("err")), 1);
    const std::string err = ReadFile(Path("err"));
    EXPECT_NE(err.find(c.note), std::string::npos) << err;
    // Exactly one newline: a single error line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(ReadFile(Path("out.jsonl")).find("\"kind\":\"tail\""), std::string::npos);
    // Nothing is lost: encoding the output gives the input back.
    EXPECT_EQ(Run("encode '" + Path("out.jsonl") + "'", Path("back.bin"), Path("err2")), 0);
    EXPECT_TRUE(ReadFile(Path("back.bin")) == ToString(c.stream));
  }
}

TEST_F(HxToolProgram, BadInputGivesOneErrorLineAndExitCode1) {
  struct Case {
    const char* what;
    std::string arguments;
    std::string input;
    std::string message;
  };
  // Each case feeds its input through standard input and expects exit code 1 with the phrase in
  // the error output; line numbers count from 1.
  const std::vector<Case> cases = {
      {"no command", "", "", "usage"},
      {"unknown command", "frobnicate", "", "usage"},
      {"too many arguments", "decode a b", "", "usage"},
      {"missing file", "decode /nonexistent/file", "", "cannot open /nonexistent/file"},
      {"not JSON", "encode", "{\"kind\":\"ping\"}\nnot json\n", "line 2: JSON"},
      {"bad packet object", "encode", "{\"kind\":\"raw\",\"hex\":\"0\"}\n", "line 1: packet.hex"},
      {"binary garbage", "encode", std::string("\x00\xFF\x10", 3), "line 1: JSON"},
      {"deep nesting", "encode", std::string(100000, '[') + "\n", "nesting deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("in"), c.input);
    EXPECT_EQ(Run(c.arguments + " < '" + Path("in") + "'", Path("out"), Path("err")), 1);
    const std::string err = ReadFile(Path("err"));
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST_F(HxToolProgram, BlankLinesAreSkipped) {
  // Empty and whitespace-only lines are skipped, and a last line without a newline is still
  // encoded.
  WriteFile(Path("in"), "\n{\"kind\":\"ping\"}\n  \n{\"kind\":\"pong\",\"version\":0}");
  ASSERT_EQ(Run("encode '" + Path("in") + "'", Path("out"), Path("err")), 0) << ReadFile(Path("err"));
  hx::TMemoryStream ping, pong;
  hx::BuildPingPacket(ping);
  hx::BuildPongPacket(pong, 0);
  EXPECT_TRUE(ReadFile(Path("out")) == ToString(wiretest::Concat({wiretest::Content(ping), wiretest::Content(pong)})));
}

}  // namespace
