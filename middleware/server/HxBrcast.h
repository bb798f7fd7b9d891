// Distribution of one message to many users: server messages to all
// (SendServerMsgToAll) and relays of user messages ("BROADCAST"). A
// distributor builds the packet once and writes the same bytes to every
// receiver, directly from the distributing thread or by posting them to the
// receiver's own worker.
//
// Blocked deliveries and deadlock: a blocked server message holds a
// receiver's request lock while writing to it, so it waits for that
// receiver's running request. A distributor that is itself inside a request
// (it holds its own user's request lock) never waits for another user's
// request lock: it tries it, and when it is taken, posts the copy to that
// receiver's worker with block, where it is written after the running request
// ends. So two users' blocked messages can never wait for each other. The
// distributor's own request lock is re-entrant, so a request's message to all
// does not wait for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HxList.h"
#include "HxOutQueue.h"
#include "HxVariant.h"

namespace hx {

class THalvexBase;
class ThxUser;

/// One distribution.
struct TBroadcastMsg {
  /// The relaying user (user messages only).
  std::shared_ptr<ThxUser> sender;
  THalvexBase* server = nullptr;
  /// Command and payload of a server message (Null: no "DATA").
  std::string command;
  Variant data = Variant::Null();
  /// The user message to relay (user messages only).
  TmList relayList;
  /// Users that do not get a server message (a copy of the caller's list).
  std::vector<const ThxUser*> exclusion;
  bool block = false;
  bool threaded = false;
};

/// The distributor of a server component, of a user (its relays) or of the
/// server message queue: its owner, a lock and a stop mark.
class ThxBroadcast {
 public:
  explicit ThxBroadcast(THalvexBase* server, ThxUser* owner = nullptr);
  /// Waits for the distribution threads it started.
  ~ThxBroadcast();
  ThxBroadcast(const ThxBroadcast&) = delete;
  ThxBroadcast& operator=(const ThxBroadcast&) = delete;

  /// A set stop mark ends running distributions and sends nothing more.
  void SetStopped(bool value) { FStopped = value; }
  bool Stopped() const { return FStopped; }
  /// Clears the relay state kept between two requests (nothing at present).
  void Reset() {}

  /// Carries out a server-message job on the calling thread.
  void RunServerMsg(TBroadcastMsg& job);
  /// Carries a job out on a thread of its own (TBrThread); returns at once.
  void StartThread(std::unique_ptr<TBroadcastMsg> job);
  /// Relays a "BROADCAST" request of sender (on the sender's worker, with its
  /// request lock held). The request list ends empty.
  void RelayUserMessage(ThxUser& sender, TmList& request);
  /// Waits for every distribution thread started so far.
  void WaitThreads();

 private:
  /// Writes (or posts) one copy to a receiver; false when stopped.
  void DeliverCopy(ThxUser& user, const std::shared_ptr<const std::vector<uint8_t>>& packet, bool threaded,
                   bool block);
  void ReapThreads();

  THalvexBase* FServer;
  ThxUser* FOwner;
  std::atomic<bool> FStopped{false};
  std::mutex FLock;  // guards FThreads
  struct TBrThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<TBrThread> FThreads;
};

/// The failed reply to a relay that OnAcceptRelay refused.
constexpr int32_t kRelayRefusedCode = 99110;
constexpr const char* kRelayRefusedText = "The server does not relay this message from this user.";

/// Splits "USERS" at commas, trimming spaces around each name. An empty
/// remainder after the last comma adds no name; an empty name between two
/// commas stays.
std::vector<std::string> SplitUserNames(const std::string& users);

}  // namespace hx
