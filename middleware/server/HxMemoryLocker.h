// THxMemoryLocker: a small locker that keeps named locks in memory, each with
// its owner and an optional expiry time. It serves one server process; locks
// do not survive it.
//
// Lock times are in milliseconds, as clients send them ("LOCKTIME"); a time of
// 0 or below means the lock lasts until it is unlocked or its owner released.
//
//   Lock       succeeds when the name is free, expired, or already the
//              owner's (its expiry is then renewed);
//   Unlock     succeeds when the owner holds the name, or the name is free;
//              a lock of another owner is given up only when OnUnlock allows;
//   CheckLock  true when owner could take the name now (free, expired or its
//              own), false while another owner holds it;
//   ReleaseOwner  with unlockAll, frees every lock of the owner; without,
//              they stay until they expire or are unlocked.
//
// Names and owners compare exactly (letter case matters). Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "HxLockBase.h"

namespace hx {

class THxMemoryLocker : public THxLockBase {
 public:
  using Clock = std::chrono::steady_clock;

  bool Lock(const std::string& name, const std::string& owner, int32_t lockTime) override;
  bool Unlock(const std::string& name, const std::string& owner) override;
  bool CheckLock(const std::string& name, const std::string& owner) override;
  void ReleaseOwner(const std::string& owner, bool unlockAll) override;

  /// The owner of a live lock, or "" when the name is free.
  std::string OwnerOf(const std::string& name);
  /// Live locks.
  size_t Count();

 private:
  struct TLockEntry {
    std::string owner;
    bool expires = false;
    Clock::time_point until;
  };
  /// Forgets expired locks; called under FLock.
  void DropExpired(Clock::time_point now);
  /// The live entry of name, or null; called under FLock.
  TLockEntry* Live(const std::string& name, Clock::time_point now);

  std::mutex FLock;  // guards FLocks
  std::map<std::string, TLockEntry> FLocks;
};

}  // namespace hx
