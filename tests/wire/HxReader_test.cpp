// TByteReader: cutting a byte stream into packets, its limits and failures.
#include "HxReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "HxList.h"
#include "HxPacket.h"
#include "HxPacketFormat.h"
#include "wire/WireBytes.h"

namespace {

using hx::TByteReader;
using hx::TgStream;
using wiretest::Bytes;
using wiretest::Hex;

// Collects what a reader hands over.
struct Sink {
  // Content of each delivered packet, in order of delivery.
  std::vector<Bytes> packets;
  // Each OnProgress call, recorded as (bytes held for the current packet, its announced length).
  std::vector<std::pair<int64_t, int64_t>> progress;
  // The owner pointer passed with the latest packet, as set through SetOwner.
  void* lastOwner = nullptr;

  // With take set, the handler moves the unique_ptr out of the reader's reference, so the buffer
  // outlives the call.
  void Attach(TByteReader& reader, bool take = false) {
    reader.OnPacket = [this, take](void* owner, std::unique_ptr<TgStream>& packet) {
      lastOwner = owner;
      // Each packet is handed over positioned at its start.
      EXPECT_EQ(packet->Position(), 0);
      packets.push_back(wiretest::Content(*packet));
      if (take) kept.push_back(std::move(packet));
    };
    reader.OnProgress = [this](int64_t cur, int64_t total) { progress.emplace_back(cur, total); };
  }
  // Buffers taken from the reader when Attach was called with take.
  std::vector<std::unique_ptr<TgStream>> kept;
};

// Builds a real list packet whose serialized form begins with the 4-byte length field the reader
// cuts on.
Bytes ListPacketWith(const std::string& text) {
  hx::TmList list;
  list.AddString("MSG", text);
  hx::TMemoryStream stream;
  list.SaveToStream(stream);
  return wiretest::Content(stream);
}

// Feed's result is false only on the call where the reader fails.
bool FeedAll(TByteReader& reader, const Bytes& bytes) {
  return reader.Feed(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TEST(ByteReader, PacketFedOneByteAtATimeArrivesOnceAfterTheLastByte) {
  const Bytes packet = ListPacketWith("hello");
  TByteReader reader;
  Sink sink;
  sink.Attach(reader);
  for (size_t i = 0; i < packet.size(); ++i) {
    ASSERT_TRUE(reader.Feed(&packet[i], 1));
    // The packet must not surface before its last byte, and must surface exactly once after it.
    EXPECT_EQ(sink.packets.size(), i + 1 == packet.size() ? 1u : 0u) << "after byte " << i;
  }
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0], packet);
  EXPECT_FALSE(reader.Failed());
}

TEST(ByteReader, TwoAndAHalfPacketsInOneCall) {
  const Bytes a = ListPacketWith("a"), b = ListPacketWith("bb"), c = ListPacketWith("ccc");
  const size_t half = c.size() / 2;
  // Two whole packets plus the first half of a third. The half stays buffered until the rest
  // arrives in the next call.
  Bytes chunk = wiretest::Concat({a, b, Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(half))});
  TByteReader reader;
  Sink sink;
  sink.Attach(reader);
  ASSERT_TRUE(FeedAll(reader, chunk));
  ASSERT_EQ(sink.packets.size(), 2u);
  EXPECT_EQ(sink.packets[0], a);
  EXPECT_EQ(sink.packets[1], b);
  ASSERT_TRUE(FeedAll(reader, Bytes(c.begin() + static_cast<ptrdiff_t>(half), c.end())));
  ASSERT_EQ(sink.packets.size(), 3u);
  EXPECT_EQ(sink.packets[2], c);
}

TEST(ByteReader, LengthFieldSplitAcrossCalls) {
  const Bytes packet = ListPacketWith("split");
  // Cuts 1 to 7 cover a split inside the 4-byte length field, one right after it, and splits a few
  // bytes into the body.
  for (size_t cut = 1; cut < 8; ++cut) {
    SCOPED_TRACE(cut);
    TByteReader reader;
    Sink sink;
    sink.Attach(reader);
    ASSERT_TRUE(FeedAll(reader, Bytes(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(cut))));
    ASSERT_TRUE(FeedAll(reader, Bytes(packet.begin() + static_cast<ptrdiff_t>(cut), packet.end())));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], packet);
  }
}

