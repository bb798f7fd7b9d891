/*
 * Parses numbers that must fill the whole text, and converts between UTF-8 and UTF-16. Utf8ToUtf16
 * never fails. A byte that does not start a complete, shortest-form, non-surrogate sequence up to
 * U+10FFFF is kept as the character of the same value. Utf16ToUtf8 joins surrogate pairs and
 * encodes each code point through AppendUtf8.
 */
#include "HxText.h"

#include <charconv>
#include <cmath>

namespace hx {
namespace {

// Only spaces and tabs count as blanks; any other whitespace makes the parse fail.
std::string_view Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// The whole of text (blanks around it allowed, a leading '+' too) as one number.
template <class T>
bool ParseWhole(std::string_view text, T& value) {
  std::string_view t = Trim(text);
  const char* b = t.data();
  const char* e = b + t.size();
  // std::from_chars rejects a leading '+', so it is skipped here; requiring p == e makes any
  // trailing character fail the whole parse.
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && p == e;
}

}  // namespace

bool TextToInt64(std::string_view text, int64_t& value) { return ParseWhole(text, value); }

// isfinite rejects the infinity and NaN spellings that from_chars accepts.
bool TextToDouble(std::string_view text, double& value) { return ParseWhole(text, value) && std::isfinite(value); }

std::u16string Utf8ToUtf16(std::string_view utf8) {
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit, so the byte count is an upper bound.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    size_t extra;
    uint32_t cp;
    if (lead < 0x80) {
      cp = lead, extra = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3;
    } else {
      cp = 0, extra = 4;  // not a lead byte
    }
    // extra 4 marks a byte that cannot lead a sequence; the size check makes sure every
    // continuation byte exists.
    bool valid = extra < 4 && i + extra < utf8.size();
    for (size_t k = 1; valid && k <= extra; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // kMinimum, indexed by the count of continuation bytes, rejects overlong forms. For example,
    // C0 80 decodes to 0, which is below 0x80, so C0 becomes U+00C0 and the 80 is retried on its
    // own as U+0080.
    if (valid && (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      // Bytes that are not UTF-8 are taken as Latin-1, so no byte is lost.
      out.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Example: U+1F600 leaves 0xF600, which gives the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 becomes the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra increment consumes
      // the low unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace hx
