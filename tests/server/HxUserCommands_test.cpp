// Commands of logged-in users over loopback: client messages, questions to
// another user, the user list, the server time and the service commands that
// answer without a service behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "HxBrcast.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

// Every test in this fixture starts with the server running, this OnClientMsg handler installed
// and ann logged in. ECHO answers with the user's name and the DATA text, THROW raises, and any
// other command leaves result and bResult untouched.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before h.Start, because handlers are copied when a connection is accepted.
    h.server->OnClientMsg = [this](THalvexBase*, ThxUser* user, const std::string& command, const Variant& params,
                                   Variant& result, bool& bResult) {
      // Counts every call, including commands the handler does not answer. This lets the tests
      // tell a suppressed reply apart from a handler that never ran.
      ++calls;
      if (command == "ECHO") {
        result = Variant(user->FUserInfo.UserName() + ":" + VarToStr(params));
        bResult = true;
      } else if (command == "THROW") {
        throw std::runtime_error("handler failed");
      }
    };
    h.Start();
    ann = std::make_unique<TestClient>(h.port);
    ASSERT_TRUE(ann->Login("ann", ""));
  }

  ServerHarness h;
  std::atomic<int> calls{0};
  std::unique_ptr<TestClient> ann;
};

// In the fourth case, with NORESULT set, the handler still runs (calls reaches 4) but the client
// gets nothing. For "OTHER" the handler leaves bResult false: RESULT stays 1, but MSGRLT is 0 and
// DATA is absent.
TEST_F(Commands, ClientMessageRepliesUnlessNoResult) {
  struct Case {
    std::string type;
    std::string command;
    bool noResult;
    bool replied;
    uint8_t msgrlt;
    std::string data;  // "" = no "DATA"
  } cases[] = {
      {"CLIENTMSG", "ECHO", false, true, 1, "ann:hello"},
      {"clientmsg", "ECHO", false, true, 1, "ann:hello"},  // TYPE ignores letter case once logged in
      {"CLIENTMSG", "OTHER", false, true, 0, ""},
      {"CLIENTMSG", "ECHO", true, false, 0, ""},
  };
  for (const Case& c : cases) {
    // Every case uses request ID 21, and each reply must echo it.
    TmList request = Request(c.type, 21);
    request.AddString("COMMAND", c.command);
    request.AddVariant("DATA", Variant("hello"));
    if (c.noResult) request.AddByte("NORESULT", 1);
    ann->Send(request);
    if (!c.replied) {
      EXPECT_TRUE(ann->Quiet(300)) << c.command;
      continue;
    }
    TmList reply;
    ASSERT_TRUE(ann->Read(reply)) << c.type << " " << c.command;
    EXPECT_EQ(reply.GetIntegerByName("ID", 0), 21);
    EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
    // The default of 9 is neither of the expected values, so a missing MSGRLT fails the check.
    EXPECT_EQ(reply.GetByteByName("MSGRLT", 9), c.msgrlt);
    if (c.data.empty()) {
      EXPECT_EQ(reply.Find("DATA"), -1);
    } else {
      EXPECT_EQ(VarToStr(reply.GetVariantByName("DATA", Variant::Null())), c.data);
    }
  }
  EXPECT_EQ(calls.load(), 4);
}

