// Helpers for tests that compare exact bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "HxStream.h"

namespace hx::test {

using Bytes = std::vector<uint8_t>;

/// Parses "0B 00 00 00 01" (spaces and commas ignored) into bytes.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    // Each hex digit of either case maps to 0–15; any other character, including spaces and
    // commas, gets -1 and is skipped.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    // Digits pair up whatever lies between them, high nibble first: "0B" gives 0*16+11 = 11, and a
    // last unpaired digit is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string out;
  // Two hex digits and the terminating NUL fit.
  char text[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(text, sizeof text, "%02X", bytes[i]);
    // A space goes only between bytes, so the text has no leading or trailing space.
    if (i) out += ' ';
    out += text;
  }
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes StreamBytes(const TMemoryStream& stream) {
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

inline void Fill(TMemoryStream& stream, const Bytes& bytes) {
  stream.Clear();
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Rewinds so a reader starts at the first filled byte.
  stream.SetPosition(0);
}

}  // namespace hx::test
