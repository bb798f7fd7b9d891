/*
 * Implements the variant value: how it is built, how it converts between kinds, array access,
 * equality, addition and diagnostic names. Integers, Booleans and currency sit in num_.i, while
 * floats, dates and decimals sit in num_.d. Text is held in str_ or wide_, byte arrays in the
 * shared bytes_, and other arrays in items_ with their low bound in low_. Most conversions go
 * through AsInt64, AsDouble or AsString, and the narrower ones check the range of those results.
 * Every failure throws EVariantError through CannotConvert or Overflow, and the message names the
 * source type.
 */
#include "HxVariant.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "HxException.h"
#include "HxLocalTime.h"

namespace hx {
namespace {

// Booleans are not counted here: they are stored as 1 or 0, but AsInt64 and AsDouble give -1 for
// true, so each conversion checks varBoolean on its own before this.
bool IsIntegerKind(VarType t) {
  switch (t) {
    case varSmallint: case varInteger: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64:
      return true;
    default:
      return false;
  }
}

// Date and Decimal count as float kinds because both keep their value in num_.d.
bool IsFloatKind(VarType t) {
  return t == varSingle || t == varDouble || t == varDate || t == varDecimal;
}

bool IsStringKind(VarType t) { return t == varString || t == varOleStr || t == varStrArg; }

// Pads to at least four upper-case hex digits, so code 0x4A becomes "004A".
std::string Hex4(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", code);
  return text;
}

// Both helpers name the source kind through VarTypeName, so a failed Null conversion reads "Could
// not convert variant of type (Null) into type (...)".
[[noreturn]] void CannotConvert(VarType from, const char* to) {
  throw EVariantError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" + to + ")");
}

[[noreturn]] void Overflow(VarType from, const char* to) {
  throw EVariantError("Overflow while converting variant of type (" + VarTypeName(from) + ") into type (" + to + ")");
}

// Strips only spaces and tabs, the same set TextToInt64 and TextToDouble skip; newlines are kept.
std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return std::string(text.substr(b, e - b));
}

// Rounds half to even, as variant conversions of fractions to integers do.
bool RoundToInt64(double d, int64_t& value) {
  // std::nearbyint rounds in the current floating-point mode, which is half to even by default:
  // 2.5 gives 2 and 3.5 gives 4.
  if (!std::isfinite(d)) return false;
  double r = std::nearbyint(d);
  // 2^63 is exactly representable as a double but does not fit in int64_t, so the upper bound is
  // exclusive and the lower bound -2^63 is inclusive.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return false;
  value = static_cast<int64_t>(r);
  return true;
}

// Expects a positive divisor. With 10000: 25000 gives q=2, r=5000, twice equals the divisor and q
// is even, so the result is 2; 35000 gives 4; -35000 gives q=-3 and then -4.
int64_t RoundHalfEvenDiv(int64_t value, int64_t divisor) {
  int64_t q = value / divisor, r = value % divisor;
  int64_t twice = 2 * (r < 0 ? -r : r);
  if (twice > divisor || (twice == divisor && (q % 2 != 0))) q += value < 0 ? -1 : 1;
  return q;
}

// Days from 30 December 1899 to a civil date (proleptic Gregorian).
std::string FormatDouble(double value, int digits) {
  // %.*g keeps digits significant digits and drops trailing zeros, so 0.1f held as a double prints
  // as 0.1 with 7 digits.
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Example: 12345000 prints as "1234.5", and -50 prints as "-0.005" after the trailing zeros of
// "0050" are dropped.
std::string FormatCurrency(int64_t scaled) {
  bool negative = scaled < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN representable.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string text = std::to_string(magnitude / 10000);
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", fraction);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return negative ? "-" + text : text;
}

// Builds a value of the requested element kind for typed arrays. AsInteger checks only the 32-bit
// range, so the 8- and 16-bit cases keep the low bits: 70000 as Smallint becomes 4464.
Variant ChangeType(const Variant& value, VarType type) {
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint: return Variant(static_cast<int16_t>(value.AsInteger()));
    case varInteger: return Variant(value.AsInteger());
    case varShortInt: return Variant(static_cast<int8_t>(value.AsInteger()));
    case varByte: return Variant(static_cast<uint8_t>(value.AsInteger()));
    case varWord: return Variant(static_cast<uint16_t>(value.AsCardinal()));
    case varLongWord: return Variant(value.AsCardinal());
    case varInt64: return Variant(static_cast<long long>(value.AsInt64()));
    case varSingle: return Variant(static_cast<float>(value.AsDouble()));
    case varDouble: return Variant(value.AsDouble());
    case varDecimal: return Variant::Decimal(value.AsDouble());
    case varCurrency: return Variant::Currency(value.AsCurrency());
    case varDate: return Variant::Date(value.AsDate());
    case varBoolean: return Variant(value.AsBoolean());
    case varOleStr: return Variant(value.AsWideString());
    case varStrArg: return Variant::StrArg(value.AsWideString());
    case varString: return Variant(value.AsString());
    case varVariant: return value;
    // Kinds with no conversion keep only their type code, and the source value is dropped.
    default: return Variant::OfType(type);
  }
}
}  // namespace

