// The server component's property objects: connection settings, lock
// settings, database switches and the options of unframed streams. Each knows
// its server. Setters that validate raise the component's fixed texts and keep
// the old value; every other setter is a plain store, read by whatever uses the
// value later (a new user takes its settings when its connection is accepted).
//
// Thread rules: written on the application's thread; read by any thread.
// Plain values are atomics so that a read on a worker never races a write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "HxServerType.h"

namespace hx {

class THalvexBase;
class THxLockBase;
class TTlsContext;
class THxDataProvider;

/// Base of the four property objects: a reference to the owning server.
class THxServerProp {
 public:
  explicit THxServerProp(THalvexBase* server) : FServer(server) {}
  THxServerProp(const THxServerProp&) = delete;
  THxServerProp& operator=(const THxServerProp&) = delete;
  virtual ~THxServerProp() = default;
  THalvexBase* Server() const { return FServer; }

 protected:
  THalvexBase* FServer;
};

/// Port, threads, user limits and the log-in banner.
class ThxConnectProp : public THxServerProp {
 public:
  using THxServerProp::THxServerProp;

  uint32_t Port() const { return FPort; }
  void SetPort(uint32_t value) { FPort = value; }
  /// Worker count for tmThreadPooling and tmSemiPooling.
  uint32_t ThreadCount() const { return FThreadCount; }
  /// 0 is refused while ThreadModel is tmThreadPooling.
  void SetThreadCount(uint32_t value);
  ThxThreadModel ThreadModel() const { return FThreadModel; }
  void SetThreadModel(ThxThreadModel value) { FThreadModel = value; }
  /// Most logged-in users; 0 = no limit.
  uint32_t MaxUsers() const { return FMaxUsers; }
  void SetMaxUsers(uint32_t value) { FMaxUsers = value; }
  /// Seconds without a request before a user is disconnected; 0 = never.
  uint32_t IdleTimeout() const { return FIdleTimeout; }
  void SetIdleTimeout(uint32_t value) { FIdleTimeout = value; }
  bool ResetIdleTimeOnPing() const { return FResetIdleTimeOnPing; }
  void SetResetIdleTimeOnPing(bool value) { FResetIdleTimeOnPing = value; }
  /// Seconds a connection has to complete its log-in before it is closed;
  /// 0 = no limit. Connections of unbound streams log in at accept and are
  /// not affected.
  uint32_t LoginTimeout() const { return FLoginTimeout; }
  void SetLoginTimeout(uint32_t value) { FLoginTimeout = value; }
  /// Most connections that have not logged in yet, in all; a connection
  /// accepted beyond it is closed at once. 0 = no limit.
  uint32_t MaxPendingLogins() const { return FMaxPendingLogins; }
  void SetMaxPendingLogins(uint32_t value) { FMaxPendingLogins = value; }
  /// The same limit per peer address. 0 = no limit.
  uint32_t MaxPendingLoginsPerAddress() const { return FMaxPendingLoginsPerAddress; }
  void SetMaxPendingLoginsPerAddress(uint32_t value) { FMaxPendingLoginsPerAddress = value; }
  /// Sent to every user in its log-in reply.
  std::string Banner() const;
  void SetBanner(const std::string& value);
  /// When not empty, a log-in must name exactly this application.
  std::string AppName() const;
  void SetAppName(const std::string& value);

 private:
  std::atomic<uint32_t> FPort{8899};
  std::atomic<uint32_t> FThreadCount{3};
  std::atomic<ThxThreadModel> FThreadModel{tmSingleSession};
  std::atomic<uint32_t> FMaxUsers{0};
  std::atomic<uint32_t> FIdleTimeout{0};
  std::atomic<bool> FResetIdleTimeOnPing{true};
  std::atomic<uint32_t> FLoginTimeout{10};
  std::atomic<uint32_t> FMaxPendingLogins{64};
  std::atomic<uint32_t> FMaxPendingLoginsPerAddress{16};
  mutable std::mutex FTextLock;  // guards the two strings
  std::string FBanner;
  std::string FAppName;
};

/// Lock settings of the lock service commands.
class ThxLockProp : public THxServerProp {
 public:
  using THxServerProp::THxServerProp;

