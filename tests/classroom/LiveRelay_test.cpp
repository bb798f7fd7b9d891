// The server's tile map and its pacing of each student: updates coalesced
// for a receiver that lags, a late joiner's whole screen, the budget, the
// end, and the teacher's frames it refuses.
#include <gtest/gtest.h>

#include <array>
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
  TLiveRelay::TTaken Feed(const std::vector<uint8_t>& frame, TLiveRelay::Clock::time_point now = TLiveRelay::Clock::now()) {
    return relay.TeacherFrame(frame.data(), frame.size(), now);
  }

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

// ---- Moves ---------------------------------------------------------------------------------------

// The screen as tile contents: the fill byte of each of the 4 x 2 tiles.
using TTileScreen = std::array<uint8_t, 8>;

// What a receiver does with an update, at the tiles' grain: the move (of
// whole tile rows here), then the tiles.
void Draw(const TSent& s, TTileScreen& screen) {
  if (s.frame.move) {
    const TLiveMove& m = *s.frame.move;
    ASSERT_EQ(m.x % 64 + m.y % 64 + m.toY % 64 + m.height % 64, 0);
    const TTileScreen before = screen;
    for (int32_t row = 0; row < m.height / 64; ++row)
      for (int32_t column = m.x / 64; column < (m.x + m.width) / 64; ++column)
        screen[static_cast<size_t>((m.toY / 64 + row) * 4 + column)] =
            before[static_cast<size_t>((m.y / 64 + row) * 4 + column)];
  }
  for (const TTileRecord& t : s.frame.tiles) {
    EXPECT_FALSE(t.explained) << "a receiver is never sent the mark";
    screen[t.index] = t.data[0];
  }
}

// The teacher scrolls its 4 x 2 tile screen up by one row of tiles: the top
// row takes the bottom row's contents (explained by the move), the bottom
// row gets new ones.
// With patches, the top row differs from what the move brings there: it goes
// whole and explained for the map, and as patches (here: of their whole
// tile, at the test's grain) for the receivers that move.
std::vector<uint8_t> ScrollUp(uint32_t sequence, TTileScreen& screen, uint8_t fresh, bool patches = false) {
  TLiveHeader h;
  h.flags = kLiveFlagMove;
  h.sequence = sequence;
  h.width = 256;
  h.height = 128;
  h.tileCount = patches ? 12 : 8;
  std::vector<uint8_t> out;
  WriteLiveHeader(h, out);
  WriteLiveMove({0, 64, 256, 64, 0, 0}, out);
  for (uint32_t i = 0; i < 4; ++i) screen[i] = patches ? static_cast<uint8_t>(fresh + 100 + i) : screen[i + 4];
  for (uint32_t i = 4; i < 8; ++i) screen[i] = static_cast<uint8_t>(fresh + i);
  for (uint32_t i = 0; i < 8; ++i) {
    std::vector<uint8_t> data(40, screen[i]);
    WriteTileRecord(i, TTileCodec::Zstd, data.data(), 40, out, i < 4);
    if (patches && i < 4) WritePatchRecord(h, i, TileRect(h, i), TTileCodec::Zstd, data.data(), 20, out);
  }
  return out;
}

