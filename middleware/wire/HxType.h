// Enumerations shared by the middleware's units.
#pragma once

#include <cstdint>

namespace hx {

/// Type code of one item of a TmList. The wire carries it as one byte; codes
/// outside this set are kept as they arrive (their value is a sized block).
enum ThxItemType : uint8_t {
  itBuffer = 0,     // raw buffer
  itByte = 1,       // one byte (flags such as "RESULT")
  itInteger = 2,    // 32-bit signed integer
  itString = 3,     // string, kept in TRefInfo::Text
  itStream = 5,     // byte stream (nested formats, raw data)
  itInt64 = 6,      // 64-bit signed integer
  itDateTime = 7,   // OLE Automation date as a double
  itReference = 8,  // in-process object reference (4 bytes, meaningless elsewhere)
  itVariant = 9,    // encoded variant value
  itList = 10,      // nested list: a whole serialised list packet
};

}  // namespace hx
