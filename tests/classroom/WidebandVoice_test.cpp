// The wideband voice unit: the frame payload, the Opus codec, the resampler
// to the classic stream and the jitter buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ClassicResampler.h"
#include "JitterBuffer.h"
#include "WidebandCapture.h"
#include "WidebandCodec.h"
#include "WidebandFrame.h"
#include "WidebandReceiver.h"

namespace lumora::test {
namespace {

using hx::Variant;

// ---- Signals ------------------------------------------------------------------------------

/// Samples of a sum of sines (frequency in hertz, amplitude of 32767) at rate.
std::vector<int16_t> Tones(const std::vector<std::pair<double, double>>& tones, int rate, size_t count,
                           size_t offset = 0) {
  std::vector<int16_t> pcm(count);
  for (size_t i = 0; i < count; ++i) {
    double v = 0;
    for (auto [hertz, amplitude] : tones)
      v += amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i + offset) / rate);
    pcm[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
  }
  return pcm;
}

/// The amplitude (0..1 of full scale) of one frequency in samples, by the
/// Goertzel algorithm over the whole span.
double Level(const std::vector<double>& x, double hertz, int rate) {
  const double w = 2 * std::numbers::pi * hertz / rate;
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

/// pcm from sample from on, as -1..1.
std::vector<double> Normalised(const std::vector<int16_t>& pcm, size_t from = 0) {
  std::vector<double> x;
  for (size_t i = from; i < pcm.size(); ++i) x.push_back(pcm[i] / 32767.0);
  return x;
}

// ---- The frame payload --------------------------------------------------------------------

TEST(WidebandFrame, RoundTripsWithAndWithoutPointer) {
  const std::vector<uint8_t> opus = {0x08, 1, 2, 3};
  std::optional<TWidebandFrame> bare = ReadWidebandFrame(MakeWidebandFrame(0xfffffffe, std::nullopt, opus));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->sequence, 0xfffffffeu);
  EXPECT_FALSE(bare->pointer);
  EXPECT_EQ(bare->opus, opus);

  std::optional<TWidebandFrame> pointed = ReadWidebandFrame(MakeWidebandFrame(7, TPointer{-1, -1}, opus));
  ASSERT_TRUE(pointed);
  EXPECT_EQ(pointed->pointer, (TPointer{-1, -1}));
  pointed = ReadWidebandFrame(MakeWidebandFrame(7, TPointer{1919, 1079}, opus));
  ASSERT_TRUE(pointed);
  EXPECT_EQ(pointed->pointer, (TPointer{1919, 1079}));
  EXPECT_EQ(pointed->opus, opus);
}

TEST(WidebandFrame, TheLayoutOnTheWire) {
  const Variant v = MakeWidebandFrame(0x01020304, TPointer{5, -2}, {0xaa});
  ASSERT_TRUE(v.IsByteArray());
  const hx::ByteView b = v.Bytes();
  const std::vector<uint8_t> bytes(b.begin(), b.end());
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 1, 1, 2, 3, 4, 0, 0, 0, 5, 0xff, 0xff, 0xff, 0xfe, 0xaa}));
}

