// THalvexBase / THalvex: the message-server component. The abstract socket
// engine it talks to, THalvexEngine, is in HxEngine.h.
//
// The component owns its property objects, its lifecycle, the list of
// logged-in users, the work manager of its thread model and the distributor of
// server messages. Everything about one connection lives in ThxUser
// (HxUserBase.h); sockets live in the engine (HalvexNative.h).
//
// Threads:
//   - Active, Engine, Options and the property setters are written on the
//     application's main thread (the thread that runs the message loop).
//   - The user-list operations, FindUser, GetUserList, GetUserCount and
//     SendServerMsgToAll are safe from any thread.
//   - FState, FChanging and the options are atomics read by every thread.
// Locks: the user list (HxUserList.h) guards its users with a lock of its own
// that is never held while an application event runs. It is re-entrant, so an
// application that holds it through LockUserList may still call the
// operations that take it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HxDummyList.h"
#include "HxEngine.h"
#include "HxUserList.h"
#include "HxOutQueue.h"
#include "HxPacketOptions.h"
#include "HxServerEvents.h"
#include "HxServerProps.h"
#include "HxServerType.h"
#include "HxServerWork.h"
#include "HxStreamBase.h"
#include "HxVariant.h"

namespace hx {

class THalvexBase;
class ThxUser;
class ThxBroadcast;
class TMsgQueueSvr;
class TServerWork;
class TUserWorkMgr;
class TTimeOutThread;
class THxServerComponent;

/// The message-server component.
class THalvexBase : public THXStreamBase {
 public:
  THalvexBase();
  ~THalvexBase() override;

  // ---- Property objects ------------------------------------------------------
  ThxLockProp& LockProp() { return *FLockProp; }
  ThxDBProp& DBProp() { return *FDBProp; }
  ThxConnectProp& ConnectProp() { return *FConnectProp; }
  THxPacketOptions& PacketOptions() { return *FPacketOptions; }
  ThxUnBoundOptions& UnBoundOptions() { return *FUnBoundOptions; }
  ThxTlsProp& TlsProp() { return *FTlsProp; }

  // ---- Events (assign before activation; users copy OnUserLogin and
  // OnClientMsg when their connection is accepted) -----------------------------
  /// Log-in check; main thread under soSyncLogin, else the user's worker.
  ThxOnUserLogin OnUserLogin;
  /// A logged-in user's connection ended; on the thread that closed it.
  THxServerEvent OnDisconnect;
  /// Never raised.
  ThxOnGUIUpdate OnGUIUpdate;
  /// A client message arrived; on the user's worker.
  ThxOnClientMsg OnClientMsg;
  /// A connection was accepted; main thread.
  TOnAccept OnAccept;
  /// A connection that fell too far behind is being cut; on the thread that
  /// noticed it (a sender's, or the main thread's stall check).
  ThxOnSlowConsumer OnSlowConsumer;
  /// Connections were closed because too many connections had not logged
  /// in (ConnectProp.MaxPendingLoginsPerAddress: new ones refused;
  /// MaxPendingLogins: the oldest of the address holding the most closed to
  /// make room); main thread, at most once a minute per address.
  ThxOnConnectionRefused OnConnectionRefused;
  ThxOnAfterConnect OnAfterConnect;
  /// A user message is about to be relayed ("BROADCAST", "WAMSG",
  /// "WARMSG"): the application may refuse it or narrow its receivers; on
  /// the sender's worker, before OnRelayMessage (which "BROADCAST" raises).
  ThxOnAcceptRelay OnAcceptRelay;
  ThxOnRelayMessage OnRelayMessage;
  ThxOnFindUser OnFindUser;
  ThxOnGetVersionInfo OnGetVersionInfo;
  THxServerReceiveCustomStream OnReceiveCustomStream;
  THxServerReceiveUnBoundStream OnReceiveUnBoundStream;
  /// Never raised.
  THxServerEvent OnBusyTimeout;
  ThxOnNeedPlugin OnNeedPlugin;
  ThxOnSelectDataProvider OnSelectDataProvider;
  ThxOnGetLockName OnGetLockName;
  ThxOnGetUniqueID OnGetUniqueID;
  ThxOnSelectLocker OnSelectLocker;
  /// A sweep let a batch of released users go; on the sweeping thread.
  TNotifyEvent OnSweep;

