/*
 * Push gathers captured bytes into whole 16-bit frames and calls Frame for each, which codes a
 * "WVOC" payload with its sequence number and pointer when due, and feeds the same samples to the
 * resampler for classic blocks.
 */
#include "WidebandCapture.h"

#include "ClassicResampler.h"
#include "WidebandCodec.h"

namespace lumora {

namespace {
constexpr size_t kFrameBytes = kWidebandFrameSamples * 2;
}

TWidebandCapture::TWidebandCapture(uint32_t firstSequence)
    : FEncoder(std::make_unique<TWidebandEncoder>()),
      FResampler(std::make_unique<TClassicResampler>()),
      FSequence(firstSequence) {
  FFrame.reserve(kWidebandFrameSamples);
}

TWidebandCapture::~TWidebandCapture() = default;

void TWidebandCapture::Push(const void* data, uint32_t len, std::optional<TPointer> pointer) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; ++i) {
    FPendingBytes.push_back(bytes[i]);
    if (FPendingBytes.size() < kFrameBytes) continue;
    FFrame.clear();
    for (size_t at = 0; at < kFrameBytes; at += 2)
      FFrame.push_back(static_cast<int16_t>(static_cast<uint16_t>(FPendingBytes[at] | (FPendingBytes[at + 1] << 8))));
    FPendingBytes.clear();
    Frame(pointer);
  }
}

void TWidebandCapture::Frame(std::optional<TPointer> pointer) {
  if (std::optional<std::vector<uint8_t>> opus = FEncoder->Encode(FFrame)) {
    std::optional<TPointer> carried;
    if (!pointer) {
      // A student's frames carry no pointer.
    } else if (!FLastPointer || *FLastPointer != *pointer || FFramesSincePointer + 1 >= kPointerEveryFrames) {
      carried = pointer;
      FLastPointer = pointer;
      FFramesSincePointer = 0;
    } else {
      ++FFramesSincePointer;
    }
    if (onFrame) onFrame(MakeWidebandFrame(FSequence, carried, *opus));
  }
  // A frame the codec could not code is a lost frame to the receivers.
  ++FSequence;

  // The resampler gets the frame even when Opus failed; bytes short of a whole block wait in
  // FClassic.
  FResampler->Push(FFrame, FClassic);
  while (FClassic.size() >= static_cast<size_t>(kClassicBlockBytes)) {
    std::vector<uint8_t> block(FClassic.begin(), FClassic.begin() + kClassicBlockBytes);
    FClassic.erase(FClassic.begin(), FClassic.begin() + kClassicBlockBytes);
    if (onClassicBlock) onClassicBlock(std::move(block));
  }
}

// FSequence, the encoder and the resampler keep their state; clearing FLastPointer makes the next
// frame given a pointer carry it.
void TWidebandCapture::Flush() {
  FPendingBytes.clear();
  FClassic.clear();
  FLastPointer.reset();
  FFramesSincePointer = 0;
}

}  // namespace lumora