TEST(WidebandFrame, MalformedPayloadsAreRefused) {
  auto bytes = [](std::vector<uint8_t> b) { return Variant::ByteArray(std::move(b)); };
  std::vector<uint8_t> longest(kFrameHeaderBytes, 0);
  longest[0] = kWidebandVersion;
  longest.resize(kFrameHeaderBytes + kMaxOpusPacketBytes + 1, 0x08);
  struct Case {
    const char* name;
    Variant payload;
  } cases[] = {
      {"empty", Variant()},
      {"null", Variant::OfType(hx::varNull)},
      {"a string", Variant(std::string("\x01\x00\x00\x00\x00\x01\x08", 7))},
      {"an integer", Variant(int32_t{1})},
      {"the teacher's classic block", Variant::ArrayOf({bytes({1, 0, 0, 0, 0, 0, 8}), Variant(1), Variant(2)})},
      {"no bytes", bytes({})},
      {"header cut short", bytes({1, 0, 0, 0, 0})},
      {"no Opus packet", bytes({1, 0, 0, 0, 0, 1})},
      {"pointer flag but no pointer", bytes({1, 1, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"pointer but no Opus packet", bytes({1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2})},
      {"unknown version", bytes({2, 0, 0, 0, 0, 1, 8})},
      {"version 0", bytes({0, 0, 0, 0, 0, 1, 8})},
      {"unknown flag", bytes({1, 2, 0, 0, 0, 1, 8})},
      {"Opus packet too long", bytes(longest)},
  };
  for (const Case& c : cases) EXPECT_FALSE(ReadWidebandFrame(c.payload)) << c.name;
  longest.pop_back();
  EXPECT_TRUE(ReadWidebandFrame(bytes(longest))) << "the longest Opus packet fits";
}

TEST(WidebandFrame, TheNotice) {
  EXPECT_EQ(ReadWidebandNotice(MakeWidebandNotice()), int32_t{kWidebandVersion});
  EXPECT_EQ(ReadWidebandNotice(Variant(int32_t{3})), 3);
  EXPECT_FALSE(ReadWidebandNotice(Variant(int32_t{0})));
  EXPECT_FALSE(ReadWidebandNotice(Variant()));
  EXPECT_FALSE(ReadWidebandNotice(Variant::OfType(hx::varNull)));
  EXPECT_FALSE(ReadWidebandNotice(Variant(std::string("yes"))));
  EXPECT_FALSE(ReadWidebandNotice(Variant::ByteArray(std::vector<uint8_t>{1})));
  EXPECT_FALSE(ReadWidebandNotice(Variant::ArrayOf({Variant(1)})));
}

// ---- The codec ----------------------------------------------------------------------------

/// Runs pcm through encoder and decoder frame by frame; the decoded samples.
std::vector<int16_t> RoundTrip(const std::vector<int16_t>& pcm, size_t* payloadBytes = nullptr) {
  TWidebandEncoder encoder;
  TWidebandDecoder decoder;
  std::vector<int16_t> out;
  for (size_t at = 0; at + kWidebandFrameSamples <= pcm.size(); at += kWidebandFrameSamples) {
    std::optional<std::vector<uint8_t>> packet =
        encoder.Encode(std::span<const int16_t>(pcm.data() + at, kWidebandFrameSamples));
    EXPECT_TRUE(packet);
    if (!packet) return out;
    if (payloadBytes) *payloadBytes += packet->size();
    std::optional<std::vector<int16_t>> frame = decoder.Decode(*packet);
    EXPECT_TRUE(frame);
    if (!frame) return out;
    out.insert(out.end(), frame->begin(), frame->end());
  }
  return out;
}

TEST(WidebandCodec, ATonePairKeepsItsContentAboveThreeKilohertz) {
  // 2 s of 500 Hz and 4 kHz; the classic stream would carry neither 4 kHz
  // nor anything above 1.8 kHz.
  const size_t count = 2 * kWidebandSampleRate;
  const std::vector<int16_t> pcm = Tones({{500, 0.3}, {4000, 0.2}}, kWidebandSampleRate, count);
  size_t payload = 0;
  const std::vector<int16_t> out = RoundTrip(pcm, &payload);
  ASSERT_EQ(out.size(), count);
  // The codec's start-up and delay: measure the second second only.
  const std::vector<double> tail = Normalised(out, kWidebandSampleRate);
  EXPECT_GT(Level(tail, 4000, kWidebandSampleRate), 0.1) << "4 kHz arrives at more than half its level";
  EXPECT_GT(Level(tail, 500, kWidebandSampleRate), 0.15);
  EXPECT_LT(Level(tail, 2500, kWidebandSampleRate), 0.02) << "and nothing much in between";
  // At most the classic stream's 28 800 bit/s.
  EXPECT_LE(payload * 8 / 2, 28800u);
}

TEST(WidebandCodec, RefusesWhatIsNotOneTwentyMillisecondFrame) {
  TWidebandEncoder encoder;
  TWidebandDecoder decoder;
  EXPECT_FALSE(encoder.Encode(std::vector<int16_t>(kWidebandFrameSamples - 1)));
  std::optional<std::vector<uint8_t>> packet = encoder.Encode(std::vector<int16_t>(kWidebandFrameSamples));
  ASSERT_TRUE(packet);
  EXPECT_TRUE(decoder.Decode(*packet));

  // A 40 ms packet: the same table of contents byte with the frame-count
  // code 1 (two frames of equal size).
  std::vector<uint8_t> twice = {static_cast<uint8_t>((*packet)[0] | 0x01)};
  twice.insert(twice.end(), packet->begin() + 1, packet->end());
  twice.insert(twice.end(), packet->begin() + 1, packet->end());
  EXPECT_FALSE(decoder.Decode(twice));
  // A 5 ms frame (CELT wideband, configuration 21).
  EXPECT_FALSE(decoder.Decode(std::vector<uint8_t>{21 << 3, 0, 0}));
  EXPECT_FALSE(decoder.Decode(std::vector<uint8_t>{}));
  EXPECT_FALSE(decoder.Decode(std::vector<uint8_t>(kMaxOpusPacketBytes + 1, 0x08)));
  // Code 3 with a frame count that claims more than the packet holds.
  EXPECT_FALSE(decoder.Decode(std::vector<uint8_t>{0x0b, 0x3f}));
  // Every single byte as a whole packet, and garbage after a valid header:
  // refused or decoded, never a crash.
  for (int b = 0; b < 256; ++b) (void)decoder.Decode(std::vector<uint8_t>{static_cast<uint8_t>(b)});
  std::vector<uint8_t> garbage(200);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int toc = 0; toc < 256; toc += 7) {
    garbage[0] = static_cast<uint8_t>(toc);
    (void)decoder.Decode(garbage);
  }
  EXPECT_EQ(decoder.Conceal().size(), static_cast<size_t>(kWidebandFrameSamples));
}

// ---- The classic stream from the same capture --------------------------------------------

TEST(ClassicResampler, TwentyMillisecondsGiveSeventyTwoSamples) {
  TClassicResampler resampler;
  std::vector<uint8_t> out;
  resampler.Push(std::vector<int16_t>(kWidebandFrameSamples), out);
  // Its delay is under 20 ms: the first frame gives some, each later one 72.
  const size_t first = out.size();
  EXPECT_GT(first, 0u);
  for (int frame = 1; frame < 50; ++frame) {
    resampler.Push(std::vector<int16_t>(kWidebandFrameSamples), out);
    EXPECT_EQ(out.size(), first + static_cast<size_t>(72 * frame)) << frame;
  }
  for (uint8_t s : out) EXPECT_EQ(s, 128) << "silence is the middle level";
}

TEST(ClassicResampler, PassesTheVoiceBandAndStopsWhatWouldFoldBack) {
  struct Case {
    double hertz;
    double least, most;  // the output's level of that frequency
  } cases[] = {
      {300, 0.45, 0.55},
      {1000, 0.45, 0.55},
      {2500, 0, 0.005},  // would fold to 1100 Hz
      {3000, 0, 0.005},  // would fold to 600 Hz
      {5000, 0, 0.005},
  };
  for (const Case& c : cases) {
    TClassicResampler resampler;
    const std::vector<int16_t> pcm = Tones({{c.hertz, 0.5}}, kWidebandSampleRate, kWidebandSampleRate);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < pcm.size(); at += kWidebandFrameSamples)
      resampler.Push(std::span<const int16_t>(pcm.data() + at, kWidebandFrameSamples), out);
    std::vector<double> x;
    for (size_t i = 720; i < out.size(); ++i) x.push_back((out[i] - 128) / 128.0);
    // The level wherever the frequency lands at 3600 Hz.
    const double folded = c.hertz < 1800 ? c.hertz : std::abs(3600 * std::round(c.hertz / 3600) - c.hertz);
    const double level = Level(x, folded, TClassicResampler::kOutRate);
    EXPECT_GE(level, c.least) << c.hertz;
    EXPECT_LE(level, c.most) << c.hertz;
  }
}

