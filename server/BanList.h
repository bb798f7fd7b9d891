// The teacher's bans ("@KICKBAN") and where each user was seen from.
//
// A ban is one entry: the banned user's name and every address key
// (HxPeerAddress.h) that user was seen from during its stay, on both
// channels: its message connection and every audio connection tied to it.
// The keys are recorded as the connections come (Seen), so that a ban takes
// them all, also those of audio connections that have ended since. A log-in
// is refused when its address key is in any ban or its name is a banned
// name (compared without regard to letter case). Bans last for the run of
// the program, across stops and starts; the teacher lists them ("@BANS")
// and lifts one by its number ("@UNBAN"), for example when thin clients
// share the address of a banned student.
//
// What a ban cannot stop: a student who comes back under another name from
// an address it was never seen from. The teacher sees it in the user list
// and bans that one too.
//
// Safe from any thread: one lock guards everything, and it is never held
// while anything else runs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classroom.h"

namespace hx {
class ThxUser;
}

namespace lumora {

class TBanList {
 public:
  /// The message-channel user was seen from key: its own connection at its
  /// log-in, or an audio connection tied to it. At most kMaxBanAddresses
  /// keys are kept per user (the first ones).
  void Seen(const std::shared_ptr<hx::ThxUser>& user, const std::string& key);
  /// The user left the message channel: what it was seen from is forgotten.
  void Forget(const hx::ThxUser* user);
  /// Forgets what every user was seen from (the servers stopped); the bans
  /// stay.
  void ForgetSeen();

  /// Bans user under name: the name and every key it was seen from, key
  /// included. Nothing when the list holds kMaxBans bans already.
  std::optional<TBanEntry> Ban(const hx::ThxUser* user, const std::string& name, const std::string& key);
  /// The ban that refuses a log-in of name from key, if any.
  std::optional<TBanEntry> Refusing(const std::string& name, const std::string& key) const;
  /// Every ban, oldest first.
  std::vector<TBanEntry> List() const;
  /// Lifts the ban of that number; the ban lifted, or nothing when there is
  /// no such ban.
  std::optional<TBanEntry> Lift(uint32_t number);
  /// Users whose addresses are kept.
  size_t SeenCount() const;

 private:
  struct TSeen {
    std::weak_ptr<hx::ThxUser> user;
    std::vector<std::string> keys;
  };

  mutable std::mutex FLock;  // guards everything below
  std::vector<TBanEntry> FBans;
  uint32_t FLastNumber = 0;
  std::unordered_map<const hx::ThxUser*, TSeen> FSeen;
  size_t FPruneAt = 64;
};

}  // namespace lumora
