// Small helpers for tests that compare exact bytes of the wire formats.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "HxPacketFormat.h"
#include "HxStream.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

/// Bytes from hexadecimal text; spaces and commas are ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ',' || c == '\n') continue;
    else throw std::invalid_argument("bad hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

inline Bytes Ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

inline Bytes U32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
}

inline Bytes Content(const hx::TMemoryStream& stream) {
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

inline void Fill(hx::TMemoryStream& stream, const Bytes& bytes) {
  stream.Clear();
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
}

/// A list packet header around a raw body, with the given flags and lengths
/// (lengths default to the honest ones).
inline Bytes ListPacket(const Bytes& body, uint8_t isCompress = 0, uint8_t isCrypt = 0,
                        int64_t packetLength = -1, int64_t bodyLength = -1) {
  if (packetLength < 0) packetLength = hx::kListHeaderSize + static_cast<int64_t>(body.size());
  if (bodyLength < 0) bodyLength = static_cast<int64_t>(body.size());
  return Concat({U32(static_cast<uint32_t>(packetLength)), U32(0), U32(hx::kListMagic), Bytes{isCompress, isCrypt},
                 Zeros(14), U32(static_cast<uint32_t>(bodyLength)), body});
}

/// An item block with the given count followed by raw item bytes.
inline Bytes ItemBlock(uint32_t count, const Bytes& items) { return Concat({Zeros(24), U32(count), items}); }

/// A stream that is not a memory stream, so that code taking the
/// in-place shortcut for memory streams is exercised on its general path too.
class TChunkyStream : public hx::TStream {
 public:
  explicit TChunkyStream(const Bytes& bytes) : bytes_(bytes) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= static_cast<int64_t>(bytes_.size())) return 0;
    int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - position_);
    std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (int64_t i = 0; i < count; ++i) {
      if (position_ < static_cast<int64_t>(bytes_.size())) bytes_[static_cast<size_t>(position_)] = p[i];
      else bytes_.push_back(p[i]);
      ++position_;
    }
    return count;
  }
  int64_t Seek(int64_t offset, hx::SeekOrigin origin) override {
    int64_t base = origin == hx::SeekOrigin::Begin ? 0
                   : origin == hx::SeekOrigin::Current ? position_
                                                       : static_cast<int64_t>(bytes_.size());
    position_ = base + offset;
    return position_;
  }
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override { bytes_.resize(static_cast<size_t>(size)); }
  const Bytes& Data() const { return bytes_; }

 private:
  Bytes bytes_;
  int64_t position_ = 0;
};

}  // namespace wiretest
