// ThxUserCommands: what each request "TYPE" of a user does and answers. The
// user (ThxUser) owns the connection, the identity, sending, its locks and its
// lifetime; it frames a request (the request lock, the request identifier, the
// idle timer, the end of a request) and hands the command to this unit, which
// works on the user through the user's public methods.
//
// A command object is a view of one user: it holds nothing of its own and
// is made for the call that needs it. The handlers are here
// (HxUserCommands.cpp) and the service commands, with their lockers, business
// objects and plug-ins, in HxUserServices.cpp.
//
// Threads: every command runs on the thread processing the request, inside
// ThxUser::Dispatch with the user's request lock held (debug builds check that
// the calling thread is inside a request). ReleaseLocks runs on the releasing
// thread, outside any request of the user.
#pragma once

#include <string>

namespace hx {

class THalvexBase;
class THxLockBase;
class TmList;
class ThxUser;

class ThxUserCommands {
 public:
  explicit ThxUserCommands(ThxUser& user);

  /// Runs the command of request, whose "TYPE" is type (letter case
  /// ignored); an unknown type is answered with error 99105. The request
  /// thread, with the request lock held.
  void Run(const std::string& type, TmList& request);

  /// Releases the user's named locks at its release (with every lock of the
  /// owner when LockProp.UnLockAllOnDisconnect). The releasing thread.
  void ReleaseLocks();

  /// The locker for the user: LockProp.Locker, or OnSelectLocker's choice.
  /// The request or the releasing thread.
  THxLockBase* SelectLocker();
  /// The lock owner: the user name with LockProp.LockByUserName, else the
  /// log-in's "LOCKID" when not empty, else a number that identifies the user
  /// object (unique within the process). Any thread.
  std::string LockOwnerName();

 private:
  // The command table (HxUserCommands.cpp).
  void Login(TmList& request);
  void Broadcast(TmList& request);
  void UserList(TmList& request);
  void ClientMsg(TmList& request);
  void ServerTime(TmList& request);
  /// "WAMSG" (answer false) and "WARMSG" (answer true).
  void WaMsg(TmList& request, bool answer);
  // The service commands (HxUserServices.cpp).
  void UniqueID(TmList& request);
  /// "LOCK" (unlock false) and "UNLOCK" (unlock true).
  void Lock(TmList& request, bool unlock);
  void CheckLock(TmList& request);
  void BOExec(TmList& request);
  void Plugin(TmList& request);

  ThxUser& FUser;
  THalvexBase& FServer;
};

}  // namespace hx
