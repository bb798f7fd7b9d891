#include "HxDummyList.h"

#include <iterator>

#include "HxUserBase.h"
#include "HxSwallow.h"

namespace hx {

namespace {

// Room reserved in advance; the lists grow beyond it when needed.
constexpr size_t kReservedEntries = 1024;

// Counts sweep triggers since the last sweep that let users go. One counter
// for the whole process, shared by every server component.
std::atomic<uint32_t> gSweepCounter{0};

// limit * 0.5 rounded to the nearest integer, an exact half to the even one.
uint32_t HalfToEven(uint32_t limit) {
  const uint32_t half = limit / 2;
  if (limit % 2 == 0) return half;
  return half % 2 == 0 ? half : half + 1;
}

}  // namespace

TDummyList::TDummyList() {
  FList.reserve(kReservedEntries);
  FStaging.reserve(kReservedEntries);
}

void TDummyList::Add(std::shared_ptr<ThxUser> user) {
  if (!user) return;
  const uint32_t batch = FBatchSize;
  if (batch == 0) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FList.push_back(std::move(user));
    return;
  }
  std::lock_guard<std::mutex> staging(FStagingLock);
  FStaging.push_back(std::move(user));
  if (FStaging.size() <= batch) return;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FList.insert(FList.end(), std::make_move_iterator(FStaging.begin()), std::make_move_iterator(FStaging.end()));
  FStaging.clear();
}

void TDummyList::Purge() {
  TUserList users;
  {
    std::lock_guard<std::mutex> staging(FStagingLock);
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FList.insert(FList.end(), std::make_move_iterator(FStaging.begin()), std::make_move_iterator(FStaging.end()));
    FStaging.clear();
    users.swap(FList);
  }
  // Let go outside the locks, one at a time, so that a failure while freeing
  // one user does not keep the others.
  for (auto& user : users) {
    try {
      user.reset();
    } catch (...) {
      LogSwallowed("TDummyList::Purge");
    }
  }
}

TDummyList::TUserList& TDummyList::LockList() {
  FLock.lock();
  return FList;
}

void TDummyList::UnlockList() { FLock.unlock(); }

size_t TDummyList::Count() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FList.size();
}

size_t TDummyList::StagedCount() {
  std::lock_guard<std::mutex> staging(FStagingLock);
  return FStaging.size();
}

// ---- Sweep ---------------------------------------------------------------------------

uint32_t TDummyList::SweepCounter() { return gSweepCounter.load(); }

void TDummyList::SetSweepCounter(uint32_t value) { gSweepCounter = value; }

bool TDummyList::Sweep(uint32_t limit, TUserList* list) {
  TUserList freed;
  bool swept = false;
  try {
    TUserList* users = list;
    if (users == nullptr) users = &LockList();
    try {
      if (gSweepCounter.load() <= limit / 2) {
        ++gSweepCounter;
      } else if (users->size() >= limit + HalfToEven(limit)) {
        // Walked from the last entry to the first; a user that a request or
        // an operation still uses stays parked for a later sweep.
        TUserList kept;
        for (size_t i = users->size(); i-- > 0;) {
          std::shared_ptr<ThxUser>& user = (*users)[i];
          if (user && (user->ReleasedWhileBusy() || user->UseCount() > 0)) {
            kept.push_back(std::move(user));
          } else {
            freed.push_back(std::move(user));
          }
        }
        users->assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
        gSweepCounter = 0;
        swept = true;
      }
    } catch (...) {
      LogSwallowed("TDummyList::Sweep");
    }
    if (list == nullptr) UnlockList();
  } catch (...) {
    LogSwallowed("TDummyList::Sweep");
  }
  // The batch is freed here, outside the lock (a posted delivery or a job
  // that still holds one of these users frees it when it ends).
  for (auto& user : freed) {
    try {
      user.reset();
    } catch (...) {
      LogSwallowed("TDummyList::Sweep");
    }
  }
  return swept;
}

}  // namespace hx