TEST(ByteReader, BadLengthsBreakTheReaderAndLaterBytesAreIgnored) {
  struct Case {
    const char* what;
    Bytes length;
    int64_t maximum;
    const char* reason;
  };
  // The length field counts itself, so any value below 4 is invalid, read as signed: 00000080
  // gives -2147483648. A maximum of 0 disables the upper limit, so only the last two cases set
  // one.
  const std::vector<Case> cases = {
      {"negative", Hex("00000080"), 0, "Halvex: Invalid packet length -2147483648 (Feed)"},
      {"minus one", Hex("FFFFFFFF"), 0, "Halvex: Invalid packet length -1 (Feed)"},
      {"zero", Hex("00000000"), 0, "Halvex: Invalid packet length 0 (Feed)"},
      {"one", Hex("01000000"), 0, "Halvex: Invalid packet length 1 (Feed)"},
      {"two", Hex("02000000"), 0, "Halvex: Invalid packet length 2 (Feed)"},
      {"three", Hex("03000000"), 0, "Halvex: Invalid packet length 3 (Feed)"},
      {"one above the maximum", wiretest::U32(2400001), hx::kDefaultMaxPacket,
       "Halvex: Packet length 2400001 exceeds the maximum of 2400000 bytes (Feed)"},
      {"far above the maximum", Hex("FFFFFF7F"), hx::kDefaultMaxPacket,
       "Halvex: Packet length 2147483647 exceeds the maximum of 2400000 bytes (Feed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TByteReader reader(c.maximum);
    Sink sink;
    sink.Attach(reader);
    EXPECT_EQ(reader.FailReason(), "");
    // Two trailing bytes follow the length, so the refusal rests on the length alone and not on
    // missing data.
    EXPECT_FALSE(FeedAll(reader, wiretest::Concat({c.length, Hex("0000")})));
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.FailReason(), c.reason);
    // Refused at the length field: nothing is held for the packet.
    EXPECT_EQ(reader.BufferCapacity(), 0);
    // A failed reader swallows everything, even a good packet.
    EXPECT_TRUE(FeedAll(reader, ListPacketWith("x")));
    EXPECT_TRUE(sink.packets.empty());
  }
}

TEST(ByteReader, MaximumIsInclusive) {
  TByteReader reader(hx::kDefaultMaxPacket);
  Sink sink;
  sink.Attach(reader);
  // A packet of exactly the maximum length: 2400000 filler bytes with its own length written over
  // the first four.
  Bytes packet(static_cast<size_t>(hx::kDefaultMaxPacket), 0x11);
  const Bytes length = wiretest::U32(static_cast<uint32_t>(hx::kDefaultMaxPacket));
  std::copy(length.begin(), length.end(), packet.begin());
  ASSERT_TRUE(FeedAll(reader, packet));
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_EQ(sink.packets[0].size(), packet.size());
}

TEST(ByteReader, WithoutAMaximumAnyPositiveLengthIsAccepted) {
  TByteReader reader;
  Sink sink;
  sink.Attach(reader);
  // The peer announces 2 GB but sends little: the reader waits without failing.
  EXPECT_TRUE(FeedAll(reader, Hex("FFFFFF7F 0102030405")));
  EXPECT_FALSE(reader.Failed());
  EXPECT_TRUE(sink.packets.empty());
  // Progress counts the 4 length bytes plus 5 body bytes, 9 in all, against the announced
  // 0x7FFFFFFF.
  EXPECT_EQ(sink.progress.back(), std::make_pair(int64_t{9}, int64_t{0x7FFFFFFF}));
}

