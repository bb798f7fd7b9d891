/*
 * Keeps named locks in one map guarded by one mutex; lookups through Live treat an entry whose
 * expiry has passed as absent and erase it when they meet it. Lock renews or creates the entry.
 * Unlock asks OnUnlock about another holder's lock outside the mutex. ReleaseOwner drops an
 * owner's locks only with unlockAll.
 */
#include "HxMemoryLocker.h"

namespace hx {

void THxMemoryLocker::DropExpired(Clock::time_point now) {
  for (auto it = FLocks.begin(); it != FLocks.end();) {
    if (it->second.expires && it->second.until <= now) {
      it = FLocks.erase(it);
    } else {
      ++it;
    }
  }
}

THxMemoryLocker::TLockEntry* THxMemoryLocker::Live(const std::string& name, Clock::time_point now) {
  auto it = FLocks.find(name);
  if (it == FLocks.end()) return nullptr;
  if (it->second.expires && it->second.until <= now) {
    FLocks.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool THxMemoryLocker::Lock(const std::string& name, const std::string& owner, int32_t lockTime) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(FLock);
  // Expired locks are dropped as others are taken, so the table stays as
  // large as the live locks.
  DropExpired(now);
  TLockEntry* entry = Live(name, now);
  if (entry != nullptr && entry->owner != owner) return false;
  TLockEntry& target = entry != nullptr ? *entry : FLocks[name];
  target.owner = owner;
  target.expires = lockTime > 0;
  // until is set even when the lock never expires; expires then stays false and Live ignores it.
  // For example, lockTime 3000 gives now plus 3 seconds.
  target.until = now + std::chrono::milliseconds(lockTime > 0 ? lockTime : 0);
  return true;
}

bool THxMemoryLocker::Unlock(const std::string& name, const std::string& owner) {
  std::string holder;
  {
    std::lock_guard<std::mutex> lock(FLock);
    TLockEntry* entry = Live(name, Clock::now());
    if (entry == nullptr) return true;
    if (entry->owner == owner) {
      FLocks.erase(name);
      return true;
    }
    holder = entry->owner;
  }
  // Another owner's lock: the application decides, outside the table's lock.
  bool allow = false;
  if (OnUnlock) OnUnlock(holder, owner, name, allow);
  if (!allow) return false;
  // The mutex was left while OnUnlock ran, so the entry is looked up again and erased only if the
  // same holder still has it; true is returned either way.
  std::lock_guard<std::mutex> lock(FLock);
  TLockEntry* entry = Live(name, Clock::now());
  if (entry != nullptr && entry->owner == holder) FLocks.erase(name);
  return true;
}

bool THxMemoryLocker::CheckLock(const std::string& name, const std::string& owner) {
  std::lock_guard<std::mutex> lock(FLock);
  TLockEntry* entry = Live(name, Clock::now());
  return entry == nullptr || entry->owner == owner;
}

// Expiry is not checked here: expired and live entries of the owner are erased alike.
void THxMemoryLocker::ReleaseOwner(const std::string& owner, bool unlockAll) {
  if (!unlockAll) return;
  std::lock_guard<std::mutex> lock(FLock);
  for (auto it = FLocks.begin(); it != FLocks.end();) {
    if (it->second.owner == owner) {
      it = FLocks.erase(it);
    } else {
      ++it;
    }
  }
}

std::string THxMemoryLocker::OwnerOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(FLock);
  TLockEntry* entry = Live(name, Clock::now());
  return entry != nullptr ? entry->owner : std::string();
}

// Expired entries are purged first, so the size counts only live locks.
size_t THxMemoryLocker::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  DropExpired(Clock::now());
  return FLocks.size();
}

}  // namespace hx
