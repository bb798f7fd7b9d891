// The wideband voice codec: Opus at 16 kHz mono in 20 ms frames.
//
// 16 kHz rather than 48 kHz: speech carries little above 8 kHz, Opus codes
// voice at these bit rates as wideband (up to 8 kHz) whatever the input
// rate, and the smaller rate keeps capture, resampling to the classic
// 3600 Hz stream and playback cheap (320 samples a frame instead of 960).
//
// Not thread-safe: each object is used by one thread, the thread of the
// data module that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "WidebandFrame.h"

struct OpusEncoder;
struct OpusDecoder;

namespace lumora {

/// The Opus bit rate of the wideband stream: clear wideband speech, below
/// the classic stream's 28 800 bit/s.
constexpr int kWidebandBitRate = 24000;

/// Codes frames of kWidebandFrameSamples signed 16-bit samples.
class TWidebandEncoder {
 public:
  /// Raises std::runtime_error when the codec cannot be set up.
  explicit TWidebandEncoder(int bitRate = kWidebandBitRate);
  ~TWidebandEncoder();
  TWidebandEncoder(const TWidebandEncoder&) = delete;
  TWidebandEncoder& operator=(const TWidebandEncoder&) = delete;

  /// One frame's Opus packet; pcm must hold exactly kWidebandFrameSamples
  /// samples (otherwise nothing). Nothing when the codec fails.
  std::optional<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm);

 private:
  struct TFree {
    void operator()(OpusEncoder* encoder) const;
  };
  std::unique_ptr<OpusEncoder, TFree> FEncoder;
};

/// Decodes one sender's frames in order, and conceals the frames that did
/// not come.
class TWidebandDecoder {
 public:
  /// Raises std::runtime_error when the codec cannot be set up.
  TWidebandDecoder();
  ~TWidebandDecoder();
  TWidebandDecoder(const TWidebandDecoder&) = delete;
  TWidebandDecoder& operator=(const TWidebandDecoder&) = delete;

  /// The frame's kWidebandFrameSamples samples. Nothing for a packet from
  /// the network that is empty, too long, not Opus, or not exactly one 20 ms
  /// frame; the caller then conceals instead.
  std::optional<std::vector<int16_t>> Decode(std::span<const uint8_t> opus);
  /// kWidebandFrameSamples samples that stand in for a missing frame,
  /// continuing the voice of the frames before it and fading out.
  std::vector<int16_t> Conceal();
  /// Forgets the voice so far (another speaker starts).
  void Reset();

 private:
  struct TFree {
    void operator()(OpusDecoder* decoder) const;
  };
  std::unique_ptr<OpusDecoder, TFree> FDecoder;
};

}  // namespace lumora
