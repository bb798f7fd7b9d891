// Log-in and the first packets of a connection over loopback: accepted and
// refused log-ins, the user limit, the application name, reply parameters,
// silent disconnects, packets before the log-in, pings, bad packets and the
// packet size limit. Run under each thread model where the model matters.
#include <gtest/gtest.h>

#include <atomic>

#include "HxParams.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

// The exact bytes expected as MSG when the user limit refuses a log-in, compared byte for byte.
const std::string kMaxUsersText =
    "\xC3\xD6\xB4\xEB\xBB\xE7\xBF\xEB\xC0\xDA\xC7\xD1\xB5\xB5\xB0\xA1\x20"
    "\xC3\xCA\xB0\xFA\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF\xB4\xD9\x2E";
// The generic refusal text, sent with ERRCODE 11420 in several tests below.
const std::string kRefused = "Can not connect to server. Check username and password";

// Accepts the password "pw"; counts its calls.
void AcceptPw(ServerHarness& h, std::atomic<int>& calls) {
  // Only the password is checked, so any name logs in with "pw". Each call is counted, refused
  // ones included.
  h.server->OnUserLogin = [&calls](THalvexBase*, ThxUser*, const std::string&, const std::string& password,
                                   ThxParams*, ThxParams*, bool&, bool& accept) {
    ++calls;
    accept = password == "pw";
  };
}

// The log-in test below runs once under each thread model listed in INSTANTIATE_TEST_SUITE_P.
class LoginByModel : public ::testing::TestWithParam<ThxThreadModel> {};

TEST_P(LoginByModel, AcceptedRefusedAndTheConnectionAfterwards) {
  ServerHarness h(GetParam());
  std::atomic<int> calls{0};
  AcceptPw(h, calls);
  h.server->ConnectProp().SetBanner("Welcome");
  h.Start();

  TestClient good(h.port);
  TmList reply;
  ASSERT_TRUE(good.Login("ann", "pw", &reply));
  EXPECT_EQ(reply.GetIntegerByName("ID", -1), 1);
  EXPECT_EQ(reply.GetStringByName("BANNER", "?"), "Welcome");
  EXPECT_FALSE(reply.GetStringByName("DATEFORMAT", "").empty());
  // The handler adds no reply parameters, so DATA is absent rather than empty.
  EXPECT_EQ(reply.Find("DATA"), -1);  // no reply parameters
  EXPECT_EQ(reply.Find("ERRCODE"), -1);
  // The user is listed right after its reply has been sent.
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 1; }));

  TestClient bad(h.port);
  // A refused log-in still gets a reply, carrying MSG and ERRCODE, before the server closes the
  // connection.
  ASSERT_FALSE(bad.Login("bob", "wrong", &reply));
  EXPECT_EQ(reply.GetStringByName("MSG", ""), kRefused);
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 11420);
  EXPECT_TRUE(bad.WaitClosed());
  // Both log-ins reached the handler, but only the accepted one is counted as a user.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(h.server->GetUserCount(true), 1);

  // The accepted user is served afterwards.
  TmList request = Request("USERLIST", 9);
  good.Send(request);
  ASSERT_TRUE(good.Read(reply));
  EXPECT_EQ(reply.GetIntegerByName("ID", -1), 9);
  EXPECT_EQ(reply.GetStringByName("DATA", ""), "ann\r\n");
}

INSTANTIATE_TEST_SUITE_P(Models, LoginByModel,
                         ::testing::Values(tmSingleThread, tmThreadPooling, tmSemiPooling, tmSingleSession));

// A connection logs in once: a second LOGIN is refused before the handler
// runs, and the user keeps its name, its place in the list and its
// connection.
TEST(Login, ASecondLogInIsRefusedAndChangesNothing) {
  ServerHarness h;
  std::atomic<int> calls{0};
  h.server->OnUserLogin = [&calls](THalvexBase*, ThxUser*, const std::string&, const std::string&, ThxParams*,
                                   ThxParams*, bool&, bool& accept) {
    ++calls;
    accept = true;
  };
  h.Start();
  TestClient client(h.port);
  ASSERT_TRUE(client.Login("ann", ""));
  TmList reply;
  // The second LOGIN gets the same code and text as a refusal by the handler, although the handler
  // never runs for it.
  ASSERT_FALSE(client.Login("ann2", "", &reply));
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 11420);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), kRefused);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(h.server->GetUserCount(true), 1);
  // The refused name was not taken over; the first name is still found.
  EXPECT_EQ(h.server->FindUser("ann2", true, nullptr), nullptr);
  ASSERT_NE(h.server->FindUser("ann", true, nullptr), nullptr);
  // Still logged in: the next request is served.
  TmList request = Request("USERLIST", 7);
  client.Send(request);
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply.GetStringByName("DATA", ""), "ann\r\n");
}

