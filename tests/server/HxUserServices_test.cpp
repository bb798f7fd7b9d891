// The service commands over loopback: unique identifiers, the lock commands
// with their checks, owner names and cuts, the release of an owner's locks,
// business objects with the name and argument split, and plug-ins. Also the
// in-memory locker, the comma-text split and the removal notification.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BOItems.h"
#include "HxDataList.h"
#include "HxMemoryLocker.h"
#include "HxParams.h"
#include "HxPlugins.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

// What a reply says.
struct Reply {
  // Stays false when Ask gets no packet within its wait or the connection ends, and every other
  // field then keeps its default.
  bool received = false;
  int32_t id = 0;
  // A reply that arrived always overwrites this: Ask reads RESULT with a default of 9. So -1
  // appears only when nothing arrived, and 9 only when a reply had no RESULT.
  int result = -1;
  std::string msg;
  // Lets a test tell an ERRCODE of 0 from no ERRCODE at all, since errCode reads as 0 in both
  // cases.
  bool hasErrCode = false;
  int32_t errCode = 0;
};

Reply Ask(TestClient& client, TmList& request, int millis = kWaitMillis) {
  client.Send(request);
  TmList list;
  Reply r;
  if (!client.Read(list, millis)) return r;
  r.received = true;
  r.id = list.GetIntegerByName("ID", -1);
  r.result = list.GetByteByName("RESULT", 9);
  r.msg = list.GetStringByName("MSG", "<none>");
  // Find gives a non-negative index only when the entry exists.
  r.hasErrCode = list.Find("ERRCODE") >= 0;
  r.errCode = list.GetIntegerByName("ERRCODE", 0);
  return r;
}

// A locker that records its calls and answers as told.
class TRecordingLocker : public THxLockBase {
 public:
  // One recorded call. op names the method. time is filled only for Lock and unlockAll only for
  // ReleaseOwner; the rest stay at their defaults.
  struct Call {
    std::string op, name, owner;
    int32_t time = 0;
    bool unlockAll = false;
  };
  // Each answering method records first and then returns answer, so a test can switch the locker
  // between granting and refusing.
  bool Lock(const std::string& name, const std::string& owner, int32_t lockTime) override {
    Record({"Lock", name, owner, lockTime, false});
    return answer;
  }
  bool Unlock(const std::string& name, const std::string& owner) override {
    Record({"Unlock", name, owner, 0, false});
    return answer;
  }
  bool CheckLock(const std::string& name, const std::string& owner) override {
    Record({"CheckLock", name, owner, 0, false});
    return answer;
  }
  // Records with an empty name, because a release names only the owner.
  void ReleaseOwner(const std::string& owner, bool unlockAll) override {
    Record({"ReleaseOwner", "", owner, 0, unlockAll});
  }
  // Returns a copy taken under the mutex. The server records from its own thread while the test
  // reads from the test thread.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  // Atomic because the test thread sets it while the server thread reads it.
  std::atomic<bool> answer{true};

 private:
  void Record(Call call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::move(call));
  }
  std::mutex lock;
  std::vector<Call> calls;
};

// The Execute outcome depends only on the loaded request text. Destruction bumps the optional
// counter, so a test can see when the server frees a plug-in it was told to free.
class TEchoPlugin : public THxServerPlugin {
 public:
  explicit TEchoPlugin(std::atomic<int>* freed = nullptr) : freed_(freed) {}
  ~TEchoPlugin() override {
    if (freed_) ++*freed_;
  }
  void LoadRequest(TStream& stream) override {
    // The string is sized to the stream's Size() before the read fills it. An empty payload
    // therefore leaves request empty, which makes Execute return false.
    request.assign(static_cast<size_t>(stream.Size()), '\0');
    stream.Read(request.data(), stream.Size());
  }
  bool Execute(ThxUser* user, TpiList& data) override {
    // The text "throw" drives the failure path. An empty request returns false without entries.
    // Any other request adds exactly two entries, ECHO and USER.
    if (request == "throw") throw std::runtime_error("plug-in failed");
    if (request.empty()) return false;
    data.Add("ECHO", 3, Variant(request));
    data.Add("USER", 3, Variant(user->FUserInfo.UserName()));
    return true;
  }
  // The counters are atomic because the server thread bumps them while the test thread polls them.
  void BeginRequest(ThxUser*) override { ++begins; }
  void EndRequest(ThxUser*) override { ++ends; }