// ---- Construction -----------------------------------------------------------

Variant::Variant(bool value) : type_(varBoolean) { num_.i = value ? 1 : 0; }
Variant::Variant(int8_t value) : type_(varShortInt) { num_.i = value; }
Variant::Variant(uint8_t value) : type_(varByte) { num_.i = value; }
Variant::Variant(int16_t value) : type_(varSmallint) { num_.i = value; }
Variant::Variant(uint16_t value) : type_(varWord) { num_.i = value; }
Variant::Variant(int32_t value) : type_(varInteger) { num_.i = value; }
Variant::Variant(uint32_t value) : type_(varLongWord) { num_.i = value; }
Variant::Variant(long value) : type_(varInt64) { num_.i = value; }
Variant::Variant(long long value) : type_(varInt64) { num_.i = value; }
Variant::Variant(float value) : type_(varSingle) { num_.d = value; }
Variant::Variant(double value) : type_(varDouble) { num_.d = value; }
Variant::Variant(std::string value) : type_(varString), str_(std::move(value)) {}
Variant::Variant(const char* value) : type_(varString), str_(value ? value : "") {}
Variant::Variant(std::string_view value) : type_(varString), str_(value) {}
Variant::Variant(std::u16string value) : type_(varOleStr), wide_(std::move(value)) {}
Variant::Variant(const char16_t* value) : type_(varOleStr), wide_(value ? value : u"") {}

Variant Variant::Null() { return OfType(varNull); }

// The stored integer is the amount times 10000, so Currency(15000) means 1.5.
Variant Variant::Currency(int64_t scaled) {
  Variant v = OfType(varCurrency);
  v.num_.i = scaled;
  return v;
}

// Example: 1.23456 scales to 12345.6 and rounds to 12346; NaN, infinity or amounts beyond about
// 9.2e14 raise Overflow.
Variant Variant::CurrencyFromDouble(double amount) {
  int64_t scaled;
  if (!RoundToInt64(amount * 10000.0, scaled)) Overflow(varDouble, "Currency");
  return Currency(scaled);
}

Variant Variant::Date(double oleDate) {
  Variant v = OfType(varDate);
  v.num_.d = oleDate;
  return v;
}

Variant Variant::Decimal(double value) {
  Variant v = OfType(varDecimal);
  v.num_.d = value;
  return v;
}

Variant Variant::StrArg(std::u16string value) {
  Variant v(std::move(value));
  v.type_ = varStrArg;
  return v;
}

Variant Variant::WideFromUtf8(std::string_view utf8) { return Variant(Utf8ToUtf16(utf8)); }

Variant Variant::ByteArray(std::vector<uint8_t> bytes, int32_t low) {
  Variant v = OfType(varByteArray);
  v.bytes_ = SharedBytes(std::move(bytes));
  v.low_ = low;
  return v;
}

Variant Variant::ByteArray(const void* data, size_t size) {
  // Copied behind its encoding header, so that a list can carry it uncopied.
  Variant v = OfType(varByteArray);
  v.bytes_ = SharedBytes::Copy(data, size);
  return v;
}

Variant Variant::SharedByteArray(SharedBytes bytes) {
  Variant v = OfType(varByteArray);
  v.bytes_ = std::move(bytes);
  return v;
}