// A handler that refuses with its own code and text is answered with them;
// the next refusal without them gets the generic answer.
TEST(Login, TheHandlerMayWordItsRefusal) {
  ServerHarness h;
  h.server->OnUserLogin = [](THalvexBase*, ThxUser* user, const std::string& name, const std::string&, ThxParams*,
                             ThxParams*, bool&, bool& accept) {
    accept = false;
    // RefuseLogin gives this refusal its own code and text. The plain client that follows, on a
    // new connection, gets the generic pair, so the wording does not carry over.
    if (name == "worded") user->RefuseLogin(12345, "Not you.");
  };
  h.Start();
  TmList reply;
  TestClient worded(h.port);
  ASSERT_FALSE(worded.Login("worded", "", &reply));
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 12345);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), "Not you.");
  TestClient plain(h.port);
  ASSERT_FALSE(plain.Login("plain", "", &reply));
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 11420);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), kRefused);
}

TEST(Login, UserLimitRefusesBeforeTheHandler) {
  ServerHarness h;
  std::atomic<int> calls{0};
  AcceptPw(h, calls);
  // With a limit of one user, the second log-in is refused with 11410 and its own text, and the
  // handler is not called for it.
  h.server->ConnectProp().SetMaxUsers(1);
  h.Start();
  TestClient first(h.port);
  ASSERT_TRUE(first.Login("ann", "pw"));
  TestClient second(h.port);
  TmList reply;
  ASSERT_FALSE(second.Login("bob", "pw", &reply));
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 11410);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), kMaxUsersText);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(second.WaitClosed());
}

TEST(Login, ApplicationNameMustMatchExactly) {
  ServerHarness h;
  std::atomic<int> calls{0};
  AcceptPw(h, calls);
  h.server->ConnectProp().SetAppName("Lumora");
  h.Start();
  TmList reply;
  const struct {
    std::string app;
    bool accepted;
  } cases[] = {{"lumora", false}, {"", false}, {"Lumora", true}};
  for (const auto& c : cases) {
    TestClient client(h.port);
    // The fourth argument of Login is the application name sent with the request.
    EXPECT_EQ(client.Login("ann", "pw", &reply, c.app), c.accepted) << c.app;
    if (!c.accepted) {
      EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 11420) << c.app;
    }
  }
  EXPECT_EQ(calls.load(), 1);  // refused names never reach the handler
}

TEST(Login, HandlerSeesClientParametersAndReturnsReplyParameters) {
  ServerHarness h;
  std::string seenPlace;
  h.server->OnUserLogin = [&](THalvexBase*, ThxUser* user, const std::string& name, const std::string&,
                              ThxParams* client, ThxParams* reply, bool&, bool& accept) {
    // The handler reads the client's parameters sent under DATA. What it adds to reply comes back
    // as the reply's DATA.
    seenPlace = VarToStr(client->GetValue("PLACE", Variant::Null()));
    reply->AddValue("UID", Variant("0123456789ABCDEF0123456789ABCDEF"));
    // The name is the user's only once the log-in is accepted.
    EXPECT_EQ(user->FUserInfo.UserName(), "");
    EXPECT_EQ(name, "admin");
    EXPECT_EQ(user->FUserInfo.Address(), "127.0.0.1");
    accept = true;
  };
  h.Start();
  TestClient client(h.port);
  TmList request = Request("LOGIN", 3);
  request.AddString("USERNAME", "admin");
  request.AddString("GROUP", "teachers");
  // A CRLF-separated text that becomes the user's Params, split into "a=1" and "b=2".
  request.AddString("PARAMS", "a=1\r\nb=2");
  ThxParams params;
  params.AddValue("PLACE", Variant("room 4"));
  // The parameters are stored under "DATA" in the request, and LoadFromList reads the handler's
  // reply parameters back from the reply's "DATA".
  params.SaveToList("DATA", request);
  client.Send(request);
  TmList reply;
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(seenPlace, "room 4");
  ThxParams replyParams;
  replyParams.LoadFromList("DATA", reply);
  EXPECT_EQ(VarToStr(replyParams.GetValue("UID", Variant::Null())), "0123456789ABCDEF0123456789ABCDEF");

  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 1; }));
  std::vector<std::string> lines;
  h.server->GetUserList(lines, true, true);
  EXPECT_EQ(lines, std::vector<std::string>{"admin:teachers@127.0.0.1"});
  std::shared_ptr<ThxUser> user = h.server->FindUser("admin", true, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Params(), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.server->FindUser("Admin", true, nullptr), nullptr);  // case-sensitive
}