TEST_F(Commands, ClientMessageWithoutHandlerAndAFailingHandler) {
  // A failing handler gets no reply, and the user stays connected.
  TmList failing = Request("CLIENTMSG");
  failing.AddString("COMMAND", "THROW");
  ann->Send(failing);
  EXPECT_TRUE(ann->Quiet(300));

  // Handlers are copied at accept: a user connected after the handler was
  // removed sees none: "RESULT" 1, "MSGRLT" 0, no "DATA".
  h.loop.Run([&] { h.server->OnClientMsg = nullptr; });
  TestClient bob(h.port);
  ASSERT_TRUE(bob.Login("bob", ""));
  TmList request = Request("CLIENTMSG", 5);
  request.AddString("COMMAND", "ECHO");
  bob.Send(request);
  TmList reply;
  ASSERT_TRUE(bob.Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(reply.GetByteByName("MSGRLT", 9), 0);
  EXPECT_EQ(reply.Find("DATA"), -1);
  // The single call is ann's THROW request; bob's ECHO never reached a handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Commands, QuestionAndAnswerBetweenTwoUsers) {
  TestClient bob(h.port);
  ASSERT_TRUE(bob.Login("bob", ""));
  // The test waits until both users are listed, because a login reply can arrive before the user
  // is listed and the question is addressed to bob by name.
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));

  // ann asks bob; the request arrives unchanged but for a trusted "SENDER".
  TmList ask = Request("WAMSG", 77);
  ask.AddString("USERS", "bob");
  // A SENDER supplied by the client, which bob must not see; he receives ann's logged-in name
  // instead.
  ask.AddString("SENDER", "mallory");
  ask.AddString("COMMAND", "Q");
  ask.AddVariant("DATA", Variant(int32_t{42}));
  ann->Send(ask);
  TmList got;
  ASSERT_TRUE(bob.Read(got));
  EXPECT_EQ(got.GetStringByName("TYPE", ""), "WAMSG");
  EXPECT_EQ(got.GetIntegerByName("ID", 0), 77);
  EXPECT_EQ(got.GetStringByName("SENDER", ""), "ann");
  EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).AsInteger(), 42);

  // bob answers with the same ID; ann gets it with "RESULT" 1 as her reply.
  TmList answer = Request("WARMSG", 77);
  answer.AddString("USERS", "ann");
  answer.AddVariant("DATA", Variant(int32_t{43}));
  bob.Send(answer);
  TmList reply;
  ASSERT_TRUE(ann->Read(reply));
  EXPECT_EQ(reply.GetStringByName("TYPE", ""), "WARMSG");
  EXPECT_EQ(reply.GetIntegerByName("ID", 0), 77);
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(reply.GetVariantByName("DATA", Variant::Null()).AsInteger(), 43);
  EXPECT_TRUE(bob.Quiet(100));  // nothing back to the answering user

  // Names are matched case-sensitively, so "Bob" fails; an empty or unknown name gets the same
  // refusal. ERRCODE defaults to -1 here so that an absent code fails the check, showing that 0 is
  // actually sent.
  for (const char* target : {"Bob", "", "nobody"}) {
    TmList wrong = Request("WAMSG", 78);
    wrong.AddString("USERS", target);
    ann->Send(wrong);
    ASSERT_TRUE(ann->Read(reply)) << target;
    EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0);
    EXPECT_EQ(reply.GetStringByName("MSG", ""), "Invalid username");
    EXPECT_EQ(reply.GetIntegerByName("ERRCODE", -1), 0);
  }
  EXPECT_TRUE(bob.Quiet(100));
}

// A question to one user is a relay too: the application's rules decide it
// as they decide a "BROADCAST", so that they cannot be gone around by name.
TEST(UserToUser, QuestionsAndAnswersGoThroughTheApplicationsRelayRules) {
  ServerHarness h;
  std::vector<std::string> asked;  // TYPE and SENDER of each question the rules saw
  std::mutex askedLock;
  // Each WAMSG and WARMSG passes through this handler. Setting accept to false refuses it, and
  // assigning receivers narrows delivery to users the predicate accepts.
  h.server->OnAcceptRelay = [&](THalvexBase*, ThxUser*, const TmList& message, TRelayReceivers& receivers,
                                bool& accept) {
    {
      std::lock_guard<std::mutex> lock(askedLock);
      asked.push_back(message.GetStringByName("TYPE", "") + " " + message.GetStringByName("SENDER", ""));
    }
    const std::string command = message.GetStringByName("COMMAND", "");
    // PIC is refused outright. ASK limits receivers to carl, so an ASK question naming bob finds
    // no receiver.
    if (command == "PIC") accept = false;
    if (command == "ASK") receivers = [](const ThxUser& receiver) { return receiver.FUserInfo.UserName() == "carl"; };
  };
  h.Start();
  TestClient ann(h.port), bob(h.port), carl(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  ASSERT_TRUE(bob.Login("bob", ""));
  ASSERT_TRUE(carl.Login("carl", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 3; }));

  struct Case {
    const char* to;
    const char* command;
    const char* msg;  // the refusal's text
    int32_t code;
  } refused[] = {
      {"bob", "PIC", kRelayRefusedText, kRelayRefusedCode},
      {"bob", "ASK", "Invalid username", 0},  // a receiver the rules rule out is nobody
  };
  for (const Case& c : refused) {
    TmList ask = Request("WAMSG", 80);
    ask.AddString("USERS", c.to);
    ask.AddString("COMMAND", c.command);
    ask.AddVariant("DATA", Variant(std::string(1000, 'x')));
    ann.Send(ask);
    TmList reply;
    ASSERT_TRUE(ann.Read(reply)) << c.command;
    EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0) << c.command;
    EXPECT_EQ(reply.GetStringByName("MSG", ""), c.msg);
    EXPECT_EQ(reply.GetIntegerByName("ERRCODE", -1), c.code);
  }
  TmList ask = Request("WAMSG", 81);
  ask.AddString("USERS", "carl");
  // A forged sender again. The rules record "WAMSG ann" for it, so they see the sender after the
  // server has set it.
  ask.AddString("SENDER", "mallory");
  ask.AddString("COMMAND", "ASK");
  ann.Send(ask);
  TmList got;
  ASSERT_TRUE(carl.Read(got));
  EXPECT_EQ(got.GetIntegerByName("ID", 0), 81);
  TmList answer = Request("WARMSG", 81);
  answer.AddString("USERS", "ann");
  answer.AddString("COMMAND", "PIC");
  carl.Send(answer);
  TmList reply;
  // The refusal of an answer goes back to carl, who sent it, while ann gets nothing.
  ASSERT_TRUE(carl.Read(reply));
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), kRelayRefusedCode) << "an answer is decided the same way";
  EXPECT_TRUE(bob.Quiet(100));
  EXPECT_TRUE(ann.Quiet(10));
  std::lock_guard<std::mutex> lock(askedLock);
  // The three questions (PIC to bob, ASK to bob, ASK to carl) each record "WAMSG ann". carl's
  // answer carries no SENDER, so it records "WARMSG " with an empty name.
  EXPECT_EQ(asked, (std::vector<std::string>{"WAMSG ann", "WAMSG ann", "WAMSG ann", "WARMSG "}));
}

