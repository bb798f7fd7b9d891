#include "HxDummyList.h"

#include <iterator>

#include "HxUserBase.h"
#include "HxSwallow.h"

namespace hx {

namespace {

// Room reserved in advance; the lists grow beyond it when needed.
constexpr size_t kReservedEntries = 1024;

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

}  // namespace hx
