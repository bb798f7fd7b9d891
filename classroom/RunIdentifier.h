// The run identifier: made once per run of the server program from a new
// random GUID, handed to every participant in the log-in reply ("UID") and the
// only user name the audio channel accepts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lumora {

/// A GUID in its usual fields.
struct TGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};
};

/// A random (version 4, RFC 4122 variant) GUID from the kernel's random
/// source. Raises std::system_error when no random bytes can be had.
TGuid NewGuid();

/// 32 upper-case hexadecimal digits, no braces or hyphens: Data1 as 8 digits,
/// Data2 and Data3 as 4 each, then the 8 bytes of Data4 in order, 2 each.
std::string GuidToRunIdentifier(const TGuid& guid);

/// GuidToRunIdentifier(NewGuid()).
std::string NewRunIdentifier();

/// Fills buffer with count bytes from the kernel's random source. Raises
/// std::system_error on failure.
void RandomBytes(void* buffer, size_t count);

}  // namespace lumora
