// How many users the class admits on each channel: at most maxUsers students
// at once, and at most maxPerAddress users from one network address (counted
// by the address key: the address, or an IPv6 peer's /64). The teacher is not
// counted and never refused, so that the teacher gets in when the class is
// full of students or shares a terminal server's address with them.
//
// Every logged-in user holds a worker thread on each channel, so these limits
// bound the server's threads and memory as well as the class.
//
// Pure logic: the data module gathers who is logged in and acts on the verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace lumora {

/// The largest class by default.
constexpr uint32_t kDefaultMaxUsers = 1000;
/// Users from one address by default: a lab of thin clients runs a whole
/// class behind one terminal server's address.
constexpr uint32_t kDefaultMaxPerAddress = 64;
/// The most that --max-users and --max-per-address accept.
constexpr uint32_t kMaxUsersSetting = 10000;

struct TUserLimits {
  /// Students logged in at once on a channel; at least 1.
  uint32_t maxUsers = kDefaultMaxUsers;
  /// Users logged in at once from one address key; 0: no limit per address.
  uint32_t maxPerAddress = kDefaultMaxPerAddress;
};

/// A user logged in on the channel, as the limits count it.
struct TPresentUser {
  std::string addressKey;
  bool teacher = false;
};

enum class TLimitVerdict { Admitted, ClassFull, AddressFull };

/// Whether a newcomer from addressKey is admitted beside present: the users
/// logged in on the same channel, without the newcomer itself and without a
/// user it replaces. The teacher is always admitted.
TLimitVerdict CheckUserLimits(const TUserLimits& limits, const std::vector<TPresentUser>& present,
                              std::string_view addressKey, bool teacher);

/// The middleware's own limit on a channel's logged-in users
/// (ConnectProp.MaxUsers, checked before the log-in handler runs): the
/// students, the teacher, and a teacher who logs in again while its older
/// connection is still listed (it is replaced once the password is checked).
uint32_t EngineMaxUsers(const TUserLimits& limits);

/// Paces the log lines of log-ins refused for their name or the limits, so
/// that a flood of them from one address writes a line a minute, not a line
/// each. Safe from any thread.
class TLoginRefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{60};

  /// True when a refusal from addressKey should be logged now; skipped then
  /// tells how many refusals from it went unlogged since its last line.
  bool ShouldLog(const std::string& addressKey, uint64_t& skipped, Clock::time_point now = Clock::now());

 private:
  struct TEntry {
    Clock::time_point logged;
    uint64_t skipped = 0;
  };
  std::mutex FLock;  // guards FEntries
  std::unordered_map<std::string, TEntry> FEntries;
};

/// The start-up log line that states the limits.
std::string UserLimitsLogLine(const TUserLimits& limits);

}  // namespace lumora
