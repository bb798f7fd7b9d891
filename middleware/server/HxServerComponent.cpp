/*
 * Keeps the servers that asked to hear of this component's destruction, each only once, and tells
 * every one of them from the destructor.
 */
#include "HxServerComponent.h"

#include <algorithm>

#include "HalvexBase.h"

namespace hx {

THxServerComponent::~THxServerComponent() {
  std::vector<THalvexBase*> servers;
  {
    std::lock_guard<std::mutex> lock(FLock);
    servers.swap(FServers);
  }
  // These calls run after FLock is released. If ComponentRemoved calls RemoveFreeNotification,
  // that call can take the lock and finds an empty list.
  for (THalvexBase* server : servers) server->ComponentRemoved(this);
}

void THxServerComponent::FreeNotification(THalvexBase* server) {
  std::lock_guard<std::mutex> lock(FLock);
  if (std::find(FServers.begin(), FServers.end(), server) == FServers.end()) FServers.push_back(server);
}

void THxServerComponent::RemoveFreeNotification(THalvexBase* server) {
  std::lock_guard<std::mutex> lock(FLock);
  FServers.erase(std::remove(FServers.begin(), FServers.end(), server), FServers.end());
}

}  // namespace hx
