// The byte encoding of variant values (layout in HxVariantFormat.h), and the
// small stream helpers that the other formats share with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "HxDecodeBudget.h"
#include "HxVariant.h"

namespace hx {

class TStream;

/// Appends the tagged encoding of value at the stream's position.
/// Raises HxException "Invalid data format to save: $XXXX" for kinds that
/// cannot be encoded (the tag is then already written).
void SaveVariant(const Variant& value, TStream& stream);
/// Reads one tagged encoding from the stream's position. Raises HxException for
/// unknown tags, truncated input, lengths beyond the remaining bytes and arrays
/// nested deeper than kMaxVariantNesting, and EDecodeLimitError when the value
/// would build more than the budget allows (see HxDecodeBudget.h); without a
/// budget, a fresh one with the process-wide DecodeLimits() applies. Byte
/// arrays get a copy of their bytes.
Variant LoadVariant(TStream& stream, THxDecodeBudget* budget = nullptr);

/// Bytes that SaveVariant writes for value (raises as SaveVariant does).
int64_t EncodedVariantSize(const Variant& value);
/// Writes the encoding of value into out, which holds exactly
/// EncodedVariantSize(value) bytes.
void EncodeVariant(const Variant& value, uint8_t* out, int64_t size);
/// Reads one tagged encoding from size bytes at data, as LoadVariant does
/// (with the same budget rule). With an owner that keeps the bytes alive, byte
/// arrays read their bytes in place and keep the owner (no copy); without one
/// they are copied. consumed, if given, receives the length of the encoding.
Variant DecodeVariant(const uint8_t* data, int64_t size, const std::shared_ptr<const void>& owner,
                      int64_t* consumed = nullptr, THxDecodeBudget* budget = nullptr);

/// Writes a uint32 length, then the bytes.
void WriteString(TStream& stream, std::string_view text);
/// Reads a uint32 length, then that many bytes (checked against what remains).
std::string ReadString(TStream& stream);

/// The whole content of stream (from offset 0) as a byte array; empty gives Null.
Variant StreamToByteArray(TStream& stream);
/// A copy of the block as a zero-based byte array; length 0 gives an empty array.
Variant BufferToByteArray(const void* data, size_t length);
/// Appends the array's bytes at the stream's position; Empty, Null and empty
/// arrays append nothing.
void ByteArrayToStream(const Variant& value, TStream& stream);

}  // namespace hx