TEST(Login, AfterConnectCanRefuseOrDisconnectSilently) {
  ServerHarness h;
  std::atomic<int> disconnects{0};
  // With no OnUserLogin set, this runs with the name already assigned. accept = false gives the
  // 11420 refusal; silent = true gives a success reply and then a close.
  h.server->OnAfterConnect = [](THalvexBase*, ThxUser* user, bool& accept, bool& silent) {
    const std::string name = user->FUserInfo.UserName();
    if (name == "refused") accept = false;
    if (name == "silent") silent = true;
  };
  h.server->OnDisconnect = [&](THalvexBase*, ThxUser*) { ++disconnects; };
  h.Start();
  TmList reply;
  TestClient refused(h.port);
  EXPECT_FALSE(refused.Login("refused", "", &reply));
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 11420);
  EXPECT_TRUE(refused.WaitClosed());

  TestClient silent(h.port);
  EXPECT_TRUE(silent.Login("silent", "", &reply));  // a success reply, then the close
  EXPECT_TRUE(silent.WaitClosed());
  std::vector<std::string> lines;
  h.server->GetUserList(lines, false, false);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(h.server->GetUserCount(true), 0);
  // Neither user appears in the list or the count, and OnDisconnect is never called for either.
  EXPECT_EQ(disconnects.load(), 0);  // neither was ever listed as logged in
}

TEST(Login, OnAcceptCanRefuseTheConnection) {
  ServerHarness h;
  std::atomic<int> disconnects{0}, logins{0};
  // Refusing here closes the connection at accept time: the client receives no bytes, and neither
  // the login handler nor OnDisconnect runs.
  h.server->OnAccept = [](ThxUser*, bool& accept) { accept = false; };
  h.server->OnDisconnect = [&](THalvexBase*, ThxUser*) { ++disconnects; };
  h.server->OnUserLogin = [&](THalvexBase*, ThxUser*, const std::string&, const std::string&, ThxParams*,
                              ThxParams*, bool&, bool&) { ++logins; };
  h.Start();
  TestClient client(h.port);
  TmList request = Request("LOGIN");
  try {
    client.Send(request);  // the server may already have closed
  } catch (...) {
  }
  int received = 0;
  EXPECT_TRUE(client.WaitClosed(kWaitMillis, &received));
  EXPECT_EQ(received, 0);
  EXPECT_EQ(logins.load(), 0);
  EXPECT_EQ(disconnects.load(), 0);
}

TEST(FirstPacket, AnythingButALoginClosesWithoutReply) {
  ServerHarness h;
  std::atomic<int> messages{0};
  h.server->OnClientMsg = [&](THalvexBase*, ThxUser*, const std::string&, const Variant&, Variant&, bool&) {
    ++messages;
  };
  h.Start();
  // Before a log-in only "LOGIN" in upper case is taken. "login" in lower case is closed without a
  // reply, like any other type, although after a log-in TYPE ignores case.
  for (const char* type : {"CLIENTMSG", "login", "USERLIST", "NOSUCH"}) {
    TestClient client(h.port);
    TmList request = Request(type);
    request.AddString("USERNAME", "ann");
    client.Send(request);
    int received = 0;
    EXPECT_TRUE(client.WaitClosed(kWaitMillis, &received)) << type;
    EXPECT_EQ(received, 0) << type;
  }
  EXPECT_EQ(messages.load(), 0);
}

