// TUserList: the logged-in users of a server component, with the lock that
// guards them, and the look-ups the component offers over them.
//
// Locking contract: the list's lock (re-entrant) guards the users; every
// operation that says "lock" takes it, the others expect the caller to hold
// it (through Lock/Unlock). It is never held while an application event
// runs, and a user taken out of the list is let go after the lock is left.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hx {

class ThxUser;

class TUserList {
 public:
  TUserList() { FUsers.reserve(1024); }
  TUserList(const TUserList&) = delete;
  TUserList& operator=(const TUserList&) = delete;

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  /// The number of users; lock: take the list's lock for it.
  int Count(bool lock);
  /// The user at index, or null; takes no lock.
  ThxUser* At(int index);
  /// The index of user, or -1.
  int IndexOf(const ThxUser* user, bool lock);
  /// Adds a user once (a second log-in keeps it listed once). Takes the lock.
  void Add(const std::shared_ptr<ThxUser>& user);
  /// Removes a user if listed. Takes the lock.
  void Remove(const ThxUser* user);
  /// The first user with exactly this name, or null.
  std::shared_ptr<ThxUser> FindByName(const std::string& name, bool lock);
  /// "name", "name:group", "name@address" or "name:group@address" of every
  /// user not closed, in list order. Takes the lock.
  void Names(std::vector<std::string>& list, bool withGroup, bool withAddress);
  /// A copy of the list, for work over the users without the lock. Takes
  /// the lock.
  std::vector<std::shared_ptr<ThxUser>> Snapshot();
  /// Empties the list and hands its users to the caller. Takes the lock.
  std::vector<std::shared_ptr<ThxUser>> TakeAll();

 private:
  std::recursive_mutex FLock;
  std::vector<std::shared_ptr<ThxUser>> FUsers;  // guarded by FLock
};

}  // namespace hx
