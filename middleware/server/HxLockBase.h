// THxLockBase: the abstract locker behind the lock commands ("LOCK",
// "UNLOCK", "CHKLOCK"). The server chooses a locker for each request, works
// out the owner name and calls the locker; what a lock is, how long it lasts
// and what releasing an owner frees is the derived locker's business.
//
// Threads: requests of different users run in parallel, so the operations are
// called from several threads at once; the server takes no lock around them,
// and a derived locker guards its own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "HxServerComponent.h"

namespace hx {

/// An event for derived lockers: may ARequester unlock ALockName, which
/// ALockOwner holds? The server never raises it.
using THxOnUnlock = std::function<void(const std::string& ALockOwner, const std::string& ARequester,
                                       const std::string& ALockName, bool& Allow)>;

/// Owner and lock names reach the locker cut to this many bytes.
constexpr size_t kLockNameLimit = 255;

class THxLockBase : public THxServerComponent {
 public:
  /// The lock time used when a "LOCK" request carries no "LOCKTIME".
  int32_t LockTimeOut() const { return FLockTimeOut; }
  void SetLockTimeOut(int32_t value) { FLockTimeOut = value; }

  THxOnUnlock OnUnlock;

  /// Takes lock name for owner for lockTime (as the request gave it).
  virtual bool Lock(const std::string& name, const std::string& owner, int32_t lockTime) = 0;
  /// Gives lock name back on behalf of owner.
  virtual bool Unlock(const std::string& name, const std::string& owner) = 0;
  /// Answers a "CHKLOCK" of owner for name (name as received, not cut).
  virtual bool CheckLock(const std::string& name, const std::string& owner) = 0;
  /// Called when a logged-in user of owner is released; unlockAll is the
  /// server's LockProp.UnLockAllOnDisconnect.
  virtual void ReleaseOwner(const std::string& owner, bool unlockAll) = 0;

 protected:
  std::atomic<int32_t> FLockTimeOut{0};
};

}  // namespace hx
