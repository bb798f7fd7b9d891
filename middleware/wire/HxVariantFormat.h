// Byte layout of an encoded variant value. Every number is little-endian.
// docs/wire-format.md describes the layout in prose.
//
// A value is its type code as a uint32 tag, then the value itself:
//   numbers      the fixed-size number (see the table in the document)
//   strings      uint32 byte count, then the bytes (UTF-16 units for wide strings)
//   byte array   uint32 element count, then the bytes (the low bound is not carried)
//   other array  int32 low bound, int32 high bound, then each element as a value
#pragma once

#include <cstdint>

namespace hx {

using VarType = uint16_t;

// Type codes: the OLE Automation variant numbers, plus 0x48 (wide string
// argument) and 0x100 (single-byte string).
constexpr VarType varEmpty = 0x0000;
constexpr VarType varNull = 0x0001;
constexpr VarType varSmallint = 0x0002;  // int16
constexpr VarType varInteger = 0x0003;   // int32
constexpr VarType varSingle = 0x0004;    // float32
constexpr VarType varDouble = 0x0005;    // float64
constexpr VarType varCurrency = 0x0006;  // int64 amount x 10000
constexpr VarType varDate = 0x0007;      // OLE Automation date
constexpr VarType varOleStr = 0x0008;    // UTF-16 wide string
constexpr VarType varDispatch = 0x0009;
constexpr VarType varError = 0x000A;
constexpr VarType varBoolean = 0x000B;
constexpr VarType varVariant = 0x000C;
constexpr VarType varUnknown = 0x000D;
constexpr VarType varDecimal = 0x000E;
constexpr VarType varShortInt = 0x0010;  // int8
constexpr VarType varByte = 0x0011;      // uint8
constexpr VarType varWord = 0x0012;      // uint16
constexpr VarType varLongWord = 0x0013;  // uint32
constexpr VarType varInt64 = 0x0014;
constexpr VarType varStrArg = 0x0048;    // wide string passed as an argument
constexpr VarType varString = 0x0100;    // single-byte string, bytes carried unchanged
constexpr VarType varTypeMask = 0x0FFF;
constexpr VarType varArray = 0x2000;
constexpr VarType varByRef = 0x4000;
constexpr VarType varByteArray = varArray | varByte;  // 0x2011

// Array tags on the wire: varArray with any element code but 0. Every one of
// them but varByteArray is read as an array of variants.
constexpr uint32_t kArrayTagFirst = varArray + 1;           // 0x2001
constexpr uint32_t kArrayTagLast = varArray | varTypeMask;  // 0x2FFF
static_assert(kArrayTagFirst <= varByteArray && varByteArray <= kArrayTagLast);

constexpr int64_t kVariantTagSize = 4;                                    // uint32 type code
constexpr int64_t kVariantLengthSize = 4;                                 // uint32 count of strings and byte arrays
constexpr int64_t kByteArrayHeaderSize = kVariantTagSize + kVariantLengthSize;  // 8
constexpr int64_t kArrayHeaderSize = kVariantTagSize + 4 + 4;             // tag, low bound, high bound: 12

/// Arrays nested deeper than this are refused on input.
constexpr int kMaxVariantNesting = 64;

}  // namespace hx
