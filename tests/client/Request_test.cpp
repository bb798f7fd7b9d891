// The request against a fake server: log-in, refusals and their texts,
// blocking requests and their failures, property refusals, identifiers.
#include <atomic>
#include <chrono>
#include <thread>

#include "ClientFixture.h"
#include "HxException.h"
#include "HxParams.h"

using namespace hx;
using namespace testing_client;

namespace {

// Collects each OnError call and each error box a request raises, so a test can count the reports
// and check their codes and texts. The lambdas capture this, so the log must outlive every request
// call made after Attach.
struct ErrorLog {
  struct Entry {
    bool isTimeOut;
    int32_t code;
    std::string text;
  };
  std::vector<Entry> errors;
  std::vector<std::string> boxes;

  // The handle argument is written into the handled out-parameter on every OnError; passing true
  // lets a test check that a handled error suppresses the error box.
  void Attach(TRequest& r, bool handle = false) {
    r.OnError = [this, handle](TSocketRequest*, bool isTimeOut, int32_t code, const std::string& text,
                               bool& handled) {
      errors.push_back({isTimeOut, code, text});
      handled = handle;
    };
    r.ErrorBoxHook = [this](const std::string& text, const std::string& caption) {
      // Every error box in these tests is expected to carry the caption "Error"; a box with
      // another caption fails the check but its text is still recorded.
      EXPECT_EQ(caption, "Error");
      boxes.push_back(text);
    };
  }
};

// Returns the what() text of a std::exception thrown by f, or an empty string when f returns
// normally. A call that stops throwing therefore shows up as a mismatch against "". Exceptions not
// derived from std::exception are not caught here.
std::string ExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// ---- Log-in --------------------------------------------------------------------------------

TEST_F(ClientTest, LogInSendsItsFieldsInOrderAndKeepsTheReply) {
  // Every optional log-in field is given a value, so the field order checked below covers all of
  // them.
  Client& c = NewClient("alice", "secret");
  c->ConnectProp().SetGroup("class1");
  c->ConnectProp().SetAppName("LmAdmin");
  c->ConnectProp().SetParams({"a=1", "b=2"});
  c->ServerLock().SetLockID("lock-7");
  c->LoginParams().AddValue("CLIENT", Variant("x"));
  int connected = 0;
  // OnConnected must receive the request itself as sender and fire once for the one successful
  // connect.
  c->OnConnected = [&](TSocketRequest* sender) {
    EXPECT_EQ(sender, c.request.get());
    ++connected;
  };

  ASSERT_TRUE(c->Connect(true));
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(c->ServerBanner(), "fake banner");
  EXPECT_EQ(c->ServerDateFormat(), "yyyy-MM-dd");
  // The reply's parameters replace the log-in parameters.
  ASSERT_EQ(c->LoginParams().Count(), 1);
  EXPECT_EQ(c->LoginParams().GetValue("UID", Variant::Null()).AsString(), "0123456789ABCDEF0123456789ABCDEF");

  // Only the log-in list reached connection 0. The order of names asserted below is the order on
  // the wire, so reordering the fields the request writes breaks this test.
  auto lists = server->Connection(0)->Lists();
  ASSERT_EQ(lists.size(), 1u);
  const TmList& login = *lists[0];
  std::vector<std::string> names;
  for (int i = 0; i < login.Count(); ++i) names.push_back(login.Items(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "TYPE", "PARAMS", "DATA", "USERNAME", "PASSWORD", "GROUP",
                                             "APPNAME", "DATABASENAME", "LOCKID"}));
  EXPECT_EQ(login.GetIntegerByName("ID", 0), c->LastID());
  EXPECT_EQ(login.GetStringByName("TYPE", ""), "LOGIN");
  // Params are joined with CR LF after each entry, the last one included: {"a=1", "b=2"} gives
  // "a=1\r\nb=2\r\n".
  EXPECT_EQ(login.GetStringByName("PARAMS", ""), "a=1\r\nb=2\r\n");
  EXPECT_EQ(login.GetStringByName("USERNAME", ""), "alice");
  EXPECT_EQ(login.GetStringByName("PASSWORD", ""), "secret");
  EXPECT_EQ(login.GetStringByName("GROUP", ""), "class1");
  EXPECT_EQ(login.GetStringByName("APPNAME", ""), "LmAdmin");
  // DATABASENAME is sent even when empty, unlike PARAMS, DATA and LOCKID, which the next test
  // shows are left out when empty.
  EXPECT_EQ(login.GetStringByName("DATABASENAME", ""), "");
  EXPECT_EQ(login.GetStringByName("LOCKID", ""), "lock-7");
  // DATA carries the log-in parameters stored inside the list; LoadFromList reads them back by
  // field name.
  ThxParams sent;
  sent.LoadFromList("DATA", login);
  EXPECT_EQ(sent.GetValue("CLIENT", Variant::Null()).AsString(), "x");
}

