/*
 * Builds and parses the two wideband payloads: the "WVOC" byte array and the "WIDEBAND" integer
 * notice. MakeWidebandFrame lays out version, flags, a big-endian sequence, an optional pointer
 * and then the Opus bytes. ReadWidebandFrame checks those fields in the same order and returns
 * nothing at the first mismatch, so it accepts what MakeWidebandFrame produces within the Opus
 * size limit. The notice carries kWidebandVersion as a plain integer.
 */
#include "WidebandFrame.h"

#include <cassert>

#include "HxException.h"

namespace lumora {

using hx::Variant;

namespace {

// Appends the four bytes most significant first, so 0x01020304 becomes 01 02 03 04.
void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetBig32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

Variant MakeWidebandFrame(uint32_t sequence, std::optional<TPointer> pointer, const std::vector<uint8_t>& opus) {
  assert(!opus.empty() && opus.size() <= static_cast<size_t>(kMaxOpusPacketBytes));
  std::vector<uint8_t> bytes;
  bytes.reserve(kFrameHeaderBytes + kFramePointerBytes + opus.size());
  bytes.push_back(kWidebandVersion);
  bytes.push_back(pointer ? kFlagPointer : 0);
  PutBig32(bytes, sequence);
  if (pointer) {
    // Coordinates travel as their two's-complement bits: -1 goes out as FF FF FF FF, and the
    // reader's cast back to int32_t restores -1.
    PutBig32(bytes, static_cast<uint32_t>(pointer->x));
    PutBig32(bytes, static_cast<uint32_t>(pointer->y));
  }
  bytes.insert(bytes.end(), opus.begin(), opus.end());
  return Variant::ByteArray(std::move(bytes));
}

std::optional<TWidebandFrame> ReadWidebandFrame(const Variant& payload) {
  if (!payload.IsByteArray()) return std::nullopt;
  const hx::ByteView bytes = payload.Bytes();
  const size_t size = bytes.size();
  if (size < static_cast<size_t>(kFrameHeaderBytes)) return std::nullopt;
  const uint8_t* p = bytes.data();
  // A flag bit other than kFlagPointer rejects the frame instead of being ignored.
  if (p[0] != kWidebandVersion || (p[1] & ~kFlagPointer) != 0) return std::nullopt;
  TWidebandFrame frame;
  frame.sequence = GetBig32(p + 2);
  size_t offset = kFrameHeaderBytes;
  if (p[1] & kFlagPointer) {
    // The flag is set but the bytes end before x and y: rejected.
    if (size < offset + kFramePointerBytes) return std::nullopt;
    frame.pointer = TPointer{static_cast<int32_t>(GetBig32(p + offset)), static_cast<int32_t>(GetBig32(p + offset + 4))};
    offset += kFramePointerBytes;
  }
  // Offset cannot exceed size here. A 20-byte payload with the pointer leaves 20 - 14 = 6 Opus
  // bytes.
  const size_t opusBytes = size - offset;
  if (opusBytes == 0 || opusBytes > static_cast<size_t>(kMaxOpusPacketBytes)) return std::nullopt;
  frame.opus.assign(p + offset, p + size);
  return frame;
}

Variant MakeWidebandNotice() { return Variant(int32_t{kWidebandVersion}); }

std::optional<int32_t> ReadWidebandNotice(const Variant& payload) {
  // Arrays and byte arrays are refused up front; any other shape that AsInteger cannot read raises
  // hx::Exception, which becomes nothing.
  if (payload.IsArray() || payload.IsByteArray()) return std::nullopt;
  try {
    const int32_t version = payload.AsInteger();
    if (version < 1) return std::nullopt;
    return version;
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

}  // namespace lumora
