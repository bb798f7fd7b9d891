// The server's tile map and its pacing of each student: updates coalesced
// for a receiver that lags, a late joiner's whole screen, the budget, the
// end, and the teacher's frames it refuses.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "LiveRelay.h"

namespace lumora {
namespace {

struct TSent {
  std::shared_ptr<TLiveUpdate> update;
  TLiveFrame frame;
};

// Receivers are plain objects; what each is sent is recorded in order.
class TRelayFixture : public ::testing::Test {
 protected:
  explicit TRelayFixture(size_t budget = kLiveUpdateBudget, size_t maxMap = kMaxLiveMapBytes)
      : relay([this](const TLiveRelay::TReceiver& r, const std::shared_ptr<TLiveUpdate>& u) {
          std::lock_guard<std::mutex> lock(sentLock);
          std::string problem;
          std::optional<TLiveFrame> frame = ReadLiveFrame(u->payload.data(), u->payload.size(), problem);
          EXPECT_TRUE(frame) << problem;
          sent[r.get()].push_back({u, frame.value_or(TLiveFrame{})});
        }, budget, maxMap) {}

  std::shared_ptr<void> NewReceiver() { return std::make_shared<int>(0); }

  // A teacher's frame on a 256 x 128 screen of 64-pixel tiles (4 x 2), each
  // tile given as (index, fill byte, length).
  std::vector<uint8_t> TeacherFrame(bool reset, std::vector<std::tuple<uint32_t, uint8_t, uint32_t>> tiles,
                                    int32_t pointerX = -1) {
    TLiveHeader h;
    h.flags = reset ? kLiveFlagReset : 0;
    h.sequence = ++teacherSequence;
    h.width = 256;
    h.height = 128;
    h.pointerX = pointerX;
    h.tileCount = static_cast<uint32_t>(tiles.size());
    std::vector<uint8_t> out;
    WriteLiveHeader(h, out);
    for (const auto& [index, fill, length] : tiles) {
      std::vector<uint8_t> data(length, fill);
      WriteTileRecord(index, TTileCodec::Zstd, data.data(), length, out);
    }
    return out;
  }
  TLiveRelay::TTaken Feed(const std::vector<uint8_t>& frame) { return relay.TeacherFrame(frame.data(), frame.size()); }

  std::vector<TSent>& Of(const std::shared_ptr<void>& r) { return sent[r.get()]; }
  // index -> fill byte of the tiles an update carries
  static std::map<uint32_t, uint8_t> Content(const TSent& s) {
    std::map<uint32_t, uint8_t> m;
    for (const TTileRecord& t : s.frame.tiles) m[t.index] = t.data[0];
    return m;
  }