// With default properties PARAMS, DATA and LOCKID are absent (Find gives -1), while GROUP is
// present although empty.
TEST_F(ClientTest, LogInLeavesOutEmptyOptionalFields) {
  Client& c = Connected();
  auto lists = server->Connection(0)->Lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->Find("PARAMS"), -1);
  EXPECT_EQ(lists[0]->Find("DATA"), -1);
  EXPECT_EQ(lists[0]->Find("LOCKID"), -1);
  EXPECT_GE(lists[0]->Find("GROUP"), 0);
  (void)c;
}

// A second SetConnected(true) on a connected request changes nothing: the server sees one
// connection and one log-in list.
TEST_F(ClientTest, ConnectingTwiceLogsInOnce) {
  Client& c = NewClient();
  c->SetConnected(true);
  c->SetConnected(true);
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(server->ConnectionCount(), 1u);
  EXPECT_EQ(server->Connection(0)->Lists().size(), 1u);
}

TEST_F(ClientTest, ReplyWithoutDateFormatFallsBackToTheLocalPattern) {
  server->Behaviour().DateFormat.clear();
  // The log-in is answered with a bare success reply, so no banner, date format or parameters
  // arrive; the handler returns false for every other type.
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("TYPE", "") != "LOGIN") return false;
    conn.SendList(*Reply(request.GetIntegerByName("ID", 0), true));
    return true;
  };
  Client& c = NewClient();
  // Before any connection ServerDateFormat already holds a non-empty local pattern, and a reply
  // without a date format must leave it as it is.
  const std::string local = c->ServerDateFormat();
  EXPECT_FALSE(local.empty());
  ASSERT_TRUE(c->Connect(true));
  EXPECT_EQ(c->ServerDateFormat(), local);
  EXPECT_EQ(c->ServerBanner(), "");
  EXPECT_EQ(c->LoginParams().Count(), 0);
}

// A refused log-in: the exact LastError in both modes, OnError with 11420,
// and the exception text only without doSilentException.
TEST_F(ClientTest, WrongPasswordReportsTheServersText) {
  // The four combinations of doSilentException and doBlockOnRequest all report the refusal the
  // same way.
  struct Case {
    const char* name;
    bool silent;
    bool block;
  };
  for (const Case& k : {Case{"raising, blocking", false, true}, Case{"silent, blocking", true, true},
                        Case{"raising, message wait", false, false}, Case{"silent, message wait", true, false}}) {
    SCOPED_TRACE(k.name);
    Client& c = NewClient("alice", "wrong");
    TRequestOptions options;
    if (k.silent) options.Include(doSilentException);
    if (k.block) options.Include(doBlockOnRequest);
    c->SetOptions(options);
    ErrorLog log;
    log.Attach(*c);
    int connected = 0;
    c->OnConnected = [&](TSocketRequest*) { ++connected; };

    // With doSilentException, Connect(false) just returns false; without it, Connect(true) throws
    // and its text is compared exactly.
    if (k.silent) {
      EXPECT_FALSE(c->Connect(false));
    } else {
      EXPECT_EQ(ExceptionText([&] { c->Connect(true); }), "Halvex: Can not open connection (SetConencted)");
    }
    // LastError joins the code, the log-in's message ID and the server's text. If LastID were 1 it
    // would read "ErrorCode: 11420,  MessageCode:1\r\nServerError:..."; the two spaces after the
    // comma are part of the expected text.
    const std::string expected = "ErrorCode: 11420,  MessageCode:" + std::to_string(c->LastID()) +
                                 "\r\nServerError:Can not connect to server. Check username and password";
    EXPECT_EQ(c->LastError(), expected);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_FALSE(log.errors[0].isTimeOut);
    EXPECT_EQ(log.errors[0].code, 11420);
    EXPECT_EQ(log.errors[0].text, expected);
    // No dialog option is set, so the refusal is reported through OnError only, never through a
    // box.
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(connected, 0);
  }
}

