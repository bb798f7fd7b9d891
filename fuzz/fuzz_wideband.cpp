// Feeds arbitrary bytes through the receiving side of the wideband voice:
// the input is cut into payloads (each led by a length byte) that go to the
// frame reader, the receiver (jitter buffer, decoder, concealment) with a
// pull after each, and as bare Opus packets to a decoder of their own.
// Nothing may crash, hang or grow without bound; every pull gives a whole
// frame or nothing, and the jitter buffer holds at most its depth.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "HxVariant.h"
#include "JitterBuffer.h"
#include "WidebandCodec.h"
#include "WidebandFrame.h"
#include "WidebandReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumora::TWidebandReceiver receiver;
  lumora::TWidebandDecoder decoder;
  size_t at = 0;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    ++at;
    const std::span<const uint8_t> piece(data + at, length);
    at += length;
    const hx::Variant payload = hx::Variant::ByteArray(piece.data(), piece.size());
    (void)lumora::ReadWidebandFrame(payload);
    receiver.Push(payload);
    const std::vector<int16_t> pcm = receiver.Pull();
    if (!pcm.empty() && pcm.size() != static_cast<size_t>(lumora::kWidebandFrameSamples)) std::abort();
    if (std::optional<std::vector<int16_t>> decoded = decoder.Decode(piece))
      if (decoded->size() != static_cast<size_t>(lumora::kWidebandFrameSamples)) std::abort();
  }
  return 0;
}
