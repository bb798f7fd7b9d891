// Ties each connection of the audio channel to a user of the message channel,
// so that the server knows whose voice a block is: the teacher's, the
// student's who holds the microphone, or somebody else's.
//
// Every user who logs in to the message channel is handed a fresh audio key
// (128 random bits as 32 upper-case hex digits) in the log-in reply. Our
// console and student program present it as the password of their audio
// log-in: the key ties that connection to its user and is spent. A key works
// once, only from the address its user logged in from, and only while that
// user is logged in; keys are compared in constant time.
//
// Peers that do not know keys log in to the audio channel with some other
// password (usually none). Such a connection is tied by its address when
// exactly one logged-in user of the message channel has that address, and
// stays untied otherwise.
//
// A tie holds both users weakly: a user who logs out or is kicked leaves its
// audio connection tied to nobody.
//
// Safe from any thread: one lock guards the keys and the ties, and it is
// never held while anything else runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hx {
class ThxUser;
}

namespace lumora {

/// Hex digits in a key (128 bits).
constexpr size_t kAudioKeyDigits = 32;

class TAudioKeys {
 public:
  /// A fresh key for user, who logged in to the message channel from
  /// address; an earlier key of the same user dies.
  std::string Issue(const std::shared_ptr<hx::ThxUser>& user, const std::string& address);
  /// The user left the message channel: its key dies.
  void Revoke(const hx::ThxUser* user);

  enum class TTie {
    Key,      // tied by a key
    Address,  // no key; tied by the address
    Untied,   // no key, and not exactly one user at the address
    Refused,  // a key that is spent, unknown, dead or presented from elsewhere
  };
  struct TBinding {
    TTie tie = TTie::Untied;
    /// The message-channel user the connection is tied to (Key, Address).
    std::shared_ptr<hx::ThxUser> user;
  };
  /// An audio log-in by audio from address presenting password. A password
  /// shaped like a key must be a live, unspent key of a user who logged in
  /// from the same address, or the log-in is refused; any other password
  /// ties by address among users (the message channel's logged-in users).
  /// The tie is recorded unless refused.
  TBinding Bind(const std::shared_ptr<hx::ThxUser>& audio, const std::string& password, const std::string& address,
                const std::vector<std::shared_ptr<hx::ThxUser>>& users);
  /// The message-channel user that audio is tied to, while both are there;
  /// null for an untied connection.
  std::shared_ptr<hx::ThxUser> TiedUser(const hx::ThxUser* audio) const;
  /// The audio connection ended.
  void Unbind(const hx::ThxUser* audio);
  /// Forgets every key and tie (the servers stopped).
  void Clear();

  /// 32 hexadecimal digits, either case.
  static bool LooksLikeKey(std::string_view text);

 private:
  struct TKey {
    std::string key;
    std::weak_ptr<hx::ThxUser> user;
    std::string address;
    bool spent = false;
  };
  struct TAudioTie {
    std::weak_ptr<hx::ThxUser> audio;
    std::weak_ptr<hx::ThxUser> user;
  };

  mutable std::mutex FLock;  // guards everything below
  std::vector<TKey> FKeys;   // one per logged-in user of the message channel
  std::unordered_map<const hx::ThxUser*, TAudioTie> FTies;
};

}  // namespace lumora