TEST_F(ClientTest, UnreachableServerRaisesOrStaysSilent) {
  // A port nobody listens on: bind one and close it again.
  uint16_t port;
  {
    FakeServer gone;
    port = gone.Port();
  }
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "raising");
    Client& c = NewClient();
    c->ConnectProp().SetPort(port);
    // The silent case replaces the whole option set, keeping doBlockOnRequest and adding
    // doSilentException so that Connect returns false instead of throwing.
    if (silent) c->SetOptions({doBlockOnRequest, doSilentException});
    const auto start = std::chrono::steady_clock::now();
    if (silent) {
      EXPECT_FALSE(c->Connect(false));
    } else {
      EXPECT_EQ(ExceptionText([&] { c->SetConnected(true); }), "Halvex: Can not open connection(SetConnected)");
    }
    EXPECT_FALSE(c->Connected());
    // A refused connect ends at once instead of running into TimeOut.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST_F(ClientTest, InvalidHostOrPortIsRefused) {
  // An empty host and port 0 both give the same "Invalid Host or Port" text.
  for (auto [host, port] : {std::pair<std::string, uint32_t>{"", 9990}, {"127.0.0.1", 0}}) {
    Client& c = NewClient();
    c->ConnectProp().SetHost(host);
    c->ConnectProp().SetPort(port);
    EXPECT_EQ(ExceptionText([&] { c->SetConnected(true); }), "Halvex: Invalid Host or Port (SetConnected)");
    // Connect(false) turns the exception into false.
    EXPECT_FALSE(c->Connect(false));
  }
}

// A TRequest without a client engine ignores SetConnected(true): it stays disconnected and the
// server never sees a connection.
TEST_F(ClientTest, WithoutEngineNothingHappens) {
  TRequest r;
  r.ConnectProp().SetPort(server->Port());
  r.SetConnected(true);
  EXPECT_FALSE(r.Connected());
  EXPECT_EQ(server->ConnectionCount(), 0u);
}

// The hook receives the wait cursor first and the default cursor last, so a connect always
// restores the cursor it changed.
TEST_F(ClientTest, CursorHookShowsTheWaitCursorWhileConnecting) {
  Client& c = NewClient();
  std::vector<TCursor> cursors;
  c->CursorHook = [&](TCursor cursor) { cursors.push_back(cursor); };
  ASSERT_TRUE(c->Connect(true));
  ASSERT_FALSE(cursors.empty());
  EXPECT_EQ(cursors.front(), crHourGlass);
  EXPECT_EQ(cursors.back(), crDefault);
}

// ---- Blocking requests ---------------------------------------------------------------------

TEST_F(ClientTest, SendClientMsgWaitReturnsMsgRltAndData) {
  // Both wait modes must give the same result and data for an answered request.
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "blocking" : "message wait");
    Client& c = NewClient();
    c->SetOptions(block ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
    ASSERT_TRUE(c->Connect(true));
    Variant result;
    // The fake server's handler answers MSGRLT true for "yes" and echoes DATA.
    EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(int32_t{42}), result));
    EXPECT_EQ(result.AsInteger(), 42);
    // A false MSGRLT still fills result with the echoed DATA, so the data is valid even when the
    // call returns false.
    EXPECT_FALSE(c->SendClientMsgWait("no", Variant("text"), result));
    EXPECT_EQ(result.AsString(), "text");
    EXPECT_TRUE(c->SendClientMsgWait("yes", Variant::Null(), result));
    EXPECT_TRUE(result.IsNull()) << "no DATA in the reply gives Null";
  }
}

// lists[0] is the log-in, and lists[1] is the client message, which carries exactly ID, COMMAND,
// TYPE and DATA in that order and no NORESULT.
TEST_F(ClientTest, SendClientMsgWaitHasNoNoResultFlag) {
  Client& c = Connected();
  Variant result;
  c->SendClientMsgWait("yes", Variant(1), result);
  auto lists = server->Connection(0)->Lists();
  ASSERT_EQ(lists.size(), 2u);
  std::vector<std::string> names;
  for (int i = 0; i < lists[1]->Count(); ++i) names.push_back(lists[1]->Items(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "COMMAND", "TYPE", "DATA"}));
  EXPECT_EQ(lists[1]->GetStringByName("TYPE", ""), "CLIENTMSG");
}

