// The sending side of the voice: one capture at 16 kHz, signed 16-bit mono,
// becomes both streams. Every 20 ms of it is coded into a "WVOC" frame
// payload with the next sequence number and, at least every
// kPointerEveryFrames frames and whenever it moved, the pointer; the same
// samples, resampled to 3600 Hz 8-bit, are cut into classic blocks of
// kClassicBlockBytes (100 ms) for "VOC".
//
// The capture device may deliver blocks of any size (even an odd number of
// bytes): what does not make a whole frame waits for the next block.
//
// Not thread-safe: used by the thread that receives the capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "HxVariant.h"
#include "WidebandFrame.h"

namespace lumora {

class TClassicResampler;
class TWidebandEncoder;

/// Bytes of a classic block: 100 ms at 3600 8-bit samples a second.
constexpr int kClassicBlockBytes = 360;

class TWidebandCapture {
 public:
  /// A "WVOC" payload, ready to send.
  std::function<void(hx::Variant frame)> onFrame;
  /// A classic block's samples, to send as "VOC" with the pointer.
  std::function<void(std::vector<uint8_t> samples)> onClassicBlock;

  /// The first frame gets firstSequence. Receivers tell speakers apart by
  /// their sequence numbers alone (every audio connection of a class has the
  /// same user name), so a student's capture starts at a random one: two
  /// speakers one after the other then hardly ever count near each other.
  /// Raises std::runtime_error when the codec cannot be set up.
  explicit TWidebandCapture(uint32_t firstSequence = 0);
  ~TWidebandCapture();

  /// Takes captured bytes (signed 16-bit little endian samples); pointer is
  /// where the console points now (-1, -1 while pointing is off), or none for
  /// a student's capture, whose frames never carry one.
  void Push(const void* data, uint32_t len, std::optional<TPointer> pointer);
  /// Drops what waits for a whole frame or block (capture stopped); the
  /// sequence goes on, so receivers see the next frames as a continuation.
  void Flush();

  uint32_t NextSequence() const { return FSequence; }

 private:
  void Frame(std::optional<TPointer> pointer);

  std::unique_ptr<TWidebandEncoder> FEncoder;
  std::unique_ptr<TClassicResampler> FResampler;
  std::vector<uint8_t> FPendingBytes;  // fewer than one frame's bytes
  std::vector<int16_t> FFrame;
  std::vector<uint8_t> FClassic;       // fewer than kClassicBlockBytes
  uint32_t FSequence = 0;
  int FFramesSincePointer = 0;
  std::optional<TPointer> FLastPointer;
};

}  // namespace lumora
