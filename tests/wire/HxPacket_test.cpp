// List packets (building, loading, compression, hooks), control packets and
// writing a packet in pieces.
#include "HxPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "HxException.h"
#include "HxList.h"
#include "HxPacketFormat.h"
#include "HxStream.h"
#include "HxStreamBase.h"
#include "HxZCompress.h"
#include "wire/WireBytes.h"

namespace {

using hx::TmList;
using hx::TMemoryStream;
using wiretest::Bytes;
using wiretest::Hex;

// SaveToStream must leave the stream position at the end of what it wrote.
Bytes Save(const TmList& list) {
  TMemoryStream stream;
  list.SaveToStream(stream);
  EXPECT_EQ(stream.Position(), stream.Size());
  return wiretest::Content(stream);
}

bool Load(TmList& list, const Bytes& packet) {
  TMemoryStream stream;
  wiretest::Fill(stream, packet);
  return list.LoadFromStream(stream);
}

// A list whose item block is exactly blockSize bytes: one stream item "D".
TmList ListWithBlockSize(int64_t blockSize) {
  TmList list;
  TMemoryStream data;
  // Per-item overhead for the one-letter name "D" is 4 (id) + 4 (name length) + 1 (name) + 1
  // (type) + 4 (size) = 14 bytes, so the data size is blockSize minus the block header and 14; for
  // blockSize = kItemBlockHeaderSize + 14 the stream is empty.
  data.SetSize(blockSize - hx::kItemBlockHeaderSize - (4 + 4 + 1 + 1 + 4));
  list.AddStream("D", &data);
  EXPECT_EQ(list.ItemBlockSize(), blockSize);
  return list;
}

// A reversible body transformation for the hooks: every byte XOR 0x5A, into a new stream.
void Scramble(std::unique_ptr<TMemoryStream>& stream) {
  // The hook swaps in a new stream object instead of changing the old one, so the list must use
  // whatever the hook leaves in the pointer; applying the XOR twice restores the bytes.
  auto out = std::make_unique<TMemoryStream>();
  out->SetSize(stream->Size());
  for (int64_t i = 0; i < stream->Size(); ++i) out->Memory()[i] = stream->Memory()[i] ^ 0x5A;
  stream = std::move(out);
}

// A 32-byte header followed by the 47-byte item block: PacketLength 0x4F = 79 and BodyLength 0x2F
// = 47 are the first and twelfth header words.
const Bytes kIdSevenPacket = Hex(
    "4F000000 00000000 D69EFF00 00 00 0000000000000000000000000000 2F000000"
    "000000000000000000000000000000000000000000000000 01000000"
    "00000000 02000000 4944 02 04000000 07000000");

TEST(ListPacket, SingleIntegerItemGivesThe79BytePacket) {
  TmList list;
  list.AddInteger("ID", 7);
  Bytes packet = Save(list);
  ASSERT_EQ(packet.size(), 79u);
  EXPECT_EQ(packet, kIdSevenPacket);

  TmList loaded;
  ASSERT_TRUE(Load(loaded, packet));
  ASSERT_EQ(loaded.Count(), 1);
  EXPECT_EQ(loaded.GetIntegerByName("id", 0), 7);
}

TEST(ListPacket, EmptyListIsA60BytePacket) {
  TmList list;
  Bytes packet = Save(list);
  EXPECT_EQ(packet, wiretest::ListPacket(wiretest::Zeros(28)));
}

// Loading replaces the earlier items, and the id counter restarts at 0 instead of following the
// loaded ids.
TEST(ListPacket, LoadingReplacesPreviousItemsAndRestartsIds) {
  TmList list;
  list.AddString("OLD", "x");
  list.AddString("OLDER", "y");
  ASSERT_TRUE(Load(list, kIdSevenPacket));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.NextId(), 0);
}

// A stream other than TMemoryStream works for both reading and writing, giving the same 79 bytes.
TEST(ListPacket, LoadsFromAStreamWithoutOneMemoryBlock) {
  wiretest::TChunkyStream stream(kIdSevenPacket);
  TmList list;
  ASSERT_TRUE(list.LoadFromStream(stream));
  EXPECT_EQ(list.GetIntegerByName("ID", 0), 7);

  TmList again;
  again.AddInteger("ID", 7);
  wiretest::TChunkyStream out({});
  again.SaveToStream(out);
  EXPECT_EQ(out.Data(), kIdSevenPacket);
}

