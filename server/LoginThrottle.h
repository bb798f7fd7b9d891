// Slows down password guessing on the message channel. Guesses at the
// teacher's password and wrong student log-ins are counted apart, and each
// count refuses only its own kind of log-in:
//
// | Log-in            | Refused without a check when                                      |
// |-------------------|-------------------------------------------------------------------|
// | a student's name  | its address key had `failures` wrong student log-ins within       |
// |                   | `window` (refused for `ban`)                                      |
// | the teacher's     | never, from a known address: one that logged in as the teacher    |
// | name              | earlier in this run, or the server's own machine                  |
// |                   | otherwise when its prefix key had `failures` wrong teacher's      |
// |                   | passwords within `window` (refused for `ban`), or when all        |
// |                   | addresses together had `teacherGuesses` wrong teacher's passwords |
// |                   | within `teacherWindow`                                            |
//
// The address key counts a peer of the server's own /64 by its full address
// (every machine of the class shares that /64); the prefix key counts every
// IPv6 peer by its /64 (HxPeerAddress.h), so that a student with root on its
// laptop cannot dodge the count by taking a fresh address of the class's
// network for each guess. That may refuse the teacher's name to a whole /64,
// never a student's log-in. The bound over all addresses caps what a student
// with many addresses can try (20 a minute by default); it cannot keep the
// real teacher out, because a known address is always checked, and a
// correct log-in from anywhere before the bound is reached is unaffected.
//
// A correct log-in clears nobody's count: a student with a valid account
// must not be able to reset the count between guesses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lumora {

struct TLoginThrottleSettings {
  /// Wrong log-ins from one key within window that get the key refused;
  /// 0 = no counting per key.
  uint32_t failures = 10;
  std::chrono::seconds window{120};
  /// How long a key is refused.
  std::chrono::seconds ban{300};
  /// Wrong teacher's passwords from all addresses together within
  /// teacherWindow past which the teacher's name is checked from known
  /// addresses only; 0 = no such bound.
  uint32_t teacherGuesses = 20;
  std::chrono::seconds teacherWindow{60};
};

/// Safe from any thread.
class TLoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TLoginThrottle(TLoginThrottleSettings settings = {}) : FSettings(settings) {}

  void SetSettings(const TLoginThrottleSettings& settings);
  TLoginThrottleSettings Settings() const;

  // ---- Student log-ins (every name but the teacher's), by address key ------------
  /// The address key is refused for now.
  bool Banned(const std::string& address, Clock::time_point now = Clock::now());
  /// Counts a wrong student log-in; true when this one starts a ban.
  bool Refused(const std::string& address, Clock::time_point now = Clock::now());

  // ---- The teacher's password ---------------------------------------------------------
  enum class TTeacherGate {
    Check,          // the password is checked
    RefusedByKey,   // refused unchecked: too many wrong passwords from the prefix key
    RefusedByBound  // refused unchecked: too many wrong passwords from all addresses
  };
  /// Whether a log-in under the teacher's name from address (prefix key
  /// prefix) is checked. ownMachine: the peer is the server's own machine.
  TTeacherGate TeacherGate(const std::string& prefix, const std::string& address, bool ownMachine,
                           Clock::time_point now = Clock::now());
  struct TTeacherCount {
    bool keyRefused = false;    // this one gets the prefix key refused
    bool boundReached = false;  // this one reaches the bound over all addresses
  };
  /// Counts a wrong teacher's password from the prefix key.
  TTeacherCount TeacherRefused(const std::string& prefix, Clock::time_point now = Clock::now());
  /// The teacher logged in from address: it is known from now on, for the
  /// run of the program. The most recent kMaxKnownAddresses are kept.
  void TeacherAccepted(const std::string& address);
  static constexpr size_t kMaxKnownAddresses = 32;

  /// Keys with refusals or a ban still counted.
  size_t TrackedCount() const;

 private:
  struct TEntry {
    std::deque<Clock::time_point> refusals;  // within the window, oldest first
    Clock::time_point bannedUntil{};
  };
  /// Refusals and bans per key, of one kind of log-in.
  struct TCounts {
    std::unordered_map<std::string, TEntry> entries;
    Clock::time_point lastExpire{};
  };
  /// The key is refused now; under FLock.
  bool BannedIn(TCounts& counts, const std::string& key, Clock::time_point now) const;
  /// Counts a refusal; true when it starts a ban. Under FLock.
  bool RefusedIn(TCounts& counts, const std::string& key, Clock::time_point now);
  /// Forgets the refusals older than the window and ended bans; under FLock.
  void Expire(TCounts& counts, Clock::time_point now);

  mutable std::mutex FLock;  // guards everything below
  TLoginThrottleSettings FSettings;
  TCounts FStudents;
  TCounts FTeacher;
  /// The latest wrong teacher's passwords from all addresses, oldest first;
  /// at most teacherGuesses.
  std::deque<Clock::time_point> FTeacherGuesses;
  /// Addresses the teacher logged in from, oldest first.
  std::deque<std::string> FKnown;
};

}  // namespace lumora
