#include "LoginThrottle.h"

namespace lumora {

void TLoginThrottle::SetSettings(const TLoginThrottleSettings& settings) {
  std::lock_guard<std::mutex> lock(FLock);
  FSettings = settings;
}

TLoginThrottleSettings TLoginThrottle::Settings() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSettings;
}

bool TLoginThrottle::Banned(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSettings.failures == 0) return false;
  auto it = FEntries.find(address);
  return it != FEntries.end() && now < it->second.bannedUntil;
}

bool TLoginThrottle::Refused(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FSettings.failures == 0) return false;
  Expire(now);
  TEntry& entry = FEntries[address];
  if (now < entry.bannedUntil) return false;  // already banned
  while (!entry.refusals.empty() && now - entry.refusals.front() >= FSettings.window) entry.refusals.pop_front();
  entry.refusals.push_back(now);
  if (entry.refusals.size() < FSettings.failures) return false;
  entry.refusals.clear();
  entry.bannedUntil = now + FSettings.ban;
  return true;
}

size_t TLoginThrottle::TrackedCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntries.size();
}

void TLoginThrottle::Expire(Clock::time_point now) {
  // Once per second at most: the table holds only addresses refused within
  // the window or banned now, so many addresses cannot make it grow for good.
  if (now - FLastExpire < std::chrono::seconds(1)) return;
  FLastExpire = now;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    TEntry& entry = it->second;
    while (!entry.refusals.empty() && now - entry.refusals.front() >= FSettings.window) entry.refusals.pop_front();
    if (entry.refusals.empty() && now >= entry.bannedUntil)
      it = FEntries.erase(it);
    else
      ++it;
  }
}

}  // namespace lumora