  std::string request;
  std::atomic<int> begins{0}, ends{0};

 private:
  // Null for the fixture's shared instance, which no one counts.
  std::atomic<int>* freed_;
};

// Every fixture member is created before SetUp runs, so SetUp and the test body can set handlers
// on h.server before Start activates it.
class Services : public ::testing::Test {
 protected:
  // Activates the server on the shared loop, then connects and logs in ann. Tests that change the
  // locker, manager or handlers do so before calling this.
  void Start() {
    h.Start();
    ann = std::make_unique<TestClient>(h.port);
    ASSERT_TRUE(ann->Login("ann", ""));
  }
  // The handler is installed before any connection exists, so disconnects counts every connection
  // that ends. It runs on the server's thread, hence the atomic counter.
  void SetUp() override { h.server->OnDisconnect = [this](THalvexBase*, ThxUser*) { ++disconnects; }; }

  // Components outlive the server that uses them (declared before it).
  TRecordingLocker locker;
  THxMemoryLocker memoryLocker;
  TBOManager manager;
  TEchoPlugin plugin;
  ServerHarness h;
  // Declared after h, so ann is destroyed first and its connection closes before the server goes
  // away.
  std::unique_ptr<TestClient> ann;
  std::atomic<int> disconnects{0};
};

// ---- Unique identifiers ----------------------------------------------------------------

TEST_F(Services, UniqueIdentifiers) {
  Start();
  // Without a handler: 0.
  TmList request = Request("UNIQUEID", 3);
  // With FIELD given but no OnGetUniqueID handler, the reply succeeds with DATA 0.
  request.AddString("FIELD", "ORDERNO");
  ann->Send(request);
  TmList reply;
  ASSERT_TRUE(ann->Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 9), 1);
  EXPECT_EQ(reply.GetInt64ByName("DATA", -1), 0);

  // Without FIELD the request fails with both a message and an error code.
  TmList missing = Request("UNIQUEID");
  Reply r = Ask(*ann, missing);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.msg, "Fieldname is not valid");
  EXPECT_EQ(r.errCode, 11262);
}

TEST_F(Services, UniqueIdentifiersFromTheHandler) {
  std::mutex lock;
  int64_t next = 100;
  std::vector<std::pair<std::string, int32_t>> seen;
  // Adds each increment to a running total and returns the new total. It also records the field
  // and increment it was asked for, under the lock, because it runs on the server's thread.
  h.server->OnGetUniqueID = [&](THalvexBase*, ThxUser*, const std::string& id, int32_t inc, int64_t& value) {
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(id, inc);
    next += inc;
    value = next;
  };
  Start();
  TmList first = Request("UNIQUEID");
  first.AddString("FIELD", "A");
  ann->Send(first);
  TmList reply;
  ASSERT_TRUE(ann->Read(reply));
  EXPECT_EQ(reply.GetInt64ByName("DATA", -1), 101);  // IDINC defaults to 1
  TmList second = Request("UNIQUEID");
  second.AddString("FIELD", "B");
  // Trace: the first request without IDINC moved next from 100 to 101. This one adds 10, giving
  // 111.
  second.AddInteger("IDINC", 10);
  ann->Send(second);
  ASSERT_TRUE(ann->Read(reply));
  EXPECT_EQ(reply.GetInt64ByName("DATA", -1), 111);
  // Taken so that reading seen cannot overlap a late handler call.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{{"A", 1}, {"B", 10}}));
}

// ---- Locks -------------------------------------------------------------------------------

TmList LockRequest(const std::string& type, const std::string& name, bool withName = true) {
  // The lock name travels in DATA under ID 11. With withName false, DATA is left out altogether.
  TmList request = Request(type, 11);
  if (withName) request.AddString("DATA", name);
  return request;
}