Variant Variant::Array(VarType elementType, int32_t low, std::vector<Variant> elements) {
  // Masking lets a caller pass an array code such as varArray|varInteger as the element kind.
  elementType &= varTypeMask;
  // Byte elements are converted with AsInteger and packed as raw bytes, keeping the given low
  // bound.
  if (elementType == varByte) {
    std::vector<uint8_t> bytes;
    bytes.reserve(elements.size());
    for (const auto& e : elements) bytes.push_back(static_cast<uint8_t>(e.AsInteger()));
    return ByteArray(std::move(bytes), low);
  }
  Variant v = OfType(static_cast<VarType>(varArray | elementType));
  if (elementType != varVariant) {
    // Each element is converted when the array is built, so a failing element throws before the
    // array exists.
    for (auto& e : elements) e = ChangeType(e, elementType);
  }
  v.items_ = std::move(elements);
  v.low_ = low;
  return v;
}

Variant Variant::ArrayOf(std::vector<Variant> elements) { return Array(varVariant, 0, std::move(elements)); }

Variant Variant::OfType(VarType type) {
  Variant v;
  v.type_ = type;
  return v;
}

// ---- Queries and conversions -----------------------------------------------

bool Variant::IsString() const { return IsStringKind(type_); }

bool Variant::IsNumeric() const {
  return IsIntegerKind(type_) || IsFloatKind(type_) || type_ == varCurrency;
}

// Null matches no branch and throws, while Empty gives false.
bool Variant::AsBoolean() const {
  if (type_ == varEmpty) return false;
  if (type_ == varBoolean) return num_.i != 0;
  if (IsIntegerKind(type_) || type_ == varCurrency) return num_.i != 0;
  if (IsFloatKind(type_)) return num_.d != 0.0;
  if (IsStringKind(type_)) {
    std::string text = Trim(AsString());
    std::string lower;
    // Lower-cases ASCII only, so "TRUE" and " True\t" are accepted.
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "true") return true;
    if (lower == "false") return false;
    double d;
    // Any other text that parses as a number is true when nonzero: "0.0" is false and "-2" is
    // true.
    if (TextToDouble(text, d)) return d != 0.0;
  }
  CannotConvert(type_, "Boolean");
}

int64_t Variant::AsInt64() const {
  if (type_ == varEmpty) return 0;
  if (type_ == varBoolean) return num_.i ? -1 : 0;
  if (IsIntegerKind(type_)) return num_.i;
  // Currency is rounded half to even to whole units: 25000 (2.5) gives 2.
  if (type_ == varCurrency) return RoundHalfEvenDiv(num_.i, 10000);
  if (IsFloatKind(type_)) {
    int64_t value;
    if (!RoundToInt64(num_.d, value)) Overflow(type_, "Int64");
    return value;
  }
  if (IsStringKind(type_)) {
    // The exact integer parse is tried first because a double loses precision above 2^53. Text
    // like "2.5" then falls to the double path and rounds to 2.
    std::string text = AsString();
    int64_t value;
    if (TextToInt64(text, value)) return value;
    double d;
    if (TextToDouble(text, d)) {
      if (!RoundToInt64(d, value)) Overflow(type_, "Int64");
      return value;
    }
  }
  CannotConvert(type_, "Int64");
}

int32_t Variant::AsInteger() const {
  int64_t value = AsInt64();
  // The error names the original type, for example Int64 or Double, not Integer.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    Overflow(type_, "Integer");
  }
  return static_cast<int32_t>(value);
}

uint32_t Variant::AsCardinal() const {
  // Accepts INT32_MIN .. UINT32_MAX, so -1 yields 4294967295.
  int64_t value = AsInt64();
  // Negative 32-bit values keep their bit pattern, as a 32-bit cast would.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<uint32_t>::max()) {
    Overflow(type_, "LongWord");
  }
  return static_cast<uint32_t>(value);
}

double Variant::AsDouble() const {
  if (type_ == varEmpty) return 0.0;
  if (type_ == varBoolean) return num_.i ? -1.0 : 0.0;
  if (IsIntegerKind(type_)) return static_cast<double>(num_.i);
  if (type_ == varCurrency) return static_cast<double>(num_.i) / 10000.0;
  if (IsFloatKind(type_)) return num_.d;
  if (IsStringKind(type_)) {
    double d;
    if (TextToDouble(AsString(), d)) return d;
  }
  CannotConvert(type_, "Double");
}

