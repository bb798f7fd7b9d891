// The voice measures on signals whose answer is known: tones, a tone with a
// band of noise above it, copies delayed, scaled, low-passed and noisy; the
// WAV reader on made-up files; and the spoken sample itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "SpeechSample.h"
#include "VoiceMeasures.h"

namespace lumora::bench {
namespace {

constexpr int kRate = 16000;

/// A sum of sines (hertz, amplitude) of seconds at kRate, each with a
/// random phase.
TSignal Sines(const std::vector<std::pair<double, double>>& sines, double seconds, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  TSignal x(static_cast<size_t>(seconds * kRate), 0.0f);
  for (auto [hertz, amplitude] : sines) {
    const double p = phase(random);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] += static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / kRate + p));
  }
  return x;
}

/// A band of noise: equal sines every 10 Hz from lo to hi, total power
/// `power` (mean square).
std::vector<std::pair<double, double>> Band(double lo, double hi, double power) {
  std::vector<std::pair<double, double>> sines;
  const int count = static_cast<int>((hi - lo) / 10) + 1;
  for (int i = 0; i < count; ++i) sines.push_back({lo + 10.0 * i, std::sqrt(2 * power / count)});
  return sines;
}

/// Something like voiced speech: harmonics of a 150 Hz pitch up to 7 kHz,
/// falling 6 dB an octave, in syllables of 200 ms.
TSignal Voiced(double seconds) {
  std::vector<std::pair<double, double>> harmonics;
  for (int h = 1; 150.0 * h < 7000; ++h) harmonics.push_back({150.0 * h, 0.2 / h});
  TSignal x = Sines(harmonics, seconds, 3);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] *= static_cast<float>(0.6 + 0.4 * std::sin(2 * std::numbers::pi * 5.0 * static_cast<double>(i) / kRate));
  return x;
}

// ---- Bandwidth and band energy ------------------------------------------------------------------

struct TBandCase {
  const char* name;
  std::vector<std::pair<double, double>> sines;
  double bandwidth;     // hertz, within a 250 Hz band
  double shareAbove3k;  // within 0.03
};

TEST(VoiceMeasures, BandwidthAndShareAboveThreeKilohertzOfKnownSignals) {
  const std::vector<TBandCase> cases = {
      {"a 1 kHz tone", {{1000, 0.5}}, 1000, 0.0},
      {"a 6 kHz tone", {{6000, 0.5}}, 6000, 1.0},
      // Power 0.125 in the tone, 0.125 / 3 in the band: a quarter above 3 kHz.
      {"a 500 Hz tone and noise from 3 to 5 kHz", [] {
         std::vector<std::pair<double, double>> s = Band(3100, 5000, 0.125 / 3);
         s.push_back({500, 0.5});
         return s;
       }(), 5000, 0.25},
      // Spread over 2 kHz, a band 35 dB below the tone is 44 dB down per
      // 250 Hz and counts; 60 dB below it (69 dB per 250 Hz) does not.
      {"noise 35 dB down", [] {
         std::vector<std::pair<double, double>> s = Band(4000, 6000, 0.125 * std::pow(10, -3.5));
         s.push_back({700, 0.5});
         return s;
       }(), 6000, 0.0},
      {"noise 60 dB down", [] {
         std::vector<std::pair<double, double>> s = Band(4000, 6000, 0.125 * 1e-6);
         s.push_back({700, 0.5});
         return s;
       }(), 700, 0.0},
  };
  for (const TBandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TSignal x = Sines(c.sines, 1.0);
    EXPECT_NEAR(Bandwidth(x, kRate), c.bandwidth, 250);
    EXPECT_NEAR(BandEnergyShare(x, kRate, 3000, kRate / 2), c.shareAbove3k, 0.03);
  }
}

TEST(VoiceMeasures, SilenceHasNoBandwidth) {
  EXPECT_EQ(Bandwidth(TSignal(kRate, 0.0f), kRate), 0.0);
  EXPECT_EQ(BandEnergyShare(TSignal(kRate, 0.0f), kRate, 3000, 8000), 0.0);
  EXPECT_EQ(Bandwidth(TSignal{}, kRate), 0.0);
}

TEST(VoiceMeasures, PausesDoNotLowerTheLongTermSpectrum) {
  // A word, a long pause, the word again: the same spectrum as the word.
  TSignal word = Sines({{440, 0.3}, {3500, 0.1}}, 0.5);
  TSignal spoken = word;
  spoken.insert(spoken.end(), kRate * 2, 0.0f);
  spoken.insert(spoken.end(), word.begin(), word.end());
  EXPECT_NEAR(BandEnergyShare(spoken, kRate, 3000, 8000), BandEnergyShare(word, kRate, 3000, 8000), 0.01);
}

// ---- Alignment and the log-spectral distance ------------------------------------------------------

TEST(VoiceMeasures, BestLagFindsAKnownDelayEitherWay) {
  const TSignal x = Voiced(1.0);
  for (long delay : {0L, 1L, 137L, 2400L, -75L}) {
    SCOPED_TRACE(delay);
    TSignal y(x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
      const long j = static_cast<long>(i) + delay;
      if (j >= 0 && j < static_cast<long>(y.size())) y[static_cast<size_t>(j)] = x[i];
    }
    EXPECT_EQ(BestLag(x, y, kRate / 2), delay);
  }
}