  // ---- Published properties ----------------------------------------------------
  /// The engine's listening state; false without an engine.
  bool Active() const;
  /// Activation and deactivation. Main thread.
  void SetActive(bool Value);
  void Activate() { SetActive(true); }
  void Deactivate() { SetActive(false); }

  uint32_t ExpectedMaxUsers() const { return FExpectedMaxUsers; }
  void SetExpectedMaxUsers(uint32_t value);
  uint32_t GraceTime() const { return FGraceTime; }
  /// 0 is refused.
  void SetGraceTime(uint32_t value);
  THxServerOptions Options() const { return THxServerOptions(FOptions.load()); }
  /// Refused while active.
  void SetOptions(THxServerOptions value);
  bool HasOption(THxServerOption option) const { return Options().Contains(option); }
  THalvexEngine* Engine() const { return FEngine.load(); }
  /// Binds an engine; one bound to another component is refused.
  void SetEngine(THalvexEngine* value);
  THxSweepOption SweepOption() const { return FSweepOption; }
  void SetSweepOption(THxSweepOption value) { FSweepOption = value; }
  TBOManager* BOManager() const { return FBOManager; }
  /// Stores the manager; the component is told when the manager goes away.
  void SetBOManager(TBOManager* value);

  /// Constructs the users of accepted connections (ThxUser by default).
  void SetUserClass(TUserFactory factory);

  // ---- State ----------------------------------------------------------------------
  THxServerState State() const { return FState; }
  /// Set while Active is being changed; received packets are dropped then.
  bool Changing() const { return FChanging; }
  /// ExpectedMaxUsers, or 1 when it is 0.
  uint32_t SweepLimit() const { return FSweepLimit; }
  bool IsActiveState() const { return FState == THxServerState::Active; }

  // ---- User list (nothing, 0 or -1 under soNoUserList) --------------------------
  void LockUserList();
  void UnlockUserList();
  /// With Lock, under the user-list lock; 0 while Inactive.
  int GetUserCount(bool Lock);
  /// The list entry; takes no lock (hold LockUserList around it).
  ThxUser* UserByIndex(int index);
  int IndexOfUser(const ThxUser* user, bool Lock);
  void AddUser(const std::shared_ptr<ThxUser>& user);
  void RemoveUser(const ThxUser* user);
  /// OnFindUser when assigned; otherwise the first listed user whose name
  /// equals Name exactly (case-sensitive).
  std::shared_ptr<ThxUser> FindUser(const std::string& Name, bool Lock, ThxUser* Sender);
  /// One line per listed user that is not closed: name[:group][@address].
  void GetUserList(std::vector<std::string>& List, bool WithGroup, bool WithAddress);
  /// A copy of the list (a snapshot), in list order.
  std::vector<std::shared_ptr<ThxUser>> SnapshotUsers();

  /// Sends a server message to every logged-in user but those excluded. Any
  /// thread. With block, each receiver's running request ends before its copy
  /// is written.
  void SendServerMsgToAll(const std::string& command, const Variant& data,
                          const std::vector<ThxUser*>* exclude = nullptr, bool block = false);

  // ---- Used by the engine and the users -----------------------------------------
  /// Creates the user of an accepted connection through the user class.
  std::shared_ptr<ThxUser> CreateUser(std::shared_ptr<THxConnection> connection);
  /// Sets a new user up: address, event copies, worker. Main thread.
  void ConnectUser(const std::shared_ptr<ThxUser>& user);
  /// Submits a job for the user: to its own worker under tmSingleThread, else
  /// to the server's work manager.
  void QueueWork(const std::shared_ptr<ThxUser>& user, TServerJob job);
  /// The end of a user, once: it is cleaned up (nothing is sent to it or
  /// read from it afterwards) and, while the server is Active, parked in the
  /// released-user list until a sweep lets it go; otherwise let go at once.
  /// The object itself lives while anything still holds it. Any thread.
  void ReleaseUser(const std::shared_ptr<ThxUser>& user);