int64_t Variant::AsCurrency() const {
  if (type_ == varCurrency) return num_.i;
  // Whole numbers are scaled exactly, and the division-based bound stops value * 10000 from
  // overflowing.
  if (IsIntegerKind(type_) || type_ == varBoolean) {
    int64_t value = AsInt64();
    if (value > std::numeric_limits<int64_t>::max() / 10000 || value < std::numeric_limits<int64_t>::min() / 10000) {
      Overflow(type_, "Currency");
    }
    return value * 10000;
  }
  int64_t scaled;
  if (type_ == varEmpty) return 0;
  // Everything else goes through AsDouble: text "1.5" becomes 15000, and Null throws a conversion
  // error that names Double.
  if (!RoundToInt64(AsDouble() * 10000.0, scaled)) Overflow(type_, "Currency");
  return scaled;
}

double Variant::AsDate() const {
  if (type_ == varDate) return num_.d;
  // Text is refused rather than parsed; numbers and Booleans are taken as day counts through
  // AsDouble.
  if (IsStringKind(type_)) CannotConvert(type_, "Date");
  return AsDouble();
}

std::string Variant::AsString() const {
  switch (type_) {
    case varEmpty: return std::string();
    case varBoolean: return num_.i ? "True" : "False";
    case varString: return str_;
    case varOleStr:
    case varStrArg: return Utf16ToUtf8(wide_);
    case varCurrency: return FormatCurrency(num_.i);
    case varDate: return FormatOleDate(num_.d);
    // Single gets 7 significant digits and Double or Decimal get 15, so the text does not show
    // float noise such as 0.100000001.
    case varSingle: return FormatDouble(num_.d, 7);
    case varDouble:
    case varDecimal: return FormatDouble(num_.d, 15);
    default: break;
  }
  if (IsIntegerKind(type_)) return std::to_string(num_.i);
  CannotConvert(type_, "String");
}

std::u16string Variant::AsWideString() const {
  // Wide kinds are returned as stored, without a round trip through UTF-8.
  if (type_ == varOleStr || type_ == varStrArg) return wide_;
  return Utf8ToUtf16(AsString());
}

ByteView Variant::Bytes() const {
  if (type_ != varByteArray) CannotConvert(type_, "Array Byte");
  return bytes_.View();
}

std::vector<uint8_t>& Variant::Bytes() {
  if (type_ != varByteArray) CannotConvert(type_, "Array Byte");
  // Through SharedBytes::Mutable, which gives this value its own vector when the bytes are shared.
  return bytes_.Mutable();
}

const SharedBytes& Variant::ByteStorage() const {
  if (type_ != varByteArray) CannotConvert(type_, "Array Byte");
  return bytes_;
}

int32_t Variant::LowBound() const {
  if (!IsArray()) throw EVariantError("Variant is not an array");
  return low_;
}

int32_t Variant::HighBound() const {
  // An empty array gives low - 1, for example -1 for a zero-based empty array.
  return static_cast<int32_t>(LowBound() + ElementCount() - 1);
}

int64_t Variant::ElementCount() const {
  if (!IsArray()) throw EVariantError("Variant is not an array");
  return static_cast<int64_t>(type_ == varByteArray ? bytes_.size() : items_.size());
}

Variant Variant::Element(int32_t index) const {
  // The offset is worked out in 64 bits, so index - low cannot overflow even at the int32
  // extremes.
  int64_t offset = static_cast<int64_t>(index) - LowBound();
  if (offset < 0 || offset >= ElementCount()) throw EVariantError("Variant array index out of bounds");
  // A byte array's element comes back as a Byte variant.
  if (type_ == varByteArray) return Variant(bytes_.View()[static_cast<size_t>(offset)]);
  return items_[static_cast<size_t>(offset)];
}

void Variant::SetElement(int32_t index, const Variant& value) {
  int64_t offset = static_cast<int64_t>(index) - LowBound();
  if (offset < 0 || offset >= ElementCount()) throw EVariantError("Variant array index out of bounds");
  if (type_ == varByteArray) {
    // If the conversion throws, the shared bytes are left uncopied and unchanged.
    const auto byte = static_cast<uint8_t>(value.AsInteger());  // converted before the bytes are unshared
    bytes_.Unshared()[static_cast<size_t>(offset)] = byte;
  } else {
    VarType element = ElementType();
    // Typed arrays convert the new value to their element kind, as Array does when it builds them.
    items_[static_cast<size_t>(offset)] = element == varVariant ? value : ChangeType(value, element);
  }
}

const std::vector<Variant>& Variant::Elements() const {
  if (!IsArray() || type_ == varByteArray) throw EVariantError("Variant is not an array of variants");
  return items_;
}