TEST_F(Services, LockCommandsCheckTheLockerAndTheNameInTheirOwnOrder) {
  // LOCK and UNLOCK check the locker before the name, while CHKLOCK checks the name first. CHKLOCK
  // also uses different texts, so each case pins the check order as well as the message and code.
  struct Case {
    std::string type;
    std::string name;
    bool withLocker;
    std::string msg;
    int32_t errCode;
  } cases[] = {
      {"LOCK", "", false, "Invalid locker", 11310},  // the locker is checked first
      {"UNLOCK", "doc", false, "Invalid locker", 11310},
      {"LOCK", "", true, "Invalid Lock Name", 11320},
      {"UNLOCK", "", true, "Invalid Lock Name", 11320},
      {"CHKLOCK", "", false, "Invalid lockname", 11320},  // the name is checked first
      {"CHKLOCK", "doc", false, "No locker assigned to server", 11310},
      {"CHKLOCK", "", true, "Invalid lockname", 11320},
  };
  // Read on the server's thread from inside OnSelectLocker, so it is atomic.
  std::atomic<bool> withLocker{false};
  // A locker is configured, so the only way to have none is for the handler to clear its choice.
  h.server->LockProp().SetLocker(&locker);
  h.server->OnSelectLocker = [&](THalvexBase*, ThxUser*, THxLockBase*& chosen) {
    if (!withLocker) chosen = nullptr;  // an answer of none counts
  };
  Start();
  // One connection serves all cases in turn, so any case that closed it would fail every later
  // one.
  for (const Case& c : cases) {
    withLocker = c.withLocker;
    TmList request = LockRequest(c.type, c.name);
    Reply r = Ask(*ann, request);
    ASSERT_TRUE(r.received) << c.type;
    EXPECT_EQ(r.id, 11);
    EXPECT_EQ(r.result, 0) << c.type << " '" << c.name << "'";
    EXPECT_EQ(r.msg, c.msg) << c.type << " '" << c.name << "'";
    EXPECT_EQ(r.errCode, c.errCode) << c.type << " '" << c.name << "'";
  }
  // No case reaches the locker: each request fails a check before any locker call.
  EXPECT_TRUE(locker.Calls().empty());
}

TEST_F(Services, LockerAnswersBecomeTheReply) {
  struct Case {
    std::string type;
    bool answer;
    int result;
    bool hasErrCode;
    int32_t errCode;
  } cases[] = {
      {"LOCK", true, 1, false, 0},       {"LOCK", false, 0, true, -1},  // a refusal: -1, empty text
      {"UNLOCK", true, 1, false, 0},     {"UNLOCK", false, 0, true, -1},
      {"CHKLOCK", true, 1, false, 0},    {"CHKLOCK", false, 0, true, 11330},
  };
  // Only the locker's answer varies between cases; the name is always "doc".
  h.server->LockProp().SetLocker(&locker);
  Start();
  for (const Case& c : cases) {
    locker.answer = c.answer;
    TmList request = LockRequest(c.type, "doc");
    Reply r = Ask(*ann, request);
    EXPECT_EQ(r.result, c.result) << c.type << " " << c.answer;
    EXPECT_EQ(r.msg, "") << c.type;
    // A grant carries no ERRCODE. A refused LOCK or UNLOCK carries -1, and a refused CHKLOCK
    // carries 11330.
    EXPECT_EQ(r.hasErrCode, c.hasErrCode) << c.type << " " << c.answer;
    EXPECT_EQ(r.errCode, c.errCode) << c.type << " " << c.answer;
  }
}

TEST_F(Services, LockNamesAndTimes) {
  // Set on the locker itself; it is used for a LOCK that has no LOCKTIME.
  locker.SetLockTimeOut(1234);
  h.server->LockProp().SetLocker(&locker);
  Start();
  // 300 characters, longer than the 255 that LOCK keeps.
  const std::string longName(300, 'n');
  TmList withTime = LockRequest("LOCK", longName);
  withTime.AddInteger("LOCKTIME", 5000);
  ASSERT_TRUE(Ask(*ann, withTime).received);
  TmList withoutTime = LockRequest("LOCK", "doc");
  ASSERT_TRUE(Ask(*ann, withoutTime).received);
  TmList check = LockRequest("CHKLOCK", longName);
  ASSERT_TRUE(Ask(*ann, check).received);
  std::vector<TRecordingLocker::Call> calls = locker.Calls();
  // The two LOCKs and the CHKLOCK, recorded in the order they were asked.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, std::string(255, 'n'));  // cut for Lock
  EXPECT_EQ(calls[0].time, 5000);
  EXPECT_EQ(calls[1].time, 1234);  // the locker's LockTimeOut
  EXPECT_EQ(calls[2].name, longName);  // CheckLock gets it whole
}