// Memory follows the bytes that arrive, not the length field: 2 GB announced
// with a few bytes behind them holds the initial reserve, and as bytes come
// the buffer stays within twice what arrived.
TEST(ByteReader, AnnouncedLengthAloneAllocatesNothingLarge) {
  // No maximum, and a maximum as large as the announced length, must both hold memory to what has
  // arrived.
  for (int64_t maximum : {int64_t{0}, int64_t{0x7FFFFFFF}}) {
    SCOPED_TRACE(maximum);
    TByteReader reader(maximum);
    Sink sink;
    sink.Attach(reader);
    ASSERT_TRUE(FeedAll(reader, Hex("FFFFFF7F 0102030405")));
    EXPECT_LE(reader.BufferCapacity(), TByteReader::kInitialReserve);
    const Bytes chunk(10240, 0x33);
    // Starts at the 9 bytes fed in the first call.
    int64_t held = 9;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(FeedAll(reader, chunk));
      held += static_cast<int64_t>(chunk.size());
      // Capacity must cover every byte held yet stay within twice that amount, or within the
      // initial reserve when that is larger. For example, after the first chunk 10249 bytes are
      // held, which allows up to 20498.
      ASSERT_GE(reader.BufferCapacity(), held);
      ASSERT_LE(reader.BufferCapacity(), std::max<int64_t>(2 * held, TByteReader::kInitialReserve)) << "after " << held;
    }
    EXPECT_TRUE(sink.packets.empty());
  }
}

// Packets larger than the initial reserve grow to their length in pieces and
// arrive whole, whatever the chunks they came in.
TEST(ByteReader, LargePacketsGrowToTheirLengthAndArriveWhole) {
  // Sizes at and one past the initial reserve hit the edge where growth begins; 2400000 is the
  // default maximum.
  for (size_t size : {size_t{TByteReader::kInitialReserve}, size_t{TByteReader::kInitialReserve + 1}, size_t{200000},
                      size_t{2400000}}) {
    for (size_t chunk : {size_t{1000}, size_t{10240}, size}) {
      SCOPED_TRACE(std::to_string(size) + " in chunks of " + std::to_string(chunk));
      Bytes packet(size);
      // A position-dependent pattern, so a misplaced or duplicated chunk changes the bytes
      // compared at the end.
      for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(i * 7);
      const Bytes length = wiretest::U32(static_cast<uint32_t>(size));
      std::copy(length.begin(), length.end(), packet.begin());
      TByteReader reader(hx::kDefaultMaxPacket);
      Sink sink;
      sink.Attach(reader);
      for (size_t at = 0; at < size; at += chunk) {
        // The last chunk is clipped to what remains when the size is not a multiple of the chunk.
        ASSERT_TRUE(reader.Feed(packet.data() + at, static_cast<int64_t>(std::min(chunk, size - at))));
      }
      ASSERT_EQ(sink.packets.size(), 1u);
      EXPECT_TRUE(sink.packets[0] == packet);
    }
  }
}

TEST(ByteReader, LengthFourIsAPacketOfItsLengthFieldOnly) {
  TByteReader reader;
  Sink sink;
  sink.Attach(reader);
  // A length of 4 means a packet with no body, and 05000000 AA is one 5-byte packet; all four
  // arrive from a single call.
  ASSERT_TRUE(FeedAll(reader, Hex("04000000 04000000 05000000 AA 04000000")));
  ASSERT_EQ(sink.packets.size(), 4u);
  EXPECT_EQ(sink.packets[0], Hex("04000000"));
  EXPECT_EQ(sink.packets[1], Hex("04000000"));
  EXPECT_EQ(sink.packets[2], Hex("05000000 AA"));
  EXPECT_EQ(sink.packets[3], Hex("04000000"));
  // An empty feed returns true and delivers nothing.
  ASSERT_TRUE(FeedAll(reader, Bytes{}));
  EXPECT_EQ(sink.packets.size(), 4u);
}