bool Variant::operator==(const Variant& other) const {
  // Kinds are compared exactly: Integer 1 and Int64 1 are not equal.
  if (type_ != other.type_) return false;
  if (type_ == varString) return str_ == other.str_;
  if (type_ == varOleStr || type_ == varStrArg) return wide_ == other.wide_;
  if (type_ == varByteArray) return low_ == other.low_ && bytes_.View() == other.bytes_.View();
  if (IsArray()) return low_ == other.low_ && items_ == other.items_;
  // Two NaNs count as equal, so a value compares equal to a copy of itself.
  if (IsFloatKind(type_)) return num_.d == other.num_.d || (std::isnan(num_.d) && std::isnan(other.num_.d));
  return num_.i == other.num_.i;
}

Variant operator+(const Variant& a, const Variant& b) {
  // Null is checked before Empty, so Null + Empty is Null.
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  // Empty returns the other operand as it is, even when that is an array.
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) return a;
  if (a.IsArray() || b.IsArray()) throw EVariantError("Invalid variant operation");
  if (a.IsString() && b.IsString()) {
    if (a.Type() == varString && b.Type() == varString) return Variant(a.str_ + b.str_);
    // A single-byte string beside a wide string makes the result wide.
    return Variant(a.AsWideString() + b.AsWideString());
  }
  // A string beside a number is read as a number, as variant arithmetic does.
  VarType ta = a.Type(), tb = b.Type();
  bool floating = IsFloatKind(ta) || IsFloatKind(tb) || IsStringKind(ta) || IsStringKind(tb);
  if (floating) {
    double sum = a.AsDouble() + b.AsDouble();
    // Exactly one Date operand keeps the Date kind: Date(1.5) + 2 gives Date(3.5). Two dates give
    // a Double.
    if ((ta == varDate) != (tb == varDate)) return Variant::Date(sum);
    return Variant(sum);
  }
  if (ta == varCurrency || tb == varCurrency) {
    int64_t sum;
    if (__builtin_add_overflow(a.AsCurrency(), b.AsCurrency(), &sum)) Overflow(varCurrency, "Currency");
    return Variant::Currency(sum);
  }
  int64_t x = a.AsInt64(), y = b.AsInt64(), sum;
  // When the 64-bit sum overflows, the result becomes a Double instead of throwing.
  if (__builtin_add_overflow(x, y, &sum)) return Variant(static_cast<double>(x) + static_cast<double>(y));
  // Booleans land here as -1 or 0, so True + True gives Integer -2. Integer 2147483647 + 1 gives
  // Int64 2147483648.
  bool wide = ta == varInt64 || tb == varInt64 || sum < std::numeric_limits<int32_t>::min() ||
              sum > std::numeric_limits<int32_t>::max();
  return wide ? Variant(static_cast<long long>(sum)) : Variant(static_cast<int32_t>(sum));
}

std::string Variant::Debug() const {
  std::string name = VarTypeName(type_);
  if (type_ == varEmpty || type_ == varNull) return name;
  if (type_ == varByteArray) return name + "[" + std::to_string(low_) + ", " + std::to_string(bytes_.size()) + " bytes]";
  if (IsArray()) {
    std::string text = name + "[" + std::to_string(low_) + ":";
    for (const auto& e : items_) {
      text += ' ';
      text += e.Debug();
    }
    return text + "]";
  }
  // Kinds that cannot become text, such as type-only Dispatch values, show just their name when
  // the thrown error is an Exception.
  try {
    return name + "(" + AsString() + ")";
  } catch (const Exception&) {
    return name;
  }
}

std::string VarTypeName(VarType type) {
  // The array flag recurses on the element kind, so varArray|varInteger gives "Array Integer".
  if (type & varArray) return "Array " + VarTypeName(static_cast<VarType>(type & varTypeMask));
  switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varDispatch: return "Dispatch";
    case varError: return "Error";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varUnknown: return "Unknown";
    case varDecimal: return "Decimal";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varStrArg: return "StrArg";
    case varString: return "String";
    // Codes without a name give '$' and four or more hex digits, the form the coding errors use.
    default: return std::string(1, '$').append(Hex4(type));
  }
}

// Null gives an empty string here, where AsString would throw.
std::string VarToStr(const Variant& value) { return value.IsNull() ? std::string() : value.AsString(); }

}  // namespace hx