  // ---- Released users ---------------------------------------------------------------
  /// The parked users (FReleased).
  TDummyList& Released() { return *FReleased; }
  /// A sweep of the parked users with SweepLimit (TDummyList::Sweep); when
  /// it let a batch go, OnSweep is raised. list is the parked list when the
  /// caller holds it locked (Released().LockList()); null locks it here. Any
  /// thread.
  void Sweep(TDummyList::TUserList* list = nullptr);
  /// The process-wide sweep counter (TDummyList::SweepCounter).
  static uint32_t SweepCounter();
  static void SetSweepCounter(uint32_t value);

  /// Registers a user's idle timer, so that the component can stop every
  /// timer and wait for it when it is destroyed.
  void AddIdleTimer(const std::shared_ptr<TTimeOutThread>& timer);
  /// Asks component for the removal notification (see ComponentRemoved).
  void WatchComponent(THxServerComponent* component);
  /// A referenced locker, business-object manager or data provider goes
  /// away: the reference to it is cleared.
  void ComponentRemoved(THxServerComponent* component);
  /// A share of the work manager of the current activation (null before the
  /// first one and under tmSingleThread). Let it go at once: stopping the
  /// manager waits for every share.
  std::shared_ptr<TServerWork> WorkManager();
  /// Hands out per-user works under tmSingleThread (null under the others).
  std::shared_ptr<TUserWorkMgr> SingleWorkManager();
  ThxBroadcast& Broadcaster() { return *FBroadcaster; }
  /// Raised when the engine bound to this component goes away.
  void EngineRemoved(THalvexEngine* engine);

 private:
  /// Stops the work managers of an activation and waits for their jobs.
  static void StopWorkManagers(std::unique_ptr<TSharedServerWork> work, std::shared_ptr<TUserWorkMgr> single);
  /// Ends every idle timer and waits for it.
  void StopIdleTimers();

  friend class TBroadcastJobAccess;

  std::unique_ptr<ThxLockProp> FLockProp;
  std::unique_ptr<ThxDBProp> FDBProp;
  std::unique_ptr<ThxConnectProp> FConnectProp;
  std::unique_ptr<THxPacketOptions> FPacketOptions;
  std::unique_ptr<ThxUnBoundOptions> FUnBoundOptions;
  std::unique_ptr<ThxTlsProp> FTlsProp;

  std::atomic<THxServerState> FState{THxServerState::Inactive};
  std::atomic<bool> FChanging{false};
  std::atomic<uint8_t> FOptions{THxServerOptions{soSyncLogin}.Bits()};
  std::atomic<uint32_t> FExpectedMaxUsers{50};
  std::atomic<uint32_t> FSweepLimit{50};
  std::atomic<uint32_t> FGraceTime{10};
  std::atomic<THxSweepOption> FSweepOption{swoConnect};
  std::atomic<TBOManager*> FBOManager{nullptr};
  std::atomic<THalvexEngine*> FEngine{nullptr};
  TUserFactory FUserClass;

  TUserList FUsers;

  std::unique_ptr<TDummyList> FReleased;
  std::unique_ptr<ThxBroadcast> FBroadcaster;
  std::mutex FTimerLock;  // guards FIdleTimers
  std::vector<std::weak_ptr<TTimeOutThread>> FIdleTimers;
  std::mutex FWatchLock;  // guards FWatched
  std::vector<THxServerComponent*> FWatched;
  std::mutex FWorkLock;  // guards the three work members and FMsgQueue
  std::shared_ptr<TMsgQueueSvr> FMsgQueue;
  std::unique_ptr<TSharedServerWork> FWorkManager;
  std::shared_ptr<TUserWorkMgr> FSingleWorkMgr;
};

/// The class applications instantiate.
class THalvex : public THalvexBase {
 public:
  using THalvexBase::THalvexBase;
};

}  // namespace hx
