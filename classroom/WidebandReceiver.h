// One sender's wideband voice as a player receives it: the "WVOC" payloads
// go through the jitter buffer to the decoder, and every 20 ms the player
// takes a frame of samples: decoded, concealed by the codec when the frame
// is missing or does not decode, or nothing when the sender is silent.
// It also keeps the latest pointer position the frames carried.
//
// Not thread-safe: used by the thread of the data module that plays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "HxVariant.h"
#include "JitterBuffer.h"
#include "WidebandFrame.h"

namespace lumora {

class TWidebandDecoder;

class TWidebandReceiver {
 public:
  /// Raises std::runtime_error when the codec cannot be set up.
  TWidebandReceiver();
  ~TWidebandReceiver();

  /// Takes a received "WVOC" payload; false when it is malformed (nothing
  /// of it is kept).
  bool Push(const hx::Variant& payload);
  /// The next 20 ms: kWidebandFrameSamples samples, or none when there is
  /// nothing to play.
  std::vector<int16_t> Pull();
  /// Forgets the sender (the microphone changed hands).
  void Reset();

  /// The pointer of the newest frame that carried one.
  std::optional<TPointer> Pointer() const { return FPointer; }
  const TJitterBuffer::TStats& Stats() const { return FJitter.Stats(); }
  /// Frames whose Opus packet did not decode, concealed instead.
  uint64_t Undecodable() const { return FUndecodable; }

 private:
  TJitterBuffer FJitter;
  std::unique_ptr<TWidebandDecoder> FDecoder;
  std::optional<TPointer> FPointer;
  std::optional<uint32_t> FPointerSequence;
  uint64_t FUndecodable = 0;
};

}  // namespace lumora
