// Text conversions: between UTF-8 (how the program keeps text) and UTF-16 (how
// wide strings travel), and from text to numbers as variant conversions read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hx {

/// Appends the UTF-8 form of one code point (at most 0x10FFFF).
void AppendUtf8(std::string& out, uint32_t codePoint);

/// UTF-8 to UTF-16. Bytes that are not part of valid UTF-8 are taken as
/// Latin-1, so that no byte is lost.
std::u16string Utf8ToUtf16(std::string_view utf8);

/// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

/// Reads the whole of text, spaces and tabs around it aside, as a decimal
/// integer with an optional sign; false when it is not one or does not fit.
bool TextToInt64(std::string_view text, int64_t& value);
/// Reads the whole of text, spaces and tabs around it aside, as a finite
/// floating-point number; false otherwise.
bool TextToDouble(std::string_view text, double& value);

}  // namespace hx
