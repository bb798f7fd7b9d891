/*
 * Builds, reads and writes the JSON values held in Json. Parser is a recursive-descent reader over
 * a string_view: each Parse method starts at the first character of its value and leaves pos_ just
 * past it, and any fault throws ToolError with the current offset. Numbers keep their source text,
 * and strings are checked with IsValidUtf8 after escapes are decoded. Write emits the compact
 * form, with object members in insertion order and number text copied verbatim.
 */
#include "Json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "HxVariant.h"

namespace hxtool {

Json Json::Bool(bool value) {
  Json j;
  j.type = Type::Bool;
  j.boolean = value;
  return j;
}

// The decimal text reads back exactly through ToInt64.
Json Json::Int(int64_t value) {
  Json j;
  j.type = Type::Number;
  j.text = std::to_string(value);
  return j;
}

Json Json::Double(double value) {
  // JSON has no literal for NaN or infinity, so these are refused before formatting.
  if (!std::isfinite(value)) throw ToolError("JSON cannot carry a non-finite number");
  char buffer[64];
  // to_chars with no format gives the shortest text that reads back to the same double, and 64
  // characters is ample for any double.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  Json j;
  j.type = Type::Number;
  j.text.assign(buffer, result.ptr);
  return j;
}

Json Json::String(std::string value) {
  Json j;
  j.type = Type::String;
  j.text = std::move(value);
  return j;
}

Json Json::Array() {
  Json j;
  j.type = Type::Array;
  return j;
}

Json Json::Object() {
  Json j;
  j.type = Type::Object;
  return j;
}

// Add does not check for duplicates; only the parser refuses them, through Find. Returning *this
// allows chained calls.
Json& Json::Add(std::string key, Json value) {
  object.push_back(JsonMember{std::move(key), std::move(value)});
  return *this;
}

const Json* Json::Find(std::string_view key) const {
  // Linear search that returns the first match, so the parser's duplicate check is quadratic in
  // the member count.
  for (const auto& [name, value] : object) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool Json::ToInt64(int64_t& value) const {
  if (type != Type::Number) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto result = std::from_chars(begin, end, value);
  // The whole text must be consumed. For "1.5" parsing stops at '.', and for "1e3" at 'e', so both
  // return false. An out-of-range value sets result_out_of_range and also returns false.
  return result.ec == std::errc() && result.ptr == end;
}

// Does not check the type; callers such as DoubleOf check that it is a Number first.
double Json::ToDouble() const { return std::strtod(text.c_str(), nullptr); }

// ---- UTF-8 ----------------------------------------------------------------------

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    // The lead-byte ranges already exclude 0xC0 and 0xC1, which could only start overlong two-byte
    // forms, and 0xF5 to 0xFF.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Requires extra continuation bytes after position i. For a two-byte lead at the last
    // position, size - i is 1, which is not more than 1, so it fails.
    if (text.size() - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds its low 6 bits to the code point.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points above U+10FFFF and surrogates. For
    // example, E0 80 80 decodes to 0, which is below 0x800.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

namespace {


// ---- Reading ----------------------------------------------------------------------

class Parser {
 public:
  // text_ is a view, so the text must outlive the parser.
  Parser(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

  Json ParseDocument() {
    SkipSpace();
    Json value = ParseValue(0);
    SkipSpace();
    // Only whitespace may follow the single top-level value.
    if (pos_ != text_.size()) Fail("unexpected text after the value");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw ToolError("JSON: " + what + " at offset " + std::to_string(pos_));
  }

  // Only the four JSON whitespace characters are skipped.
  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void Expect(std::string_view word) {
    // substr clamps at the end of the text, so a truncated word such as "tru" compares unequal and
    // fails.
    if (text_.substr(pos_, word.size()) != word) Fail("unexpected character");
    pos_ += word.size();
  }

  // Only containers add a level, so depth counts nesting of objects and arrays only. Any other
  // leading character reaches ParseNumber, which rejects what is not a number.
  Json ParseValue(int depth) {
    if (pos_ >= text_.size()) Fail("unexpected end of text");
    switch (text_[pos_]) {
      case '{': return ParseObject(depth + 1);
      case '[': return ParseArray(depth + 1);
      case '"': return Json::String(ParseString());
      case 't': Expect("true"); return Json::Bool(true);
      case 'f': Expect("false"); return Json::Bool(false);
      case 'n': Expect("null"); return Json();
      default: return ParseNumber();
    }
  }

  Json ParseObject(int depth) {
    // The depth is checked before anything is consumed; the outermost container is level 1. With
    // maxDepth 256, 256 nested containers pass and the 257th fails.
    if (depth > maxDepth_) Fail("nesting deeper than " + std::to_string(maxDepth_) + " levels");
    ++pos_;  // '{'
    Json object = Json::Object();
    SkipSpace();
    if (Consume('}')) return object;
    for (;;) {
      // After a comma a name is required, so a trailing comma, as in {"a":1,}, fails with
      // "expected a member name".
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') Fail("expected a member name");
      std::string key = ParseString();
      // Find scans the members added so far, so a repeated key fails at its second occurrence.
      if (object.Find(key)) Fail("duplicate member \"" + key + "\"");
      SkipSpace();
      if (!Consume(':')) Fail("expected ':'");
      SkipSpace();
      // The same depth is passed on; ParseValue itself adds a level for a nested container.
      Json value = ParseValue(depth);
      object.Add(std::move(key), std::move(value));
      SkipSpace();
      if (Consume('}')) return object;
      if (!Consume(',')) Fail("expected ',' or '}'");
    }
  }

  Json ParseArray(int depth) {
    if (depth > maxDepth_) Fail("nesting deeper than " + std::to_string(maxDepth_) + " levels");
    ++pos_;  // '['
    Json array = Json::Array();
    SkipSpace();
    if (Consume(']')) return array;
    for (;;) {
      SkipSpace();
      // After a trailing comma the ']' reaches ParseNumber and fails as an unexpected character.
      array.array.push_back(ParseValue(depth));
      SkipSpace();
      if (Consume(']')) return array;
      if (!Consume(',')) Fail("expected ',' or ']'");
    }
  }

  uint32_t ParseHex4() {
    // pos_ never exceeds the text size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) Fail("short \\u escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      // pos_ advances with each digit, so a fault reports the offset just after the bad digit.
      char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
      else Fail("bad \\u escape");
    }
    return value;
  }

  std::string ParseString() {
    ++pos_;  // '"'
    std::string out;
    // The start offset is kept so that a UTF-8 fault is reported at the start of the string.
    const size_t start = pos_;
    for (;;) {
      if (pos_ >= text_.size()) Fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw control characters below 0x20 are refused, while DEL is accepted as it stands.
      if (c < 0x20) Fail("control character in a string");
      if (c != '\\') {
        // Raw bytes of 0x80 and above are copied as they are and validated with the whole string
        // afterwards.
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) Fail("unterminated string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = ParseHex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) Fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") Fail("lone high surrogate");
            pos_ += 2;
            uint32_t low = ParseHex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          hx::AppendUtf8(out, cp);
          break;
        }
        default: Fail("bad escape");
      }
    }
    // Catches invalid raw bytes that were copied into out unchecked.
    if (!IsValidUtf8(out)) {
      pos_ = start;
      Fail("string is not valid UTF-8");
    }
    return out;
  }

  // Accepts -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? and keeps the matched text. A lone "-"
  // or a leading "+" fails.
  Json ParseNumber() {
    const size_t start = pos_;
    auto digits = [&] {
      size_t first = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > first;
    };
    Consume('-');
    // For "01" only "0" is taken. The caller then meets the '1' and fails, with "unexpected text
    // after the value" at the top level or "expected ',' or ']'" inside an array.
    if (Consume('0')) {
      // a leading zero stands alone
    } else if (pos_ >= text_.size() || text_[pos_] < '1' || text_[pos_] > '9' || !digits()) {
      Fail("unexpected character");
    }
    if (Consume('.') && !digits()) Fail("digits expected after '.'");
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      // The exponent's sign is optional: at most one '+' or '-' is taken.
      if (!Consume('+')) Consume('-');
      if (!digits()) Fail("digits expected in the exponent");
    }
    Json number;
    number.type = Json::Type::Number;
    // The text is stored exactly as written; for example, "-0.50e+1" is kept and not normalised.
    number.text.assign(text_.substr(start, pos_ - start));
    return number;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int maxDepth_;
};

// ---- Writing ----------------------------------------------------------------------

void WriteString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Write(std::string& out, const Json& value) {
  switch (value.type) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += value.boolean ? "true" : "false"; break;
    // The stored text is written verbatim, so a Number built outside the factories and the parser
    // must already hold valid JSON number text.
    case Json::Type::Number: out += value.text; break;
    case Json::Type::String: WriteString(out, value.text); break;
    case Json::Type::Array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.array) {
        if (!first) out += ',';
        first = false;
        Write(out, item);
      }
      out += ']';
      break;
    }
    case Json::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.object) {
        if (!first) out += ',';
        first = false;
        WriteString(out, key);
        out += ':';
        Write(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The parser holds a view into text, which therefore only needs to live for this call.
Json ParseJson(std::string_view text, int maxDepth) { return Parser(text, maxDepth).ParseDocument(); }

std::string WriteJson(const Json& value) {
  std::string out;
  Write(out, value);
  return out;
}

}  // namespace hxtool