TEST_F(ClientTest, ErrCodeMinusOneFailsWithoutReport) {
  // LOCK is answered with a failed reply carrying ERRCODE -1. That code makes Lock return false
  // with no OnError, no box (even with both dialog options set) and an empty LastError.
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("TYPE", "") != "LOCK") return false;
    auto reply = Reply(request.GetIntegerByName("ID", 0), false);
    reply->AddString("MSG", "");
    reply->AddInteger("ERRCODE", -1);
    conn.SendList(*reply);
    return true;
  };
  Client& c = Connected();
  c->SetOptions({doBlockOnRequest, doShowDlgOnFailRequest, doShowDlgOnTimeOut});
  ErrorLog log;
  log.Attach(*c);
  EXPECT_FALSE(c->Lock("door", 5));
  EXPECT_TRUE(log.errors.empty());
  EXPECT_TRUE(log.boxes.empty());
  EXPECT_EQ(c->LastError(), "");
}

// The fake server does not know INTRANSACTION and fails it with code 99105. With
// doShowDlgOnFailRequest the box appears only when OnError leaves handled false.
TEST_F(ClientTest, FailedRequestShowsTheErrorBoxUnlessHandled) {
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "handled" : "not handled");
    Client& c = Connected();
    c->SetOptions({doBlockOnRequest, doShowDlgOnFailRequest});
    ErrorLog log;
    log.Attach(*c, handled);
    EXPECT_FALSE(c->InTransaction());  // the fake server does not know the command
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0].code, 99105);
    EXPECT_NE(c->LastError().find("ServerError:Internal Error: Invalid command error-INTRANSACTION"),
              std::string::npos);
    EXPECT_EQ(log.boxes.size(), handled ? 0u : 1u);
  }
}

// On a disconnected client the call fails at once with a fixed LastError. The box appears although
// only doShowDlgOnTimeOut is set, and OnError is not called.
TEST_F(ClientTest, RequestOnDisconnectedClient) {
  Client& c = NewClient();
  c->SetOptions({doBlockOnRequest, doShowDlgOnTimeOut});
  ErrorLog log;
  log.Attach(*c);
  Variant result;
  EXPECT_FALSE(c->SendClientMsgWait("yes", Variant(1), result));
  EXPECT_EQ(c->LastError(), "Halvex: Can not perform operation on disconnected client (SendWait)");
  EXPECT_EQ(log.boxes, std::vector<std::string>{c->LastError()});
  EXPECT_TRUE(log.errors.empty());
}

// A reply whose "ID" is not the pending one is ignored: the request runs into
// its time limit. In the message-processing wait that is reported (101);
// in blocking mode it is a silent false.
TEST_F(ClientTest, StaleReplyIsIgnoredUntilTheTimeOut) {
  // Each reply carries the request's ID minus one, so it never matches the pending ID and the
  // request can only end by timing out.
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("TYPE", "") != "CLIENTMSG") return false;
    auto reply = Reply(request.GetIntegerByName("ID", 0) - 1, true);
    reply->AddByte("MSGRLT", 1);
    conn.SendList(*reply);
    return true;
  };
  for (bool block : {false, true}) {
    SCOPED_TRACE(block ? "blocking" : "message wait");
    Client& c = Connected();
    // TimeOut counts seconds: 1 here gives a wait of at least 900 ms and under 4 s, as checked
    // below.
    c->SetTimeOut(1);
    c->SetOptions(block ? TRequestOptions{doBlockOnRequest, doShowDlgOnTimeOut}
                        : TRequestOptions{doShowDlgOnTimeOut});
    ErrorLog log;
    log.Attach(*c);
    Variant result;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c->SendClientMsgWait("yes", Variant(1), result));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(4));
    if (block) {
      EXPECT_TRUE(log.errors.empty());
      EXPECT_TRUE(log.boxes.empty());
    } else {
      EXPECT_EQ(c->LastError(), "Error: Request Timeout");
      ASSERT_EQ(log.errors.size(), 1u);
      EXPECT_TRUE(log.errors[0].isTimeOut);
      EXPECT_EQ(log.errors[0].code, 101);
      EXPECT_EQ(log.boxes, std::vector<std::string>{"Error: Request Timeout"});
    }
    // After the timeout PendingID is back to 0 and the connection stays open, so a stray reply
    // does not break later requests.
    EXPECT_EQ(c->PendingID(), 0);
    EXPECT_TRUE(c->Connected());
  }
}

// ---- Identifiers -------------------------------------------------------------------------

