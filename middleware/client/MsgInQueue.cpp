/*
 * Holds a request's outgoing messages on a single-thread work manager that starts at construction.
 * Each message is carried by a work unit and handed to the request's SendQueued on that worker.
 * Stop halts the worker and clears what is still waiting. The destructor stops the queue first and
 * then destroys the work.
 */
#include "MsgInQueue.h"

#include "HxRequest.h"
#include "SingleThread.h"

namespace hx {

TMsgQueue::TMsgQueue(TSocketRequest* request) : FRequest(request), FWork(std::make_unique<TSingleWork>()) {
  FWork->Start();
}

TMsgQueue::~TMsgQueue() {
  Stop();
  // Destroying the work waits for a message still being written.
  FWork.reset();
}

void TMsgQueue::QueueUserMsg(const std::string& command, const Variant& data, const std::string& users) {
  Queue(std::make_unique<TMsgInQueue>(TMsgInQueue::mkUserMsg, command, data, users));
}

void TMsgQueue::QueueClientMsg(const std::string& command, const Variant& data) {
  Queue(std::make_unique<TMsgInQueue>(TMsgInQueue::mkClientMsg, command, data));
}

void TMsgQueue::Queue(std::unique_ptr<TMsgInQueue> item) {
  // The lambda captures the raw request pointer, not this queue, so the request has to outlive
  // every queued unit.
  TSocketRequest* request = FRequest;
  FWork->ThrowWork(nullptr, Variant(), true, TWorkObject(item.release()),
                   [request](THXThread*, Variant&, const TWorkObject& obj) {
                     if (const TMsgInQueue* message = obj.As<TMsgInQueue>()) request->SendQueued(*message);
                   });
}

void TMsgQueue::Stop() {
  FWork->StopWork();
  FWork->ClearQueue();
}

size_t TMsgQueue::QueueCount() const { return FWork->QueueCount(); }

}  // namespace hx
