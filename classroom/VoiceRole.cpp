/*
 * Converts between TVoiceRole and the string a relay's "DATAEX" carries, and sorts a relayed voice
 * message into a listener's stream: by role when the relay names a known one, else by sender name.
 */
#include "VoiceRole.h"

namespace lumora {

hx::Variant MakeVoiceRole(TVoiceRole role) {
  switch (role) {
    case TVoiceRole::Teacher:
      return hx::Variant(std::string(kVoiceRoleTeacher));
    case TVoiceRole::Speaker:
      return hx::Variant(std::string(kVoiceRoleSpeaker));
    case TVoiceRole::Unknown:
      break;
  }
  return hx::Variant::Null();
}

TVoiceRole ReadVoiceRole(const hx::Variant& dataEx) {
  // Only string variants are read, so Null, numbers and any other type give Unknown without
  // AsString being called.
  if (dataEx.Type() != hx::varString && dataEx.Type() != hx::varOleStr && dataEx.Type() != hx::varStrArg)
    return TVoiceRole::Unknown;
  const std::string text = dataEx.AsString();
  if (text == kVoiceRoleTeacher) return TVoiceRole::Teacher;
  if (text == kVoiceRoleSpeaker) return TVoiceRole::Speaker;
  return TVoiceRole::Unknown;
}

TVoiceSource ReadVoiceSource(const std::string& sender, const hx::Variant& dataEx) {
  TVoiceSource source;
  source.role = ReadVoiceRole(dataEx);
  switch (source.role) {
    case TVoiceRole::Teacher:
      source.stream = "role:" + std::string(kVoiceRoleTeacher);
      break;
    case TVoiceRole::Speaker:
      source.stream = "role:" + std::string(kVoiceRoleSpeaker);
      break;
    // The "role:" and "sender:" prefixes keep a sender whose name equals a role mark out of that
    // role's stream.
    case TVoiceRole::Unknown:
      source.stream = "sender:" + sender;
      break;
  }
  return source;
}

}  // namespace lumora