TEST_F(ClientTest, IdentifiersGrowAcrossReconnects) {
  // Each list sent takes the next ID, and the counter is not reset by a reconnect. With one
  // message in between, the second log-in uses first + 2.
  Client& c = Connected();
  const int32_t first = c->LastID();
  c->SendClientMsg("a", Variant(1));
  EXPECT_EQ(c->LastID(), first + 1);
  c->Disconnect();
  EXPECT_FALSE(c->Connected());
  ASSERT_TRUE(c->Connect(true));
  EXPECT_EQ(c->LastID(), first + 2);
  // Connection(1) is the second TCP connection; its only list is the new log-in.
  auto lists = server->Connection(1)->Lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->GetIntegerByName("ID", 0), first + 2);
}

// ---- Property setters ---------------------------------------------------------------------

TEST_F(ClientTest, SettersAreRefusedWhileConnected) {
  Client& c = Connected();
  TClientNative other;
  struct Case {
    const char* text;
    std::function<void()> set;
    std::function<bool()> unchanged;
  };
  // Each case pairs the refused setter with a check that the old value survived: ping interval 0,
  // tmSingleSession, and the fixture's own engine.
  const std::vector<Case> cases = {
      {"Halvex: Pinginterval can not be changed on Active(SetPingInterval)", [&] { c->SetPingInterval(5); },
       [&] { return c->PingInterval() == 0; }},
      {"Halvex: Can not change thread model on connected (SetThreadModel)",
       [&] { c->SetThreadModel(tmSingleThread); }, [&] { return c->ThreadModel() == tmSingleSession; }},
      {"Halvex: Can not change engine on active connection (SetClientEngine)",
       [&] { c->SetClientEngine(&other); }, [&] { return c->ClientEngine() == c.engine.get(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // A setter that returns without throwing is a failure; the HxException text must match
    // exactly.
    try {
      k.set();
      ADD_FAILURE() << "not refused";
    } catch (const HxException& e) {
      EXPECT_STREQ(e.what(), k.text);
    }
    EXPECT_TRUE(k.unchanged());
  }
  // The same model again is no change, so it is not refused.
  EXPECT_NO_THROW(c->SetThreadModel(tmSingleSession));
  EXPECT_TRUE(c->Connected());
}

// 0 is refused and leaves the count at its default of 1, while 1 itself is accepted.
TEST_F(ClientTest, ThreadCountBelowOneIsRefused) {
  TRequest r;
  EXPECT_EQ(ExceptionText([&] { r.SetThreadCount(0); }),
            "Halvex: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  EXPECT_EQ(r.ThreadCount(), 1);
  r.SetThreadCount(1);
  r.SetThreadCount(4);
  EXPECT_EQ(r.ThreadCount(), 4);
}

TEST_F(ClientTest, DefaultsOfANewRequest) {
  TRequest r;
  EXPECT_EQ(r.BulkPacketSize(), 40960u);
  EXPECT_EQ(r.ServerLock().Timeout(), 0);
  EXPECT_EQ(r.ServerLock().Interval(), 15);
  EXPECT_FALSE(r.ServerLock().AutoRepeat());
  EXPECT_EQ(r.ThreadModel(), tmSingleSession);
  EXPECT_EQ(r.ThreadCount(), 1);
  EXPECT_EQ(r.WaitCursor(), crHourGlass);
  EXPECT_EQ(r.TimeOut(), 5);
  EXPECT_EQ(r.Options(), TRequestOptions{doBlockOnRequest});
  EXPECT_EQ(r.Options().Bits(), 0x0002);
  EXPECT_FALSE(r.Connected());
  EXPECT_EQ(r.PingInterval(), 0);
  EXPECT_EQ(r.ClientEngine(), nullptr);
  EXPECT_EQ(r.ConnectProp().Host(), "localhost");
  EXPECT_EQ(r.ConnectProp().Port(), 8899u);
  EXPECT_EQ(r.MinCompressSize(), 0u);
  EXPECT_EQ(r.MaxPacketSize(), 0u);
  EXPECT_EQ(r.LastID(), 0);
}

// SetConnectProp copies every field except Banner, and SetServerLock every field except LockID;
// the destination keeps its own Banner and LockID.
TEST_F(ClientTest, AssigningPropertyObjectsCopiesWhatTheyShare) {
  TRequest r;
  ThxClientConnectProp source;
  source.SetHost("10.0.0.1");
  source.SetPort(9990);
  source.SetUserName("admin");
  source.SetPassword("pw");
  source.SetAppName("app");
  source.SetDatabaseName("db");
  source.SetGroup("g");
  source.SetParams({"x=1"});
  source.SetBanner("not copied");
  r.ConnectProp().SetBanner("kept");
  r.SetConnectProp(source);
  EXPECT_EQ(r.ConnectProp().Host(), "10.0.0.1");
  EXPECT_EQ(r.ConnectProp().Port(), 9990u);
  EXPECT_EQ(r.ConnectProp().UserName(), "admin");
  EXPECT_EQ(r.ConnectProp().Password(), "pw");
  EXPECT_EQ(r.ConnectProp().AppName(), "app");
  EXPECT_EQ(r.ConnectProp().DatabaseName(), "db");
  EXPECT_EQ(r.ConnectProp().Group(), "g");
  EXPECT_EQ(r.ConnectProp().Params(), std::vector<std::string>{"x=1"});
  EXPECT_EQ(r.ConnectProp().Banner(), "kept");

  TServerLock lock;
  lock.SetTimeout(3);
  lock.SetInterval(4);
  lock.SetAutoRepeat(true);
  lock.SetLockName("n");
  lock.SetLockID("not copied");
  r.ServerLock().SetLockID("kept");
  r.SetServerLock(lock);
  EXPECT_EQ(r.ServerLock().Timeout(), 3);
  EXPECT_EQ(r.ServerLock().Interval(), 4);
  EXPECT_TRUE(r.ServerLock().AutoRepeat());
  EXPECT_EQ(r.ServerLock().LockName(), "n");
  EXPECT_EQ(r.ServerLock().LockID(), "kept");
}

// Destroying the engine clears the request's engine pointer, leaves it disconnected and raises
// OnDisconnected exactly once.
TEST_F(ClientTest, DestroyedEngineLeavesTheRequestWithoutOne) {
  Client& c = Connected();
  int disconnected = 0;
  c->OnDisconnected = [&](TSocketRequest*) { ++disconnected; };
  c.engine.reset();
  EXPECT_EQ(c->ClientEngine(), nullptr);
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(disconnected, 1);
}

// ---- Disconnecting -----------------------------------------------------------------------

TEST_F(ClientTest, DisconnectByEitherSideRaisesOnDisconnected) {
  // OnDisconnected fires exactly once whichever side ends the connection. A server-side close has
  // to be pumped for, because the client learns of it asynchronously.
  for (bool serverSide : {false, true}) {
    SCOPED_TRACE(serverSide ? "server closes" : "client disconnects");
    Client& c = Connected();
    int disconnected = 0;
    c->OnDisconnected = [&](TSocketRequest*) { ++disconnected; };
    auto conn = server->Connection(server->ConnectionCount() - 1);
    if (serverSide) {
      conn->Close();
      EXPECT_TRUE(PumpUntil([&] { return !c->Connected(); }));
    } else {
      c->Disconnect();
      EXPECT_TRUE(conn->WaitClosed());
    }
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(disconnected, 1);
  }
}

// A blocking wait ends when the connection ends, whichever side ends it.
TEST_F(ClientTest, DisconnectionEndsABlockingWait) {
  // Client messages are taken and never answered, so only the end of the connection can stop the
  // wait.
  server->Behaviour().Custom = [](FakeConn&, TmList& request) {
    return request.GetStringByName("TYPE", "") == "CLIENTMSG";  // never answered
  };
  for (bool serverSide : {true, false}) {
    for (bool block : {true, false}) {
      SCOPED_TRACE(std::string(serverSide ? "server closes" : "client disconnects") +
                   (block ? ", blocking" : ", message wait"));
      Client& c = Connected();
      c->SetTimeOut(20);
      c->SetOptions(block ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
      ErrorLog log;
      log.Attach(*c);
      auto conn = server->Connection(server->ConnectionCount() - 1);
      // The closer waits until the server holds two packets, the log-in and the client message,
      // then 100 ms more, so the end comes while the request is already waiting.
      std::thread closer([&] {
        conn->WaitPackets(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (serverSide) {
          conn->Close();
        } else {
          c->Disconnect();
        }
      });
      const auto start = std::chrono::steady_clock::now();
      Variant result;
      // The wait must return false well inside the 20 second TimeOut, and the ending connection
      // raises no OnError.
      EXPECT_FALSE(c->SendClientMsgWait("yes", Variant(1), result));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      closer.join();
      EXPECT_TRUE(PumpUntil([&] { return !c->Connected(); }));
      EXPECT_TRUE(log.errors.empty());
    }
  }
}
