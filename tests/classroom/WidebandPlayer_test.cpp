// The wideband playback path: frames paced out to a test-double device by an
// injected clock, concealment of lost and reordered frames without a gap,
// the hold that keeps the classic stream quiet, a new speaker, a stalled
// main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "HxVariantCoding.h"
#include "TestWaveDevice.h"
#include "WidebandCodec.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"

namespace lumora::test {
namespace {

using hx::Variant;
using Clock = TWidebandPlayer::Clock;
using std::chrono::milliseconds;

constexpr size_t kFrameBytes = kWidebandFrameSamples * 2;

/// A 440 Hz tone coded frame by frame, as a sender's "WVOC" payloads.
std::vector<Variant> Tone(size_t frames) {
  TWidebandEncoder encoder;
  std::vector<Variant> payloads;
  for (size_t f = 0; f < frames; ++f) {
    std::vector<int16_t> pcm(kWidebandFrameSamples);
    for (int i = 0; i < kWidebandFrameSamples; ++i) {
      const double t = static_cast<double>(f * kWidebandFrameSamples + i) / kWidebandSampleRate;
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    payloads.push_back(MakeWidebandFrame(static_cast<uint32_t>(f), std::nullopt, encoder.Encode(pcm).value()));
  }
  return payloads;
}

/// The peak of a frame's samples as the device got them.
int Peak(const std::vector<uint8_t>& bytes) {
  int peak = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8))));
  return peak;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override { player.Open(); }
  milliseconds At(int ms) { return milliseconds(ms); }

  hx::TTestWaveOut device;
  TWidebandPlayer player{&device};
  Clock::time_point t0 = Clock::now();
};

TEST_F(PlayerTest, TheDeviceIsOpenedForFramesWithAShortQueue) {
  EXPECT_TRUE(device.active());
  EXPECT_EQ(device.pcm_samplesPerSec, 16000);
  EXPECT_EQ(device.pcm_bitsPerSample, 16);
  EXPECT_EQ(device.pcm_numChannels, 1);
  EXPECT_EQ(device.prebufferMs, 20);
  EXPECT_LE(device.queueLimitMs, 60);
  player.Close();
  EXPECT_FALSE(device.active());
}

TEST_F(PlayerTest, FramesOnTimePlayOneFrameEvery20MsAfterOneFrameOfSilence) {
  const std::vector<Variant> frames = Tone(50);
  for (size_t f = 0; f < frames.size(); ++f) {
    const auto now = t0 + At(static_cast<int>(20 * f));
    ASSERT_TRUE(player.Push("admin", frames[f], now));
    player.Tick(now + At(10));
  }
  ASSERT_EQ(device.writes.size(), 51u);
  for (const auto& write : device.writes) EXPECT_EQ(write.size(), kFrameBytes);
  EXPECT_EQ(Peak(device.writes[0]), 0);  // the cushion
  EXPECT_GT(Peak(device.writes[10]), 2000);
  EXPECT_EQ(player.FramesPlayed(), 50u);
  EXPECT_EQ(player.Stats().concealed, 0u);
}

TEST_F(PlayerTest, LostAndReorderedFramesAreConcealedWithoutAGap) {
  const std::vector<Variant> frames = Tone(60);
  // Frame 10 and 30 never come; 20 and 21 swap places, 40 comes 30 ms late.
  std::vector<std::pair<int, size_t>> arrivals;  // (ms, frame)
  for (size_t f = 0; f < frames.size(); ++f) {
    if (f == 10 || f == 30) continue;
    int at = static_cast<int>(20 * f);
    if (f == 20) at += 25;
    if (f == 40) at += 30;
    arrivals.emplace_back(at, f);
  }
  std::stable_sort(arrivals.begin(), arrivals.end());
  size_t next = 0;
  for (int ms = 0; ms <= 20 * 64; ms += 5) {
    const auto now = t0 + At(ms);
    while (next < arrivals.size() && arrivals[next].first <= ms)
      ASSERT_TRUE(player.Push("admin", frames[arrivals[next++].second], now));
    player.Tick(now);
  }
  // Every 20 ms slot until the voice ended got a whole frame: nothing was
  // skipped and the playback never waited.
  EXPECT_EQ(player.SkippedSlots(), 0u);
  const TJitterBuffer::TStats stats = player.Stats();
  EXPECT_GE(stats.concealed, 2u);
  EXPECT_EQ(stats.stale, 0u);
  EXPECT_GE(player.FramesPlayed(), 60u);
  size_t voiced = 0;
  for (size_t i = 1; i < device.writes.size() && i <= 60; ++i) {
    EXPECT_EQ(device.writes[i].size(), kFrameBytes);
    if (Peak(device.writes[i]) > 1000) ++voiced;
  }
  // Concealment continues the tone: no frame of the voice falls silent.
  EXPECT_GE(voiced, 58u);
}

