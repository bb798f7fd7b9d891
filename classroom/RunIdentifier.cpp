/*
 * Makes the run identifier from kernel randomness: RandomBytes fills a buffer from getrandom,
 * NewGuid stamps the version and variant bits into 16 such bytes and packs them into GUID fields,
 * and GuidToRunIdentifier prints those fields as fixed-width hex.
 */
#include "RunIdentifier.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace lumora {

void RandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until count reaches zero.
    ssize_t n = ::getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
}

TGuid NewGuid() {
  uint8_t bytes[16];
  RandomBytes(bytes, sizeof bytes);
  // Version 4 in the top nibble of Data3; the RFC 4122 variant (binary 10) in
  // the top bits of the first byte of Data4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  TGuid guid;
  // Bytes 0 to 3 form Data1 most significant first, so the printed digits follow the byte order.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

std::string GuidToRunIdentifier(const TGuid& guid) {
  // 32 hex digits plus the terminating NUL that snprintf writes.
  char text[33];
  std::snprintf(text, sizeof text, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", guid.Data1,
                static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::string(text, 32);
}

std::string NewRunIdentifier() { return GuidToRunIdentifier(NewGuid()); }

}  // namespace lumora
