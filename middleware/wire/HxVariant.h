// The variant value: a self-describing value whose 16-bit type code travels with
// it, and its byte encoding (SaveVariant/LoadVariant). Type codes are the OLE
// Automation variant numbers plus 0x48 (wide string argument) and 0x100
// (single-byte string). docs/wire-format.md describes the wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hx {

class TStream;

using VarType = uint16_t;

// Type codes.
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

/// Arrays nested deeper than this are refused on input.
constexpr int kMaxVariantNesting = 64;

/// A variant value. Copies are deep (value semantics); moves are cheap.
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

  /// Bytes of a byte array (raises EVariantError for other kinds).
  const std::vector<uint8_t>& Bytes() const;
  std::vector<uint8_t>& Bytes();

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
  std::string str_;         // varString bytes
  std::u16string wide_;     // varOleStr / varStrArg
  std::vector<uint8_t> bytes_;    // byte array
  std::vector<Variant> items_;    // other arrays
  int32_t low_ = 0;               // array low bound
};

/// The name of a type code as the conversion errors use it ("Null", "Integer", ...).
std::string VarTypeName(VarType type);

/// Converts to text, giving "" for Empty and Null (VarToStr).
std::string VarToStr(const Variant& value);

/// Appends the UTF-8 form of one code point (at most 0x10FFFF).
void AppendUtf8(std::string& out, uint32_t codePoint);

/// UTF-8 <-> UTF-16 helpers used for wide strings.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// ---- The byte encoding ------------------------------------------------------

/// Appends the tagged encoding of value at the stream's position.
/// Raises HxException "Invalid data format to save: $XXXX" for kinds that
/// cannot be encoded.
void SaveVariant(const Variant& value, TStream& stream);
/// Reads one tagged encoding from the stream's position. Raises HxException for
/// unknown tags, truncated input, lengths beyond the remaining bytes and arrays
/// nested deeper than kMaxVariantNesting.
Variant LoadVariant(TStream& stream);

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
