/*
 * Converts hxtool packets between their wire bytes and JSON descriptions. DescribePacket
 * recognises ping and pong control packets and otherwise reads a list packet: it checks the
 * header, expands a compressed body, reads the item block with TmList and describes each item by
 * type, recursing into variants and nested lists. Anything it cannot show structurally falls back
 * to hex. EncodePacket is the inverse and uses the same member names. Reproduces encodes each
 * structured description again and compares the result with the input, and a description is kept
 * only when it rebuilds the exact bytes. Errors are ToolErrors whose location reads like
 * "packet.items[2].value".
 */
#include "PacketJson.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <string_view>

#include "HxBufferStream.h"
#include "HxException.h"
#include "HxList.h"
#include "HxPacket.h"
#include "HxPacketFormat.h"
#include "HxStream.h"
#include "HxVariant.h"
#include "HxVariantFormat.h"
#include "HxZCompress.h"

namespace hxtool {

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Bytes and hex -------------------------------------------------------------------

std::string Hex(const uint8_t* data, size_t size) {
  // Upper-case digits, two per byte, with no separators.
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

/// Reads little-endian fields; every read is checked against what remains.
class Cursor {
 public:
  // The cursor does not own the bytes; it only walks them.
  Cursor(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  template <typename T>
  bool Read(T& value) {
    // A short read returns false and leaves both value and position unchanged.
    if (left_ < sizeof(T)) return false;
    std::memcpy(&value, p_, sizeof(T));
    // Fields are stored little-endian and are converted to host order.
    value = hx::TStream::FromLittleEndian(value);
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  // Returns a pointer into the buffer without copying; a count larger than what remains fails.
  bool Take(size_t count, const uint8_t*& out) {
    if (count > left_) return false;
    out = p_;
    p_ += count;
    left_ -= count;
    return true;
  }
  size_t Left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

template <typename T>
void Put(Bytes& out, T value) {
  // The same conversion serves writing, since a byte-order swap undoes itself.
  value = hx::TStream::FromLittleEndian(value);
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

void PutBytes(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void PutSized(Bytes& out, const Bytes& bytes, const std::string& where) {
  // The length prefix is 32 bits, so a longer body is refused.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw ToolError(where + ": too long");
  Put<uint32_t>(out, static_cast<uint32_t>(bytes.size()));
  PutBytes(out, bytes);
}

// ---- Reading a description -------------------------------------------------------------

[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw ToolError(where + ": " + what); }

const Json& RequireObject(const Json& value, const std::string& where) {
  // Returns the value so that a check can be used inline.
  if (value.type != Json::Type::Object) Fail(where, "an object is expected");
  return value;
}

/// Refuses members other than the allowed ones ("note" is always allowed: it is
/// a comment for people and is ignored).
void CheckMembers(const Json& object, std::initializer_list<std::string_view> allowed, const std::string& where) {
  // Only checks that each present key is allowed; whether a member must be present is enforced
  // separately by Member.
  for (const auto& [key, value] : object.object) {
    if (key == "note") continue;
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) Fail(where, "unknown member \"" + key + "\"");
  }
}

const Json& Member(const Json& object, std::string_view key, const std::string& where) {
  const Json* value = object.Find(key);
  if (!value) Fail(where, "member \"" + std::string(key) + "\" is missing");
  return *value;
}

int64_t IntegerIn(const Json& value, int64_t low, int64_t high, const std::string& where) {
  int64_t number;
  // ToInt64 refuses fractions and exponents, so "1.0" and "1e2" fail even though they are whole
  // numbers. Both bounds are inclusive.
  if (!value.ToInt64(number)) Fail(where, "an integer is expected");
  if (number < low || number > high) {
    Fail(where, std::to_string(number) + " is outside " + std::to_string(low) + " .. " + std::to_string(high));
  }
  return number;
}

double DoubleOf(const Json& value, const std::string& where) {
  if (value.type != Json::Type::Number) Fail(where, "a number is expected");
  double number = value.ToDouble();
  // Text such as "1e400" is read as infinity and is refused here.
  if (!std::isfinite(number)) Fail(where, "the number is out of range");
  return number;
}

bool BoolOf(const Json& value, const std::string& where) {
  if (value.type != Json::Type::Bool) Fail(where, "true or false is expected");
  return value.boolean;
}

const std::string& StringOf(const Json& value, const std::string& where) {
  if (value.type != Json::Type::String) Fail(where, "a string is expected");
  return value.text;
}

// Digits may be upper or lower case, with no separators; for example, "0aFF" becomes {0x0A, 0xFF}.
Bytes HexOf(const Json& value, const std::string& where) {
  const std::string& text = StringOf(value, where);
  if (text.size() % 2 != 0) Fail(where, "hex text needs an even number of digits");
  Bytes out;
  out.reserve(text.size() / 2);
  auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Fail never returns, so the lambda needs no return value after it.
    Fail(where, "hex text holds a character that is not a hex digit");
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    // The even length checked above keeps i + 1 in range.
    out.push_back(static_cast<uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
  }
  return out;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- UTF-16 ------------------------------------------------------------------------------

/// UTF-16LE bytes as UTF-8; false for an odd count or unpaired surrogates.
bool Utf16ToUtf8(const uint8_t* data, size_t size, std::string& out) {
  if (size % 2 != 0) return false;
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // Each unit is built low byte first.
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    // A low surrogate without a preceding high one fails, and a high surrogate must be followed by
    // a low one.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    // Appends to out without clearing it, so callers pass an empty string.
    hx::AppendUtf8(out, cp);
  }
  return true;
}

/// UTF-8 (already validated by the JSON reader) as UTF-16LE bytes.
Bytes Utf8ToUtf16Bytes(const std::string& text) {
  // Relies on the text being valid UTF-8, as the JSON reader guarantees for strings.
  std::u16string units = hx::Utf8ToUtf16(text);
  Bytes out;
  out.reserve(units.size() * 2);
  for (char16_t unit : units) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

// ---- Variants ------------------------------------------------------------------------------

bool IsArrayTag(uint32_t tag) { return tag >= hx::kArrayTagFirst && tag <= hx::kArrayTagLast && tag != hx::varByteArray; }

/// Describes one encoded variant at the cursor; false when the bytes are not one.
bool DescribeVariant(Cursor& in, int depth, Json& out) {
  // Writes {"vt": tag, ...} into out, replacing what it held. Each case reads exactly its body, so
  // the cursor ends just past this variant. Truncated bytes return false.
  uint32_t tag;
  if (!in.Read(tag)) return false;
  out = Json::Object();
  out.Add("vt", Json::Int(tag));
  switch (tag) {
    case hx::varEmpty:
    case hx::varNull:
      return true;
    case hx::varSmallint:
    // Both tags carry a signed 16-bit body.
    case hx::varShortInt: {
      int16_t v;
      if (!in.Read(v)) return false;
      out.Add("value", Json::Int(v));
      return true;
    }
    case hx::varInteger: {
      int32_t v;
      if (!in.Read(v)) return false;
      out.Add("value", Json::Int(v));
      return true;
    }
    case hx::varByte: {
      uint8_t v;
      if (!in.Read(v)) return false;
      out.Add("value", Json::Int(v));
      return true;
    }
    case hx::varWord:
    // Both tags carry an unsigned 32-bit body.
    case hx::varLongWord: {
      uint32_t v;
      if (!in.Read(v)) return false;
      out.Add("value", Json::Int(v));
      return true;
    }
    case hx::varCurrency: {
      int64_t v;
      if (!in.Read(v)) return false;
      out.Add("value", Json::Int(v));
      return true;
    }
    case hx::varSingle:
    case hx::varDouble:
    case hx::varDate:
    case hx::varDecimal: {
      const uint8_t* body;
      // The eight bytes are taken raw, so a non-finite value can be shown as hex; EncodeVariant
      // accepts that hex back unchanged.
      if (!in.Take(8, body)) return false;
      double v;
      std::memcpy(&v, body, 8);
      v = hx::TStream::FromLittleEndian(v);
      if (std::isfinite(v)) {
        out.Add("value", Json::Double(v));
      } else {
        out.Add("hex", Json::String(Hex(body, 8)));
      }
      return true;
    }
    case hx::varBoolean: {
      uint8_t v;
      if (!in.Read(v)) return false;
      // Only 0 and 1 become JSON booleans; any other byte is kept as hex, so it re-encodes
      // exactly.
      if (v <= 1) {
        out.Add("value", Json::Bool(v == 1));
      } else {
        out.Add("hex", Json::String(Hex(&v, 1)));
      }
      return true;
    }
    case hx::varOleStr:
    case hx::varStrArg:
    case hx::varInt64:
    case hx::varString:
    case hx::varByteArray: {
      uint32_t length;
      const uint8_t* body;
      // The length is checked against the remaining bytes by Take before any body is used.
      if (!in.Read(length) || !in.Take(length, body)) return false;
      std::string text;
      bool asText = false;
      // OleStr and StrArg bodies are read as UTF-16LE. The other three tags are shown as text when
      // their raw bytes are valid UTF-8, except byte arrays, which are always hex.
      if (tag == hx::varOleStr || tag == hx::varStrArg) {
        asText = Utf16ToUtf8(body, length, text);
      } else if (tag != hx::varByteArray) {
        text.assign(reinterpret_cast<const char*>(body), length);
        asText = IsValidUtf8(text);
      }
      if (asText) {
        out.Add("value", Json::String(std::move(text)));
      } else {
        out.Add("hex", Json::String(Hex(body, length)));
      }
      return true;
    }
    default:
      break;
  }
  // A tag that matched no case must be an array tag within the nesting limit; anything else is not
  // a variant here.
  if (!IsArrayTag(tag) || depth >= hx::kMaxVariantNesting) return false;
  int32_t low, high;
  if (!in.Read(low) || !in.Read(high)) return false;
  // The count is computed in 64 bits. For example, low 0 and high -1 give an empty array, and high
  // below low - 1 gives a negative count, which is refused.
  const int64_t count = static_cast<int64_t>(high) - low + 1;
  // Every element takes at least its 4-byte tag.
  if (count < 0 || static_cast<uint64_t>(count) > in.Left() / 4) return false;
  Json items = Json::Array();
  for (int64_t i = 0; i < count; ++i) {
    Json element;
    if (!DescribeVariant(in, depth + 1, element)) return false;
    items.array.push_back(std::move(element));
  }
  // Only low is recorded, because EncodeVariant derives high from the number of items.
  out.Add("low", Json::Int(low));
  out.Add("items", std::move(items));
  return true;
}

// The inverse of DescribeVariant: it appends the tag and body for one variant description to out.
// depth bounds the nesting of arrays.
void EncodeVariant(const Json& value, Bytes& out, int depth, const std::string& where) {
  RequireObject(value, where);
  // The tag may be any 32-bit value; whether it is supported is decided by the switch.
  const uint32_t tag = static_cast<uint32_t>(IntegerIn(Member(value, "vt", where), 0, 0xFFFFFFFF, where + ".vt"));
  const Json* number = value.Find("value");
  const Json* hex = value.Find("hex");
  // Fixed-size bodies: exactly one of "value" and "hex".
  auto fixed = [&](size_t size, const auto& writeValue) {
    // A fixed-size body accepts only vt, value and hex. The tag is written first, then either the
    // hex bytes or the typed value through writeValue.
    CheckMembers(value, {"vt", "value", "hex"}, where);
    if ((number != nullptr) == (hex != nullptr)) Fail(where, "exactly one of \"value\" and \"hex\" is expected");
    Put<uint32_t>(out, tag);
    if (hex) {
      Bytes body = HexOf(*hex, where + ".hex");
      // The hex must match the body width exactly; for example, a double needs 8 bytes, that is 16
      // digits.
      if (body.size() != size) Fail(where + ".hex", "needs " + std::to_string(size) + " bytes");
      PutBytes(out, body);
    } else {
      writeValue(*number, where + ".value");
    }
  };
  switch (tag) {
    case hx::varEmpty:
    case hx::varNull:
      CheckMembers(value, {"vt"}, where);
      Put<uint32_t>(out, tag);
      return;
    case hx::varSmallint:
    case hx::varShortInt:
      // Each range matches the field width, so the casts below cannot truncate.
      fixed(2, [&](const Json& v, const std::string& w) { Put<int16_t>(out, static_cast<int16_t>(IntegerIn(v, -32768, 32767, w))); });
      return;
    case hx::varInteger:
      fixed(4, [&](const Json& v, const std::string& w) {
        Put<int32_t>(out, static_cast<int32_t>(IntegerIn(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), w)));
      });
      return;
    case hx::varByte:
      fixed(1, [&](const Json& v, const std::string& w) { Put<uint8_t>(out, static_cast<uint8_t>(IntegerIn(v, 0, 255, w))); });
      return;
    case hx::varWord:
    case hx::varLongWord:
      fixed(4, [&](const Json& v, const std::string& w) { Put<uint32_t>(out, static_cast<uint32_t>(IntegerIn(v, 0, 0xFFFFFFFF, w))); });
      return;
    case hx::varCurrency:
      fixed(8, [&](const Json& v, const std::string& w) {
        Put<int64_t>(out, IntegerIn(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), w));
      });
      return;
    case hx::varSingle:
    case hx::varDouble:
    case hx::varDate:
    case hx::varDecimal:
      fixed(8, [&](const Json& v, const std::string& w) { Put<double>(out, DoubleOf(v, w)); });
      return;
    case hx::varBoolean:
      fixed(1, [&](const Json& v, const std::string& w) { Put<uint8_t>(out, BoolOf(v, w) ? 1 : 0); });
      return;
    case hx::varOleStr:
    case hx::varStrArg:
    case hx::varInt64:
    case hx::varString:
    case hx::varByteArray: {
      CheckMembers(value, {"vt", "value", "hex"}, where);
      if ((number != nullptr) == (hex != nullptr)) Fail(where, "exactly one of \"value\" and \"hex\" is expected");
      // Byte arrays take only hex, matching DescribeVariant, which always shows them that way.
      if (tag == hx::varByteArray && number) Fail(where, "a byte array is given as \"hex\"");
      Bytes body;
      if (hex) {
        body = HexOf(*hex, where + ".hex");
      } else if (tag == hx::varOleStr || tag == hx::varStrArg) {
        // OleStr and StrArg text is stored as UTF-16LE.
        body = Utf8ToUtf16Bytes(StringOf(*number, where + ".value"));
      } else {
        body = TextBytes(StringOf(*number, where + ".value"));
      }
      Put<uint32_t>(out, tag);
      // The prefix counts bytes, not UTF-16 units.
      PutSized(out, body, where);
      return;
    }
    default:
      break;
  }
  // Only array tags remain past the switch; any other tag is refused.
  if (!IsArrayTag(tag)) Fail(where + ".vt", std::to_string(tag) + " is not a variant type that can be carried");
  if (depth >= hx::kMaxVariantNesting) {
    Fail(where, "arrays nested deeper than " + std::to_string(hx::kMaxVariantNesting) + " levels");
  }
  CheckMembers(value, {"vt", "low", "items"}, where);
  const int64_t low = IntegerIn(Member(value, "low", where), std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), where + ".low");
  const Json& items = Member(value, "items", where);
  if (items.type != Json::Type::Array) Fail(where + ".items", "an array is expected");
  // For example, low 1 with 3 items gives high 3, and an empty list gives high = low - 1. Because
  // low fits in 32 bits, this sum cannot overflow 64 bits.
  const int64_t high = low + static_cast<int64_t>(items.array.size()) - 1;
  // A low near the 32-bit maximum with many items would overflow the 32-bit field, so it is
  // refused.
  if (high > std::numeric_limits<int32_t>::max()) Fail(where, "the array's high bound does not fit in 32 bits");
  Put<uint32_t>(out, tag);
  Put<int32_t>(out, static_cast<int32_t>(low));
  Put<int32_t>(out, static_cast<int32_t>(high));
  for (size_t i = 0; i < items.array.size(); ++i) {
    // Paths nest, for example "packet.items[0].value.items[2]".
    EncodeVariant(items.array[i], out, depth + 1, where + ".items[" + std::to_string(i) + "]");
  }
}

// ---- Items ------------------------------------------------------------------------------------

Json DescribeList(const uint8_t* data, size_t size, int depth);
// Declared ahead because items and lists recurse into each other.
Bytes EncodeList(const Json& packet, int depth, const std::string& where);

int64_t LoadInt(const uint8_t* p, size_t size) {
  // A width of 1 is read unsigned and 4 as signed 32 bits; any other size is read as 8 bytes.
  // Callers only pass 1, 4 or 8.
  if (size == 1) return p[0];
  if (size == 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return hx::TStream::FromLittleEndian(v);
  }
  int64_t v;
  std::memcpy(&v, p, 8);
  return hx::TStream::FromLittleEndian(v);
}

// Gives id, a name (nameHex when it is not UTF-8) and type, then a typed value when the bytes fit
// that type. Otherwise it gives the raw bytes as hex.
Json DescribeItem(const hx::TRefInfo& item, int depth) {
  Json out = Json::Object();
  out.Add("id", Json::Int(item.Id));
  if (IsValidUtf8(item.Name)) {
    out.Add("name", Json::String(item.Name));
  } else {
    out.Add("nameHex", Json::String(Hex(TextBytes(item.Name))));
  }
  out.Add("type", Json::Int(item.ItemType));
  const uint8_t* data = item.Bytes();
  // A negative size is treated as zero.
  const size_t size = item.Size > 0 ? static_cast<size_t>(item.Size) : 0;
  switch (item.ItemType) {
    case hx::itReference:
      // A reference item shows its Reference, not its data bytes.
      out.Add("value", Json::Int(item.Reference));
      return out;
    case hx::itString:
      if (IsValidUtf8(item.Text)) {
        out.Add("value", Json::String(item.Text));
      } else {
        out.Add("hex", Json::String(Hex(TextBytes(item.Text))));
      }
      return out;
    case hx::itByte:
    case hx::itInteger:
    case hx::itInt64: {
      const size_t width = item.ItemType == hx::itByte ? 1 : item.ItemType == hx::itInteger ? 4 : 8;
      // A value is shown only when the size equals the type's width; data of any other size stays
      // hex so it re-encodes exactly.
      if (size == width) {
        out.Add("value", Json::Int(LoadInt(data, size)));
        return out;
      }
      break;
    }
    case hx::itDateTime:
      if (size == 8) {
        double v;
        std::memcpy(&v, data, 8);
        v = hx::TStream::FromLittleEndian(v);
        if (std::isfinite(v)) {
          out.Add("value", Json::Double(v));
          return out;
        }
      }
      break;
    case hx::itVariant: {
      Cursor in(data, size);
      Json value;
      // The variant must account for every byte; trailing bytes fall back to hex.
      if (DescribeVariant(in, 0, value) && in.Left() == 0) {
        out.Add("value", std::move(value));
        return out;
      }
      break;
    }
    case hx::itList:
      if (depth < kMaxListNesting) {
        Json nested = DescribeList(data, size, depth + 1);
        // A nested description of kind "list" is kept, including one that shows its body as hex. A
        // "raw" result falls through to hex.
        if (nested.Find("kind") && nested.Find("kind")->text == "list") {
          out.Add("value", std::move(nested));
          return out;
        }
      }
      break;
    default:
      break;
  }
  // The fallback for every type that did not return above.
  out.Add("hex", Json::String(Hex(data, size)));
  return out;
}

// The inverse of DescribeItem. The item's bytes come either from hex taken verbatim or from a
// value encoded by type.
hx::TRefInfo EncodeItem(const Json& item, int depth, const std::string& where) {
  RequireObject(item, where);
  CheckMembers(item, {"id", "name", "nameHex", "type", "value", "hex"}, where);
  hx::TRefInfo out;
  out.Id = static_cast<int32_t>(IntegerIn(Member(item, "id", where), std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max(), where + ".id"));
  const Json* name = item.Find("name");
  const Json* nameHex = item.Find("nameHex");
  // Exactly one of the two must be present.
  if ((name != nullptr) == (nameHex != nullptr)) Fail(where, "exactly one of \"name\" and \"nameHex\" is expected");
  if (name) {
    out.Name = StringOf(*name, where + ".name");
  } else {
    Bytes bytes = HexOf(*nameHex, where + ".nameHex");
    out.Name.assign(bytes.begin(), bytes.end());
  }
  out.ItemType = static_cast<uint8_t>(IntegerIn(Member(item, "type", where), 0, 255, where + ".type"));
  const Json* value = item.Find("value");
  const Json* hex = item.Find("hex");
  if ((value != nullptr) == (hex != nullptr)) Fail(where, "exactly one of \"value\" and \"hex\" is expected");
  const std::string valueWhere = where + ".value";

  if (out.ItemType == hx::itReference) {
    // A reference has no data bytes, so hex is refused here and only the number is stored.
    if (!value) Fail(where, "a reference item (type 8) takes \"value\"");
    out.Reference = static_cast<uint32_t>(IntegerIn(*value, 0, 0xFFFFFFFF, valueWhere));
    return out;
  }
  Bytes data;
  if (hex) {
    // Hex is accepted verbatim for any item type.
    data = HexOf(*hex, where + ".hex");
  } else {
    switch (out.ItemType) {
      case hx::itByte:
        Put<uint8_t>(data, static_cast<uint8_t>(IntegerIn(*value, 0, 255, valueWhere)));
        break;
      case hx::itInteger:
        Put<int32_t>(data, static_cast<int32_t>(IntegerIn(*value, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max(), valueWhere)));
        break;
      case hx::itInt64:
        Put<int64_t>(data, IntegerIn(*value, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max(), valueWhere));
        break;
      case hx::itString:
        data = TextBytes(StringOf(*value, valueWhere));
        break;
      case hx::itDateTime:
        Put<double>(data, DoubleOf(*value, valueWhere));
        break;
      case hx::itVariant:
        EncodeVariant(*value, data, 0, valueWhere);
        break;
      case hx::itList:
        // Mirrors the depth limit in DescribeItem.
        if (depth >= kMaxListNesting) {
          Fail(valueWhere, "lists nested deeper than " + std::to_string(kMaxListNesting) + " levels");
        }
        // A nested list is encoded as a full packet, header included, which is the same form
        // DescribeList reads from an item's bytes.
        data = EncodeList(RequireObject(*value, valueWhere), depth + 1, valueWhere);
        break;
      default:
        // Types with no value encoding can be given only as hex.
        Fail(where, "an item of type " + std::to_string(out.ItemType) + " takes \"hex\"");
    }
  }
  // The item's Size field is 32-bit signed, so larger data is refused.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) Fail(where, "the item is too large");
  if (out.ItemType == hx::itString) {
    // String items keep their bytes in Text, not Data. Empty data leaves Data unset, while Size is
    // set in every case.
    out.Text.assign(data.begin(), data.end());
  } else if (!data.empty()) {
    out.Data.reset(static_cast<uint8_t*>(std::malloc(data.size())));
    // A failed allocation is reported as std::bad_alloc.
    if (!out.Data) throw std::bad_alloc();
    std::memcpy(out.Data.get(), data.data(), data.size());
  }
  out.Size = static_cast<int32_t>(data.size());
  return out;
}

// ---- Packets -----------------------------------------------------------------------------------

Bytes ListHeaderAndBody(bool compress, bool crypt, const Bytes& body, const std::string& where) {
  // Keeps header plus body within the 32-bit total-length field. The layout is total length, kind,
  // magic, compress flag, crypt flag, reserved zeros, body length and then the body.
  if (body.size() > std::numeric_limits<uint32_t>::max() - hx::kListHeaderSize) Fail(where, "the packet is too large");
  Bytes out;
  out.reserve(hx::kListHeaderSize + body.size());
  Put<uint32_t>(out, static_cast<uint32_t>(hx::kListHeaderSize + body.size()));
  Put<uint32_t>(out, hx::kPacketKindList);
  Put<uint32_t>(out, hx::kListMagic);
  Put<uint8_t>(out, compress ? 1 : 0);
  Put<uint8_t>(out, crypt ? 1 : 0);
  out.insert(out.end(), hx::kListReservedSize, 0);
  Put<uint32_t>(out, static_cast<uint32_t>(body.size()));
  PutBytes(out, body);
  return out;
}

Bytes EncodeList(const Json& packet, int depth, const std::string& where) {
  CheckMembers(packet, {"kind", "compress", "crypt", "items", "body"}, where);
  if (StringOf(Member(packet, "kind", where), where + ".kind") != "list") Fail(where + ".kind", "\"list\" is expected");
  const bool compress = BoolOf(Member(packet, "compress", where), where + ".compress");
  const bool crypt = BoolOf(Member(packet, "crypt", where), where + ".crypt");
  // A body given as hex is the body as sent; the items are then only shown.
  if (const Json* body = packet.Find("body")) return ListHeaderAndBody(compress, crypt, HexOf(*body, where + ".body"), where);

  // Items are required only when no body is given.
  const Json& items = Member(packet, "items", where);
  if (items.type != Json::Type::Array) Fail(where + ".items", "an array is expected");
  hx::TmList list;
  for (size_t i = 0; i < items.array.size(); ++i) {
    list.Append(EncodeItem(items.array[i], depth, where + ".items[" + std::to_string(i) + "]"));
  }
  hx::TMemoryStream block;
  list.WriteItemBlock(block);
  Bytes body;
  if (compress) {
    hx::TMemoryStream packed;
    // Writing left the block positioned at its end, and CompressStream reads from the current
    // position, so the block is rewound first.
    block.SetPosition(0);
    // Uses the fastest level, so a compressed body from another sender may not reproduce;
    // DescribeList then keeps its body as hex.
    hx::CompressStream(block, packed, hx::TZCompressionLevel::zcFastest);
    body.assign(packed.Memory(), packed.Memory() + packed.Size());
  } else {
    body.assign(block.Memory(), block.Memory() + block.Size());
  }
  return ListHeaderAndBody(compress, crypt, body, where);
}

/// True when the JSON, written out and read back as hxtool encode would, gives
/// exactly these bytes.
bool Reproduces(const Json& description, const uint8_t* data, size_t size) {
  // Goes through text exactly as a saved file would, so whatever encode rejects returns false
  // instead of throwing. The size == 0 test keeps memcmp away from empty buffers.
  try {
    Bytes again = EncodePacket(ParseJson(WriteJson(description)));
    return again.size() == size && (size == 0 || std::memcmp(again.data(), data, size) == 0);
  } catch (const std::exception&) {
    return false;
  }
}

Json Raw(const uint8_t* data, size_t size, const std::string& note) {
  Json out = Json::Object();
  out.Add("kind", Json::String("raw"));
  out.Add("hex", Json::String(Hex(data, size)));
  if (!note.empty()) out.Add("note", Json::String(note));
  return out;
}

// Callers make sure four bytes are available.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return hx::TStream::FromLittleEndian(v);
}

/// A list packet in structured form, or "raw" when its header is not the one
/// a writer produces.
Json DescribeList(const uint8_t* data, size_t size, int depth) {
  // The size is checked before the kind field at offset 4 is read.
  if (size < static_cast<size_t>(hx::kListHeaderSize) || LoadU32(data + 4) != hx::kPacketKindList) {
    return Raw(data, size, "not a list packet");
  }
  const uint8_t compress = data[hx::kListIsCompressOffset];
  const uint8_t crypt = data[hx::kListIsCryptOffset];
  bool reservedZero = true;
  for (int64_t i = 0; i < hx::kListReservedSize; ++i) reservedZero = reservedZero && data[hx::kListReservedOffset + i] == 0;
  // The header must match exactly what ListHeaderAndBody writes; any deviation keeps the whole
  // packet as raw.
  if (LoadU32(data) != size || LoadU32(data + hx::kListMagicOffset) != hx::kListMagic ||
      LoadU32(data + hx::kListBodyLengthOffset) != size - hx::kListHeaderSize || compress > 1 || crypt > 1 ||
      !reservedZero) {
    return Raw(data, size, "list packet with an unusual header");
  }
  const uint8_t* body = data + hx::kListHeaderSize;
  const size_t bodySize = size - hx::kListHeaderSize;

  Json out = Json::Object();
  out.Add("kind", Json::String("list"));
  out.Add("compress", Json::Bool(compress == 1));
  out.Add("crypt", Json::Bool(crypt == 1));
  auto withBody = [&](const std::string& note) {
    out.Add("body", Json::String(Hex(body, bodySize)));
    if (!note.empty()) out.Add("note", Json::String(note));
    return out;
  };
  // An encrypted body is not decoded; it is kept as hex.
  if (crypt) return withBody("the body was transformed by the sender's hook");

  hx::TMemoryStream expanded;
  const uint8_t* block = body;
  size_t blockSize = bodySize;
  if (compress) {
    try {
      hx::TBufferStream packed(body, static_cast<int64_t>(bodySize));
      // Expansion is bounded by MaxExpandedBody; any failure, including exceeding that bound,
      // keeps the body as hex with the message.
      hx::DecompressStream(packed, expanded, hx::MaxExpandedBody());
    } catch (const hx::Exception& e) {
      return withBody(std::string("the body does not expand: ") + e.what());
    }
    block = expanded.Memory();
    blockSize = static_cast<size_t>(expanded.Size());
  }
  hx::TmList list;
  // An item block that does not parse keeps the body as hex.
  if (!list.ReadItemBlock(block, static_cast<int64_t>(blockSize))) return withBody("the item block is malformed");
  Json items = Json::Array();
  for (int i = 0; i < list.Count(); ++i) items.array.push_back(DescribeItem(list.Items(i), depth));
  out.Add("items", std::move(items));
  if (Reproduces(out, data, size)) return out;
  // The items already added stay for reading. EncodeList prefers the body, so the exact bytes are
  // still rebuilt.
  return withBody(compress ? "compressed differently from hxtool; items shown as read"
                           : "the item block carries bytes the items do not show");
}

}  // namespace

// Control packets are identified by the kind field at offset 4; anything else is treated as a
// list. Each structured result must reproduce the input, or it is replaced by raw.
Json DescribePacket(const uint8_t* data, size_t size) {
  if (size >= 8 && LoadU32(data + 4) == hx::kPacketKindControl) {
    int32_t version = 0;
    Json out = Json::Object();
    if (hx::IsPingPacket(data, size)) {
      out.Add("kind", Json::String("ping"));
    } else if (hx::IsPongPacket(data, size, version)) {
      out.Add("kind", Json::String("pong"));
      out.Add("version", Json::Int(version));
    } else {
      return Raw(data, size, "control packet with unknown text");
    }
    if (Reproduces(out, data, size)) return out;
    return Raw(data, size, "control packet with an unusual layout");
  }
  Json out = DescribeList(data, size, 0);
  if (Reproduces(out, data, size)) return out;
  return Raw(data, size, "");
}

// The note is always added, even when it is empty.
Json DescribeTail(const uint8_t* data, size_t size, const std::string& note) {
  Json out = Json::Object();
  out.Add("kind", Json::String("tail"));
  out.Add("hex", Json::String(Hex(data, size)));
  out.Add("note", Json::String(note));
  return out;
}

// Dispatches on kind. Every other member is checked by the handler for that kind.
std::vector<uint8_t> EncodePacket(const Json& packet) {
  const std::string where = "packet";
  RequireObject(packet, where);
  const std::string& kind = StringOf(Member(packet, "kind", where), where + ".kind");
  if (kind == "list") return EncodeList(packet, 0, where);
  if (kind == "ping" || kind == "pong") {
    hx::TMemoryStream stream;
    if (kind == "ping") {
      CheckMembers(packet, {"kind"}, where);
      hx::BuildPingPacket(stream);
    } else {
      CheckMembers(packet, {"kind", "version"}, where);
      hx::BuildPongPacket(stream, static_cast<int32_t>(IntegerIn(Member(packet, "version", where),
                                                                 std::numeric_limits<int32_t>::min(),
                                                                 std::numeric_limits<int32_t>::max(), where + ".version")));
    }
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
  }
  if (kind == "raw" || kind == "tail") {
    // Raw and tail both decode to their hex bytes verbatim.
    CheckMembers(packet, {"kind", "hex"}, where);
    return HexOf(Member(packet, "hex", where), where + ".hex");
  }
  // Any other kind is refused.
  Fail(where + ".kind", "\"" + kind + "\" is not list, ping, pong, raw or tail");
}

}  // namespace hxtool