  /// The lock owner is the user's name instead of its lock identifier.
  bool LockByUserName() const { return FLockByUserName; }
  void SetLockByUserName(bool value) { FLockByUserName = value; }
  /// Passed to the locker when a user is released.
  bool UnLockAllOnDisconnect() const { return FUnLockAllOnDisconnect; }
  void SetUnLockAllOnDisconnect(bool value) { FUnLockAllOnDisconnect = value; }
  THxLockBase* Locker() const { return FLocker; }
  /// Stores the locker; the server is told when the locker goes away.
  void SetLocker(THxLockBase* value);

 private:
  std::atomic<bool> FLockByUserName{false};
  std::atomic<bool> FUnLockAllOnDisconnect{true};
  std::atomic<THxLockBase*> FLocker{nullptr};
};

/// Switches of the data services. With UseDB false no log-in or request
/// touches a data provider.
class ThxDBProp : public THxServerProp {
 public:
  using THxServerProp::THxServerProp;

  bool UseDB() const { return FUseDB; }
  void SetUseDB(bool value) { FUseDB = value; }
  bool AutoConnect() const { return FAutoConnect; }
  void SetAutoConnect(bool value) { FAutoConnect = value; }
  bool AutoDisconnect() const { return FAutoDisconnect; }
  void SetAutoDisconnect(bool value) { FAutoDisconnect = value; }
  THxDataProvider* Dataprovider() const { return FDataprovider; }
  /// Stores the provider; the server is told when the provider goes away.
  void SetDataprovider(THxDataProvider* value);

 private:
  std::atomic<bool> FUseDB{true};
  std::atomic<bool> FAutoConnect{true};
  std::atomic<bool> FAutoDisconnect{true};
  std::atomic<THxDataProvider*> FDataprovider{nullptr};
};

/// Unframed streams instead of packets.
class ThxUnBoundOptions : public THxServerProp {
 public:
  using THxServerProp::THxServerProp;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  ThxUnBoundEnd UnBoundEnd() const { return FUnBoundEnd; }
  void SetUnBoundEnd(ThxUnBoundEnd value) { FUnBoundEnd = value; }
  ThxUnBoundEOFOption EOFOption() const { return FEOFOption; }
  /// Also sets the end marker in use: one zero byte, CR LF, CR, or the
  /// current CustomEOF. A later CustomEOF change does not move the marker.
  void SetEOFOption(ThxUnBoundEOFOption value);
  std::string CustomEOF() const;
  /// A value that is empty after trimming is refused.
  void SetCustomEOF(const std::string& value);
  bool AutoLoggedin() const { return FAutoLoggedin; }
  void SetAutoLoggedin(bool value) { FAutoLoggedin = value; }
  /// The end marker in use (not published).
  std::string EOFMarker() const;

 private:
  std::atomic<bool> FEnabled{false};
  std::atomic<ThxUnBoundEnd> FUnBoundEnd{ubeEOF};
  std::atomic<ThxUnBoundEOFOption> FEOFOption{ubfNull};
  std::atomic<bool> FAutoLoggedin{true};
  mutable std::mutex FTextLock;  // guards the two strings
  std::string FCustomEOF = "<EOF>";
  std::string FEOFMarker = std::string(1, '\0');
};

/// How a server's connections may be encrypted.
enum ThxTlsMode : uint8_t {
  tlsOff,       // plain only: TLS clients are not understood
  tlsOn,        // TLS and plain peers on the same port, told apart by their first bytes
  tlsRequired,  // TLS only: plain connections are closed
};

/// Encryption of the server's connections (TLS 1.3). A mode other than
/// tlsOff needs a context with the server's certificate and key (activation
/// refuses it without one); both are read when the server is activated, so a
/// change applies from the next activation on.
class ThxTlsProp : public THxServerProp {
 public:
  using THxServerProp::THxServerProp;

  ThxTlsMode Mode() const { return FMode; }
  void SetMode(ThxTlsMode value) { FMode = value; }
  std::shared_ptr<const TTlsContext> Context() const;
  void SetContext(std::shared_ptr<const TTlsContext> value);

 private:
  std::atomic<ThxTlsMode> FMode{tlsOff};
  mutable std::mutex FContextLock;  // guards FContext
  std::shared_ptr<const TTlsContext> FContext;
};

}  // namespace hx