TEST_F(Services, OwnerNamesAndTheirRewrite) {
  h.server->LockProp().SetLocker(&locker);
  h.Start();
  TestClient plain(h.port), withLockID(h.port), other(h.port);
  ASSERT_TRUE(plain.Login("ann", ""));
  // Built by hand because Login cannot send a LOCKID.
  TmList login = Request("LOGIN", 1);
  login.AddString("USERNAME", "ann");
  login.AddString("LOCKID", "desk-7");
  withLockID.Send(login);
  TmList reply;
  ASSERT_TRUE(withLockID.Read(reply));
  ASSERT_TRUE(other.Login("ann", ""));

  // Ask waits for the reply, so the locker call made for this request is already the last one
  // recorded.
  auto ownerOf = [&](TestClient& client) {
    TmList request = LockRequest("LOCK", "doc");
    EXPECT_TRUE(Ask(client, request).received);
    return locker.Calls().back().owner;
  };
  // Without LockByUserName: the LOCKID, or a number of the connection, so
  // two connections of one name hold separate locks.
  const std::string plainOwner = ownerOf(plain);
  const std::string otherOwner = ownerOf(other);
  EXPECT_EQ(ownerOf(withLockID), "desk-7");
  EXPECT_FALSE(plainOwner.empty());
  EXPECT_NE(plainOwner, otherOwner);
  EXPECT_EQ(plainOwner.find_first_not_of("0123456789"), std::string::npos) << plainOwner;
  EXPECT_EQ(ownerOf(plain), plainOwner);  // stable per connection

  // Changed on the running server. From here on the owner is the login name, even for a connection
  // that gave a LOCKID.
  h.server->LockProp().SetLockByUserName(true);
  EXPECT_EQ(ownerOf(withLockID), "ann");

  // OnGetLockName may rewrite both; the answers are cut to 255.
  h.server->OnGetLockName = [](THalvexBase*, ThxUser*, std::string& owner, std::string& name) {
    // 300 characters go in and 255 reach the locker; the name is prefixed and stays under the cut.
    owner = std::string(300, 'o');
    name = "rewritten-" + name;
  };
  TmList request = LockRequest("UNLOCK", "doc");
  ASSERT_TRUE(Ask(plain, request).received);
  EXPECT_EQ(locker.Calls().back().owner, std::string(255, 'o'));
  EXPECT_EQ(locker.Calls().back().name, "rewritten-doc");
  // CHKLOCK takes the owner without the rewrite.
  TmList check = LockRequest("CHKLOCK", "doc");
  ASSERT_TRUE(Ask(plain, check).received);
  EXPECT_EQ(locker.Calls().back().owner, "ann");
  EXPECT_EQ(locker.Calls().back().name, "doc");
}

TEST(ServiceRelease, ReleasingALoggedInUserReleasesItsOwner) {
  struct Case {
    bool unlockAll;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    TRecordingLocker locker;  // outlives the server
    ServerHarness server;
    server.server->LockProp().SetLocker(&locker);
    // Each case passes its flag through to ReleaseOwner, as the unlockAll check below shows.
    server.server->LockProp().SetUnLockAllOnDisconnect(c.unlockAll);
    std::atomic<int> rewrites{0};
    server.server->OnGetLockName = [&](THalvexBase*, ThxUser*, std::string& owner, std::string& name) {
      if (name.empty()) ++rewrites;  // the release asks with an empty lock name
      // The prefix shows that the released owner went through the same rewrite as a lock command.
      owner = "owner-" + owner;
    };
    server.Start();
    {
      TestClient visitor(server.port);  // never logs in: nothing to release
      // Sent before any login, so the server closes the connection.
      TmList bad = Request("CLIENTMSG");
      visitor.Send(bad);
      EXPECT_TRUE(visitor.WaitClosed());
    }
    {
      // At the end of this block the client closes its socket, which makes the server release
      // bob's owner.
      TestClient c(server.port);
      TmList login = Request("LOGIN", 1);
      login.AddString("USERNAME", "bob");
      login.AddString("LOCKID", "L1");
      c.Send(login);
      TmList reply;
      ASSERT_TRUE(c.Read(reply));
    }
    // The release happens on the server side after the close, so the test polls for it.
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return !locker.Calls().empty(); }));
    std::vector<TRecordingLocker::Call> calls = locker.Calls();
    // Exactly one call: the visitor caused none, and neither did the login itself.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "ReleaseOwner");
    EXPECT_EQ(calls[0].owner, "owner-L1");
    EXPECT_EQ(calls[0].unlockAll, c.unlockAll);
    // One rewrite with an empty name means the release asked for the owner exactly once.
    EXPECT_EQ(rewrites.load(), 1);
  }
}

