/*
 * Checks a proposed user name against the log-in rules and turns refusal codes into the sentences
 * the programs show. UserNameProblem works in three passes: it counts characters by skipping UTF-8
 * continuation bytes, then scans every byte for controls and commas, then looks at both ends for a
 * space. Name comparisons and the teacher check go through hx::SameNameAscii.
 */
#include "LoginRules.h"

#include "Classroom.h"
#include "HxList.h"

namespace lumora {

namespace {

// A byte of the form 10xxxxxx continues a multi-byte character, so counting the other bytes counts
// characters.
bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> UserNameProblem(std::string_view name) {
  if (name.empty()) return "The user name is empty.";
  size_t characters = 0;
  for (unsigned char c : name)
    if (!IsContinuationByte(c)) ++characters;
  // Both limits apply: 300 continuation bytes count as zero characters but still fail on bytes,
  // while 65 one-byte characters fail on characters.
  if (characters > kMaxUserNameChars || name.size() > kMaxUserNameBytes)
    return "The user name is longer than " + std::to_string(kMaxUserNameChars) + " characters.";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F
    // in UTF-8).
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return std::string("The user name holds a control character or a line break.");
    if (c == ',') return std::string("The user name holds a comma, which separates names in lists.");
  }
  // front() and back() are safe here because an empty name returned at the first check.
  if (name.front() == ' ' || name.back() == ' ')
    return std::string("The user name begins or ends with a space.");
  return std::nullopt;
}

bool SameUserName(std::string_view a, std::string_view b) { return hx::SameNameAscii(a, b); }

bool IsTeacherName(std::string_view name) { return SameUserName(name, kTeacherName); }

std::optional<std::string> LoginRefusalText(int32_t code) {
  switch (code) {
    case kClassFullCode:
      return std::string(kClassFullText);
    case kAddressFullCode:
      return std::string(kAddressFullText);
    case kBadUserNameCode:
      // The sentence is built from kMaxUserNameChars so it keeps stating the same limit
      // UserNameProblem enforces.
      return "The class server does not accept this user name. A name has 1 to " +
             std::to_string(kMaxUserNameChars) +
             " characters, no commas or control characters, and no space at either end.";
    case kNameInUseCode:
      return std::string(kNameInUseText);
    default:
      return std::nullopt;
  }
}

}  // namespace lumora
