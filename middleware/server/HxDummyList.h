// TDummyList: the server's list of released users and its sweep. A user
// whose connection ended while the server is Active is parked here (the
// server's last reference to it) instead of being let go at once, so that
// freeing is batched; a sweep lets parked users go when enough of them have
// gathered. The server decides when to sweep (THalvexBase::Sweep) and tells
// the application (OnSweep).
//
// With a batch size above 0 released users gather in a staging list first
// and move to the main list, in order, once the staging list holds more than
// the batch size.
//
// Locks: the main list and the staging list have a lock each; Add takes the
// staging lock, then the main lock (never the other way round). The main
// lock is re-entrant: a sweep holds it while it looks at the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hx {

class ThxUser;

class TDummyList {
 public:
  using TUserList = std::vector<std::shared_ptr<ThxUser>>;

  TDummyList();
  TDummyList(const TDummyList&) = delete;
  TDummyList& operator=(const TDummyList&) = delete;

  /// Parks a released user. Any thread.
  void Add(std::shared_ptr<ThxUser> user);
  /// Moves the staged users to the main list and lets every user go (an
  /// exception while freeing one does not keep the others). Used when the
  /// server is destroyed.
  void Purge();

  /// Lets parked users go in a batch. The first triggers after the last
  /// sweep only count (up to limit div 2 of them, counted for the whole
  /// process); afterwards, once at least limit * 1.5 users (the half rounded
  /// to even) are parked in the main list, every parked user that no request
  /// and no operation still uses is let go and the count restarts. list is
  /// the main list when the caller holds it locked (LockList); null locks it
  /// here. The batch is freed after the lock is left. True when a batch was
  /// let go. Any thread.
  bool Sweep(uint32_t limit, TUserList* list = nullptr);
  /// The process-wide count of sweep triggers since the last batch (for
  /// diagnostics and tests).
  static uint32_t SweepCounter();
  static void SetSweepCounter(uint32_t value);

  /// Locks the main list and returns it; UnlockList ends the lock.
  TUserList& LockList();
  void UnlockList();

  /// Set by the server at every activation: its sweep limit under
  /// swoCustom, otherwise 0.
  void SetBatchSize(uint32_t value) { FBatchSize = value; }
  uint32_t BatchSize() const { return FBatchSize; }

  /// Users in the main list.
  size_t Count();
  /// Users in the staging list.
  size_t StagedCount();

 private:
  std::recursive_mutex FLock;  // guards FList
  TUserList FList;
  std::mutex FStagingLock;  // guards FStaging
  TUserList FStaging;
  std::atomic<uint32_t> FBatchSize{0};
};

}  // namespace hx