TEST_F(Commands, UserListServerTimeAndServiceCommands) {
  TestClient bob(h.port);
  ASSERT_TRUE(bob.Login("bob", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));
  TmList reply;
  TmList list = Request("USERLIST");
  ann->Send(list);
  ASSERT_TRUE(ann->Read(reply));
  // Names in list order, each followed by CRLF.
  EXPECT_EQ(reply.GetStringByName("DATA", ""), "ann\r\nbob\r\n");

  TmList time = Request("SVRTIME");
  ann->Send(time);
  ASSERT_TRUE(ann->Read(reply));
  const int index = reply.Find("DATA");
  ASSERT_GE(index, 0);
  // DATA must be a date-time item. Its first bytes are copied into a double with memcpy rather
  // than read through a cast, so no alignment is assumed.
  EXPECT_EQ(reply.Items(index).ItemType, itDateTime);
  double ole = 0;
  std::memcpy(&ole, reply.Items(index).Bytes(), sizeof ole);
  EXPECT_GT(ole, 45000.0);  // after 2023
  EXPECT_LT(ole, 80000.0);

  // SERVICE with no further items gets no reply at all, unlike the service commands below.
  TmList service = Request("SERVICE");
  ann->Send(service);
  EXPECT_TRUE(ann->Quiet(200));

  // Service commands without their services answer with an error and keep the user.
  const struct {
    std::string type;
    std::string item;
    int32_t errcode;
  } cases[] = {{"LOCK", "DATA", 11310},   {"UNLOCK", "DATA", 11310}, {"CHKLOCK", "DATA", 11310},
               {"BOEXEC", "", 11101},     {"BOEXEC", "BONAME", 11102}, {"PLUGIN", "SVCNAME", 11510},
               {"UNIQUEID", "", 11262}};
  // When item is given, it is added with the text "name". BOEXEC answers with a different code
  // with and without BONAME.
  for (const auto& c : cases) {
    TmList request = Request(c.type);
    if (!c.item.empty()) request.AddString(c.item, "name");
    ann->Send(request);
    ASSERT_TRUE(ann->Read(reply)) << c.type;
    EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0) << c.type;
    EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), c.errcode) << c.type;
  }
  // The server is stopped on its loop before OnGetUniqueID is set, then started again. The new
  // handler is therefore copied into carol's connection, accepted afterwards.
  h.loop.Run([&] { h.server->SetActive(false); });
  h.server->OnGetUniqueID = [](THalvexBase*, ThxUser*, const std::string& id, int32_t inc, int64_t& value) {
    // For "INVOICE" with an increment of 5 this gives 1000 + 5 + 8589934592 = 8589935597. The 2^33
    // term pushes the value past 32 bits, so DATA must carry it whole as a 64-bit integer.
    value = (id == "INVOICE" ? 1000 : 0) + inc + (int64_t{1} << 33);
  };
  h.Start();
  TestClient carol(h.port);
  ASSERT_TRUE(carol.Login("carol", ""));
  TmList unique = Request("UNIQUEID");
  unique.AddString("FIELD", "INVOICE");
  unique.AddInteger("IDINC", 5);
  carol.Send(unique);
  ASSERT_TRUE(carol.Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(reply.GetInt64ByName("DATA", 0), 1005 + (int64_t{1} << 33));
}

}  // namespace
}  // namespace hx::test
