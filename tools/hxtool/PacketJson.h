// The JSON description of Halvex packets that hxtool prints and reads back.
// DescribePacket gives an object from which EncodePacket rebuilds exactly the
// same bytes; where a packet cannot be shown in structured form (an enciphered
// body, an odd header) the description carries the bytes as hex instead.
// docs/hxtool.md describes the form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Json.h"

namespace hxtool {

/// Nested list items are shown as lists down to this depth, deeper as hex.
constexpr int kMaxListNesting = 16;

/// Describes one complete packet (PacketLength bytes).
Json DescribePacket(const uint8_t* data, size_t size);
/// Describes bytes that do not form a complete packet (end of a capture, or
/// what follows a bad length field).
Json DescribeTail(const uint8_t* data, size_t size, const std::string& note);
/// Builds the bytes described by one packet object. Raises ToolError naming
/// the faulty member.
std::vector<uint8_t> EncodePacket(const Json& packet);

}  // namespace hxtool
