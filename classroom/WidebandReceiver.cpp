#include "WidebandReceiver.h"

#include "WidebandCodec.h"

namespace lumora {

TWidebandReceiver::TWidebandReceiver() : FDecoder(std::make_unique<TWidebandDecoder>()) {}

TWidebandReceiver::~TWidebandReceiver() = default;

bool TWidebandReceiver::Push(const hx::Variant& payload) {
  std::optional<TWidebandFrame> frame = ReadWidebandFrame(payload);
  if (!frame) return false;
  if (frame->pointer) {
    // A pointer of an older frame than the one shown does not move it back.
    const bool newer = !FPointerSequence || static_cast<int32_t>(frame->sequence - *FPointerSequence) > 0;
    if (newer) {
      FPointer = frame->pointer;
      FPointerSequence = frame->sequence;
    }
  }
  if (FJitter.Push(frame->sequence, std::move(frame->opus)) == TJitterBuffer::TPushResult::Restarted) {
    FDecoder->Reset();
    FPointerSequence.reset();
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