// A 1 MiB byte array goes through a save and a load intact, and saving the loaded list again gives
// identical bytes.
TEST(ListPacket, RoundTripOfMixedItemsAndABigByteArray) {
  TmList list;
  list.AddString("TYPE", "BROADCAST");
  list.AddByte("NORESULT", 1);
  list.AddInt64("T", -1234567890123);
  list.AddDateTime("WHEN", 45000.25);
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  list.AddVariant("DATA", hx::Variant::ByteArray(big));
  TmList loaded;
  ASSERT_TRUE(Load(loaded, Save(list)));
  ASSERT_EQ(loaded.Count(), 5);
  EXPECT_EQ(loaded.GetStringByName("TYPE", ""), "BROADCAST");
  EXPECT_EQ(loaded.GetInt64ByName("T", 0), -1234567890123);
  EXPECT_EQ(loaded.GetVariantByName("DATA", hx::Variant()).Bytes(), big);
  EXPECT_EQ(Save(loaded), Save(list));
}

// Header offsets used below: the packet kind is at byte 4 and the magic starts at byte 8.
TEST(ListPacket, InvalidPacketsLoadAsFalse) {
  const Bytes block = wiretest::ItemBlock(0, {});
  Bytes wrongMagic = wiretest::ListPacket(block);
  wrongMagic[8] = 0xD7;
  Bytes controlKind = wiretest::ListPacket(block);
  controlKind[4] = 13;
  struct Case {
    const char* what;
    Bytes packet;
  };
  // With a 28-byte body the packet is 60 bytes, so a PacketLength of 61 points one byte past the
  // data, 20 falls inside the 32-byte header, and a BodyLength of 29 runs one byte past the body.
  const std::vector<Case> cases = {
      {"empty stream", {}},
      {"shorter than the header", Bytes(kIdSevenPacket.begin(), kIdSevenPacket.begin() + 31)},
      {"packet kind 13", controlKind},
      {"wrong magic", wrongMagic},
      {"PacketLength beyond the data", wiretest::ListPacket(block, 0, 0, 61)},
      {"PacketLength below the header", wiretest::ListPacket(block, 0, 0, 20)},
      {"BodyLength beyond the packet", wiretest::ListPacket(block, 0, 0, -1, 29)},
      {"BodyLength beyond PacketLength but inside the stream",
       wiretest::Concat({wiretest::ListPacket(block, 0, 0, 50, 28), wiretest::Zeros(10)})},
      {"body cut short", wiretest::ListPacket(Bytes(block.begin(), block.begin() + 27))},
      {"count with no items", wiretest::ListPacket(wiretest::ItemBlock(3, {}))},
      {"huge item size",
       wiretest::ListPacket(wiretest::ItemBlock(1, Hex("00000000 01000000 41 05 FFFFFF7F 00")))},
      {"garbage body", wiretest::ListPacket(Bytes(40, 0xEE))},
  };
  // Every case must give false without throwing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmList list;
    bool loaded = true;
    EXPECT_NO_THROW(loaded = Load(list, c.packet));
    EXPECT_FALSE(loaded);
  }
}

// Pings are kind-13 packets: length 18 = 12 header bytes + 6 text bytes, then kind 13 and a text
// length of 6.
TEST(ListPacket, ControlPacketsAreNotListPackets) {
  TMemoryStream ping;
  hx::BuildPingPacket(ping);
  TmList list;
  EXPECT_FALSE(list.LoadFromStream(ping));
  // A kind-13 packet with some other text is no ping either, and the list
  // loader rejects it too.
  Bytes other = wiretest::Concat({Hex("12000000 0D000000 06000000"), wiretest::Ascii("^PANG^")});
  EXPECT_FALSE(hx::IsPingPacket(other.data(), other.size()));
  EXPECT_FALSE(Load(list, other));
}

// The body is read only up to BodyLength; PacketLength 84 = 32 + 47 + 5 lets the 5 trailing bytes
// be skipped.
TEST(ListPacket, BytesAfterTheBodyAreIgnored) {
  const Bytes block = Hex("000000000000000000000000000000000000000000000000 01000000"
                          "00000000 02000000 4944 02 04000000 07000000");
  // PacketLength covers 5 extra bytes that BodyLength does not.
  Bytes packet = wiretest::Concat({wiretest::ListPacket(block, 0, 0, 32 + 47 + 5), wiretest::Zeros(5)});
  TmList list;
  ASSERT_TRUE(Load(list, packet));
  EXPECT_EQ(list.GetIntegerByName("ID", 0), 7);
}