TEST_F(Services, TheMemoryLockerBetweenTwoUsers) {
  THxMemoryLocker& locker = memoryLocker;
  h.server->LockProp().SetLocker(&locker);
  Start();
  TestClient bob(h.port);
  ASSERT_TRUE(bob.Login("bob", ""));
  TmList lock = LockRequest("LOCK", "doc");
  // Ann takes the lock first, so bob, another owner, is refused.
  EXPECT_EQ(Ask(*ann, lock).result, 1);
  TmList again = LockRequest("LOCK", "doc");
  EXPECT_EQ(Ask(bob, again).result, 0);
  TmList check = LockRequest("CHKLOCK", "doc");
  // Checking a lock another owner holds fails with 11330.
  Reply r = Ask(bob, check);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.errCode, 11330);
  // Ann goes: her locks go with her, and bob gets the lock.
  ann.reset();
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return disconnects.load() == 1; }));
  // The freed lock is polled for on its own rather than assumed once the disconnect count rises.
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return locker.OwnerOf("doc").empty(); }));
  TmList retry = LockRequest("LOCK", "doc");
  EXPECT_EQ(Ask(bob, retry).result, 1);
}

TEST(MemoryLocker, OwnersExpiryAndRelease) {
  THxMemoryLocker locker;
  // A lock time of 0 does not end on its own here: "a" stays held until an explicit Unlock.
  EXPECT_TRUE(locker.Lock("a", "x", 0));
  EXPECT_TRUE(locker.Lock("a", "x", 0));  // the owner again: renewed
  EXPECT_FALSE(locker.Lock("a", "y", 0));
  EXPECT_TRUE(locker.CheckLock("a", "x"));
  EXPECT_FALSE(locker.CheckLock("a", "y"));
  // A name nobody holds passes CheckLock for any owner.
  EXPECT_TRUE(locker.CheckLock("free", "y"));
  EXPECT_FALSE(locker.Unlock("a", "y"));
  EXPECT_TRUE(locker.Unlock("a", "x"));
  EXPECT_TRUE(locker.Lock("a", "y", 0));

  // OnUnlock lets another owner give the lock up.
  locker.OnUnlock = [](const std::string& holder, const std::string& requester, const std::string&, bool& allow) {
    allow = holder == "y" && requester == "admin";
  };
  // Refused because the handler admits only "admin" against holder "y".
  EXPECT_FALSE(locker.Unlock("a", "z"));
  EXPECT_TRUE(locker.Unlock("a", "admin"));
  EXPECT_EQ(locker.OwnerOf("a"), "");

  // A lock with a time ends by itself.
  EXPECT_TRUE(locker.Lock("t", "x", 1));
  // Long enough for the lock made with time 1 to have ended, so "y" can take "t".
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(locker.Lock("t", "y", 0));

  // Releasing an owner frees its locks only when asked to.
  EXPECT_TRUE(locker.Lock("b", "y", 0));
  // At this point "y" holds "t" and "b", and "a" is free. Without unlockAll both locks stay (Count
  // 2); with it both go (Count 0).
  locker.ReleaseOwner("y", false);
  EXPECT_EQ(locker.Count(), 2u);
  locker.ReleaseOwner("y", true);
  EXPECT_EQ(locker.Count(), 0u);
}

TEST(RemovalNotification, AServerForgetsComponentsThatGoAway) {
  THalvex server;
  auto locker = std::make_unique<THxMemoryLocker>();
  auto manager = std::make_unique<TBOManager>();
  auto provider = std::make_unique<THxDataProvider>();
  server.LockProp().SetLocker(locker.get());
  server.SetBOManager(manager.get());
  server.DBProp().SetDataprovider(provider.get());
  // Destroying each component clears the server's pointer to it, as the checks below expect.
  locker.reset();
  manager.reset();
  provider.reset();
  EXPECT_EQ(server.LockProp().Locker(), nullptr);
  EXPECT_EQ(server.BOManager(), nullptr);
  EXPECT_EQ(server.DBProp().Dataprovider(), nullptr);
  // A component that outlives the server does not call it back.
  THxMemoryLocker survivor;
  {
    // Destroyed at the end of the block while survivor lives on, so survivor's own destruction
    // later has no server left to notify.
    THalvex gone;
    gone.LockProp().SetLocker(&survivor);
  }
}

// ---- Business objects -------------------------------------------------------------------

