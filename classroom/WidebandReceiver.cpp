/*
 * Turns one sender's payloads into 20 ms of samples. Push parses a payload, hands its Opus packet
 * to the jitter buffer by sequence and keeps the newest pointer. Pull maps the jitter buffer's
 * output onto the decoder: decode, codec concealment or silence. When the jitter buffer reports a
 * restart, the decoder state and pointer ordering are dropped.
 */
#include "WidebandReceiver.h"

#include "WidebandCodec.h"

namespace lumora {

TWidebandReceiver::TWidebandReceiver() : FDecoder(std::make_unique<TWidebandDecoder>()) {}

TWidebandReceiver::~TWidebandReceiver() = default;

bool TWidebandReceiver::Push(const hx::Variant& payload) {
  std::optional<TWidebandFrame> frame = ReadWidebandFrame(payload);
  if (!frame) return false;
  const uint32_t sequence = frame->sequence;
  if (FJitter.Push(sequence, std::move(frame->opus)) == TJitterBuffer::TPushResult::Restarted) {
    FDecoder->Reset();
    FPointerSequence.reset();
  }
  if (frame->pointer) {
    // A pointer of an older frame than the one shown does not move it back.
    const bool newer = !FPointerSequence || static_cast<int32_t>(sequence - *FPointerSequence) > 0;
    if (newer) {
      FPointer = frame->pointer;
      FPointerSequence = sequence;
    }
  }
  return true;
}

std::vector<int16_t> TWidebandReceiver::Pull() {
  TJitterBuffer::TOut out = FJitter.Pull();
  switch (out.kind) {
    case TJitterBuffer::TKind::Silence:
      return {};
    case TJitterBuffer::TKind::Frame:
      if (std::optional<std::vector<int16_t>> pcm = FDecoder->Decode(out.frame)) return std::move(*pcm);
      // A packet that fails to decode is counted and falls through to concealment.
      ++FUndecodable;
      break;
    case TJitterBuffer::TKind::Conceal:
      break;
  }
  return FDecoder->Conceal();
}

void TWidebandReceiver::Reset() {
  FJitter.Reset();
  FDecoder->Reset();
  FPointer.reset();
  FPointerSequence.reset();
}

}  // namespace lumora
