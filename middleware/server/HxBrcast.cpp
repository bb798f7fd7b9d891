/*
 * Sends packets from a server to its users. RunServerMsg sends a SERVERMSG list to every connected
 * user outside an exclusion list, and RelayUserMessage forwards a user's request to the named
 * users, or to all of them, then answers the sender with a result and a counter. Both build one
 * shared packet and hand it to each receiver through DeliverCopy, inside that receiver's
 * BeginUse/EndUse pair. StartThread runs server messages on threads that it reaps later and that
 * WaitThreads joins. The destructor calls WaitThreads.
 */
#include "HxBrcast.h"

#include <algorithm>

#include "HalvexBase.h"
#include "HxUserBase.h"
#include "HxSwallow.h"

namespace hx {

namespace {

// Strips only spaces, not tabs, from both ends: "  a b " gives "a b".
std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return text.substr(first, last - first);
}

}  // namespace

// Splits on commas and trims each piece. Empty pieces between commas are kept, but an empty last
// piece is dropped: "a, b," gives {"a", "b"} and "a,,b" gives {"a", "", "b"}.
std::vector<std::string> SplitUserNames(const std::string& users) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    size_t comma = users.find(',', start);
    if (comma == std::string::npos) {
      std::string last = Trim(users.substr(start));
      if (!last.empty()) names.push_back(last);
      break;
    }
    names.push_back(Trim(users.substr(start, comma - start)));
    start = comma + 1;
  }
  return names;
}

ThxBroadcast::ThxBroadcast(THalvexBase* server, ThxUser* owner) : FServer(server), FOwner(owner) {}

ThxBroadcast::~ThxBroadcast() { WaitThreads(); }

// After FStopped nothing is delivered. An unthreaded copy is written on this thread. A threaded
// one is posted to the receiver's worker, passing block through, and only while the server is
// active.
void ThxBroadcast::DeliverCopy(ThxUser& user, const TSharedPacket& packet, bool threaded, bool block) {
  if (FStopped) return;
  if (!threaded) {
    if (!user.IsClosed()) user.SendShared(packet);
  } else if (!user.IsClosed() && FServer->IsActiveState()) {
    user.PostToUser(packet, block);
  }
}

void ThxBroadcast::RunServerMsg(TBroadcastMsg& job) {
  THalvexBase& server = *job.server;
  // Checked again after the snapshot, so a server that deactivates while the snapshot is taken
  // sends nothing.
  if (!server.IsActiveState()) return;
  std::vector<std::shared_ptr<ThxUser>> users = server.SnapshotUsers();
  if (!server.IsActiveState()) return;

  TmList list(&server);
  list.AddString("TYPE", "SERVERMSG");
  list.AddString("COMMAND", job.command);
  if (!job.data.IsNull()) list.AddVariant("DATA", job.data);
  list.AddInteger("ID", 0);
  const TSharedPacket packet = BuildPacket(server, list);

  for (const std::shared_ptr<ThxUser>& user : users) {
    if (FStopped || !server.IsActiveState()) break;
    try {
      // Exclusions are matched by the user object's address, not by name.
      if (std::find(job.exclusion.begin(), job.exclusion.end(), user.get()) != job.exclusion.end()) continue;
      // A user whose BeginUse fails is skipped. One that succeeds gets the matching EndUse below,
      // and the inner try makes sure of that.
      if (user->IsClosed() || !user->IsConnected() || !user->BeginUse()) continue;
      bool locked = false;
      bool posted = false;
      // An unthreaded blocking copy is written under the receiver's request lock, so it falls
      // between that receiver's requests.
      if (job.block && !job.threaded) {
        if (!InsideRequest()) {
          user->LockRequests();
          locked = true;
        } else if (user->TryLockRequests()) {
          locked = true;  // free, or our own request's lock (re-entrant)
        } else {
          // Another request holds it, and this thread is inside a request
          // itself: waiting could close a cycle with a distribution of that
          // user, so the copy is written on the receiver's worker after its
          // running request instead.
          user->PostToUser(packet, true);
          posted = true;
        }
      }
      // Catching here lets UnlockRequests and EndUse still run when the delivery throws.
      try {
        if (!posted) DeliverCopy(*user, packet, job.threaded, job.block);
      } catch (...) {
        LogSwallowed("ThxBroadcast::RunServerMsg");
      }
      if (locked) user->UnlockRequests();
      user->EndUse();
    } catch (...) {
      // One receiver's failure does not stop the others.
      LogSwallowed("ThxBroadcast::RunServerMsg");
    }
  }
}

