// Slows down password guessing on the message channel: an address that has
// had too many refused log-ins within a window is refused outright for a
// while, whatever it sends. Counting is per peer address, so the teacher's
// console and students on other machines are not affected, and a correct
// log-in does not clear anybody's count (a student with a valid account must
// not be able to reset the count between guesses).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lumora {

struct TLoginThrottleSettings {
  /// Refused log-ins from one address within Window that start a ban; 0 = off.
  uint32_t failures = 10;
  std::chrono::seconds window{120};
  /// How long a banned address is refused.
  std::chrono::seconds ban{300};
};

/// Safe from any thread.
class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TLoginThrottle(TLoginThrottleSettings settings = {}) : FSettings(settings) {}

  void SetSettings(const TLoginThrottleSettings& settings);
  TLoginThrottleSettings Settings() const;

  /// The address is refused for now.
  bool Banned(const std::string& address, Clock::time_point now = Clock::now());
  /// Counts a refused log-in; true when this one starts a ban.
  bool Refused(const std::string& address, Clock::time_point now = Clock::now());
  /// Addresses with refusals or a ban still counted.
  size_t TrackedCount() const;

 private:
  struct TEntry {
    std::deque<Clock::time_point> refusals;  // within the window, oldest first
    Clock::time_point bannedUntil{};
  };
  /// Forgets the refusals older than the window and ended bans; under FLock.
  void Expire(Clock::time_point now);

  mutable std::mutex FLock;  // guards everything below
  TLoginThrottleSettings FSettings;
  std::unordered_map<std::string, TEntry> FEntries;
  Clock::time_point FLastExpire{};
};

}  // namespace lumora
