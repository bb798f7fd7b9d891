// The console's live sender on the test's message loop: its frames are
// paced by the server's answers, and a server that answers late (slow, not
// deaf) gets the frames again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EpollLoop.h"
#include "LiveScreen.h"
#include "LiveSender.h"
#include "MainLoop.h"

namespace lmadmin::test {
namespace {

/// Runs the test's message loop until cond holds or the bound passes.
bool Pump(const std::function<bool()>& cond, int millis) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!hx::ProcessMainThreadMessages(std::chrono::milliseconds(5)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

hx::TBitmap24 Filled(uint8_t value) {
  hx::TBitmap24 b;
  b.Width = 128;
  b.Height = 96;
  b.Pixels.assign(static_cast<size_t>(b.Width) * b.Height * 3, value);
  return b;
}

uint32_t SequenceOf(const std::vector<uint8_t>& frame) {
  std::string problem;
  std::optional<lumora::TLiveFrame> read = lumora::ReadLiveFrame(frame.data(), frame.size(), problem);
  EXPECT_TRUE(read) << problem;
  return read ? read->header.sequence : 0;
}

class LiveSenderTest : public ::testing::Test {
 protected:
  LiveSenderTest() {
    TLiveSender::TCallbacks callbacks;
    callbacks.sendFrame = [this](std::vector<uint8_t> frame) { frames.push_back(std::move(frame)); };
    callbacks.sendPicture = [this](const hx::TBitmap24& screen) {
      ++pictures;
      return screen.Pixels.size();
    };
    callbacks.pointer = [] { return std::make_pair(int32_t{-1}, int32_t{-1}); };
    callbacks.status = [this](const std::string& text) { status.push_back(text); };
    sender = std::make_unique<TLiveSender>(std::move(callbacks));
  }

  hx::EpollLoop loop;
  std::vector<std::vector<uint8_t>> frames;
  int pictures = 0;
  std::vector<std::string> status;
  std::unique_ptr<TLiveSender> sender;
};

TEST_F(LiveSenderTest, UnansweredFramesStopAtTheLimitAndALateAnswerStartsThemAgain) {
  // Each new screen waits for the encoder; without answers no more than
  // kMaxInFlight frames leave, however many screens come.
  for (uint8_t value = 1; value <= 6; ++value) {
    sender->Frame(Filled(static_cast<uint8_t>(value * 40)));
    Pump([&] { return false; }, 50);
  }
  ASSERT_TRUE(Pump([&] { return sender->ServerSilent(); }, 20000));
  EXPECT_EQ(frames.size(), static_cast<size_t>(TLiveSender::kMaxInFlight));
  ASSERT_FALSE(status.empty());
  EXPECT_NE(status.back().find("does not show the live screen"), std::string::npos) << status.back();

  // The server answers after all: the newest screen goes out, and the
  // frames go on.
  sender->Answered(SequenceOf(frames.back()));
  EXPECT_FALSE(sender->ServerSilent());
  ASSERT_TRUE(Pump([&] { return frames.size() > static_cast<size_t>(TLiveSender::kMaxInFlight); }, 20000));
  sender->Answered(SequenceOf(frames.back()));
  const size_t before = frames.size();
  sender->Frame(Filled(7));
  EXPECT_TRUE(Pump([&] { return frames.size() > before; }, 20000));
  EXPECT_FALSE(sender->ServerSilent());
}

bool IsReset(const std::vector<uint8_t>& frame) {
  std::string problem;
  std::optional<lumora::TLiveFrame> read = lumora::ReadLiveFrame(frame.data(), frame.size(), problem);
  return read && read->header.Reset();
}

TEST_F(LiveSenderTest, ARefusedFrameIsFollowedByTheWholeScreen) {
  sender->Frame(Filled(10));
  ASSERT_TRUE(Pump([&] { return frames.size() == 1; }, 20000));
  EXPECT_TRUE(IsReset(frames[0]));
  sender->Answered(SequenceOf(frames[0]));
  hx::TBitmap24 changed = Filled(10);
  changed.Pixels[0] = 99;
  sender->Frame(changed);
  ASSERT_TRUE(Pump([&] { return frames.size() == 2; }, 20000));
  EXPECT_FALSE(IsReset(frames[1]));
  // The server refuses it: the same still screen goes out again whole,
  // without a new capture.
  sender->Answered(SequenceOf(frames[1]), true);
  ASSERT_TRUE(Pump([&] { return frames.size() >= 3; }, 20000));
  EXPECT_TRUE(IsReset(frames[2]));
  EXPECT_EQ(sender->ResetsSent(), 1);
  std::string problem;
  std::optional<lumora::TLiveFrame> whole = lumora::ReadLiveFrame(frames[2].data(), frames[2].size(), problem);
  ASSERT_TRUE(whole) << problem;
  EXPECT_EQ(whole->tiles.size(), whole->header.Tiles());
  // A server that refuses the whole screen too gets it again only after the
  // gap, not at the pace of its answers.
  sender->Answered(SequenceOf(frames[2]), true);
  const auto refusedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(Pump([&] { return frames.size() >= 4; }, 20000));
  EXPECT_TRUE(IsReset(frames[3]));
  EXPECT_GE(std::chrono::steady_clock::now() - refusedAt, TLiveSender::kResetGap / 2);
  // A refusal of a frame the server could not read names no sequence: it
  // answers the oldest frame on its way.
  sender->Answered(0, true);
  ASSERT_TRUE(Pump([&] { return frames.size() >= 5; }, 20000));
  EXPECT_TRUE(IsReset(frames[4]));
  EXPECT_EQ(sender->ResetsSent(), 3);
}

}  // namespace
}  // namespace lmadmin::test
