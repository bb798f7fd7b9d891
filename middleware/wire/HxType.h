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

/// How received packets and queued messages are processed. One byte in a
/// stored form.
enum ThxThreadModel : uint8_t {
  tmSingleThread = 0,   // one dedicated worker per manager, first-in first-out
  tmThreadPooling = 1,  // a fixed pool of ThreadCount workers, one shared queue
  tmSemiPooling = 2,    // a thread per unit; at most ThreadCount stay for reuse
  tmSingleSession = 3,  // no worker: the unit runs on the calling thread
};

}  // namespace hx