TEST(ByteReader, ManyTinyPacketsInOneCallDoNotDeepenTheStack) {
  const size_t count = 200000;
  Bytes chunk;
  chunk.reserve(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const Bytes four = Hex("04000000");
    chunk.insert(chunk.end(), four.begin(), four.end());
  }
  TByteReader reader;
  size_t packets = 0;
  // The handler only counts; 200000 packets in one call must be cut in a loop, not by one
  // recursion per packet.
  reader.OnPacket = [&](void*, std::unique_ptr<TgStream>&) { ++packets; };
  ASSERT_TRUE(FeedAll(reader, chunk));
  EXPECT_EQ(packets, count);
}

TEST(ByteReader, ProgressReportsBytesHeldAndTheTotal) {
  const Bytes packet = ListPacketWith("progress");  // 32 + 28 + 4+4+3+1+4+8 = 84 bytes
  ASSERT_EQ(packet.size(), 84u);
  TByteReader reader;
  Sink sink;
  sink.Attach(reader);
  // The first two bytes do not complete the length field, so no progress is reported until byte 4.
  FeedAll(reader, Bytes(packet.begin(), packet.begin() + 2));
  FeedAll(reader, Bytes(packet.begin() + 2, packet.begin() + 4));
  FeedAll(reader, Bytes(packet.begin() + 4, packet.begin() + 50));
  FeedAll(reader, Bytes(packet.begin() + 50, packet.end()));
  // Once the length is known, each call reports the bytes held so far against the total of 84.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{4, 84}, {50, 84}, {84, 84}};
  EXPECT_EQ(sink.progress, expected);
}

TEST(ByteReader, HandlerMayTakeTheBuffer) {
  const Bytes a = ListPacketWith("first"), b = ListPacketWith("second");
  TByteReader reader;
  Sink sink;
  sink.Attach(reader, /*take=*/true);
  int owner = 0;
  // The pointer given to SetOwner is passed as the first argument of every OnPacket call.
  reader.SetOwner(&owner);
  ASSERT_TRUE(FeedAll(reader, wiretest::Concat({a, b})));
  ASSERT_EQ(sink.kept.size(), 2u);
  EXPECT_EQ(wiretest::Content(*sink.kept[0]), a);
  EXPECT_EQ(wiretest::Content(*sink.kept[1]), b);
  // After a handler takes a buffer, the reader starts the next packet in a new one.
  EXPECT_NE(sink.kept[0].get(), sink.kept[1].get());
  EXPECT_EQ(sink.lastOwner, &owner);

  // A large packet's buffer is sized once to its PacketLength: no slack, no regrowth.
  const Bytes big = ListPacketWith(std::string(100000, 'z'));
  // Fed in 1000-byte chunks, a packet much larger than the initial reserve.
  for (size_t i = 0; i < big.size(); i += 1000) {
    ASSERT_TRUE(reader.Feed(big.data() + i, static_cast<int64_t>(std::min<size_t>(1000, big.size() - i))));
  }
  ASSERT_EQ(sink.kept.size(), 3u);
  // A capacity equal to the packet size shows the buffer was sized to the announced length and not
  // grown past it.
  EXPECT_EQ(sink.kept[2]->Capacity(), static_cast<int64_t>(big.size()));
}

TEST(ByteReader, HandlerExceptionBreaksTheReaderAndIsSwallowed) {
  TByteReader reader;
  int calls = 0;
  // Throws on every call, but only the first call may happen.
  reader.OnPacket = [&](void*, std::unique_ptr<TgStream>&) {
    ++calls;
    throw std::runtime_error("handler failed");
  };
  const Bytes packet = ListPacketWith("x");
  // Once the handler has thrown, the second packet in the same chunk is not delivered and Feed
  // returns false.
  EXPECT_FALSE(FeedAll(reader, wiretest::Concat({packet, packet})));
  EXPECT_TRUE(reader.Failed());
  EXPECT_EQ(reader.FailReason(), "Halvex: Packet could not be handled: handler failed (Feed)");
  EXPECT_EQ(calls, 1);
  // Later bytes are swallowed: Feed returns true and the handler is not called.
  EXPECT_TRUE(FeedAll(reader, packet));
  EXPECT_EQ(calls, 1);
}