TEST(FirstPacket, APingBeforeTheLogInIsAnsweredAndKeepsTheConnection) {
  ServerHarness h;
  // The value set here comes back inside the pong, which IsPongPacket extracts into version.
  h.server->OnGetVersionInfo = [](THalvexBase*, ThxUser*, int32_t& version) { version = 0x0102; };
  h.Start();
  TestClient client(h.port);
  client.SendPing();
  std::unique_ptr<TgStream> pong = client.ReadPacket();
  ASSERT_NE(pong, nullptr);
  int32_t version = -1;
  EXPECT_TRUE(IsPongPacket(*pong, version));
  EXPECT_EQ(version, 0x0102);
  // The ping leaves the connection open and unlogged, so a log-in still succeeds afterwards.
  EXPECT_TRUE(client.Quiet(200));
  EXPECT_TRUE(client.Login("ann", ""));
}

TEST(BadInput, ErrorRepliesAndTheSizeLimit) {
  ServerHarness h;
  h.Start();
  TestClient client(h.port);
  ASSERT_TRUE(client.Login("ann", ""));
  TmList reply;

  TmList unknown = Request("NOSUCH", 11);
  client.Send(unknown);
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply.GetIntegerByName("ID", 0), 11);
  // An unknown type is answered with RESULT 0, the request's ID, a text naming the type and code
  // 99105, and the connection stays open.
  EXPECT_EQ(reply.GetStringByName("MSG", ""), "Internal Error: Invalid command error-NOSUCH");
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 99105);

  // A well-framed packet that is not a list: bad magic.
  std::vector<uint8_t> junk(40, 0xAB);
  junk[0] = 40;
  junk[1] = junk[2] = junk[3] = 0;
  junk[4] = junk[5] = junk[6] = junk[7] = 0;
  client.SendBytes(junk.data(), junk.size());
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply.GetStringByName("MSG", ""), "Invalid packet received");
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), 99102);

  // The connection is still served.
  TmList ok = Request("SVRTIME", 12);
  client.Send(ok);
  ASSERT_TRUE(client.Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
}

TEST(BadInput, APacketOneByteOverTheLimitClosesWithoutReply) {
  ServerHarness h;
  h.server->PacketOptions().SetMaxPacket(1000);
  std::atomic<int> messages{0};
  h.server->OnClientMsg = [&](THalvexBase*, ThxUser*, const std::string&, const Variant&, Variant&, bool&) {
    ++messages;
  };
  h.Start();
  // A packet of exactly the limit is accepted...
  TestClient client(h.port);
  ASSERT_TRUE(client.Login("ann", ""));
  // Builds a CLIENTMSG whose saved form is exactly total bytes. It saves the list once with an
  // empty PAD, then pads with total minus that size minus 16 bytes (4 + 3 + 1 + 4 + 4). The size
  // check below confirms the result for 1000.
  auto sized = [](int64_t total) {
    TmList list = Request("CLIENTMSG");
    list.AddStream("PAD", nullptr);
    TgStream probe;
    list.SaveToStream(probe);
    std::vector<uint8_t> pad(static_cast<size_t>(total - probe.Size() - 4 - 3 - 1 - 4 - 4));
    TMemoryStream padding;
    padding.WriteBuffer(pad.data(), static_cast<int64_t>(pad.size()));
    list.AddStream("PAD", &padding);
    return list;
  };
  TmList exact = sized(1000);
  {
    TgStream check;
    exact.SaveToStream(check);
    ASSERT_EQ(check.Size(), 1000);
  }
  client.Send(exact);
  TmList reply;
  ASSERT_TRUE(client.Read(reply));
  // The 1000-byte packet reached the handler once and was answered.
  EXPECT_EQ(messages.load(), 1);
  // ...and one byte more breaks the reader: closed, no reply.
  TmList over = sized(1001);
  client.Send(over);
  int received = 0;
  EXPECT_TRUE(client.WaitClosed(kWaitMillis, &received));
  EXPECT_EQ(received, 0);
  EXPECT_EQ(messages.load(), 1);
}

}  // namespace
}  // namespace hx::test
