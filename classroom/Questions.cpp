/*
 * Counts characters of UTF-8 and UTF-16 text by walking valid sequences, picks the count a
 * question payload needs by its variant type, builds and reads back the integer refusal payload,
 * and paces each sender with a sliding window of accepted question times.
 */
#include "Questions.h"

#include "Classroom.h"
#include "HxException.h"
#include "HxVariantFormat.h"

namespace lumora {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when none starts
// there (overlong forms, surrogates and values above U+10FFFF included).
size_t SequenceAt(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range is narrowed to reject overlong forms (E0, F0), surrogates (ED) and
    // values past U+10FFFF (F4): E0 80 80 fails since 80 is below A0.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so its lead byte counts alone.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return length;
}

// The bytes of text's first maxChars characters.
size_t PrefixBytes(std::string_view text, size_t maxChars) {
  size_t i = 0;
  for (size_t chars = 0; i < text.size() && chars < maxChars; ++chars) {
    const size_t length = SequenceAt(text, i);
    // An invalid byte moves on by one; "aé" (61 C3 A9) gives 1 byte for maxChars 1 and 3 bytes for
    // 2.
    i += length == 0 ? 1 : length;
  }
  return i;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

size_t CountCharacters(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    const size_t length = SequenceAt(text, i);
    i += length == 0 ? 1 : length;
  }
  return chars;
}

size_t CountCharacters(std::u16string_view text) {
  size_t chars = 0;
  // Only a high surrogate directly followed by a low one counts as a single pair.
  for (size_t i = 0; i < text.size(); ++chars)
    i += IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
  return chars;
}

bool CutToCharacters(std::string& text, size_t maxChars) {
  const size_t keep = PrefixBytes(text, maxChars);
  if (keep >= text.size()) return false;
  text.resize(keep);
  return true;
}

std::optional<size_t> QuestionLength(const hx::Variant& payload) {
  switch (payload.Type()) {
    case hx::varOleStr:
    case hx::varStrArg:
      return CountCharacters(payload.AsWideString());
    case hx::varString:
      return CountCharacters(payload.AsString());
    default:
      break;
  }
  // Scalars that read as text (a number typed as the whole question).
  std::optional<std::string> text = ReadText(payload);
  if (!text) return std::nullopt;
  return CountCharacters(*text);
}

hx::Variant MakeQuestionRefusal(size_t maxChars) { return hx::Variant(static_cast<int32_t>(maxChars)); }

std::optional<size_t> ReadQuestionRefusal(const hx::Variant& payload) {
  // Strings are rejected before AsInteger, so a textual "2000" is not taken as a limit.
  if (payload.IsEmptyOrNull() || payload.IsArray() || payload.IsString()) return std::nullopt;
  try {
    const int32_t limit = payload.AsInteger();
    if (limit <= 0) return std::nullopt;
    return static_cast<size_t>(limit);
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

bool TQuestionPace::Take(Clock::time_point now) {
  // Questions older than the window no longer count.
  while (!FTaken.empty() && now - FTaken.front() >= FWindow) FTaken.pop_front();
  // A refused question is not recorded; with 5 per 10 s, questions at 0 to 4 s pass, one at 5 s
  // fails, and one at 10 s passes because the 0 s entry is then a full window old.
  if (static_cast<int>(FTaken.size()) >= FPerWindow) return false;
  FTaken.push_back(now);
  return true;
}

}  // namespace lumora
