// The outgoing queue of a request with doStreaming: messages to users and to
// the server are handed over at once and written, in order, by a worker
// thread of their own.
#pragma once

#include <memory>
#include <string>

#include "HxVariant.h"

namespace hx {

class TSingleWork;
class TSocketRequest;

/// One queued message. Owned by the work unit that carries it.
class TMsgInQueue {
 public:
  enum TKind { mkUserMsg, mkClientMsg };

  TMsgInQueue(TKind kind, std::string command, Variant data, std::string users = {})
      : Kind(kind), Command(std::move(command)), Data(std::move(data)), Users(std::move(users)) {}

  TKind Kind;
  std::string Command;
  Variant Data;
  /// Receivers of a user message (comma-separated; empty for everyone else).
  std::string Users;
};

/// The queue: a single-thread work manager created and started with it.
///
/// Threads: QueueUserMsg and QueueClientMsg are safe from any thread and
/// return at once; the send step runs on the queue's worker, one message
/// after another in queuing order. Stop and destruction come from the
/// request's thread (or the thread that ended the connection).
class TMsgQueue {
 public:
  explicit TMsgQueue(TSocketRequest* request);
  /// Stops the worker (a message being written finishes) and frees what is
  /// still queued.
  ~TMsgQueue();
  TMsgQueue(const TMsgQueue&) = delete;
  TMsgQueue& operator=(const TMsgQueue&) = delete;

  void QueueUserMsg(const std::string& command, const Variant& data, const std::string& users);
  void QueueClientMsg(const std::string& command, const Variant& data);
  /// Stops the worker and frees every queued message; messages queued
  /// afterwards are dropped.
  void Stop();
  /// Messages waiting to be written.
  size_t QueueCount() const;

 private:
  void Queue(std::unique_ptr<TMsgInQueue> item);

  TSocketRequest* const FRequest;
  std::unique_ptr<TSingleWork> FWork;
};

}  // namespace hx
