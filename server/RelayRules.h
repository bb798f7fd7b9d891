// Who may send what, on which channel: the classroom's rules for the user
// messages that the server relays ("BROADCAST"). Everything else a client
// sends is a client message to the server, which the data module handles.
//
//   channel  sender                    relayed                         to
//   message  the teacher               anything                        as addressed
//   message  a student                 "QUESTION" with a text payload  the teacher alone
//   audio    the teacher               "VOC"                           everybody else
//   audio    the teacher               "WVOC" with a byte-array payload everybody else
//   audio    the microphone holder     "VOC" with a byte-array payload, everybody else
//                                      "WVOC" with a byte-array payload
//                                      whose flags carry no pointer
//   audio    anybody else, or a connection tied to nobody: nothing
//
// The same rules decide the questions and answers one user sends another by
// name ("WAMSG", "WARMSG"): a student reaches the teacher alone, with a
// question and nothing else.
//
// Nothing in the classroom gives a student a reason to relay anything else:
// questions and "VOC_END" are client messages, and only the teacher shows
// pictures, points and says it reads wideband frames ("WIDEBAND"). Of a
// wideband frame the server reads only the flags (its second byte), so that
// the microphone holder cannot move the teacher's pointer; the rest of the
// frame its receivers check. A refused relay reaches nobody.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hx {
class ThxUser;
class TmList;
}

namespace lumora {

enum class TChannel { Message, Audio };

/// What the sender of a relay is to the class. On the audio channel it is
/// the role of the message-channel user the connection is tied to.
enum class TSenderRole {
  Teacher,
  Speaker,  // the student who holds the microphone
  Student,
  Nobody,   // an audio connection tied to no logged-in user
};

struct TRelayDecision {
  bool accept = false;
  /// The relay reaches the teacher and nobody else.
  bool teacherOnly = false;
  /// Why it was refused, for the log.
  std::string reason;
};

/// What the rules read of a relay's "DATA", in place: the variant type tag
/// its encoding starts with (nothing when it has no variant payload), and for
/// a byte array of at least two bytes its second byte, a wideband frame's
/// flags (WidebandFrame.h).
struct TRelayPayload {
  std::optional<uint32_t> tag;
  std::optional<uint8_t> frameFlags;
};
TRelayPayload ReadRelayPayload(const hx::TmList& message);

/// The rule for a relay of command whose "DATA" starts with the variant type
/// tag dataTag, a byte array's second byte being frameFlags. Commands are
/// compared without regard to letter case, as the server compares them.
TRelayDecision DecideRelay(TChannel channel, TSenderRole role, std::string_view command,
                           std::optional<uint32_t> dataTag, std::optional<uint8_t> frameFlags);

/// Logs a refused relay at most once a minute per sender, so that a peer
/// that keeps sending (voice, ten blocks a second) cannot flood the log.
/// Safe from any thread.
class TRefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  /// True when a refusal of sender's relay should be logged now.
  bool ShouldLog(const std::shared_ptr<hx::ThxUser>& sender, Clock::time_point now = Clock::now());

 private:
  struct TEntry {
    std::weak_ptr<hx::ThxUser> user;
    Clock::time_point logged;
  };
  std::mutex FLock;  // guards FLogged
  std::unordered_map<const hx::ThxUser*, TEntry> FLogged;
};

}  // namespace lumora
