// A small, strict JSON reader and writer for hxtool's packet descriptions.
// Strict: RFC 8259 grammar only, UTF-8 input, no duplicate keys, bounded
// nesting. Numbers keep their text so that integers stay exact and doubles
// are converted once, by the code that knows which one it expects.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hxtool {

/// Malformed JSON text, or a description that does not fit the packet form.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

struct JsonMember;

/// One JSON value. Objects keep their members in order.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  /// A string's UTF-8 text, or a number's text as written.
  std::string text;
  std::vector<Json> array;
  std::vector<JsonMember> object;

  static Json Bool(bool value);
  static Json Int(int64_t value);
  /// A finite double, written in the shortest form that reads back exactly.
  static Json Double(double value);
  static Json String(std::string value);
  static Json Array();
  static Json Object();

  /// Appends a member to an object; returns the object.
  Json& Add(std::string key, Json value);
  /// The member named key, or null.
  const Json* Find(std::string_view key) const;

  /// The number as an int64; false when it has a fraction, an exponent or
  /// does not fit.
  bool ToInt64(int64_t& value) const;
  /// The number as a double (exactly as strtod reads its text).
  double ToDouble() const;
};

/// One member of an object.
struct JsonMember {
  std::string key;
  Json value;
};

/// Parses one JSON text. Raises ToolError with the offset of the fault.
Json ParseJson(std::string_view text, int maxDepth = 256);
/// Writes a value on one line, without spaces.
std::string WriteJson(const Json& value);

/// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

}  // namespace hxtool