TEST(BONames, SplitIntoNameAndArguments) {
  // Per the cases: outer spaces are trimmed, and arguments lie between the first "(" and the last
  // ")". Without a ")" after the "(", the whole trimmed text is the name. Arguments split on
  // commas and spaces, empty ones between commas are kept, and quoted arguments keep their commas
  // and spaces with doubled quotes turned into one.
  struct Case {
    std::string text;
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"  Sum (1, 2)  ", "Sum", {"1", "2"}},
      {"sum(1", "sum(1", {}},  // no closing bracket: looked up whole
      {"f(a(b), c)", "f", {"a(b)", "c"}},  // up to the last ")"
      {"g)(", "g)(", {}},
      {"h()", "h", {}},
      {"q(\"a b\", \"c,d\", \"say \"\"hi\"\"\")", "q", {"a b", "c,d", "say \"hi\""}},
      {"r(a b,,c,)", "r", {"a", "b", "", "c", ""}},
      {"  plain  ", "plain", {}},
  };
  for (const Case& c : cases) {
    std::string name;
    std::vector<std::string> args;
    // Fills name and args from the text.
    SplitBOName(c.text, name, args);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(args, c.args) << c.text;
  }
}

class BusinessObjects : public Services {
 protected:
  void SetUp() override {
    // Sum adds the BASE parameter and each numeric argument into TOTAL. NoHandler has no
    // OnExecute, Empty succeeds with no result, Fails throws, and Table hands back a dataset.
    TBOItem& sum = manager.BOItems().Add();
    sum.Name = "Sum";
    sum.Note = "adds";
    sum.OnExecute = [this](TBOItem*, ThxUser*, const std::vector<std::string>& args, ThxParams* params,
                           ThxParams* result, TDataSet*&, bool&) {
      // BOExec always sends BASE 100, so "Sum(1, 2)" gives 100 + 1 + 2 = 103.
      int total = params->GetValue("BASE", Variant(int32_t{0})).AsInteger();
      for (const std::string& a : args) total += std::stoi(a);
      result->AddValue("TOTAL", Variant(int32_t{total}));
      return true;
    };
    manager.BOItems().Add().Name = "NoHandler";
    TBOItem& empty = manager.BOItems().Add();
    empty.Name = "Empty";
    empty.OnExecute = [](TBOItem*, ThxUser*, const std::vector<std::string>&, ThxParams*, ThxParams*, TDataSet*&,
                         bool&) { return true; };
    TBOItem& fails = manager.BOItems().Add();
    fails.Name = "Fails";
    fails.OnExecute = [](TBOItem*, ThxUser*, const std::vector<std::string>&, ThxParams*, ThxParams*, TDataSet*&,
                         bool&) -> bool { throw std::runtime_error(" disk full"); };
    TBOItem& table = manager.BOItems().Add();
    table.Name = "Table";
    table.OnExecute = [this](TBOItem*, ThxUser*, const std::vector<std::string>&, ThxParams*, ThxParams*,
                             TDataSet*& dataset, bool&) {
      // The server frees this dataset after replying with 11250, and the destructor counts that.
      dataset = new TCountedDataSet(datasetsFreed);
      return true;
    };
    // Called for names that match no item. It records the name and answers FALLBACK with it; only
    // "refuse" fails.
    manager.OnExecute = [this](TCustomBOLink*, ThxUser*, const std::string& name, const std::vector<std::string>&,
                               ThxParams*, ThxParams* result, TDataSet*&, bool&) {
      std::lock_guard<std::mutex> guard(lock);
      fallbackNames.push_back(name);
      result->AddValue("FALLBACK", Variant(name));
      return name != "refuse";
    };
    // Set before Start, so every test in this fixture starts with the manager in place.
    h.server->SetBOManager(&manager);
  }
  TmList BOExec(const std::string& name) {
    // Replies to these requests must carry ID 21 back.
    TmList request = Request("BOEXEC", 21);
    request.AddString("BONAME", name);
    ThxParams params;
    params.AddValue("BASE", Variant(int32_t{100}));
    // The parameters travel inside the request under PARAMS and are read back by the items as
    // params.
    params.SaveToList("PARAMS", request);
    return request;
  }

  class TCountedDataSet : public TDataSet {
   public:
    explicit TCountedDataSet(std::atomic<int>& freed) : freed_(freed) {}
    // Counts destruction, so a test can see that the server freed a dataset an item returned.
    ~TCountedDataSet() override { ++freed_; }

   private:
    std::atomic<int>& freed_;
  };

