/*
 * Counts wrong log-ins per key in two tables, one for student address keys and one for the
 * teacher's prefix keys, along with a sliding list of wrong teacher's passwords from all addresses
 * and a list of addresses the teacher logged in from. Every public method takes FLock, then works
 * through BannedIn, RefusedIn and Expire, which expect it held. Callers ask Banned or TeacherGate
 * before a password is checked, and report the outcome with Refused, TeacherRefused or
 * TeacherAccepted.
 */
#include "LoginThrottle.h"

#include <algorithm>

namespace lumora {

void TLoginThrottle::SetSettings(const TLoginThrottleSettings& settings) {
  std::lock_guard<std::mutex> lock(FLock);
  FSettings = settings;
  while (FTeacherGuesses.size() > FSettings.teacherGuesses) FTeacherGuesses.pop_front();
}

TLoginThrottleSettings TLoginThrottle::Settings() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSettings;
}

// ---- Student log-ins ---------------------------------------------------------------------

bool TLoginThrottle::Banned(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  return BannedIn(FStudents, address, now);
}

bool TLoginThrottle::Refused(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  return RefusedIn(FStudents, address, now);
}

// ---- The teacher's password ------------------------------------------------------------

TLoginThrottle::TTeacherGate TLoginThrottle::TeacherGate(const std::string& prefix, const std::string& address,
                                                         bool ownMachine, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  // The real teacher is never shut out: from the server's machine and from
  // where it logged in before, its password is always checked.
  if (ownMachine || std::find(FKnown.begin(), FKnown.end(), address) != FKnown.end()) return TTeacherGate::Check;
  // The prefix key is only read here; a wrong password is counted later, in TeacherRefused.
  if (BannedIn(FTeacher, prefix, now)) return TTeacherGate::RefusedByKey;
  // The bound is reached while the oldest of the last teacherGuesses wrong
  // passwords is still within the window.
  if (FSettings.teacherGuesses > 0 && FTeacherGuesses.size() >= FSettings.teacherGuesses &&
      now - FTeacherGuesses.front() < FSettings.teacherWindow)
    return TTeacherGate::RefusedByBound;
  return TTeacherGate::Check;
}

TLoginThrottle::TTeacherCount TLoginThrottle::TeacherRefused(const std::string& prefix, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  TTeacherCount count;
  count.keyRefused = RefusedIn(FTeacher, prefix, now);
  if (FSettings.teacherGuesses > 0) {
    // boundReached marks only the guess that crosses the bound: with 20 guesses in 60 s, the 20th
    // within the window makes after true while before is false; the 21st finds before already
    // true, so it stays false.
    const bool before = FTeacherGuesses.size() >= FSettings.teacherGuesses &&
                        now - FTeacherGuesses.front() < FSettings.teacherWindow;
    FTeacherGuesses.push_back(now);
    while (FTeacherGuesses.size() > FSettings.teacherGuesses) FTeacherGuesses.pop_front();
    const bool after = FTeacherGuesses.size() >= FSettings.teacherGuesses &&
                       now - FTeacherGuesses.front() < FSettings.teacherWindow;
    count.boundReached = after && !before;
  }
  return count;
}

void TLoginThrottle::TeacherAccepted(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find(FKnown.begin(), FKnown.end(), address);
  // An address seen again moves to the back, so the least recently used ones are dropped first
  // once more than 32 are known.
  if (it != FKnown.end()) FKnown.erase(it);
  FKnown.push_back(address);
  while (FKnown.size() > kMaxKnownAddresses) FKnown.pop_front();
}

size_t TLoginThrottle::TrackedCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FStudents.entries.size() + FTeacher.entries.size();
}

// ---- Counting per key ---------------------------------------------------------------------

bool TLoginThrottle::BannedIn(TCounts& counts, const std::string& key, Clock::time_point now) const {
  // failures 0 turns counting per key off: no key is ever banned.
  if (FSettings.failures == 0) return false;
  auto it = counts.entries.find(key);
  return it != counts.entries.end() && now < it->second.bannedUntil;
}

bool TLoginThrottle::RefusedIn(TCounts& counts, const std::string& key, Clock::time_point now) {
  if (FSettings.failures == 0) return false;
  Expire(counts, now);
  // operator[] creates the entry for a new key; Expire removes it again once its refusals age out
  // and any ban has ended.
  TEntry& entry = counts.entries[key];
  if (now < entry.bannedUntil) return false;  // already banned
  while (!entry.refusals.empty() && now - entry.refusals.front() >= FSettings.window) entry.refusals.pop_front();
  entry.refusals.push_back(now);
  // With failures 10, the tenth refusal within window starts a ban lasting ban and clears the
  // refusals, so counting starts from zero after it.
  if (entry.refusals.size() < FSettings.failures) return false;
  entry.refusals.clear();
  entry.bannedUntil = now + FSettings.ban;
  return true;
}

void TLoginThrottle::Expire(TCounts& counts, Clock::time_point now) {
  // Once per second at most: the table holds only keys refused within the
  // window or banned now, so many addresses cannot make it grow for good.
  if (now - counts.lastExpire < std::chrono::seconds(1)) return;
  counts.lastExpire = now;
  for (auto it = counts.entries.begin(); it != counts.entries.end();) {
    TEntry& entry = it->second;
    while (!entry.refusals.empty() && now - entry.refusals.front() >= FSettings.window) entry.refusals.pop_front();
    if (entry.refusals.empty() && now >= entry.bannedUntil)
      it = counts.entries.erase(it);
    else
      ++it;
  }
}

}  // namespace lumora
