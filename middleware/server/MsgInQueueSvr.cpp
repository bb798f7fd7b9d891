/*
 * Hands each server message at once to a distributor of its own. The destructor sets the stop flag
 * before waiting for that distributor's threads.
 */
#include "MsgInQueueSvr.h"

#include "HalvexBase.h"
#include "HxBrcast.h"

namespace hx {

TMsgQueueSvr::TMsgQueueSvr(THalvexBase* server)
    : FServer(server), FBroadcaster(std::make_unique<ThxBroadcast>(server)) {}

TMsgQueueSvr::~TMsgQueueSvr() {
  FStopped = true;
  FBroadcaster->SetStopped(true);
  FBroadcaster->WaitThreads();
}

void TMsgQueueSvr::Add(const std::string& command, const Variant& data, const std::vector<ThxUser*>* exclude,
                       bool block) {
  // Once stopped, messages are dropped silently; a null exclude excludes nobody.
  if (FStopped) return;
  TBroadcastMsg job;
  job.server = FServer;
  job.command = command;
  job.data = data;
  if (exclude) job.exclusion.assign(exclude->begin(), exclude->end());
  job.block = block;
  FBroadcaster->RunServerMsg(job);
}

}  // namespace hx