TEST_F(TRelayFixture, ACurrentReceiverGetsTheMoveAndALaggingOneWholeTilesBothEndingOnTheScreen) {
  auto fast = NewReceiver(), late = NewReceiver(), slow = NewReceiver();
  for (auto& r : {fast, late, slow}) relay.Ack(r, 0);
  TTileScreen teacher{};
  for (uint32_t i = 0; i < 8; ++i) teacher[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(Feed(TeacherFrame(true, {{0, 1, 40}, {1, 2, 40}, {2, 3, 40}, {3, 4, 40}, {4, 5, 40}, {5, 6, 40},
                                      {6, 7, 40}, {7, 8, 40}})).ok);
  TTileScreen fastScreen{}, lateScreen{}, slowScreen{};
  Draw(Of(fast).back(), fastScreen);
  Draw(Of(late).back(), lateScreen);
  Draw(Of(slow).back(), slowScreen);
  relay.Ack(fast, Of(fast).back().update->sequence);

  // The fast receiver holds the screen before the scroll: the move and the
  // four tiles it uncovers.
  ASSERT_TRUE(Feed(ScrollUp(++teacherSequence, teacher, 20)).ok);
  ASSERT_EQ(Of(fast).size(), 2u);
  ASSERT_TRUE(Of(fast).back().frame.move);
  EXPECT_EQ(Of(fast).back().frame.tiles.size(), 4u);
  Draw(Of(fast).back(), fastScreen);
  EXPECT_EQ(fastScreen, teacher);
  // The late one answers its first update only now: it still holds the
  // screen before that frame, so it gets the move too.
  relay.Ack(late, Of(late).back().update->sequence);
  ASSERT_EQ(Of(late).size(), 2u);
  EXPECT_TRUE(Of(late).back().frame.move);
  EXPECT_EQ(Of(late).back().update, Of(fast).back().update) << "the same update, built once";
  Draw(Of(late).back(), lateScreen);
  EXPECT_EQ(lateScreen, teacher);

  relay.Ack(fast, Of(fast).back().update->sequence);
  ASSERT_TRUE(Feed(ScrollUp(++teacherSequence, teacher, 40)).ok);
  Draw(Of(fast).back(), fastScreen);
  EXPECT_EQ(fastScreen, teacher);
  EXPECT_EQ(Of(late).size(), 2u) << "it has not answered";

  // The slow one lagged two frames: whole tiles, no move, and the same
  // screen.
  relay.Ack(slow, Of(slow).back().update->sequence);
  ASSERT_EQ(Of(slow).size(), 2u);
  EXPECT_FALSE(Of(slow).back().frame.move);
  EXPECT_EQ(Of(slow).back().frame.tiles.size(), 8u);
  Draw(Of(slow).back(), slowScreen);
  EXPECT_EQ(slowScreen, teacher);
  // The late one holds the screen just before the newest frame: the move.
  relay.Ack(late, Of(late).back().update->sequence);
  ASSERT_EQ(Of(late).size(), 3u);
  EXPECT_TRUE(Of(late).back().frame.move);
  Draw(Of(late).back(), lateScreen);
  EXPECT_EQ(lateScreen, teacher);
  EXPECT_EQ(relay.MovesSent(), 4u);

  // A late joiner gets the map whole, the explained tiles as plain tiles.
  auto joiner = NewReceiver();
  relay.Ack(joiner, 0);
  TTileScreen joinerScreen{};
  ASSERT_EQ(Of(joiner).size(), 1u);
  EXPECT_FALSE(Of(joiner).back().frame.move);
  Draw(Of(joiner).back(), joinerScreen);
  EXPECT_EQ(joinerScreen, teacher);
}

TEST_F(TRelayFixture, PatchesGoWithTheMoveOnlyAndTheMapKeepsTheWholeTiles) {
  auto fast = NewReceiver(), slow = NewReceiver();
  relay.Ack(fast, 0);
  relay.Ack(slow, 0);
  TTileScreen teacher{}, fastScreen{}, slowScreen{};
  for (uint32_t i = 0; i < 8; ++i) teacher[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(Feed(TeacherFrame(true, {{0, 1, 40}, {1, 2, 40}, {2, 3, 40}, {3, 4, 40}, {4, 5, 40}, {5, 6, 40},
                                      {6, 7, 40}, {7, 8, 40}})).ok);
  Draw(Of(fast).back(), fastScreen);
  Draw(Of(slow).back(), slowScreen);
  relay.Ack(fast, Of(fast).back().update->sequence);
  const size_t mapBefore = relay.MapBytes();
  ASSERT_TRUE(Feed(ScrollUp(++teacherSequence, teacher, 20, true)).ok);
  EXPECT_EQ(relay.MapBytes(), mapBefore) << "patches are not kept in the map";
  // The move, the four new tiles and the four patches, after them.
  const TSent& moved = Of(fast).back();
  ASSERT_TRUE(moved.frame.move);
  ASSERT_EQ(moved.frame.tiles.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(moved.frame.tiles[i].patch, i >= 4) << i;
  Draw(moved, fastScreen);
  EXPECT_EQ(fastScreen, teacher);
  // A second scroll: the slow receiver, two frames behind, gets whole tiles.
  relay.Ack(fast, moved.update->sequence);
  ASSERT_TRUE(Feed(ScrollUp(++teacherSequence, teacher, 40, true)).ok);
  relay.Ack(slow, Of(slow).back().update->sequence);
  EXPECT_FALSE(Of(slow).back().frame.move);
  for (const TTileRecord& t : Of(slow).back().frame.tiles) EXPECT_FALSE(t.patch);
  Draw(Of(slow).back(), slowScreen);
  EXPECT_EQ(slowScreen, teacher);
  // A patch without its whole tile would leave the map without the tile.
  TLiveHeader h;
  h.flags = kLiveFlagMove;
  h.sequence = ++teacherSequence;
  h.width = 256;
  h.height = 128;
  h.tileCount = 1;
  std::vector<uint8_t> lone;
  WriteLiveHeader(h, lone);
  WriteLiveMove({0, 64, 256, 64, 0, 0}, lone);
  const uint8_t data[3] = {1, 2, 3};
  WritePatchRecord(h, 1, {64, 0, 64, 8}, TTileCodec::Solid, data, 3, lone);
  const TLiveRelay::TTaken taken = Feed(lone);
  EXPECT_FALSE(taken.ok);
  EXPECT_NE(taken.problem.find("without the whole tile"), std::string::npos) << taken.problem;
}

TEST_F(TRelayFixture, AMoveIsNotSentToAReceiverThatHoldsOnlyPartOfTheScreen) {
  // A receiver whose last update was cut by the budget holds part of the
  // screen: moving its pixels would move tiles it does not have.
  TLiveRelay small([this](const TLiveRelay::TReceiver& r, const std::shared_ptr<TLiveUpdate>& u) {
    std::string problem;
    std::optional<TLiveFrame> frame = ReadLiveFrame(u->payload.data(), u->payload.size(), problem);
    ASSERT_TRUE(frame) << problem;
    sent[r.get()].push_back({u, *frame});
  }, 200);
  auto r = NewReceiver();
  small.Ack(r, 0);
  TTileScreen teacher{}, screen{};
  const std::vector<uint8_t> first = TeacherFrame(true, {{0, 1, 40}, {1, 2, 40}, {2, 3, 40}, {3, 4, 40},
                                                         {4, 5, 40}, {5, 6, 40}, {6, 7, 40}, {7, 8, 40}});
  for (uint32_t i = 0; i < 8; ++i) teacher[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(small.TeacherFrame(first.data(), first.size()).ok);
  const std::vector<uint8_t> scroll = ScrollUp(++teacherSequence, teacher, 20);
  ASSERT_TRUE(small.TeacherFrame(scroll.data(), scroll.size()).ok);
  // Parts of the screen, one per answer, none with the move, until it holds
  // the teacher's screen.
  for (int answers = 0; answers < 10 && screen != teacher; ++answers) {
    Draw(Of(r).back(), screen);
    EXPECT_FALSE(Of(r).back().frame.move);
    small.Ack(r, Of(r).back().update->sequence);
  }
  EXPECT_EQ(screen, teacher);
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
  relay.Leave(leaves);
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

// ---- Start-overs and who a receiver is -------------------------------------------------------------

// "@LIVEACK" 0 with the answer to each whole screen, again and again, used to
// pull a whole screen every round trip.
TEST_F(TRelayFixture, AStartOverIsHonouredAtMostOnceASecondAndOneTooSoonWaitsForItsTime) {
  using std::chrono::milliseconds;
  const auto t0 = TLiveRelay::Clock::now();
  Feed(TeacherFrame(true, {{0, 1, 100}, {1, 1, 100}, {2, 1, 100}, {3, 1, 100}}), t0);
  auto r = NewReceiver();
  relay.Ack(r, 0, t0);
  ASSERT_EQ(Of(r).size(), 1u) << "the first one at once";
  EXPECT_TRUE(Of(r).back().frame.header.Reset());

  for (int i = 1; i <= 50; ++i) {
    const auto now = t0 + milliseconds(10 * i);
    relay.Ack(r, Of(r).back().update->sequence, now);
    relay.Ack(r, 0, now);
  }
  EXPECT_EQ(Of(r).size(), 1u) << "nothing more within the second";
  EXPECT_EQ(relay.RestartsDeferred(), 1u) << "one start-over waits, however often it is asked for";
  // Meanwhile the screen changes: the receiver waits for the whole screen
  // rather than get a part of it.
  Feed(TeacherFrame(false, {{1, 2, 100}}), t0 + milliseconds(600));
  EXPECT_EQ(Of(r).size(), 1u);

  // The screen stands still from then on: the tick honours the start-over
  // once its second is up.
  relay.Tick(t0 + milliseconds(999));
  EXPECT_EQ(Of(r).size(), 1u);
  relay.Tick(t0 + milliseconds(1000));
  ASSERT_EQ(Of(r).size(), 2u);
  EXPECT_TRUE(Of(r).back().frame.header.Reset());
  const std::map<uint32_t, uint8_t> whole = {{0, 1}, {1, 2}, {2, 1}, {3, 1}};
  EXPECT_EQ(Content(Of(r).back()), whole);

  // Up to date, it gets nothing for its answers; the next start-over comes
  // too soon again, and the next frame after its second honours it with the
  // whole screen, not just the tile that changed.
  relay.Ack(r, Of(r).back().update->sequence, t0 + milliseconds(1100));
  relay.Ack(r, Of(r).back().update->sequence, t0 + milliseconds(1200));
  relay.Ack(r, 0, t0 + milliseconds(1500));
  relay.Tick(t0 + milliseconds(1600));
  EXPECT_EQ(Of(r).size(), 2u);
  Feed(TeacherFrame(false, {{3, 4, 100}}), t0 + milliseconds(2000));
  ASSERT_EQ(Of(r).size(), 3u);
  EXPECT_TRUE(Of(r).back().frame.header.Reset());
  EXPECT_EQ(Content(Of(r).back()).size(), 4u);
  EXPECT_EQ(relay.RestartsHonoured(), 3u);
  EXPECT_EQ(relay.RestartsDeferred(), 2u);
}

TEST_F(TRelayFixture, ANewScreenGoesWholeToAReceiverWhoseStartOverWaits) {
  using std::chrono::milliseconds;
  const auto t0 = TLiveRelay::Clock::now();
  auto r = NewReceiver();
  relay.Ack(r, 0, t0);
  Feed(TeacherFrame(true, {{0, 1, 10}}), t0);
  ASSERT_EQ(Of(r).size(), 1u);
  relay.Ack(r, Of(r).back().update->sequence, t0 + milliseconds(100));
  relay.Ack(r, 0, t0 + milliseconds(200));
  // The teacher starts a new screen: everybody gets it whole at once, and
  // no start-over is left waiting after it.
  Feed(TeacherFrame(true, {{1, 5, 10}}), t0 + milliseconds(300));
  ASSERT_EQ(Of(r).size(), 2u);
  EXPECT_TRUE(Of(r).back().frame.header.Reset());
  relay.Ack(r, Of(r).back().update->sequence, t0 + milliseconds(400));
  relay.Tick(t0 + milliseconds(5000));
  EXPECT_EQ(Of(r).size(), 2u);
}

// The server keyed receivers by their objects' addresses: a new user at the
// address of one that went (after a stop and start of the server) took over
// its entry, which waited for an answer that never came.
TEST_F(TRelayFixture, AReceiverAtTheAddressOfOneThatWentIsANewReceiver) {
  Feed(TeacherFrame(true, {{0, 1, 10}, {1, 1, 10}}));
  auto first = std::make_shared<int>(1);
  void* const address = first.get();
  relay.Ack(first, 0);
  ASSERT_EQ(sent[address].size(), 1u);  // on its way: first waits for the answer
  first.reset();                        // gone without a word
  // Another object at the very same address, as a freed one's may be reused.
  std::shared_ptr<void> second(std::make_shared<int>(2), address);
  relay.Ack(second, 0);
  ASSERT_EQ(sent[address].size(), 2u) << "the newcomer gets the whole screen at once";
  EXPECT_TRUE(sent[address].back().frame.header.Reset());
  relay.Ack(second, sent[address].back().update->sequence);
  Feed(TeacherFrame(false, {{1, 2, 10}}));
  EXPECT_EQ(sent[address].size(), 3u) << "and every change after it";
}

TEST_F(TRelayFixture, ClearForgetsTheScreenAndEveryReceiverAndTellsNobody) {
  auto r = NewReceiver();
  relay.Ack(r, 0);
  Feed(TeacherFrame(true, {{0, 1, 10}}));
  ASSERT_EQ(Of(r).size(), 1u);
  relay.Clear();
  EXPECT_FALSE(relay.Live());
  EXPECT_EQ(relay.ReceiverCount(), 0u);
  EXPECT_EQ(relay.MapBytes(), 0u);
  EXPECT_EQ(Of(r).size(), 1u) << "no end frame: every connection has ended";
  // The next screen goes to whoever asks for it afresh.
  Feed(TeacherFrame(true, {{0, 2, 10}}));
  EXPECT_EQ(Of(r).size(), 1u);
  relay.Ack(r, 0);
  ASSERT_EQ(Of(r).size(), 2u);
  EXPECT_TRUE(Of(r).back().frame.header.Reset());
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
