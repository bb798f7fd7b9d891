/*
 * Ties an engine to its server: the piece size of outgoing packets comes from the server's packet
 * options, and a closed connection is sent by its login state to removal from the user list, the
 * OnDisconnect notification and release.
 */
#include "HxEngine.h"

#include "HalvexBase.h"
#include "HxSwallow.h"
#include "HxUserBase.h"

namespace hx {

THalvexEngine::~THalvexEngine() { UnbindServer(); }

void THalvexEngine::UnbindServer() {
  THalvexBase* server = FServer.load();
  if (server) server->EngineRemoved(this);
  FServer = nullptr;
}

size_t THalvexEngine::SegmentSize() const {
  THalvexBase* server = FServer.load();
  if (!server || !server->PacketOptions().UseSegmentPacket()) return 0;
  return server->PacketOptions().SegmentPacketSize();
}

void THalvexEngine::ConnectionClosed(const std::shared_ptr<ThxUser>& user) {
  THalvexBase* server = FServer.load();
  if (!user) return;
  if (!server) {
    user->CleanupUser();
    return;
  }
  if (!user->LoggedIn()) {
    server->ReleaseUser(user);
    return;
  }
  // Each step is caught on its own, so a failing removal still lets OnDisconnect run, and
  // ReleaseUser at the end runs whatever either of them throws.
  try {
    user->MarkClosed();
    try {
      if (server->IsActiveState() && !server->HasOption(soNoUserList)) server->RemoveUser(user.get());
    } catch (...) {
      LogSwallowed("THalvexEngine::ConnectionClosed");
    }
    try {
      if (server->OnDisconnect) server->OnDisconnect(server, user.get());
    } catch (...) {
      LogSwallowed("THalvexEngine::ConnectionClosed");
    }
  } catch (...) {
    LogSwallowed("THalvexEngine::ConnectionClosed");
  }
  server->ReleaseUser(user);
}

}  // namespace hx
