/*
 * Counts the present students against the limits, paces refusal log lines per key under a mutex,
 * and derives the engine's limit and the start-up line from the same TUserLimits.
 */
#include "UserLimits.h"

namespace lumora {

TLimitVerdict CheckUserLimits(const TUserLimits& limits, const std::vector<TPresentUser>& present,
                              std::string_view addressKey, bool teacher) {
  if (teacher) return TLimitVerdict::Admitted;
  uint32_t students = 0;
  uint32_t atAddress = 0;
  for (const TPresentUser& user : present) {
    if (user.teacher) continue;
    ++students;
    if (user.addressKey == addressKey) ++atAddress;
  }
  // With maxUsers 30, thirty students present give ClassFull and twenty-nine admit the newcomer,
  // so maxUsers is the count after admission; the class check comes first and wins when the
  // address is full too.
  if (students >= limits.maxUsers) return TLimitVerdict::ClassFull;
  if (limits.maxPerAddress > 0 && atAddress >= limits.maxPerAddress) return TLimitVerdict::AddressFull;
  return TLimitVerdict::Admitted;
}

bool TLoginRefusalLog::ShouldLog(const std::string& addressKey, uint64_t& skipped, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  // Addresses whose minute is over are dropped once the table grows, so that
  // it holds about the addresses of the last minute.
  constexpr size_t kPruneAt = 1024;
  // The table is pruned only past 1024 keys, so a smaller table keeps stale keys, which cost
  // nothing but memory.
  if (FEntries.size() > kPruneAt)
    std::erase_if(FEntries, [&](const auto& item) { return now - item.second.logged >= kInterval; });
  auto [it, added] = FEntries.try_emplace(addressKey);
  TEntry& entry = it->second;
  // A known key logged less than kInterval ago is only counted: at 59 s it is skipped, at 60 s it
  // logs again.
  if (!added && now - entry.logged < kInterval) {
    ++entry.skipped;
    return false;
  }
  // A new key reports no skipped refusals; a known one reports those counted since its last line,
  // and both the time and the count restart.
  skipped = added ? 0 : entry.skipped;
  entry.logged = now;
  entry.skipped = 0;
  return true;
}

// Two places above the students: the teacher, and a teacher's older connection still listed until
// it is replaced; maxUsers 30 gives 32.
uint32_t EngineMaxUsers(const TUserLimits& limits) { return limits.maxUsers + 2; }

std::string UserLimitsLogLine(const TUserLimits& limits) {
  return "Lumora: at most " + std::to_string(limits.maxUsers) + " students, " +
         (limits.maxPerAddress == 0 ? std::string("any number")
                                    : "at most " + std::to_string(limits.maxPerAddress)) +
         " from one address; the teacher always has a place";
}

}  // namespace lumora