void ThxBroadcast::RelayUserMessage(ThxUser& sender, TmList& request) {
  THalvexBase& server = *FServer;
  Reset();
  TBroadcastMsg job;
  job.sender = sender.shared_from_this();
  job.server = &server;
  // The request's items move into the job, which leaves the request empty.
  TmList::MoveItems(request, job.relayList);
  TmList& relay = job.relayList;
  try {
    job.block = relay.GetByteByName("BLOCK", 0) != 0;
    job.threaded = relay.GetByteByName("THREADED", 0) != 0;
    const bool noResult = relay.GetByteByName("NORESULT", 0) != 0;
    TRelayReceivers receivers;
    if (server.OnAcceptRelay) {
      bool accept = true;
      server.OnAcceptRelay(&server, &sender, relay, receivers, accept);
      if (!accept) {
        if (!noResult && !sender.IsClosed()) sender.SendResult(false, kRelayRefusedText, kRelayRefusedCode);
        return;
      }
    }
    // A receiver the application did not rule out.
    auto allowed = [&receivers](const ThxUser& user) { return !receivers || receivers(user); };
    if (server.OnRelayMessage) {
      Variant extra = Variant::Null();
      server.OnRelayMessage(&server, &sender, extra);
      if (!extra.IsNull()) relay.AddVariant("DATAEX", extra);
    }
    if (sender.IsClosed()) return;

    // No USERS value sends to everyone except the sender, in the else branch.
    std::vector<std::string> names = SplitUserNames(relay.GetStringByName("USERS", ""));
    relay.AddInteger("ID", 0);
    // Built after DATAEX is added, so every receiver gets the extra data.
    const TSharedPacket packet = BuildPacket(server, relay);
    int32_t counter = 0;

    if (!names.empty()) {
      std::vector<std::shared_ptr<ThxUser>> attached(names.size());
      // The same name given twice is found twice here. In the snapshot search below, only the
      // first of the two slots is filled, so the second is reported as undelivered.
      if (server.OnFindUser) {
        // The relaying user is passed as the search's Sender.
        for (size_t i = 0; i < names.size(); ++i) attached[i] = server.FindUser(names[i], true, &sender);
      } else {
        std::vector<std::shared_ptr<ThxUser>> users = server.SnapshotUsers();
        for (const std::shared_ptr<ThxUser>& user : users) {
          if (sender.IsClosed()) break;
          if (user.get() == &sender || user->IsClosed()) continue;
          const std::string name = user->FUserInfo.UserName();
          for (size_t i = 0; i < names.size(); ++i) {
            if (SameNameAscii(names[i], name)) {
              attached[i] = user;  // a later user of the same name replaces an earlier one
              break;
            }
          }
        }
      }
      // Walks backward so that erasing names[i] leaves the lower indices, still to be visited, in
      // line with attached. Names still left at the end are those not reached: of {"a","b","c"},
      // if only "b" is delivered, {"a","c"} remains.
      for (size_t i = names.size(); i-- > 0;) {
        if (!server.IsActiveState()) break;
        const std::shared_ptr<ThxUser>& user = attached[i];
        if (!user || user.get() == &sender || !allowed(*user) || !user->IsConnected() || !user->BeginUse()) continue;
        // A receiver that closed after BeginUse ends the whole relay, and no reply is sent.
        if (user->IsClosed()) {
          user->EndUse();
          return;
        }
        try {
          DeliverCopy(*user, packet, job.threaded, job.block);
        } catch (...) {
          // Ends the use before rethrowing so the count stays balanced. The outer catch then sends
          // the error reply.
          user->EndUse();
          throw;
        }
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
        ++counter;
        user->EndUse();
      }
    } else {
      std::vector<std::shared_ptr<ThxUser>> users = server.SnapshotUsers();
      // A failure here is swallowed, so the reply is still sent and reports the count delivered so
      // far.
      try {
        for (const std::shared_ptr<ThxUser>& user : users) {
          if (!server.IsActiveState()) break;
          if (user.get() == &sender || user->IsClosed() || !allowed(*user) || !user->BeginUse()) continue;
          if (user->IsClosed()) {
            user->EndUse();
            return;
          }
          try {
            DeliverCopy(*user, packet, job.threaded, job.block);
          } catch (...) {
            user->EndUse();
            throw;
          }
          ++counter;
          user->EndUse();
        }
      } catch (...) {
        // An exception ends the loop; the reply reports what was delivered.
        LogSwallowed("ThxBroadcast::RelayUserMessage");
      }
    }

    if (noResult || sender.IsClosed()) return;
    // The emptied relay list is reused for the reply. RESULT is 1 only when no name is left
    // undelivered.
    relay.Clear();
    relay.AddInteger("ID", sender.RequestID());
    relay.AddByte("RESULT", names.empty() ? 1 : 0);
    if (!names.empty()) {
      std::string message = "Can not send messages to following users.\r\n";
      for (const std::string& name : names) message += name + "\r\n";
      relay.AddString("MSG", message);
    }
    relay.AddInteger("COUNTER", counter);
    sender.SendList(relay);
  } catch (...) {
    // This error reply is sent whether or not NORESULT was set.
    try {
      sender.SendResult(false, "Error while sending messages.", 0);
    } catch (...) {
      LogSwallowed("ThxBroadcast::RelayUserMessage");
    }
  }
}

// Joins only the threads whose done flag is set. That flag is the last thing the thread body sets,
// so each join returns at once.
void ThxBroadcast::ReapThreads() {
  // FLock held.
  for (auto it = FThreads.begin(); it != FThreads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = FThreads.erase(it);
    } else {
      ++it;
    }
  }
}

void ThxBroadcast::StartThread(std::unique_ptr<TBroadcastMsg> job) {
  std::lock_guard<std::mutex> lock(FLock);
  // Reaping here keeps FThreads from growing with finished threads.
  ReapThreads();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The job is held by the thread's lambda through this shared pointer, so it lives as long as the
  // thread runs.
  std::shared_ptr<TBroadcastMsg> shared(std::move(job));
  FThreads.push_back(TBrThread{std::thread([this, shared, done] {
                                 try {
                                   RunServerMsg(*shared);
                                 } catch (...) {
                                   LogSwallowed("ThxBroadcast::StartThread");
                                 }
                                 *done = true;
                               }),
                               done});
}

// Swaps the list out under the lock so the joins do not hold FLock. A thread started after the
// swap is not joined by this call.
void ThxBroadcast::WaitThreads() {
  std::vector<TBrThread> threads;
  {
    std::lock_guard<std::mutex> lock(FLock);
    threads.swap(FThreads);
  }
  for (TBrThread& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

}  // namespace hx
