/*
 * Keeps a list of bans and a table from user pointers to the address keys each user was seen from.
 * Bans are numbered from one by a counter that only counts up. Seen fills the table, Ban copies a
 * user's keys into a new entry, and Refusing checks a log-in against every entry; all of it runs
 * under FLock.
 */
#include "BanList.h"

#include <algorithm>

#include "HxList.h"

namespace lumora {

using hx::ThxUser;

namespace {

void AddKey(std::vector<std::string>& keys, const std::string& key) {
  // Empty keys are skipped, the list stops growing at kMaxBanAddresses, and a key already present
  // is not added twice.
  if (key.empty() || keys.size() >= kMaxBanAddresses) return;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

void TBanList::Seen(const std::shared_ptr<ThxUser>& user, const std::string& key) {
  if (!user) return;
  std::lock_guard<std::mutex> lock(FLock);
  // Users whose end was never reported (Forget) are dropped now and then, so
  // that the table follows the users that are there.
  if (FSeen.size() >= FPruneAt) {
    std::erase_if(FSeen, [](const auto& entry) { return entry.second.user.expired(); });
    // Example: at 64 entries with 10 still alive, the next pruning comes at 2 * 10 + 64 = 84
    // entries, so pruning stays rare however many users are there.
    FPruneAt = 2 * FSeen.size() + 64;
  }
  TSeen& seen = FSeen[user.get()];
  // An entry of an earlier user object at the same address is not this one's.
  if (seen.user.lock() != user) seen = TSeen{user, {}};
  AddKey(seen.keys, key);
}

void TBanList::Forget(const ThxUser* user) {
  std::lock_guard<std::mutex> lock(FLock);
  FSeen.erase(user);
}

void TBanList::ForgetSeen() {
  std::lock_guard<std::mutex> lock(FLock);
  FSeen.clear();
}

std::optional<TBanEntry> TBanList::Ban(const ThxUser* user, const std::string& name, const std::string& key) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FBans.size() >= kMaxBans) return std::nullopt;
  TBanEntry ban;
  // Counted only when a ban is made. Numbers are never reused, since Lift leaves the counter
  // alone.
  ban.number = ++FLastNumber;
  ban.name = name;
  AddKey(ban.addresses, key);
  auto seen = FSeen.find(user);
  if (seen != FSeen.end()) {
    std::shared_ptr<ThxUser> owner = seen->second.user.lock();
    if (owner && owner.get() == user)
      for (const std::string& other : seen->second.keys) AddKey(ban.addresses, other);
  }
  FBans.push_back(ban);
  return ban;
}

std::optional<TBanEntry> TBanList::Refusing(const std::string& name, const std::string& key) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const TBanEntry& ban : FBans) {
    // The first ban in list order that matches by name or by any address wins.
    if (hx::SameNameAscii(ban.name, name)) return ban;
    for (const std::string& address : ban.addresses)
      if (hx::SameNameAscii(address, key)) return ban;
  }
  return std::nullopt;
}

size_t TBanList::SeenCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSeen.size();
}

std::vector<TBanEntry> TBanList::List() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FBans;
}

std::optional<TBanEntry> TBanList::Lift(uint32_t number) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find_if(FBans.begin(), FBans.end(), [&](const TBanEntry& ban) { return ban.number == number; });
  if (it == FBans.end()) return std::nullopt;
  TBanEntry lifted = std::move(*it);
  FBans.erase(it);
  return lifted;
}

}  // namespace lumora
