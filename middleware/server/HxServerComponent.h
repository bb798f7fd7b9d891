// Components that a server component refers to without owning them: the
// locker, the business-object manager and the data provider. When one of them
// is destroyed, every server that refers to it is told and clears its
// reference, so a server never calls a component that no longer exists.
#pragma once

#include <mutex>
#include <vector>

#include "HxStreamBase.h"

namespace hx {

class THalvexBase;

/// Base of the components a server refers to. Registration and destruction
/// happen on the application's thread (where components are created and
/// assigned); the list of servers has its own lock all the same.
class THxServerComponent : public THXBase {
 public:
  THxServerComponent() = default;
  /// Tells every registered server that this component goes away.
  ~THxServerComponent() override;

  /// Asks for the removal notification on behalf of server.
  void FreeNotification(THalvexBase* server);
  /// Withdraws the request (the server goes away first).
  void RemoveFreeNotification(THalvexBase* server);

 private:
  std::mutex FLock;  // guards FServers
  std::vector<THalvexBase*> FServers;
};

/// The data provider of the data services. The data services are not part of
/// this engine; the class exists so that applications can refer to one.
class THxDataProvider : public THxServerComponent {};

}  // namespace hx
