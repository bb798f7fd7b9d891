// Plug-ins: server components that answer "PLUGIN" requests for a service
// name. The application supplies the plug-in for each request through the
// server's OnNeedPlugin; the plug-in loads the request bytes and fills a
// TpiList, which travels back to the client in the reply.
//
// A plug-in object serves one request at a time: the server holds its lock
// from BeginRequest to EndRequest, the sending of the reply included, so two
// users that share one plug-in are served one after the other.
#pragma once

#include <mutex>
#include <string>

#include "HxDataList.h"
#include "HxStreamBase.h"

namespace hx {

class ThxUser;
class TStream;

/// Base of every plug-in.
class THxPlugin : public THXBase {};

/// A plug-in of the server. Applications derive from it.
class THxServerPlugin : public THxPlugin {
 public:
  std::string ServiceName() const;
  /// Stores the text (the server sets it to the request's "SVCNAME").
  virtual void SetServiceName(const std::string& value);
  /// Reads the request bytes (the stream is at its start).
  virtual void LoadRequest(TStream& stream) = 0;
  /// Carries the request out for user, filling data; the answer travels to
  /// the client as "PLRESULT".
  virtual bool Execute(ThxUser* user, TpiList& data) = 0;
  /// Called before LoadRequest and after the reply, both under the lock.
  virtual void BeginRequest(ThxUser* user);
  virtual void EndRequest(ThxUser* user);

  /// Held by the server from BeginRequest to EndRequest.
  std::recursive_mutex& Lock() { return FLock; }

 private:
  mutable std::mutex FNameLock;  // guards FServiceName
  std::string FServiceName;
  std::recursive_mutex FLock;
};

}  // namespace hx
