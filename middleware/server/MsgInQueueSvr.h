// The server message queue: an alternative route for server messages to all
// (option soStreaming). It has a distributor of its own and distributes each
// message at once on behalf of the server it serves, unless it is stopping.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HxVariant.h"

namespace hx {

class THalvexBase;
class ThxBroadcast;
class ThxUser;

class TMsgQueueSvr {
 public:
  explicit TMsgQueueSvr(THalvexBase* server);
  /// Sets the stop flag first, then waits for its distributions.
  ~TMsgQueueSvr();

  /// Distributes a server message to all (see THalvexBase::SendServerMsgToAll).
  void Add(const std::string& command, const Variant& data, const std::vector<ThxUser*>* exclude, bool block);
  bool Stopped() const { return FStopped; }

 private:
  THalvexBase* FServer;
  std::unique_ptr<ThxBroadcast> FBroadcaster;
  std::atomic<bool> FStopped{false};
};

}  // namespace hx