TEST(ClassicResampler, LoudInputClipsInsteadOfWrapping) {
  TClassicResampler resampler;
  std::vector<uint8_t> out;
  for (int frame = 0; frame < 5; ++frame) resampler.Push(std::vector<int16_t>(kWidebandFrameSamples, 32767), out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), 255);
  TClassicResampler low;
  out.clear();
  for (int frame = 0; frame < 5; ++frame) low.Push(std::vector<int16_t>(kWidebandFrameSamples, -32768), out);
  EXPECT_EQ(out.back(), 0);
}

// ---- The jitter buffer --------------------------------------------------------------------

/// Plays a script against a jitter buffer: "+N" pushes frame N, "P" pulls.
/// The pulls' results: the frame number played, "C" concealed, "S" silence.
std::string Play(TJitterBuffer& buffer, const std::string& script) {
  std::istringstream in(script);
  std::string step, played;
  while (in >> step) {
    if (step == "P") {
      TJitterBuffer::TOut out = buffer.Pull();
      if (!played.empty()) played += ' ';
      switch (out.kind) {
        case TJitterBuffer::TKind::Frame:
          played += std::to_string(out.sequence);
          EXPECT_EQ(out.frame, std::vector<uint8_t>{static_cast<uint8_t>(out.sequence)}) << "its own bytes";
          break;
        case TJitterBuffer::TKind::Conceal:
          played += 'C';
          break;
        case TJitterBuffer::TKind::Silence:
          played += 'S';
          break;
      }
    } else {
      const auto sequence = static_cast<uint32_t>(std::stoul(step.substr(1)));
      buffer.Push(sequence, {static_cast<uint8_t>(sequence)});
    }
  }
  return played;
}