  // Guards fallbackNames, which the manager's handler writes on the server thread.
  std::mutex lock;
  std::vector<std::string> fallbackNames;
  std::atomic<int> datasetsFreed{0};
};

TEST_F(BusinessObjects, RepliesByOutcome) {
  struct Case {
    std::string boName;
    int result;
    std::string msg;  // "<none>": no "MSG" (a success reply)
    int32_t errCode;
    std::string resultParam;  // "" = no "BORESULT"
    std::string resultValue;
  } cases[] = {
      {"  sUM ( 1, 2 )  ", 1, "<none>", 0, "TOTAL", "103"},  // item name in any letter case
      {"sum(1", 1, "<none>", 0, "FALLBACK", "sum(1"},         // looked up whole, no such item
      {"NoHandler", 0, "Failed to execute business object.", 11102, "", ""},
      {"Empty", 1, "<none>", 0, "", ""},
      {"Fails", 0, "Failed to execute business object. disk full", 11102, "", ""},
      {"refuse", 0, "Failed to execute business object.", 11102, "", ""},
      {"Table", 0, "Invalid data error.", 11250, "", ""},
      {"", 0, "Invalid Business Object's name", 11101, "", ""},
  };
  Start();
  for (const Case& c : cases) {
    TmList request = BOExec(c.boName);
    ann->Send(request);
    TmList reply;
    ASSERT_TRUE(ann->Read(reply)) << c.boName;
    EXPECT_EQ(reply.GetIntegerByName("ID", 0), 21);
    EXPECT_EQ(reply.GetByteByName("RESULT", 9), c.result) << c.boName;
    EXPECT_EQ(reply.GetStringByName("MSG", "<none>"), c.msg) << c.boName;
    EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), c.errCode) << c.boName;
    // Neither TOTALCOUNT nor DATA appears in any reply, including the Table case.
    EXPECT_EQ(reply.Find("TOTALCOUNT"), -1) << c.boName;
    EXPECT_EQ(reply.Find("DATA"), -1) << c.boName;
    if (c.resultParam.empty()) {
      EXPECT_EQ(reply.Find("BORESULT"), -1) << c.boName;
    } else {
      ThxParams result;
      // Reads the result parameters the server stored under BORESULT.
      result.LoadFromList("BORESULT", reply);
      EXPECT_EQ(VarToStr(result.GetValue(c.resultParam, Variant::Null())), c.resultValue) << c.boName;
    }
  }
  std::lock_guard<std::mutex> guard(lock);
  // A found item without a handler never reaches the manager's handler.
  EXPECT_EQ(fallbackNames, (std::vector<std::string>{"sum(1", "refuse"}));
  // One dataset freed: the one made by Table.
  EXPECT_EQ(datasetsFreed.load(), 1);
}

TEST_F(BusinessObjects, WithoutAManagerAndInDebugMode) {
  // With no manager, every BOEXEC fails with 11102.
  h.server->SetBOManager(nullptr);
  // Replaces the options with soSyncLogin and soDebugMode.
  h.server->SetOptions(THxServerOptions{soSyncLogin, soDebugMode});
  Start();
  TmList request = BOExec("Sum(1)");
  Reply r = Ask(*ann, request);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.msg, "Failed to execute business object.");
  EXPECT_EQ(r.errCode, 11102);
  // In debug mode a failing business object ends its request without a reply.
  h.server->SetBOManager(&manager);
  TmList failing = BOExec("Fails");
  // Only 500 ms are spent waiting, because no reply is expected.
  EXPECT_FALSE(Ask(*ann, failing, 500).received);
  TmList working = BOExec("Empty");
  EXPECT_EQ(Ask(*ann, working).result, 1);  // still connected
}

TEST(BOItems, DisplayNameAndCopies) {
  TBOLinks links;
  TBOItem& a = links.Add();
  // A new item without a name shows the class name.
  EXPECT_EQ(a.DisplayName(), "TBOItem");
  a.Name = "Sum";
  a.Note = "adds";
  EXPECT_EQ(a.DisplayName(), "Sum - adds");
  TCustomBOLink link;
  // A copy: the rename below leaves the link's item as "Sum".
  link.SetBOItems(links);
  links.Items(0).Name = "Changed";
  EXPECT_EQ(link.BOItems().Items(0).Name, "Sum");
}

// ---- Plug-ins ---------------------------------------------------------------------------