TEST(VoiceMeasures, LogSpectralDistanceOfCopies) {
  const TSignal x = Voiced(2.0);
  EXPECT_NEAR(LogSpectralDistance(x, x, kRate, kRate), 0.0, 1e-6) << "a copy is the signal itself";

  // Delayed by 30 ms and at half the volume: still the same sound.
  TSignal later(480, 0.0f);
  for (float v : x) later.push_back(v * 0.5f);
  EXPECT_LT(LogSpectralDistance(x, later, kRate, kRate), 0.2);

  // A delay that grows by 20 ms half way (a jitter buffer waiting a frame
  // longer): the sound is still the same.
  TSignal stretched(240, 0.0f);
  stretched.insert(stretched.end(), x.begin(), x.begin() + kRate);
  stretched.insert(stretched.end(), 320, 0.0f);
  stretched.insert(stretched.end(), x.begin() + kRate, x.end());
  EXPECT_LT(LogSpectralDistance(x, stretched, kRate, kRate), 0.5);

  // Noise 40 dB below the voice against the band above 1.8 kHz gone.
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0, 1);
  double power = 0;
  for (float v : x) power += static_cast<double>(v) * v;
  const double sigma = std::sqrt(power / static_cast<double>(x.size()) * 1e-4);
  TSignal noisy = x;
  for (float& v : noisy) v += static_cast<float>(sigma * noise(random));
  const TSignal lowPassed = Resample(Resample(x, kRate, 3600), 3600, kRate);
  const double noisyDistance = LogSpectralDistance(x, noisy, kRate, kRate);
  const double lowPassedDistance = LogSpectralDistance(x, lowPassed, kRate, kRate);
  EXPECT_GT(noisyDistance, 0.0);
  EXPECT_LT(noisyDistance, 5.0);
  EXPECT_GT(lowPassedDistance, 3 * noisyDistance);
}

TEST(VoiceMeasures, ResampleKeepsTheBandAndDropsWhatDoesNotFit) {
  // 1 kHz passes 16 kHz -> 3600 Hz -> 16 kHz at its level; 2.5 kHz cannot
  // be held at 3600 Hz and must not fold back to 1.1 kHz.
  const TSignal x = Sines({{1000, 0.3}, {2500, 0.3}}, 1.0);
  const TSignal back = Resample(Resample(x, kRate, 3600), 3600, kRate);
  ASSERT_NEAR(static_cast<double>(back.size()), static_cast<double>(x.size()), 8);
  EXPECT_NEAR(Bandwidth(back, kRate), 1000, 250);
  EXPECT_LT(BandEnergyShare(back, kRate, 1050, 8000), 1e-4);
  EXPECT_NEAR(BandEnergyShare(back, kRate, 900, 1100), 1.0, 1e-3);
}

// ---- The WAV reader and the spoken sample ------------------------------------------------------

std::vector<uint8_t> Wave(int rate, uint16_t channels, uint16_t bits, const std::vector<int16_t>& samples,
                          uint32_t dataLength) {
  std::vector<uint8_t> b;
  auto text = [&](const char* s) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s[i]));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  text("RIFF");
  u32(36 + dataLength);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * channels * bits / 8);
  u16(static_cast<uint16_t>(channels * bits / 8));
  u16(bits);
  text("data");
  u32(dataLength);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return b;
}

TEST(VoiceMeasures, ReadWaveTakesMono16BitAndRefusesTheRest) {
  const std::vector<int16_t> samples = {0, 1000, -1000, 32767, -32768};
  std::optional<TWave> wave = ReadWave(Wave(22050, 1, 16, samples, 10));
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->rate, 22050);
  EXPECT_EQ(wave->samples, samples);

  // A streamed file whose data length was never filled in: what is there.
  wave = ReadWave(Wave(22050, 1, 16, samples, 0xffffffffu));
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->samples, samples);

  EXPECT_FALSE(ReadWave(Wave(22050, 2, 16, samples, 10))) << "stereo";
  EXPECT_FALSE(ReadWave(Wave(22050, 1, 8, samples, 10))) << "8-bit";
  EXPECT_FALSE(ReadWave(Wave(0, 1, 16, samples, 10))) << "no rate";
  std::vector<uint8_t> cut = Wave(22050, 1, 16, samples, 10);
  cut.resize(30);
  EXPECT_FALSE(ReadWave(cut)) << "the format chunk cut short";
  std::vector<uint8_t> notRiff = Wave(22050, 1, 16, samples, 10);
  std::memcpy(notRiff.data(), "RIFX", 4);
  EXPECT_FALSE(ReadWave(notRiff));
  EXPECT_FALSE(ReadWave({}));
}

TEST(VoiceMeasures, TheSpokenSampleReachesAboveThreeKilohertz) {
  std::string error;
  std::optional<TSignal> speech = SpeechSample(kRate, &error);
  if (!speech) GTEST_SKIP() << "no speech sample: " << error;
  EXPECT_GT(speech->size(), static_cast<size_t>(kRate) * 3) << "the sentence lasts a few seconds";
  EXPECT_GT(Bandwidth(*speech, kRate), 5000.0);
  EXPECT_GT(BandEnergyShare(*speech, kRate, 3000, kRate / 2), 0.01);
  // The classic stream's band alone is far from it.
  const TSignal classic = Resample(Resample(*speech, kRate, 3600), 3600, kRate);
  EXPECT_LT(Bandwidth(classic, kRate), 1800.0);
  EXPECT_GT(LogSpectralDistance(*speech, classic, kRate, kRate / 2), 10.0);
}

}  // namespace
}  // namespace lumora::bench