// Compression happens only when Compress is set and the item block is strictly larger than
// MinCompressSize, so 20481 over 20480 compresses and 100 over 100 does not.
TEST(ListPacketCompression, ThresholdIsStrictlyLargerThanMinCompressSize) {
  struct Case {
    int64_t blockSize;
    uint32_t minCompressSize;
    bool compressed;
  };
  const Case cases[] = {
      {20480, 20480, false},
      {20481, 20480, true},
      {hx::kItemBlockHeaderSize + 14, 0, true},  // 0 means any size
      {100, 99, true},
      {100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockSize << " / " << c.minCompressSize);
    TmList list = ListWithBlockSize(c.blockSize);
    list.Compress = true;
    list.MinCompressSize = c.minCompressSize;
    Bytes packet = Save(list);
    EXPECT_EQ(packet[hx::kListIsCompressOffset], c.compressed ? 1 : 0);
    if (!c.compressed) {
      // Uncompressed, the packet is just the header plus the raw block.
      EXPECT_EQ(static_cast<int64_t>(packet.size()), hx::kListHeaderSize + c.blockSize);
    } else {
      EXPECT_EQ(packet[hx::kListHeaderSize], 0x78);  // a zlib stream
      EXPECT_EQ(packet[hx::kListHeaderSize + 1], 0x01);  // written at the fastest level
    }
    TmList loaded;
    ASSERT_TRUE(Load(loaded, packet));
    // Either way, loading restores the stream item's full size.
    EXPECT_EQ(loaded.Items(0).Size, list.Items(0).Size);
  }
}

// Even a 50000-byte block stays uncompressed while Compress keeps its default false; the default
// threshold is 20480.
TEST(ListPacketCompression, CompressIsOffByDefault) {
  TmList list = ListWithBlockSize(50000);
  EXPECT_FALSE(list.Compress);
  EXPECT_EQ(list.MinCompressSize, 20480u);
  EXPECT_EQ(Save(list)[hx::kListIsCompressOffset], 0);
}

// A body that fails to decompress raises EZCompressionError instead of giving false, unlike the
// malformed packets above.
TEST(ListPacketCompression, BodyThatDoesNotExpandRaisesTheCompressionError) {
  Bytes packet = wiretest::ListPacket(Hex("01 02 03 04 05 06"), /*isCompress=*/1);
  TmList list;
  EXPECT_THROW(Load(list, packet), hx::EZCompressionError);

  TmList big = ListWithBlockSize(30000);
  big.Compress = true;
  Bytes good = Save(big);
  Bytes cut(good.begin(), good.end() - 10);
  // Drops the last 10 bytes of the compressed body and wraps the rest in a fresh header, so the
  // header lengths match the shorter body.
  cut = wiretest::ListPacket(Bytes(cut.begin() + 32, cut.end()), 1);
  EXPECT_THROW(Load(list, cut), hx::EZCompressionError);
}

TEST(ListPacketCompression, ExpansionBeyondTheCapFailsCleanly) {
  TmList list = ListWithBlockSize(200000);  // zeros: compresses to a few hundred bytes
  list.Compress = true;
  Bytes packet = Save(list);
  ASSERT_LT(packet.size(), 2000u);

  // MaxExpandedBody is process-wide state, so the test restores it at the end to keep other tests
  // unaffected.
  const int64_t saved = hx::MaxExpandedBody();
  EXPECT_EQ(saved, 4 * hx::kDefaultMaxPacket);
  hx::SetMaxExpandedBody(100000);
  TmList loaded;
  EXPECT_THROW(Load(loaded, packet), hx::EZCompressionError);
  // A cap of 200000 admits a 200000-byte block, so the limit only refuses expansion beyond it.
  hx::SetMaxExpandedBody(200000);
  EXPECT_TRUE(Load(loaded, packet));
  hx::SetMaxExpandedBody(saved);
}

// The send hook records its input, XORs the body and sets isCrypt; the receive hook requires
// isCrypt and XORs the body back.
class ListPacketHooks : public testing::Test {
 protected:
  void SetUp() override {
    component.OnSendStream = [this](std::unique_ptr<TMemoryStream>& stream, bool isCompress, bool& isCrypt) {
      ++sendCalls;
      sendSawCompress = isCompress;
      EXPECT_EQ(stream->Position(), 0);
      sendInput = wiretest::Content(*stream);
      Scramble(stream);
      isCrypt = true;
    };
    component.OnReceiveStream = [this](std::unique_ptr<TMemoryStream>& stream, bool isCompress, bool& isCrypt) {
      ++receiveCalls;
      receiveSawCompress = isCompress;
      EXPECT_TRUE(isCrypt);
      EXPECT_EQ(stream->Position(), 0);
      Scramble(stream);
    };
  }

