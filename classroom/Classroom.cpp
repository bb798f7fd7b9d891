/*
 * Builds and reads the classroom's message payloads as variant values. Each Make function shapes a
 * payload for sending, and each Read function checks the shape of a received one, returning
 * nothing rather than letting a variant exception escape. The local helpers ElementOf and
 * ScalarText guard element access and text conversion. Elements and BanNumber add count and range
 * bounds for the ban list. Pictures are deflated at zlib's default level on the way out and
 * inflated under a size bound on the way in.
 */
#include "Classroom.h"

#include "HxBufferStream.h"
#include "HxException.h"
#include "HxStream.h"
#include "HxZCompress.h"

namespace lumora {

using hx::Variant;

// ---- User list text ------------------------------------------------------------------

std::string JoinUserList(const std::vector<std::string>& names) {
  // Every name, the last one included, gets its CR LF: {"a","b"} gives "a\r\nb\r\n", and an empty
  // list gives "".
  std::string text;
  for (const std::string& name : names) {
    text += name;
    text += "\r\n";
  }
  return text;
}

std::vector<std::string> SplitUserList(std::string_view text) {
  std::vector<std::string> names;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      names.push_back(line);
      line.clear();
      // CR LF is one line end, so "a\r\n\r\nb" gives "a", "" and "b", and CR CR likewise gives an
      // empty name between.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  // A text ending in a line end adds no empty name, so JoinUserList's output splits back into its
  // names.
  if (!line.empty()) names.push_back(line);
  return names;
}

// ---- Small readers -------------------------------------------------------------------------

namespace {

// Element index of a payload array, or nothing when the payload is not an
// array of variants or has no such element.
std::optional<Variant> ElementOf(const Variant& payload, int32_t index) {
  // Byte arrays are refused even though they count as arrays, because they hold no variant
  // elements.
  if (!payload.IsArray() || payload.IsByteArray()) return std::nullopt;
  try {
    // The index is used as given; an index the array lacks raises, and that becomes nothing.
    return payload.Element(index);
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

// A value as text when it is a string or converts to one as a scalar.
std::optional<std::string> ScalarText(const Variant& value) {
  // Null and arrays are refused before conversion, and a failed conversion becomes nothing.
  if (value.IsNull() || value.IsArray()) return std::nullopt;
  try {
    return value.AsString();
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ReadText(const Variant& payload) {
  // Empty is refused here, before ScalarText's own checks.
  if (payload.IsEmpty()) return std::nullopt;
  return ScalarText(payload);
}

// ---- "@SETVOICE" -------------------------------------------------------------------------------

Variant MakeSetVoiceGive(const std::string& userName) { return Variant::ArrayOf({Variant(userName), Variant(true)}); }

// The empty name paired with false is what ReadSetVoice's caller takes as "take the microphone
// back".
Variant MakeSetVoiceTakeBack() { return Variant::ArrayOf({Variant(std::string()), Variant(false)}); }

std::optional<TSetVoice> ReadSetVoice(const Variant& payload) {
  std::optional<Variant> name = ElementOf(payload, 0);
  std::optional<Variant> flag = ElementOf(payload, 1);
  // Both elements must exist; any further elements are ignored.
  if (!name || !flag) return std::nullopt;
  std::optional<std::string> text = ScalarText(*name);
  if (!text) return std::nullopt;
  // The flag is kept as received, not checked to be a Boolean.
  return TSetVoice{*text, *flag};
}

// ---- The ban list ------------------------------------------------------------------------------

namespace {

// A ban's number: an integer (not a string that looks like one) in
// 1..2^31-1, the range a variant integer carries.
std::optional<uint32_t> BanNumber(const Variant& value) {
  // IsNumeric refuses a string such as "5"; the range check then refuses 0, negatives and
  // 2147483648.
  if (!value.IsNumeric() || value.IsArray()) return std::nullopt;
  try {
    const int64_t number = value.AsInt64();
    if (number < 1 || number > INT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(number);
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

// The elements of an array of variants with at most max elements; nothing
// for anything else.
std::optional<std::vector<Variant>> Elements(const Variant& payload, size_t max) {
  if (!payload.IsArray() || payload.IsByteArray()) return std::nullopt;
  try {
    const int64_t count = payload.ElementCount();
    // The count is checked before any element is read, so an oversized array allocates nothing.
    if (count < 0 || static_cast<uint64_t>(count) > max) return std::nullopt;
    std::vector<Variant> elements;
    elements.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
      elements.push_back(payload.Element(payload.LowBound() + static_cast<int32_t>(i)));
    return elements;
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

}  // namespace

Variant MakeBanList(const std::vector<TBanEntry>& bans) {
  std::vector<Variant> entries;
  entries.reserve(bans.size());
  for (const TBanEntry& ban : bans) {
    std::vector<Variant> addresses;
    for (const std::string& address : ban.addresses) addresses.emplace_back(address);
    // Each ban becomes [number, name, [addresses...]], the shape ReadBanList expects.
    entries.push_back(Variant::ArrayOf({Variant(static_cast<int32_t>(ban.number)), Variant(ban.name),
                                        Variant::ArrayOf(std::move(addresses))}));
  }
  return Variant::ArrayOf(std::move(entries));
}

std::optional<std::vector<TBanEntry>> ReadBanList(const Variant& payload) {
  std::optional<std::vector<Variant>> entries = Elements(payload, kMaxBans);
  if (!entries) return std::nullopt;
  std::vector<TBanEntry> bans;
  for (const Variant& entry : *entries) {
    std::optional<std::vector<Variant>> fields = Elements(entry, 3);
    // Exactly three fields with a string name; one bad entry refuses the whole list rather than
    // being skipped.
    if (!fields || fields->size() != 3 || !(*fields)[1].IsString()) return std::nullopt;
    std::optional<uint32_t> number = BanNumber((*fields)[0]);
    std::optional<std::vector<Variant>> addresses = Elements((*fields)[2], kMaxBanAddresses);
    if (!number || !addresses) return std::nullopt;
    TBanEntry ban;
    ban.number = *number;
    ban.name = (*fields)[1].AsString();
    for (const Variant& address : *addresses) {
      // A non-string address refuses the whole list as well.
      if (!address.IsString()) return std::nullopt;
      ban.addresses.push_back(address.AsString());
    }
    bans.push_back(std::move(ban));
  }
  return bans;
}

// Sent as a 32-bit integer, which BanNumber reads back.
Variant MakeUnban(uint32_t number) { return Variant(static_cast<int32_t>(number)); }

std::optional<uint32_t> ReadUnban(const Variant& payload) { return BanNumber(payload); }

// ---- "QUESTION" ------------------------------------------------------------------------------

Variant MakeQuestionForward(const std::string& userName, const Variant& question) {
  // The question goes on as received, whatever its type.
  return Variant::ArrayOf({Variant(userName), question});
}

std::optional<TQuestion> ReadQuestionForward(const Variant& payload) {
  std::optional<Variant> name = ElementOf(payload, 0);
  std::optional<Variant> question = ElementOf(payload, 1);
  if (!name || !question) return std::nullopt;
  std::optional<std::string> text = ScalarText(*name);
  if (!text) return std::nullopt;
  // The question payload itself is not checked.
  return TQuestion{*text, *question};
}

// ---- Voice blocks -------------------------------------------------------------------------------

Variant MakeTeacherVoice(const std::vector<uint8_t>& samples, int32_t x, int32_t y) {
  return Variant::ArrayOf({Variant::ByteArray(samples), Variant(x), Variant(y)});
}

std::optional<TTeacherVoice> ReadTeacherVoice(const Variant& payload) {
  std::optional<Variant> samples = ElementOf(payload, 0);
  std::optional<Variant> x = ElementOf(payload, 1);
  std::optional<Variant> y = ElementOf(payload, 2);
  // The samples must be a byte array; x and y only need to convert to integers.
  if (!samples || !x || !y || !samples->IsByteArray()) return std::nullopt;
  try {
    return TTeacherVoice{samples->Bytes(), x->AsInteger(), y->AsInteger()};
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
}

Variant MakeStudentVoice(const std::vector<uint8_t>& samples) { return Variant::ByteArray(samples); }

std::optional<std::vector<uint8_t>> ReadStudentVoice(const Variant& payload) {
  // Anything but a byte array is refused; an empty one is accepted.
  if (!payload.IsByteArray()) return std::nullopt;
  return payload.Bytes();
}

// ---- Screen pictures -------------------------------------------------------------------------

Variant MakePicture(const std::vector<uint8_t>& bmpFile) {
  hx::TMemoryStream input;
  // An empty file writes nothing, and the compressor then runs on an empty stream.
  if (!bmpFile.empty()) input.WriteBuffer(bmpFile.data(), static_cast<int64_t>(bmpFile.size()));
  // Rewound so the compressor reads from the first byte written.
  input.SetPosition(0);
  hx::TMemoryStream output;
  hx::CompressStream(input, output, hx::TZCompressionLevel::zcDefault);
  return Variant::ByteArray(output.Memory(), static_cast<size_t>(output.Size()));
}

std::optional<std::vector<uint8_t>> ReadPicture(const Variant& payload, int64_t maxBytes) {
  if (!payload.IsByteArray() || payload.Bytes().empty()) return std::nullopt;
  // Inflated straight from the payload's bytes (which may be the received
  // packet's own memory), without a copy first.
  const hx::ByteView packed = payload.Bytes();
  hx::TBufferStream input(packed.data(), static_cast<int64_t>(packed.size()));
  hx::TMemoryStream output;
  try {
    // A zero or negative maxBytes becomes a bound of 1 rather than being passed on.
    hx::DecompressStream(input, output, maxBytes > 0 ? maxBytes : 1);
  } catch (const hx::Exception&) {
    return std::nullopt;
  }
  // Only the two-byte "BM" signature is checked; nothing else of the BMP is examined.
  if (output.Size() < 2 || output.Memory()[0] != 'B' || output.Memory()[1] != 'M') return std::nullopt;
  // Copied out of the stream, since the stream's memory goes with it.
  return std::vector<uint8_t>(output.Memory(), output.Memory() + output.Size());
}

}  // namespace lumora