TEST(JitterBuffer, ArrivalOrders) {
  struct Case {
    const char* name;
    const char* script;
    const char* played;
    int target;
    uint64_t duplicates, stale, dropped;
  } cases[] = {
      {"in order", "+0 P +1 P +2 P +3 P", "0 1 2 3", 1, 0, 0, 0},
      {"silence before the first frame", "P P +5 P +6 P", "S S 5 6", 1, 0, 0, 0},
      {"reordered before its turn", "+0 P +2 +1 P P", "0 1 2", 1, 0, 0, 0},
      {"reordered before playback", "+1 +0 P P", "0 1", 1, 0, 0, 0},
      {"lost", "+0 P +2 P +3 P P", "0 C 2 3", 1, 0, 0, 0},
      {"duplicated", "+0 +0 P +1 +1 P +2 P", "0 1 2", 1, 2, 0, 0},
      {"late beyond the window", "+0 P +2 P +1 P", "0 C 2", 2, 0, 1, 0},
      {"played already, sent again", "+0 P +1 P +0 P", "0 1 C", 3, 0, 1, 0},
      {"late network: wait, then play it", "+0 P P +1 P", "0 C 1", 2, 0, 0, 0},
      {"a burst after a stall", "+0 P P P +1 +2 +3 +4 +5 P P P P", "0 C C 2 3 4 5", 3, 0, 0, 1},
      {"a gap waited for at depth 3", "+0 P P P +1 P +3 +4 P +2 P P P", "0 C C 1 C 2 3 4", 3, 0, 0, 0},
      {"the sender stops", "+0 P P P P P P P P", "0 C C C C C S S", 3, 0, 0, 0},
      {"the sender starts again", "+0 P P P P P P P +1 P P P", "0 C C C C C S S S 1", 3, 0, 0, 0},
      {"the sequence wraps", "+4294967294 P +4294967295 P +0 P +1 P", "4294967294 4294967295 0 1", 1, 0, 0, 0},
      {"a new sender from 0", "+1000 P +1001 P +0 P +1 P", "1000 1001 0 1", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TJitterBuffer buffer;
    EXPECT_EQ(Play(buffer, c.script), c.played) << c.name;
    EXPECT_EQ(buffer.TargetFrames(), c.target) << c.name;
    EXPECT_EQ(buffer.Stats().duplicates, c.duplicates) << c.name;
    EXPECT_EQ(buffer.Stats().stale, c.stale) << c.name;
    EXPECT_EQ(buffer.Stats().dropped, c.dropped) << c.name;
  }
}

TEST(JitterBuffer, TheDelayNeverPassesSixtyMilliseconds) {
  // A sender far ahead of the player (a flood): what waits stays bounded.
  TJitterBuffer buffer;
  for (uint32_t s = 0; s < 1000; ++s) {
    buffer.Push(s, {static_cast<uint8_t>(s)});
    EXPECT_LE(buffer.Waiting(), static_cast<size_t>(TJitterBuffer::kMaxDepthFrames + 1));
  }
  EXPECT_EQ(buffer.Pull().sequence, 996u);
}

TEST(JitterBuffer, TheTargetFallsBackWhenTheNetworkCalmsDown) {
  TJitterBuffer buffer;
  // Two late turns raise the target to 3 and the delay with it.
  Play(buffer, "+0 P P P +1 +2");
  ASSERT_EQ(buffer.TargetFrames(), 3);
  // One frame comes and one plays each turn; what waits at a turn (before
  // the pull) is the delay, and it follows the target down.
  uint32_t next = 3;
  for (int turn = 0; turn < 2 * TJitterBuffer::kCalmFrames + 10; ++turn) {
    buffer.Push(next++, {0});
    if (turn == TJitterBuffer::kCalmFrames + 5) {
      EXPECT_EQ(buffer.TargetFrames(), 2);
      EXPECT_EQ(buffer.Waiting(), 2u) << "40 ms at a target of two frames";
    }
    buffer.Pull();
  }
  EXPECT_EQ(buffer.TargetFrames(), 1);
  EXPECT_EQ(buffer.Waiting(), 0u) << "the delay fell with it: the frame that comes plays at once";
  EXPECT_EQ(buffer.Stats().concealed, 2u) << "no concealment on the way down";
  EXPECT_EQ(buffer.Stats().dropped, 2u) << "one frame skipped at each step down";
}

TEST(JitterBuffer, AdaptsToANetworkThatDelaysFramesByUpToFiftyMilliseconds) {
  // Frames sent every 20 ms arrive 0 to 50 ms late (so often out of order);
  // the player takes one every 20 ms. Time runs in milliseconds.
  std::mt19937 random(11);
  std::uniform_int_distribution<int> delay(0, 50);
  std::multimap<int, uint32_t> arrivals;  // arrival time -> sequence
  constexpr uint32_t kFrames = 1000;       // 20 s
  for (uint32_t s = 0; s < kFrames; ++s) arrivals.emplace(static_cast<int>(s) * 20 + delay(random), s);
  TJitterBuffer buffer;
  uint64_t playedEarly = 0, concealedEarly = 0;
  for (int now = 0; now <= static_cast<int>(kFrames) * 20 + 200; ++now) {
    for (auto it = arrivals.begin(); it != arrivals.end() && it->first <= now; it = arrivals.erase(it))
      buffer.Push(it->second, {static_cast<uint8_t>(it->second)});
    if (now % 20 == 5) buffer.Pull();
    EXPECT_LE(buffer.Waiting(), static_cast<size_t>(TJitterBuffer::kMaxDepthFrames + 1));
    if (now == 2000) {
      playedEarly = buffer.Stats().played;
      concealedEarly = buffer.Stats().concealed;
    }
  }
  const TJitterBuffer::TStats& stats = buffer.Stats();
  EXPECT_EQ(stats.duplicates, 0u);
  EXPECT_EQ(stats.received, kFrames);
  // Once adapted (after the first 2 s), nearly every frame plays.
  const uint64_t playedLater = stats.played - playedEarly;
  const uint64_t concealedLater = stats.concealed - concealedEarly;
  EXPECT_GE(playedLater, (kFrames - 100) * 98 / 100) << "concealed later: " << concealedLater
                                                     << ", stale: " << stats.stale << ", dropped: " << stats.dropped;
  EXPECT_LE(concealedLater, (kFrames - 100) * 2 / 100);
}

// ---- The sender: one capture, both streams -------------------------------------------------

/// Little-endian bytes of samples, as the capture device delivers them.
std::vector<uint8_t> CaptureBytes(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> bytes;
  for (int16_t s : pcm) {
    bytes.push_back(static_cast<uint8_t>(s & 0xff));
    bytes.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
  }
  return bytes;
}

TEST(WidebandCapture, BlocksOfAnySizeBecomeFramesAndClassicBlocks) {
  TWidebandCapture capture;
  std::vector<TWidebandFrame> frames;
  std::vector<std::vector<uint8_t>> classic;
  capture.onFrame = [&](Variant payload) {
    std::optional<TWidebandFrame> frame = ReadWidebandFrame(payload);
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  };
  capture.onClassicBlock = [&](std::vector<uint8_t> block) { classic.push_back(std::move(block)); };
  // One second of 1 kHz in blocks of 333 bytes (odd: samples split across
  // blocks); the pointer moves once, in the block that completes frame 17.
  const std::vector<uint8_t> bytes = CaptureBytes(Tones({{1000, 0.5}}, kWidebandSampleRate, kWidebandSampleRate));
  for (size_t at = 0; at < bytes.size(); at += 333) {
    const auto len = static_cast<uint32_t>(std::min<size_t>(333, bytes.size() - at));
    capture.Push(bytes.data() + at, len, at < 11000 ? TPointer{10, 20} : TPointer{11, 20});
  }
  ASSERT_EQ(frames.size(), 50u);
  std::vector<uint32_t> pointed;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i);
    if (frames[i].pointer) pointed.push_back(frames[i].sequence);
  }
  // Every fifth frame (100 ms), the first after the move, and from there
  // every fifth again.
  EXPECT_EQ(pointed, (std::vector<uint32_t>{0, 5, 10, 15, 17, 22, 27, 32, 37, 42, 47}));
  EXPECT_EQ(frames[15].pointer, (TPointer{10, 20}));
  EXPECT_EQ(frames[17].pointer, (TPointer{11, 20}));

  // The classic stream of the same capture: 360-byte blocks, the 1 kHz
  // tone at its level.
  ASSERT_EQ(classic.size(), 9u);
  std::vector<double> x;
  for (const auto& block : classic) {
    EXPECT_EQ(block.size(), static_cast<size_t>(kClassicBlockBytes));
    for (uint8_t v : block) x.push_back((v - 128) / 128.0);
  }
  EXPECT_NEAR(Level(std::vector<double>(x.begin() + 360, x.end()), 1000, TClassicResampler::kOutRate), 0.5, 0.05);

  // A stop drops the part frame; the sequence goes on.
  capture.Push(bytes.data(), 100, TPointer{11, 20});
  capture.Flush();
  capture.Push(bytes.data(), kWidebandFrameSamples * 2, TPointer{11, 20});
  ASSERT_EQ(frames.size(), 51u);
  EXPECT_EQ(frames.back().sequence, 50u);
  EXPECT_TRUE(frames.back().pointer) << "the first frame after a stop carries the pointer";
}