  hx::THXStreamBase component;
  int sendCalls = 0;
  int receiveCalls = 0;
  bool sendSawCompress = false;
  bool receiveSawCompress = false;
  Bytes sendInput;
};

TEST_F(ListPacketHooks, SendHookTransformsTheItemBlockAndSetsIsCrypt) {
  TmList list(&component);
  list.AddInteger("ID", 7);
  Bytes packet = Save(list);
  EXPECT_EQ(sendCalls, 1);
  EXPECT_FALSE(sendSawCompress);
  // The hook sees the plain item block, the bytes after the 32-byte header.
  EXPECT_EQ(sendInput, Bytes(kIdSevenPacket.begin() + 32, kIdSevenPacket.end()));
  ASSERT_EQ(packet.size(), 79u);
  EXPECT_EQ(packet[hx::kListIsCryptOffset], 1);
  // XOR keeps the length at 79, and the body's first byte 0x00 becomes 0x5A.
  EXPECT_EQ(packet[32], 0x5A);

  TmList receiver(&component);
  ASSERT_TRUE(Load(receiver, packet));
  EXPECT_EQ(receiveCalls, 1);
  EXPECT_EQ(receiver.GetIntegerByName("ID", 0), 7);

  // Without a receive hook the scrambled body is parsed as it stands and fails.
  TmList plain;
  EXPECT_FALSE(Load(plain, packet));
}

// The send hook runs before compression, so the compressed body holds the scrambled block and the
// receiver has to decompress before its hook unscrambles.
TEST_F(ListPacketHooks, TransformedBodyIsCompressedAfterTheHook) {
  TmList list;
  list.AssignHooks(component);
  list.Compress = true;
  list.MinCompressSize = 0;
  list.AddString("MSG", std::string(1000, 'a'));
  Bytes packet = Save(list);
  EXPECT_TRUE(sendSawCompress);
  EXPECT_EQ(packet[hx::kListIsCompressOffset], 1);
  EXPECT_EQ(packet[hx::kListIsCryptOffset], 1);
  // The compressed body expands to the scrambled item block.
  TMemoryStream compressed, expanded;
  wiretest::Fill(compressed, Bytes(packet.begin() + 32, packet.end()));
  hx::DecompressStream(compressed, expanded);
  // sendInput was captured before scrambling, so XOR with 0x5A rebuilds what the hook passed on to
  // compression.
  Bytes scrambled = sendInput;
  for (auto& b : scrambled) b ^= 0x5A;
  EXPECT_EQ(wiretest::Content(expanded), scrambled);

  TmList receiver(&component);
  ASSERT_TRUE(Load(receiver, packet));
  EXPECT_TRUE(receiveSawCompress);
  EXPECT_EQ(receiver.GetStringByName("MSG", ""), std::string(1000, 'a'));
}

// A packet whose crypt flag is 0 loads without calling the receive hook.
TEST_F(ListPacketHooks, ReceiveHookRunsOnlyForCryptPackets) {
  TmList receiver(&component);
  ASSERT_TRUE(Load(receiver, kIdSevenPacket));
  EXPECT_EQ(receiveCalls, 0);
}

// A hook that leaves a null stream makes saving raise HxException, while loading just returns
// false.
TEST_F(ListPacketHooks, HookThatDropsTheStreamFailsCleanly) {
  component.OnSendStream = [](std::unique_ptr<TMemoryStream>& stream, bool, bool&) { stream.reset(); };
  TmList list(&component);
  TMemoryStream out;
  EXPECT_THROW(list.SaveToStream(out), hx::HxException);

  component.OnReceiveStream = [](std::unique_ptr<TMemoryStream>& stream, bool, bool&) { stream.reset(); };
  Bytes crypt = kIdSevenPacket;
  crypt[hx::kListIsCryptOffset] = 1;
  TmList receiver(&component);
  EXPECT_FALSE(Load(receiver, crypt));
}