TEST_F(PlayerTest, TheClassicStreamStaysQuietWhileFramesComeAndPlaysAgainAfter) {
  EXPECT_FALSE(player.Receiving(t0));
  const std::vector<Variant> frames = Tone(5);
  for (size_t f = 0; f < frames.size(); ++f) player.Push("admin", frames[f], t0 + At(static_cast<int>(20 * f)));
  EXPECT_TRUE(player.Receiving(t0 + At(80)));
  EXPECT_TRUE(player.Receiving(t0 + At(80 + 200)));
  EXPECT_FALSE(player.Receiving(t0 + At(80 + 201)));
  // The sender stopped: the pacing ends once nothing is left to play.
  for (int ms = 80; ms <= 600; ms += 10) player.Tick(t0 + At(ms));
  EXPECT_FALSE(player.Playing());
  const size_t written = device.writes.size();
  player.Tick(t0 + At(1000));
  EXPECT_EQ(device.writes.size(), written);
}

TEST_F(PlayerTest, MalformedPayloadsAreRefusedAndDoNotHoldTheClassicStream) {
  const uint8_t cut[] = {kWidebandVersion, 0, 0, 0};
  const uint8_t version2[] = {2, 0, 0, 0, 0, 1, 0x08};
  for (const Variant& bad : {Variant("noise"), Variant::Null(), Variant(7), hx::BufferToByteArray(cut, sizeof cut),
                             hx::BufferToByteArray(version2, sizeof version2)})
    EXPECT_FALSE(player.Push("admin", bad, t0));
  EXPECT_FALSE(player.Receiving(t0));
  EXPECT_FALSE(player.Playing());
  EXPECT_TRUE(device.writes.empty());
}

TEST_F(PlayerTest, ANewSpeakerStartsAfreshWithItsOwnSequence) {
  const std::vector<Variant> frames = Tone(200);
  for (size_t f = 0; f < 10; ++f) player.Push("admin", frames[f], t0 + At(static_cast<int>(20 * f)));
  // The student's capture counts from its own start: to the teacher's
  // stream its frames would all be too late.
  for (size_t f = 0; f < 10; ++f)
    ASSERT_TRUE(player.Push("ann", frames[f], t0 + At(static_cast<int>(200 + 20 * f))));
  player.Tick(t0 + At(400));
  EXPECT_EQ(player.Stats().stale, 0u);
  EXPECT_GT(Peak(device.writes.back()), 1000);
}

TEST_F(PlayerTest, AStalledMainThreadSkipsAheadInsteadOfPilingUpSound) {
  const std::vector<Variant> frames = Tone(3);
  player.Push("admin", frames[0], t0);
  const size_t before = device.writes.size();
  // Half a second without a tick: at most a few frames are written at once.
  player.Push("admin", frames[1], t0 + At(500));
  EXPECT_GT(player.SkippedSlots(), 20u);
  EXPECT_LE(device.writes.size() - before, 4u);
}

TEST(PlayerWithoutDevice, FramesAreTakenAndCountedWithNothingToPlayOn) {
  TWidebandPlayer player(nullptr);
  player.Open();
  const auto now = Clock::now();
  EXPECT_TRUE(player.Push("admin", Tone(1)[0], now));
  EXPECT_TRUE(player.Receiving(now));
  EXPECT_EQ(player.FramesPlayed(), 1u);
}

}  // namespace
}  // namespace lumora::test