TEST(WidebandCapture, WhatItSendsPlaysBackThroughTheReceiver) {
  TWidebandCapture capture;
  TWidebandReceiver receiver;
  std::vector<int16_t> played;
  capture.onFrame = [&](Variant payload) {
    EXPECT_TRUE(receiver.Push(payload));
    std::vector<int16_t> pcm = receiver.Pull();
    played.insert(played.end(), pcm.begin(), pcm.end());
  };
  const std::vector<uint8_t> bytes =
      CaptureBytes(Tones({{600, 0.3}, {5000, 0.2}}, kWidebandSampleRate, kWidebandSampleRate));
  capture.Push(bytes.data(), static_cast<uint32_t>(bytes.size()), TPointer{});
  ASSERT_EQ(played.size(), static_cast<size_t>(kWidebandSampleRate));
  const std::vector<double> x = Normalised(played, kWidebandSampleRate / 2);
  EXPECT_GT(Level(x, 5000, kWidebandSampleRate), 0.1) << "5 kHz arrives";
  EXPECT_EQ(receiver.Pointer(), (TPointer{-1, -1}));
}

// ---- The receiver: jitter buffer, decoder and concealment ----------------------------------

std::vector<Variant> EncodedTone(size_t frames, double hertz) {
  TWidebandEncoder encoder;
  std::vector<Variant> payloads;
  for (size_t f = 0; f < frames; ++f) {
    const std::vector<int16_t> pcm =
        Tones({{hertz, 0.3}}, kWidebandSampleRate, kWidebandFrameSamples, f * kWidebandFrameSamples);
    std::optional<std::vector<uint8_t>> packet = encoder.Encode(pcm);
    EXPECT_TRUE(packet);
    std::optional<TPointer> pointer;
    if (f % kPointerEveryFrames == 0) pointer = TPointer{static_cast<int32_t>(f), 10};
    payloads.push_back(MakeWidebandFrame(static_cast<uint32_t>(f), pointer, packet.value_or(std::vector<uint8_t>{8})));
  }
  return payloads;
}