TmList PluginRequest(const std::string& service, const std::string& data) {
  // The service name goes in SVCNAME, and the payload bytes go as a stream under DATA with ID 31.
  TmList request = Request("PLUGIN", 31);
  request.AddString("SVCNAME", service);
  TMemoryStream bytes;
  bytes.Write(data.data(), static_cast<int64_t>(data.size()));
  request.AddStream("DATA", &bytes);
  return request;
}

TEST_F(Services, PluginsAnswerWithTheirDataList) {
  TEchoPlugin& shared = plugin;
  std::atomic<int> freed{0};
  // "echo" gets the fixture's shared plug-in, which the server must not free. "once" gets a new
  // plug-in with autoFree set, so the server deletes it and freed counts that. Any other service
  // leaves the plug-in null.
  h.server->OnNeedPlugin = [&](THalvexBase*, ThxUser*, const std::string& service, THxServerPlugin*& plugin,
                               bool& autoFree) {
    if (service == "echo") plugin = &shared;
    if (service == "once") {
      plugin = new TEchoPlugin(&freed);
      autoFree = true;
    }
  };
  Start();
  struct Case {
    std::string service;
    std::string data;
    int result;
    int plResult;
    size_t entries;
  } cases[] = {
      {"echo", "hello", 1, 1, 2},
      {"echo", "", 1, 0, 0},  // Execute false still replies, with an empty list
      {"once", "x", 1, 1, 2},
  };
  for (const Case& c : cases) {
    TmList request = PluginRequest(c.service, c.data);
    ann->Send(request);
    TmList reply;
    ASSERT_TRUE(ann->Read(reply)) << c.service;
    EXPECT_EQ(reply.GetIntegerByName("ID", 0), 31);
    EXPECT_EQ(reply.GetByteByName("RESULT", 9), c.result) << c.service;
    EXPECT_EQ(reply.GetByteByName("PLRESULT", 9), c.plResult) << c.service;
    // DATA holds an encoded TpiList. It is rewound before decoding because GetStreamByName leaves
    // it at its end.
    TMemoryStream encoded;
    reply.GetStreamByName("DATA", encoded);
    encoded.SetPosition(0);
    TpiList data;
    data.LoadFromStream(encoded);
    ASSERT_EQ(static_cast<size_t>(data.Count()), c.entries) << c.service;
    if (c.entries > 0) {
      EXPECT_EQ(VarToStr(data.Items(data.IndexOf("ECHO")).Value), c.data);
      EXPECT_EQ(VarToStr(data.Items(data.IndexOf("USER")).Value), "ann");
    }
  }
  // The server gave the shared plug-in the service name it was found under.
  EXPECT_EQ(shared.ServiceName(), "echo");
  // Two "echo" requests used the shared plug-in; "once" used its own instance.
  EXPECT_EQ(shared.begins.load(), 2);
  // EndRequest and the freeing of a handed-over plug-in come after the reply.
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return shared.ends.load() == 2; }));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return freed.load() == 1; }));

  // The handler leaves the plug-in null for this name, so the request fails with 11510.
  TmList unknown = PluginRequest("nobody", "x");
  Reply r = Ask(*ann, unknown);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.msg, "Unknown plugin. Please register plugin");
  EXPECT_EQ(r.errCode, 11510);
}

TEST_F(Services, AFailingPluginEndsItsRequestAndLeavesItsLock) {
  h.server->OnNeedPlugin = [&](THalvexBase*, ThxUser*, const std::string&, THxServerPlugin*& chosen, bool&) {
    // Every service name maps to the fixture's plug-in, so both users reach the same instance.
    chosen = &plugin;
  };
  Start();
  TmList failing = PluginRequest("echo", "throw");
  // The payload makes Execute throw, so no reply comes, yet EndRequest still runs, as the wait
  // below shows.
  EXPECT_FALSE(Ask(*ann, failing, 500).received);
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return plugin.ends.load() == 1; }));
  // The lock was left: another user is served.
  TestClient bob(h.port);
  ASSERT_TRUE(bob.Login("bob", ""));
  TmList next = PluginRequest("echo", "again");
  // A second user's request to the same plug-in is answered.
  EXPECT_EQ(Ask(bob, next).result, 1);
}

TEST_F(Services, WithoutAPluginHandler) {
  // With no OnNeedPlugin handler at all, the request fails as an unknown plug-in does.
  Start();
  TmList request = PluginRequest("echo", "x");
  Reply r = Ask(*ann, request);
  EXPECT_EQ(r.errCode, 11510);
}

}  // namespace
}  // namespace hx::test
