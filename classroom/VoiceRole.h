// Whose voice a relayed message of the audio channel is. Every audio
// connection logs in under the same name (the run identifier), so "SENDER"
// cannot tell the teacher from the student who holds the microphone. The
// server therefore marks every voice message it relays on the audio channel
// with its sender's role, as the relay's "DATAEX" (the extra payload a relay
// carries beside the sender's "DATA"):
//
//   "DATAEX"    role
//   "TEACHER"   the teacher's connection
//   "SPEAKER"   the connection of the student who holds the microphone
//
// A listener keeps one stream (jitter buffer) per role and takes the
// teacher's pointer from the teacher's role only. A relay without a role (a
// server that marks none; peers of the earlier protocol ignore "DATAEX")
// keeps the earlier behaviour: one stream per sender name, the pointer from
// whichever block carries one.
#pragma once

#include <string>
#include <string_view>

#include "HxVariant.h"

namespace lumora {

enum class TVoiceRole {
  Unknown,  // no role marked (another server), or a mark this program does not know
  Teacher,
  Speaker,
};

constexpr std::string_view kVoiceRoleTeacher = "TEACHER";
constexpr std::string_view kVoiceRoleSpeaker = "SPEAKER";

/// The "DATAEX" of a relay of role (Teacher or Speaker; Unknown gives Null).
hx::Variant MakeVoiceRole(TVoiceRole role);
/// The role a relay's "DATAEX" names; Unknown for Null or anything else.
TVoiceRole ReadVoiceRole(const hx::Variant& dataEx);

/// Where a relayed voice message comes from, as a listener sorts it.
struct TVoiceSource {
  TVoiceRole role = TVoiceRole::Unknown;
  /// The listener's stream for it: one per role where the server marks
  /// roles, else one per sender name.
  std::string stream;
  /// Its pointer is the teacher's: the teacher's role, or any sender where
  /// the server marks no roles (a listener cannot tell more there).
  bool TeacherPointer() const { return role != TVoiceRole::Speaker; }
};
/// The source of a voice message from aSender with aServerData ("DATAEX").
TVoiceSource ReadVoiceSource(const std::string& sender, const hx::Variant& dataEx);

}  // namespace lumora