/// The largest step between neighbouring samples: a click shows as a jump
/// far above what the tone itself moves.
int LargestStep(const std::vector<int16_t>& pcm) {
  int largest = 0;
  for (size_t i = 1; i < pcm.size(); ++i) largest = std::max(largest, std::abs(pcm[i] - pcm[i - 1]));
  return largest;
}

TEST(WidebandReceiver, ConcealsLostFramesWithoutAClickOrAStall) {
  const std::vector<Variant> payloads = EncodedTone(100, 440);
  TWidebandReceiver receiver;
  std::vector<int16_t> played;
  size_t silentTurns = 0;
  for (size_t f = 0; f < payloads.size(); ++f) {
    // Every tenth frame lost, and frames 51 and 50 swapped.
    const size_t sent = f == 50 ? 51 : f == 51 ? 50 : f;
    if (sent % 10 != 7) {
      EXPECT_TRUE(receiver.Push(payloads[sent]));
    }
    std::vector<int16_t> pcm = receiver.Pull();
    if (pcm.empty()) ++silentTurns;
    played.insert(played.end(), pcm.begin(), pcm.end());
  }
  EXPECT_EQ(silentTurns, 0u) << "no turn without sound while the tone goes on";
  // Each lost frame is concealed; the first loss also waits (the delay
  // grows from one frame to two), which conceals a turn or two more.
  EXPECT_GE(receiver.Stats().concealed, 10u);
  EXPECT_LE(receiver.Stats().concealed, 13u);
  EXPECT_EQ(receiver.Stats().stale, 0u);
  // A 440 Hz tone at 0.3 of full scale moves at most about 1700 a sample;
  // allow the codec its roughness, not a jump to or from silence.
  EXPECT_LT(LargestStep(played), 5000);
  const std::vector<double> x = Normalised(played, 3200);
  EXPECT_GT(Level(x, 440, kWidebandSampleRate), 0.15) << "the tone goes on through the losses";
  EXPECT_EQ(receiver.Pointer(), (TPointer{95, 10}));

  // Another sender starts from 0: its pointer is taken at once.
  EXPECT_TRUE(receiver.Push(MakeWidebandFrame(0, TPointer{1, 2}, {0x08, 0})));
  EXPECT_EQ(receiver.Pointer(), (TPointer{1, 2}));
  EXPECT_EQ(receiver.Stats().restarts, 1u);
}

TEST(WidebandReceiver, MalformedPayloadsAreRefusedAndUndecodableFramesConcealed) {
  TWidebandReceiver receiver;
  EXPECT_FALSE(receiver.Push(Variant(std::string("WVOC"))));
  EXPECT_FALSE(receiver.Push(Variant::ByteArray(std::vector<uint8_t>{1, 0, 0})));
  EXPECT_TRUE(receiver.Pull().empty()) << "nothing accepted, nothing played";
  // Well framed, but the Opus packet is 40 ms long: concealed, not played.
  EXPECT_TRUE(receiver.Push(MakeWidebandFrame(0, std::nullopt, {0x09, 0, 0})));
  EXPECT_EQ(receiver.Pull().size(), static_cast<size_t>(kWidebandFrameSamples));
  EXPECT_EQ(receiver.Undecodable(), 1u);
}

}  // namespace
}  // namespace lumora::test
