/*
 * Keeps the logged-in users as shared pointers in a vector guarded by a re-entrant mutex. Methods
 * with a lock flag take the mutex only when it is true; At takes none, and callers without the
 * flag must hold Lock/Unlock themselves. Add keeps each user at most once. Remove lets go of the
 * user after the mutex is released. Snapshot and TakeAll hand the users out so work over them can
 * run without the lock.
 */
#include "HxUserList.h"

#include <algorithm>

#include "HxUserBase.h"

namespace hx {

int TUserList::Count(bool lock) {
  // Without lock, the size is read bare, so the caller must already hold Lock.
  if (!lock) return static_cast<int>(FUsers.size());
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return static_cast<int>(FUsers.size());
}

ThxUser* TUserList::At(int index) {
  // The raw pointer stays valid only while the list still holds the user, so the caller should
  // hold the lock across its use.
  if (index < 0 || index >= static_cast<int>(FUsers.size())) return nullptr;
  return FUsers[static_cast<size_t>(index)].get();
}

int TUserList::IndexOf(const ThxUser* user, bool lock) {
  auto find = [&]() -> int {
    // Matches by object identity, not by name.
    for (size_t i = 0; i < FUsers.size(); ++i)
      if (FUsers[i].get() == user) return static_cast<int>(i);
    return -1;
  };
  if (!lock) return find();
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return find();
}

void TUserList::Add(const std::shared_ptr<ThxUser>& user) {
  if (!user) return;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Shared pointers compare by the object they point to, so adding the same user twice leaves one
  // entry.
  if (std::find(FUsers.begin(), FUsers.end(), user) == FUsers.end()) FUsers.push_back(user);
}

void TUserList::Remove(const ThxUser* user) {
  // Declared before the guard, so it is destroyed after the guard unlocks; if it held the last
  // reference, the user is destroyed outside the lock.
  std::shared_ptr<ThxUser> removed;  // let go after the lock is left
  std::lock_guard<std::recursive_mutex> guard(FLock);
  auto it = std::find_if(FUsers.begin(), FUsers.end(), [&](const auto& u) { return u.get() == user; });
  if (it != FUsers.end()) {
    removed = std::move(*it);
    FUsers.erase(it);
  }
}

std::shared_ptr<ThxUser> TUserList::FindByName(const std::string& name, bool lock) {
  auto find = [&]() -> std::shared_ptr<ThxUser> {
    // Exact, case-sensitive match; with duplicate names, the earliest listed user wins.
    for (const auto& u : FUsers)
      if (u->FUserInfo.UserName() == name) return u;
    return nullptr;
  };
  if (!lock) return find();
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return find();
}

void TUserList::Names(std::vector<std::string>& list, bool withGroup, bool withAddress) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (const auto& u : FUsers) {
    // Closed users are left out; the caller's list is appended to, not cleared.
    if (u->IsClosed()) continue;
    std::string line = u->FUserInfo.UserName();
    if (withGroup) line += ":" + u->FUserInfo.Group();
    if (withAddress) line += "@" + u->FUserInfo.Address();
    list.push_back(std::move(line));
  }
}

std::vector<std::shared_ptr<ThxUser>> TUserList::Snapshot() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FUsers;
}

std::vector<std::shared_ptr<ThxUser>> TUserList::TakeAll() {
  std::vector<std::shared_ptr<ThxUser>> users;
  // Reserved before the lock is taken; the swap then leaves FUsers with this empty capacity, ready
  // for new adds.
  users.reserve(1024);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  users.swap(FUsers);
  return users;
}

}  // namespace hx
