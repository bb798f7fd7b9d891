// TRequestBase: the abstract client component. It holds the request
// identifier counter, the outgoing list in which requests are built and the
// reply list into which the matched reply is moved, and declares the
// operations every request offers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "HxList.h"
#include "HxStreamBase.h"
#include "HxVariant.h"

namespace hx {

class TStream;

class TRequestBase : public THXStreamBase {
 public:
  TRequestBase();
  ~TRequestBase() override;

  /// Connects (true) or disconnects (false). Here it only restarts the
  /// identifier counter when the state changes.
  virtual void SetConnected(bool value);
  virtual bool GetConnected() = 0;
  /// Seconds of the connect and reply limit; 0 here.
  virtual int GetTimeOut() { return 0; }
  /// Sends an already encoded request (see TSocketRequest).
  virtual bool RawSend(TStream& input, TStream* output, bool wait) = 0;
  /// Sets Connected to true and returns Connected. When that raises, it
  /// disconnects and raises again when raiseOnError is set, else returns false.
  virtual bool Connect(bool raiseOnError);
  /// SetConnected(false).
  virtual void Disconnect();
  virtual bool CheckLock(const std::string& name) = 0;
  virtual bool Lock(const std::string& name, int32_t seconds) = 0;
  virtual bool Unlock(const std::string& name, int32_t seconds) = 0;
  virtual void GetTableNames(std::vector<std::string>& list, bool systemTables) = 0;
  virtual bool StartTransaction() = 0;
  virtual bool Commit() = 0;
  virtual bool Rollback() = 0;
  virtual bool InTransaction() = 0;
  virtual bool SendClientMsgWait(const std::string& command, const Variant& data, Variant& result) = 0;
  virtual void Send(TmList& list) = 0;
  virtual int64_t GetUniqueID(const std::string& field, int32_t increment) = 0;
  virtual bool SendWait(TmList* replyList, int32_t requestId, int32_t timeOut) = 0;
  /// Increments the identifier counter, stores the new value in LastID and
  /// returns it. The counter starts at 0 and is never reset by a connection,
  /// so identifiers grow over the component's life. Any thread.
  virtual int32_t NextID();

  bool Connected() { return GetConnected(); }
  /// The identifier of the last request built. Any thread.
  int32_t LastID() const { return FLastID.load(); }

 protected:
  std::atomic<int32_t> FIDCounter{0};
  std::atomic<int32_t> FLastID{0};
  /// One shared list in which requests are built. Not locked: the
  /// operations that fill it must not run on two threads at once.
  TmList FOutList;
  /// The matched reply (guarded by the socket request's pending lock).
  TmList FReplyList;
};

}  // namespace hx