// The ping is 18 bytes; the pong is 22 = 12 + 6 + 4, with the version as a trailing int32.
TEST(ControlPacket, PingAndPongBytes) {
  TMemoryStream ping;
  hx::BuildPingPacket(ping);
  EXPECT_EQ(wiretest::Content(ping), wiretest::Concat({Hex("12000000 0D000000 06000000"), wiretest::Ascii("^PING^")}));
  TMemoryStream pong;
  hx::BuildPongPacket(pong, 0);
  EXPECT_EQ(wiretest::Content(pong),
            wiretest::Concat({Hex("16000000 0D000000 06000000"), wiretest::Ascii("^PONG^"), Hex("00000000")}));
}

// Dropping one byte defeats either recogniser, kind 0 with ping text is not a ping, and trailing
// bytes after a ping are accepted.
TEST(ControlPacket, Recognisers) {
  TMemoryStream pingStream, pongStream;
  hx::BuildPingPacket(pingStream);
  hx::BuildPongPacket(pongStream, -7);
  const Bytes ping = wiretest::Content(pingStream);
  const Bytes pong = wiretest::Content(pongStream);
  Bytes listKindPing = ping;
  listKindPing[4] = 0;
  struct Case {
    const char* what;
    Bytes packet;
    bool isPing;
    bool isPong;
  };
  const std::vector<Case> cases = {
      {"ping", ping, true, false},
      {"pong", pong, false, true},
      {"ping cut to 17 bytes", Bytes(ping.begin(), ping.end() - 1), false, false},
      {"pong cut to 21 bytes", Bytes(pong.begin(), pong.end() - 1), false, false},
      {"ping text in a list-kind packet", listKindPing, false, false},
      {"ping with trailing bytes", wiretest::Concat({ping, Hex("0102")}), true, false},
      {"list packet", kIdSevenPacket, false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Preset to 99 so that a pong check can show it really wrote the version.
    int32_t version = 99;
    EXPECT_EQ(hx::IsPingPacket(c.packet.data(), c.packet.size()), c.isPing);
    EXPECT_EQ(hx::IsPongPacket(c.packet.data(), c.packet.size(), version), c.isPong);
    if (c.isPong) {
      EXPECT_EQ(version, -7);
    }
  }
  EXPECT_TRUE(hx::IsPingPacket(pingStream));
  int32_t version = 0;
  EXPECT_TRUE(hx::IsPongPacket(pongStream, version));
  EXPECT_EQ(version, -7);
}

// Pieces are pieceSize bytes with the remainder last; a pieceSize of 0 sends everything at once,
// and a pause runs between pieces but not after the last, with none at all for an empty packet.
TEST(PacketPieces, PieceSizesAndPauses) {
  struct Case {
    size_t size;
    size_t pieceSize;
    std::vector<size_t> pieces;
  };
  const std::vector<Case> cases = {
      {81920, 40960, {40960, 40960}},
      {81921, 40960, {40960, 40960, 1}},
      {40960, 40960, {40960}},
      {40961, 40960, {40960, 1}},
      {100, 0, {100}},
      {5, 1, {1, 1, 1, 1, 1}},
      {0, 40960, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in pieces of " << c.pieceSize);
    Bytes packet(c.size);
    for (size_t i = 0; i < c.size; ++i) packet[i] = static_cast<uint8_t>(i);
    std::vector<size_t> pieces;
    Bytes written;
    int pauses = 0;
    bool ok = hx::WritePacketInPieces(
        packet.data(), packet.size(), c.pieceSize,
        [&](const uint8_t* data, size_t size) {
          pieces.push_back(size);
          written.insert(written.end(), data, data + size);
          return true;
        },
        [&] { ++pauses; });
    EXPECT_TRUE(ok);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(written, packet);
    EXPECT_EQ(pauses, c.pieces.empty() ? 0 : static_cast<int>(c.pieces.size()) - 1);
  }
}

// The write callback fails on its third call; writing stops right there and returns false, with no
// fourth call.
TEST(PacketPieces, AFailedWriteStopsThePacket) {
  Bytes packet(100);
  int writes = 0;
  bool ok = hx::WritePacketInPieces(
      packet.data(), packet.size(), 10, [&](const uint8_t*, size_t) { return ++writes < 3; }, [] {});
  EXPECT_FALSE(ok);
  EXPECT_EQ(writes, 3);
}

// Without a pause callback, the default is used between pieces and all 3 one-byte pieces are still
// written.
TEST(PacketPieces, DefaultPauseSleeps) {
  Bytes packet(3);
  int writes = 0;
  EXPECT_TRUE(hx::WritePacketInPieces(packet.data(), packet.size(), 1, [&](const uint8_t*, size_t) {
    ++writes;
    return true;
  }));
  EXPECT_EQ(writes, 3);
}

}  // namespace