TEST(ByteReader, HandlerThatClosesTheReaderStopsItAtOnce) {
  TByteReader reader;
  int calls = 0;
  reader.OnPacket = [&](void*, std::unique_ptr<TgStream>&) {
    ++calls;
    reader.Close();
  };
  const Bytes packet = ListPacketWith("x");
  // Feed still returns true because Close is not a failure of this call. The second packet in the
  // chunk is dropped, and Failed reports true.
  EXPECT_TRUE(FeedAll(reader, wiretest::Concat({packet, packet})));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(reader.Failed());
}

TEST(ByteReader, ClosedReaderIgnoresBytes) {
  TByteReader reader;
  Sink sink;
  sink.Attach(reader);
  reader.Close();
  EXPECT_TRUE(FeedAll(reader, ListPacketWith("x")));
  EXPECT_TRUE(sink.packets.empty());
  // Busy is false outside Feed.
  EXPECT_FALSE(reader.Busy());
}

TEST(ByteReader, HandlerMayFeedTheSameReaderAgain) {
  const Bytes a = ListPacketWith("a"), b = ListPacketWith("b");
  TByteReader reader;
  std::vector<Bytes> seen;
  reader.OnPacket = [&](void*, std::unique_ptr<TgStream>& packet) {
    // Busy is true while a packet is being delivered, including during the nested Feed.
    EXPECT_TRUE(reader.Busy());
    seen.push_back(wiretest::Content(*packet));
    if (seen.size() == 1) {
      // The nested Feed delivers b before it returns, so seen holds both packets when the outer
      // Feed ends.
      EXPECT_TRUE(FeedAll(reader, b));
    }
  };
  ASSERT_TRUE(FeedAll(reader, a));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], a);
  EXPECT_EQ(seen[1], b);
  EXPECT_FALSE(reader.Busy());
}

TEST(ByteReader, PacketsDispatchToControlOrListHandling) {
  hx::TMemoryStream ping;
  hx::BuildPingPacket(ping);
  const Bytes list = ListPacketWith("m");
  TByteReader reader(hx::kDefaultMaxPacket);
  int pings = 0, lists = 0;
  reader.OnPacket = [&](void*, std::unique_ptr<TgStream>& packet) {
    // Ping packets are recognised by their content; anything else is parsed as a list.
    if (hx::IsPingPacket(*packet)) {
      ++pings;
      return;
    }
    hx::TmList loaded;
    if (loaded.LoadFromStream(*packet)) ++lists;
  };
  // Pings placed around the list packet check that cutting resumes correctly after each kind.
  ASSERT_TRUE(FeedAll(reader, wiretest::Concat({wiretest::Content(ping), list, wiretest::Content(ping)})));
  EXPECT_EQ(pings, 2);
  EXPECT_EQ(lists, 1);
}

// Close from another thread while one thread feeds: no crash, no race (run
// under ThreadSanitizer), and after Close no packet is delivered.
TEST(ByteReaderThreads, CloseFromAnotherThreadWhileFeeding) {
  const Bytes packet = ListPacketWith("concurrent");
  TByteReader reader;
  std::atomic<int> delivered{0};
  std::atomic<bool> closed{false};
  std::atomic<int> afterClose{0};
  // Counts deliveries that began after Close returned; closed is set only after Close, so a
  // handler that sees it started later.
  reader.OnPacket = [&](void*, std::unique_ptr<TgStream>&) {
    if (closed.load()) afterClose.fetch_add(1);
    delivered.fetch_add(1);
  };
  std::thread feeder([&] {
    // The feeder stops as soon as it sees the reader failed, which Close causes.
    for (int i = 0; i < 20000 && !reader.Failed(); ++i) reader.Feed(packet.data(), static_cast<int64_t>(packet.size()));
  });
  while (delivered.load() < 10) std::this_thread::yield();
  reader.Close();
  closed.store(true);
  feeder.join();
  EXPECT_TRUE(reader.Failed());
  // At most the packet in flight when Close ran may still have been handed over.
  EXPECT_LE(afterClose.load(), 1);
}

}  // namespace
