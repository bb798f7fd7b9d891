// The wideband playback path: frames paced out to a test-double device by an
// injected clock, concealment of lost and reordered frames without a gap,
// the hold that keeps the classic stream quiet, a stream per sender mixed
// with the others, a stalled main thread.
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

/// The same tone from sequence first on (a sender whose capture started
/// elsewhere), with the pointer on every frame when given.
std::vector<Variant> ToneFrom(uint32_t first, size_t frames, std::optional<TPointer> pointer = std::nullopt) {
  std::vector<Variant> payloads;
  for (const Variant& frame : Tone(frames)) {
    std::optional<TWidebandFrame> read = ReadWidebandFrame(frame);
    payloads.push_back(MakeWidebandFrame(first + read->sequence, pointer, read->opus));
  }
  return payloads;
}

// The teacher and the microphone holder speak at the same time with sequence
// numbers of their own: each stream keeps its own jitter buffer (in one, every
// frame of the other would start it over or come too late), and the two
// voices are mixed.
TEST_F(PlayerTest, EachStreamHasItsOwnJitterBufferAndTheVoicesAreMixed) {
  const std::vector<Variant> teacher = ToneFrom(0, 60, TPointer{10, 20});
  const std::vector<Variant> speaker = ToneFrom(3000000000u, 60);
  for (size_t f = 0; f < 60; ++f) {
    const auto now = t0 + At(static_cast<int>(20 * f));
    ASSERT_TRUE(player.Push("role:TEACHER", teacher[f], now));
    ASSERT_TRUE(player.Push("role:SPEAKER", speaker[f], now));
    player.Tick(now + At(10));
  }
  EXPECT_EQ(player.StreamCount(), 2u);
  const TJitterBuffer::TStats stats = player.Stats();
  EXPECT_EQ(stats.received, 120u);
  EXPECT_EQ(stats.restarts, 0u);
  EXPECT_EQ(stats.stale, 0u);
  EXPECT_EQ(stats.concealed, 0u);
  // One write per 20 ms, both tones in it: louder than either alone.
  EXPECT_EQ(device.writes.size(), 61u);
  EXPECT_GT(Peak(device.writes[30]), 12000);
  EXPECT_EQ(player.Pointer("role:TEACHER"), (TPointer{10, 20}));
  EXPECT_FALSE(player.Pointer("role:SPEAKER"));
  EXPECT_TRUE(player.Receiving("role:SPEAKER", t0 + At(1200)));
  EXPECT_FALSE(player.Receiving("sender:ABC", t0 + At(1200)));
  ASSERT_NE(player.Receiver("role:SPEAKER"), nullptr);
  EXPECT_GE(player.Receiver("role:SPEAKER")->Stats().played, 59u);
}

TEST_F(PlayerTest, ANewStreamBeyondTheLastTakesThePlaceOfTheOneHeardFromLeast) {
  const std::vector<Variant> frames = Tone(2);
  for (size_t s = 0; s < TWidebandPlayer::kMaxStreams; ++s)
    ASSERT_TRUE(player.Push("sender:" + std::to_string(s), frames[0], t0 + At(static_cast<int>(s))));
  ASSERT_TRUE(player.Push("sender:0", frames[1], t0 + At(10)));
  ASSERT_TRUE(player.Push("sender:new", frames[0], t0 + At(20)));
  EXPECT_EQ(player.StreamCount(), TWidebandPlayer::kMaxStreams);
  EXPECT_NE(player.Receiver("sender:0"), nullptr);
  EXPECT_EQ(player.Receiver("sender:1"), nullptr) << "heard from least recently";
  EXPECT_NE(player.Receiver("sender:new"), nullptr);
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
