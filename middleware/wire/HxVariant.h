// The variant value: a self-describing value whose 16-bit type code travels with
// it, and its conversions. The type codes are in HxVariantFormat.h, the byte
// encoding (SaveVariant/LoadVariant) in HxVariantCoding.h, which this header
// includes for every user of variants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HxBytes.h"
#include "HxText.h"
#include "HxVariantFormat.h"

namespace hx {

class TStream;

/// A variant value. Copies behave as deep copies (value semantics); moves are
/// cheap. The bytes of a byte array are shared between copies, and with the
/// packet item they were decoded from, until one of them is changed through
/// the non-const Bytes() or SetElement(), which copies them first.
///
/// Kinds: Empty, Null, the integers of 8 to 64 bits, single and double floats,
/// currency, date-time, decimal (kept as a double), Boolean, wide strings
/// (UTF-16), single-byte strings (raw bytes), byte arrays (raw bytes with a low
/// bound) and one-dimensional arrays whose elements are variants. A value may
/// also carry a type code that cannot be encoded (dispatch, error, by-reference):
/// Variant::OfType() builds one, so that SaveVariant's refusal can be exercised.
class Variant {
 public:
  Variant() = default;  // Empty
  Variant(bool value);
  Variant(int8_t value);
  Variant(uint8_t value);
  Variant(int16_t value);
  Variant(uint16_t value);
  Variant(int32_t value);
  Variant(uint32_t value);
  Variant(long value);       // 64-bit signed integer
  Variant(long long value);  // 64-bit signed integer
  Variant(float value);
  Variant(double value);
  /// Single-byte string (code 0x100).
  Variant(std::string value);
  Variant(const char* value);
  Variant(std::string_view value);
  /// Wide string (code 8).
  Variant(std::u16string value);
  Variant(const char16_t* value);

  static Variant Null();
  /// Currency from the stored integer (the amount x 10000).
  static Variant Currency(int64_t scaled);
  /// Currency from an amount, rounded to four decimal places.
  static Variant CurrencyFromDouble(double amount);
  /// Date-time from an OLE Automation date (days since 30 December 1899).
  static Variant Date(double oleDate);
  static Variant Decimal(double value);
  /// Wide string passed as an argument (code 0x48).
  static Variant StrArg(std::u16string value);
  /// Wide string from UTF-8 text.
  static Variant WideFromUtf8(std::string_view utf8);
  /// Byte array with bounds low .. low + size - 1.
  static Variant ByteArray(std::vector<uint8_t> bytes, int32_t low = 0);
  static Variant ByteArray(const void* data, size_t size);
  /// Byte array over shared storage (no copy), low bound 0.
  static Variant SharedByteArray(SharedBytes bytes);
  /// Array of the given element kind with bounds low .. low + elements - 1.
  /// Elements are converted to the element kind unless it is varVariant.
  /// elementType varByte builds a byte array.
  static Variant Array(VarType elementType, int32_t low, std::vector<Variant> elements);
  /// Zero-based array of variants (code 0x200C), like VarArrayOf.
  static Variant ArrayOf(std::vector<Variant> elements);
  /// A value that only carries a type code (for codes that cannot be encoded).
  static Variant OfType(VarType type);

  VarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == varEmpty; }
  bool IsNull() const { return type_ == varNull; }
  bool IsEmptyOrNull() const { return type_ == varEmpty || type_ == varNull; }
  bool IsArray() const { return (type_ & varArray) != 0; }
  bool IsByteArray() const { return type_ == varByteArray; }
  bool IsString() const;  // single-byte, wide or wide-argument string
  bool IsNumeric() const;  // integers, floats, currency, decimal, Boolean excluded

  // Conversions, following the usual OLE variant rules. Null raises EVariantError
  // for every conversion but AsString's lenient twin VarToStr(); Empty converts
  // to 0, false or "". Text is parsed as a number where a number is asked for.
  bool AsBoolean() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  uint32_t AsCardinal() const;
  double AsDouble() const;
  /// Currency as the stored integer (amount x 10000).
  int64_t AsCurrency() const;
  /// Date-time as an OLE Automation date.
  double AsDate() const;
  /// Text as UTF-8 (wide strings are converted; single-byte strings returned unchanged).
  std::string AsString() const;
  std::u16string AsWideString() const;

  /// Bytes of a byte array, read in place (raises EVariantError for other
  /// kinds). The view reads like a const std::vector<uint8_t> and converts to
  /// one; it is valid while this value is neither changed nor destroyed.
  ByteView Bytes() const;
  /// Bytes of a byte array to change: copied first into a vector of this
  /// value's own when they are shared (raises EVariantError for other kinds).
  /// A non-const value picks this overload even just to read; read through a
  /// const reference (std::as_const) to leave shared bytes uncopied.
  std::vector<uint8_t>& Bytes();
  /// The storage of a byte array's bytes (what they are shared with).
  const SharedBytes& ByteStorage() const;

  // Array bounds and elements (one dimension). For a byte array an element is a
  // byte value. Indices are bound-based: low bound .. high bound.
  int32_t LowBound() const;
  int32_t HighBound() const;
  int64_t ElementCount() const;
  VarType ElementType() const { return static_cast<VarType>(type_ & varTypeMask); }
  Variant Element(int32_t index) const;
  void SetElement(int32_t index, const Variant& value);
  /// The elements of a non-byte array, in bound order.
  const std::vector<Variant>& Elements() const;

  /// Same type code and same value (arrays element by element).
  bool operator==(const Variant& other) const;

  /// Variant addition: two strings concatenate; Null propagates; Empty is the
  /// neutral element; otherwise numeric addition (a string operand is parsed).
  friend Variant operator+(const Variant& a, const Variant& b);

  /// Readable form for diagnostics, e.g. "Integer(7)" or "String(abc)".
  std::string Debug() const;

 private:
  VarType type_ = varEmpty;
  union {
    int64_t i;
    double d;
  } num_{};
  std::string str_;             // varString bytes
  std::u16string wide_;         // varOleStr / varStrArg
  SharedBytes bytes_;           // byte array
  std::vector<Variant> items_;  // other arrays
  int32_t low_ = 0;             // array low bound
};

/// Bytes a decoding budget counts for each value object it builds (a decoded
/// value, and each element of an array's element storage).
constexpr int64_t kDecodedValueSize = sizeof(Variant);

/// The name of a type code as the conversion errors use it ("Null", "Integer", ...).
std::string VarTypeName(VarType type);

/// Converts to text, giving "" for Empty and Null (VarToStr).
std::string VarToStr(const Variant& value);

}  // namespace hx

// The byte encoding of variants, for every user of variants.
#include "HxVariantCoding.h"  // IWYU pragma: export