  std::mutex sentLock;
  std::map<const void*, std::vector<TSent>> sent;
  uint32_t teacherSequence = 0;
  TLiveRelay relay;
};

TEST_F(TRelayFixture, ALateJoinerGetsTheWholeScreenAtOnce) {
  ASSERT_TRUE(Feed(TeacherFrame(true, {{0, 1, 10}, {1, 1, 10}, {2, 1, 10}, {3, 1, 10}, {4, 1, 10}, {5, 1, 10},
                                      {6, 1, 10}, {7, 1, 10}})).ok);
  ASSERT_TRUE(Feed(TeacherFrame(false, {{5, 2, 10}}, 40)).ok);
  auto late = NewReceiver();
  relay.Ack(late, 0);
  ASSERT_EQ(Of(late).size(), 1u);
  const TSent& first = Of(late)[0];
  EXPECT_TRUE(first.frame.header.Reset());
  EXPECT_EQ(first.frame.header.width, 256u);
  EXPECT_EQ(first.frame.header.pointerX, 40);
  EXPECT_EQ(Content(first).size(), 8u);
  EXPECT_EQ(Content(first)[5], 2) << "each tile in its newest form";
}

TEST_F(TRelayFixture, ALaggingReceiverGetsOneCoalescedUpdateAndAFastOneEveryFrame) {
  auto fast = NewReceiver(), slow = NewReceiver();
  relay.Ack(fast, 0);
  relay.Ack(slow, 0);
  Feed(TeacherFrame(true, {{0, 1, 10}, {1, 1, 10}}));
  ASSERT_EQ(Of(fast).size(), 1u);
  ASSERT_EQ(Of(slow).size(), 1u);
  relay.Ack(fast, Of(fast).back().update->sequence);
  // Five frames: the fast receiver draws each; the slow one draws nothing.
  for (uint8_t n = 2; n < 7; ++n) {
    Feed(TeacherFrame(false, {{1, n, 10}, {static_cast<uint32_t>(n), n, 10}}));
    ASSERT_EQ(Of(fast).size(), static_cast<size_t>(n)) << "frame " << int(n);
    relay.Ack(fast, Of(fast).back().update->sequence);
  }
  EXPECT_EQ(Of(slow).size(), 1u) << "nothing more while its update is on its way";
  // Its answer at last: one update with every tile that changed, newest.
  relay.Ack(slow, Of(slow).back().update->sequence);
  ASSERT_EQ(Of(slow).size(), 2u);
  const std::map<uint32_t, uint8_t> content = Content(Of(slow).back());
  const std::map<uint32_t, uint8_t> expected = {{1, 6}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
  EXPECT_EQ(content, expected);
  EXPECT_FALSE(Of(slow).back().frame.header.Reset());
  // A stale or repeated answer sends nothing more.
  relay.Ack(slow, Of(slow).front().update->sequence);
  EXPECT_EQ(Of(slow).size(), 2u);
}

TEST_F(TRelayFixture, ReceiversThatHoldTheSameTilesShareOneUpdate) {
  std::vector<std::shared_ptr<void>> receivers;
  for (int i = 0; i < 20; ++i) {
    receivers.push_back(NewReceiver());
    relay.Ack(receivers.back(), 0);
  }
  Feed(TeacherFrame(true, {{0, 1, 100}}));
  for (auto& r : receivers) relay.Ack(r, Of(r).back().update->sequence);
  const uint64_t before = relay.UpdatesBuilt();
  Feed(TeacherFrame(false, {{3, 9, 100}}));
  EXPECT_EQ(relay.UpdatesBuilt(), before + 1);
  for (auto& r : receivers) EXPECT_EQ(Of(r).back().update, Of(receivers[0]).back().update);
}

TEST_F(TRelayFixture, AnEmptyFrameMovesOnlyThePointer) {
  auto r = NewReceiver();
  relay.Ack(r, 0);
  Feed(TeacherFrame(true, {{0, 1, 10}}));
  relay.Ack(r, Of(r).back().update->sequence);
  Feed(TeacherFrame(false, {}, 77));
  ASSERT_EQ(Of(r).size(), 2u);
  EXPECT_TRUE(Of(r).back().frame.tiles.empty());
  EXPECT_EQ(Of(r).back().frame.header.pointerX, 77);
  relay.Ack(r, Of(r).back().update->sequence);
  Feed(TeacherFrame(false, {}, 77));  // nothing changed at all
  EXPECT_EQ(Of(r).size(), 2u);
}

class TSmallBudget : public TRelayFixture {
 protected:
  TSmallBudget() : TRelayFixture(250, 1000) {}
};

TEST_F(TSmallBudget, ALargeScreenGoesInPartsOneAtATime) {
  auto r = NewReceiver();
  relay.Ack(r, 0);
  Feed(TeacherFrame(true, {{0, 1, 100}, {1, 1, 100}, {2, 1, 100}, {3, 1, 100}, {4, 1, 100}}));
  std::map<uint32_t, uint8_t> all;
  for (int part = 0; part < 10; ++part) {
    const TSent& last = Of(r).back();
    EXPECT_LE(last.update->payload.size(), kLiveHeaderSize + 250 + kTileRecordHeaderSize + 100);
    for (auto [i, v] : Content(last)) all[i] = v;
    const size_t count = Of(r).size();
    relay.Ack(r, last.update->sequence);
    if (Of(r).size() == count) break;
  }
  EXPECT_EQ(all.size(), 5u);
  EXPECT_TRUE(Of(r).front().frame.header.Reset());
  EXPECT_FALSE(Of(r).back().frame.header.Reset());
}

TEST_F(TSmallBudget, AScreenLargerThanTheServerKeepsIsRefused) {
  ASSERT_TRUE(Feed(TeacherFrame(true, {{0, 1, 400}, {1, 1, 400}})).ok);
  const TLiveRelay::TTaken taken = Feed(TeacherFrame(false, {{2, 1, 400}}));
  EXPECT_FALSE(taken.ok);
  EXPECT_NE(taken.problem.find("larger than the server keeps"), std::string::npos);
  EXPECT_LE(relay.MapBytes(), 1000u);
  // Replacing a tile by one of the same size still fits.
  EXPECT_TRUE(Feed(TeacherFrame(false, {{0, 2, 400}})).ok);
}

TEST_F(TRelayFixture, FramesOutOfPlaceAreRefused) {
  EXPECT_FALSE(Feed(TeacherFrame(false, {{0, 1, 10}})).ok) << "before the start";
  ASSERT_TRUE(Feed(TeacherFrame(true, {{0, 1, 10}})).ok);
  TLiveHeader h;
  h.width = 300;
  h.height = 128;
  std::vector<uint8_t> other;
  WriteLiveHeader(h, other);
  EXPECT_FALSE(relay.TeacherFrame(other.data(), other.size()).ok) << "another size";
  std::vector<uint8_t> garbage(100, 7);
  EXPECT_FALSE(relay.TeacherFrame(garbage.data(), garbage.size()).ok);
  EXPECT_TRUE(relay.Live());
}

TEST_F(TRelayFixture, TheEndTellsReceiversAndANewStartResetsThem) {
  auto r = NewReceiver();
  relay.Ack(r, 0);
  Feed(TeacherFrame(true, {{0, 1, 10}}));
  const uint32_t inFlight = Of(r).back().update->sequence;
  std::vector<uint8_t> end;
  TLiveHeader h;
  h.kind = kLiveKindEnd;
  WriteLiveHeader(h, end);
  ASSERT_TRUE(relay.TeacherFrame(end.data(), end.size()).ok);
  EXPECT_FALSE(relay.Live());
  EXPECT_EQ(relay.MapBytes(), 0u);
  ASSERT_EQ(Of(r).size(), 2u);
  EXPECT_EQ(Of(r).back().frame.header.kind, kLiveKindEnd);
  relay.Ack(r, inFlight);  // the answer to the update before the end
  EXPECT_EQ(Of(r).size(), 2u);
  Feed(TeacherFrame(true, {{1, 5, 10}}));
  ASSERT_EQ(Of(r).size(), 3u);
  EXPECT_TRUE(Of(r).back().frame.header.Reset());
  EXPECT_NE(Of(r).back().frame.header.session, Of(r).front().frame.header.session);
}

TEST_F(TRelayFixture, AReceiverThatLeavesInTheMiddleOfAnUpdateIsForgotten) {
  auto stays = NewReceiver();
  auto leaves = NewReceiver();
  relay.Ack(stays, 0);
  relay.Ack(leaves, 0);
  Feed(TeacherFrame(true, {{0, 1, 10}}));
  relay.Leave(leaves.get());
  leaves.reset();
  relay.Ack(stays, Of(stays).back().update->sequence);
  Feed(TeacherFrame(false, {{1, 2, 10}}));
  EXPECT_EQ(relay.ReceiverCount(), 1u);
  EXPECT_EQ(Of(stays).size(), 2u);
  // A receiver object that went away without leaving is skipped.
  auto gone = NewReceiver();
  relay.Ack(gone, 0);
  const size_t sentBefore = relay.UpdatesSent();
  relay.Ack(stays, Of(stays).back().update->sequence);
  gone.reset();
  Feed(TeacherFrame(false, {{2, 3, 10}}));
  EXPECT_EQ(relay.UpdatesSent(), sentBefore + 1);
}

TEST_F(TRelayFixture, FramesAndAnswersFromManyThreadsKeepEachReceiverInStep) {
  std::vector<std::shared_ptr<void>> receivers;
  for (int i = 0; i < 8; ++i) receivers.push_back(NewReceiver());
  Feed(TeacherFrame(true, {{0, 1, 10}}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> students;
  for (auto& r : receivers)
    students.emplace_back([&, r] {
      relay.Ack(r, 0);
      while (!stop) {
        uint32_t last = 0;
        {
          std::lock_guard<std::mutex> lock(sentLock);
          if (!sent[r.get()].empty()) last = sent[r.get()].back().update->sequence;
        }
        if (last) relay.Ack(r, last);
        std::this_thread::yield();
      }
    });
  for (uint8_t n = 0; n < 200; ++n) Feed(TeacherFrame(false, {{static_cast<uint32_t>(n % 8), n, 10}}));
  stop = true;
  for (auto& t : students) t.join();
  // Whatever each got, applied in order, never holds an older tile than an
  // update before it said.
  for (auto& r : receivers) {
    std::lock_guard<std::mutex> lock(sentLock);
    uint32_t last = 0;
    for (const TSent& s : sent[r.get()]) {
      EXPECT_GE(s.update->sequence, last);
      last = s.update->sequence;
    }
  }
}

}  // namespace
}  // namespace lumora
