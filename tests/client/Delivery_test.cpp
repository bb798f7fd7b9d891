// Delivery of received messages under every thread model, relays between
// requests, questions and their automatic answers, custom streams, the
// outgoing queue, pinging and the service requests.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ClientFixture.h"
#include "HxException.h"
#include "HxPacket.h"
#include "ThreadWork.h"

using namespace hx;
using namespace testing_client;

namespace {

// Builds the list a server message arrives as: TYPE SERVERMSG, the COMMAND name and DATA. Tests
// send it down a fake connection to reach OnReceiveServerMsg.
std::unique_ptr<TmList> ServerMsg(const std::string& command, const Variant& data) {
  auto list = std::make_unique<TmList>();
  list->AddString("TYPE", "SERVERMSG");
  list->AddString("COMMAND", command);
  list->AddVariant("DATA", data);
  return list;
}

// Serializes the list as SaveToStream writes it and copies the bytes out of the local stream, so
// several packets can be joined and sent in one write.
std::vector<uint8_t> Packet(const TmList& list) {
  TMemoryStream stream;
  list.SaveToStream(stream);
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

}  // namespace

// ---- Thread models -------------------------------------------------------------------------

// Every model delivers the events; only tmSingleSession runs them on the
// reading thread (the main thread here) with aThread null.
TEST_F(ClientTest, EveryThreadModelDeliversEvents) {
  // A std::map iterates by key, so the models run in the order of their enum values and not the
  // listed order. Each name only labels SCOPED_TRACE.
  const std::map<ThxThreadModel, const char*> models = {{tmSingleSession, "tmSingleSession"},
                                                        {tmSingleThread, "tmSingleThread"},
                                                        {tmThreadPooling, "tmThreadPooling"},
                                                        {tmSemiPooling, "tmSemiPooling"}};
  for (auto [model, name] : models) {
    SCOPED_TRACE(name);
    // Each round makes a fresh request, so its connection is the newest on the fake server. That
    // is why ConnectionCount() - 1 picks it below.
    Client& c = NewClient();
    c->SetThreadCount(2);
    c->SetThreadModel(model);
    std::mutex m;
    std::vector<std::string> seen;
    // The counters are atomic and seen is guarded by m because, under the threaded models, the
    // handlers run off the main thread while the main thread reads them.
    std::atomic<int> onMain{0}, withThread{0};
    // Counts a non-null thread and running on the main thread separately, so the check below can
    // tell tmSingleSession (main thread, null thread) from the others (worker thread, non-null
    // thread).
    auto note = [&](const std::string& what, THXThread* thread) {
      std::lock_guard lock(m);
      seen.push_back(what);
      if (thread != nullptr) ++withThread;
      if (IsMainThread()) ++onMain;
    };
    c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread* thread, const std::string& command, const Variant& data) {
      note(command + "=" + data.AsString(), thread);
    };
    c->OnReceiveMsg = [&](TSocketRequest*, THXThread* thread, const std::string& sender, int32_t, const std::string& cmd,
                          const Variant&, const Variant&) { note(sender + ":" + cmd, thread); };
    ASSERT_TRUE(c->Connect(true));
    auto conn = server->Connection(server->ConnectionCount() - 1);
    // Sends two kinds of message: a server message, and a BROADCAST relay from bob with no DATA.
    // Together they exercise both handlers.
    conn->SendList(*ServerMsg("TIME", Variant("noon")));
    auto relayed = std::make_unique<TmList>();
    relayed->AddString("TYPE", "BROADCAST");
    relayed->AddString("SENDER", "bob");
    relayed->AddString("COMMAND", "VOC");
    conn->SendList(*relayed);
    // Pumping main-thread messages is what lets tmSingleSession deliver on this thread. The lock
    // is needed because the other models push from worker threads.
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard lock(m);
      return seen.size() == 2;
    }));
    {
      std::lock_guard lock(m);
      // Compared as sets because a pooled model may run the two handlers on different threads and
      // finish them in either order.
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), (std::set<std::string>{"TIME=noon", "bob:VOC"}));
    }
    if (model == tmSingleSession) {
      EXPECT_EQ(onMain.load(), 2);
      EXPECT_EQ(withThread.load(), 0);
    } else {
      EXPECT_EQ(onMain.load(), 0);
      EXPECT_EQ(withThread.load(), 2);
    }
    // Requests keep working on top of the model.
    Variant result;
    // The fake server answers the command "yes" with the data it was sent (5 in, 5 out). This
    // shows a blocking request still works after the events under each model.
    EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(5), result));
    EXPECT_EQ(result.AsInteger(), 5);
    // Closes this round's connection. The Client object itself stays in the fixture until
    // TearDown.
    c->Disconnect();
  }
}

TEST_F(ClientTest, SingleThreadModelKeepsArrivalOrder) {
  // tmSingleThread uses one delivery thread, so messages must come out in the order they were
  // serialized.
  Client& c = NewClient();
  c->SetThreadModel(tmSingleThread);
  std::mutex m;
  std::vector<int> order;
  c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string&, const Variant& data) {
    std::lock_guard lock(m);
    order.push_back(data.AsInteger());
  };
  ASSERT_TRUE(c->Connect(true));
  auto conn = server->Connection(0);
  // All 200 packets are concatenated and written with one SendBytes. The client must therefore
  // split many packets out of the bytes it reads, in order.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 200; ++i) {
    auto bytes = Packet(*ServerMsg("N", Variant(int32_t{i})));
    burst.insert(burst.end(), bytes.begin(), bytes.end());
  }
  conn->SendBytes(burst.data(), burst.size());
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(m);
    return order.size() == 200;
  }));
  // ASSERT stops at the first misplaced index. For example, order[3] == 4 fails naming i = 3.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

// ---- Relays --------------------------------------------------------------------------------

TEST_F(ClientTest, BroadcastReachesTheOtherUsersWithSenderCounterAndData) {
  // Three logged-in users. A broadcast with an empty receiver list should reach the two others and
  // not the sender.
  Client& a = Connected("a");
  Client& b = Connected("b");
  Client& c = Connected("c");
  struct Got {
    std::string sender, cmd;
    int32_t counter = 0;
    Variant data, extra;
  };
  std::map<std::string, std::vector<Got>> got;
  // name is captured by value because entry is a temporary of this loop. got is captured by
  // reference and collects per user.
  for (const auto& entry : {std::pair<std::string, Client*>{"a", &a}, {"b", &b}, {"c", &c}}) {
    const std::string name = entry.first;
    Client* client = entry.second;
    (*client)->OnReceiveMsg = [&got, name](TSocketRequest*, THXThread*, const std::string& sender, int32_t counter,
                                           const std::string& cmd, const Variant& data, const Variant& extra) {
      got[name].push_back({sender, cmd, counter, data, extra});
    };
  }
  // The data is an array of 1 and "x". Receivers check element 1, a counter of 1 for a's first
  // message, and the extra value "relayed" that arrives with the relay.
  a->BroadcastMsg("HELLO", Variant::ArrayOf({Variant(int32_t{1}), Variant("x")}), "");
  ASSERT_TRUE(PumpUntil([&] { return got["b"].size() == 1 && got["c"].size() == 1; }));
  for (const char* name : {"b", "c"}) {
    const Got& g = got[name][0];
    EXPECT_EQ(g.sender, "a");
    EXPECT_EQ(g.cmd, "HELLO");
    EXPECT_EQ(g.counter, 1);
    EXPECT_EQ(g.data.Element(1).AsString(), "x");
    EXPECT_EQ(g.extra.AsString(), "relayed");
  }
  // Only the named receiver gets the next one; the sender never hears itself.
  b->BroadcastMsg("PRIVATE", Variant::Null(), "c");
  // Naming "c" as the only receiver makes only c's list grow. A Null DATA arrives as Null.
  ASSERT_TRUE(PumpUntil([&] { return got["c"].size() == 2; }));
  EXPECT_EQ(got["c"][1].sender, "b");
  EXPECT_TRUE(got["c"][1].data.IsNull());
  // A condition that is never true just pumps for 100 ms, giving any stray delivery to a or b time
  // to arrive before the checks that none did.
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(got["a"].empty());
  EXPECT_EQ(got["b"].size(), 1u) << "b heard only a's message, not its own";

  // The message as the server received it, field by field.
  auto lists = server->FindUser("a")->Lists();
  // a sent only HELLO after logging in, so the last list the server got from a is that broadcast.
  // NORESULT is 1 because a broadcast waits for no answer.
  const TmList& sent = *lists.back();
  std::vector<std::string> names;
  for (int i = 0; i < sent.Count(); ++i) names.push_back(sent.Items(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "NORESULT", "SENDER", "COMMAND", "TYPE", "USERS", "DATA"}));
  EXPECT_EQ(sent.GetByteByName("NORESULT", 0), 1);
}

TEST_F(ClientTest, BlockClientMsgAddsBlock) {
  Client& a = Connected("a");
  // doBlockClientMsg makes a's client messages carry BLOCK = 1; doBlockOnRequest is kept alongside
  // it.
  a->SetOptions({doBlockOnRequest, doBlockClientMsg});
  a->BroadcastMsg("X", Variant(1), "");
  a->SendClientMsg("Y", Variant::Null());
  auto conn = server->FindUser("a");
  // Three packets: the log-in, the broadcast and the client message. So lists[1] is the broadcast
  // and lists[2] the direct message.
  ASSERT_TRUE(conn->WaitPackets(3));
  auto lists = conn->Lists();
  EXPECT_EQ(lists[1]->GetByteByName("BLOCK", 0), 1);
  // The direct client message has neither SENDER nor USERS nor DATA (Null).
  std::vector<std::string> names;
  for (int i = 0; i < lists[2]->Count(); ++i) names.push_back(lists[2]->Items(i).Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "NORESULT", "COMMAND", "TYPE"}));
}

// A question ("WAMSG") is answered automatically with the handler's result,
// or with Null when no handler is assigned.
TEST_F(ClientTest, QuestionsAreAnsweredWithAndWithoutHandler) {
  // One asker serves both rounds. Each round connects a new target: t1 with a handler, t2 without
  // one.
  Client& asker = Connected("asker");
  for (bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "handler" : "no handler");
    Client& target = Connected(withHandler ? "t1" : "t2");
    std::string heard;
    if (withHandler) {
      target->OnReceiveWaitMsg = [&](TSocketRequest*, THXThread*, const std::string& sender, const std::string& cmd,
                                     const Variant& data, Variant& result) {
        heard = sender + ":" + cmd + ":" + data.AsString();
        result = Variant("answer");
      };
    }
    // The question is built by hand in the shape a relay carries it and sent raw, so the test can
    // read the answer list itself.
    TmList question;
    question.AddString("USERS", target->ConnectProp().UserName());
    question.AddString("SENDER", "asker");
    question.AddString("COMMAND", "Q");
    question.AddString("TYPE", "WAMSG");
    question.AddVariant("DATA", Variant("why"));
    TMemoryStream in, out;
    question.SaveToStream(in);
    // With an output stream and wait set to true, RawSend blocks until the answer comes and writes
    // its bytes into out, which is then decoded.
    ASSERT_TRUE(asker->RawSend(in, &out, true));
    TmList reply;
    ASSERT_TRUE(reply.LoadFromStream(out));
    EXPECT_EQ(reply.GetStringByName("TYPE", ""), "WARMSG");
    EXPECT_EQ(reply.GetStringByName("USERS", ""), "asker");
    EXPECT_EQ(reply.GetIntegerByName("ID", 0), asker->LastID());
    // The target's last identifier equals the asker's, so the automatic answer reused the
    // identifier of the question it answers.
    EXPECT_EQ(target->LastID(), asker->LastID()) << "the answer takes the question's identifier";
    if (withHandler) {
      EXPECT_EQ(heard, "asker:Q:why");
      EXPECT_EQ(reply.GetVariantByName("DATA", Variant::Null()).AsString(), "answer");
    } else {
      // Find returns -1 for an absent field. The default Variant(1) on the next line makes IsNull
      // reflect the sent value rather than the fallback.
      ASSERT_GE(reply.Find("DATA"), 0) << "DATA is sent also when it is Null";
      EXPECT_TRUE(reply.GetVariantByName("DATA", Variant(1)).IsNull());
    }
  }
}

TEST_F(ClientTest, ServerMessagesReachTheirHandler) {
  Client& c = Connected();
  std::vector<std::string> got;
  c->OnReceiveServerMsg = [&](TSocketRequest* sender, THXThread* thread, const std::string& command,
                              const Variant& data) {
    // The sender is this very request, and thread is null, the same as the tmSingleSession case
    // above. Delivery thus happens on the reading thread.
    EXPECT_EQ(sender, c.request.get());
    EXPECT_EQ(thread, nullptr);
    got.push_back(command + "=" + (data.IsNull() ? "null" : data.AsString()));
  };
  auto conn = server->Connection(0);
  conn->SendList(*ServerMsg("MIC", Variant("bob")));
  // A server message without DATA still reaches the handler, with Null data, which the handler
  // prints as "null".
  auto noData = std::make_unique<TmList>();
  noData->AddString("TYPE", "SERVERMSG");
  noData->AddString("COMMAND", "KICK");
  conn->SendList(*noData);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"MIC=bob", "KICK=null"}));
}

TEST_F(ClientTest, TypeIsComparedWithCase) {
  Client& c = Connected();
  int messages = 0;
  c->OnReceiveMsg = [&](TSocketRequest*, THXThread*, const std::string&, int32_t, const std::string&, const Variant&,
                        const Variant&) { ++messages; };
  // One counter is shared by both handlers, so any delivery of the lower-case list would raise the
  // total above one.
  c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string&, const Variant&) { ++messages; };
  auto lower = std::make_unique<TmList>();
  lower->AddString("TYPE", "broadcast");
  lower->AddString("SENDER", "x");
  server->Connection(0)->SendList(*lower);
  server->Connection(0)->SendList(*ServerMsg("END", Variant(1)));
  ASSERT_TRUE(PumpUntil([&] { return messages >= 1; }));
  // Pumps 100 ms more after the first count, so a late second delivery would still be seen.
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(messages, 1) << "\"broadcast\" is treated as a reply and ignored";
}

// ---- Custom streams ---------------------------------------------------------------------

TEST_F(ClientTest, CustomStreamIsKeptOnlyWhenTheHandlerTakesIt) {
  Client& c = Connected();
  std::unique_ptr<TMemoryStream> kept;
  std::vector<std::string> seen;
  bool keep = true;
  // The stream comes in a unique_ptr reference. Moving it out keeps it; leaving it in lets the
  // request free it after the handler returns.
  c->OnReceiveCustomStream = [&](TSocketRequest*, const std::string& cmd, std::unique_ptr<TMemoryStream>& stream) {
    ASSERT_TRUE(stream);
    // The stream arrives rewound, so reading Size() bytes yields the whole payload.
    EXPECT_EQ(stream->Position(), 0);
    std::string bytes(static_cast<size_t>(stream->Size()), '\0');
    stream->ReadBuffer(bytes.data(), stream->Size());
    seen.push_back(cmd + ":" + bytes);
    if (keep) kept = std::move(stream);
  };
  auto send = [&](const std::string& cmd, const std::string& payload) {
    TMemoryStream data;
    data.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    TmList list;
    list.AddString("TYPE", "@CUSTOM");
    list.AddString("COMMAND", cmd);
    // TYPE "@CUSTOM" sends the list to OnReceiveCustomStream, with the bytes of data carried in
    // DATA as a stream.
    list.AddStream("DATA", &data);
    server->Connection(0)->SendList(list);
  };
  send("pic", "12345");
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 1; }));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Size(), 5);
  keep = false;
  send("raw", "ab");  // left to the request, which frees it (ASan would report a leak)
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"pic:12345", "raw:ab"}));
  // The stream kept from "pic" still has its 5 bytes, so freeing the stream from "raw" left it
  // untouched.
  EXPECT_EQ(kept->Size(), 5);
}

// ---- Processing errors ---------------------------------------------------------------------

TEST_F(ClientTest, HandlerExceptionsBecomeProcessingErrors) {
  for (bool show : {true, false}) {
    SCOPED_TRACE(show ? "shown" : "not shown");
    Client& c = Connected();
    // doShowDlgOnFailRequest decides whether the handler's exception text reaches ErrorBoxHook,
    // prefixed "Processing error : ". doBlockOnRequest is set in both rounds.
    c->SetOptions(show ? TRequestOptions{doBlockOnRequest, doShowDlgOnFailRequest} : TRequestOptions{doBlockOnRequest});
    std::vector<std::string> boxes;
    c->ErrorBoxHook = [&](const std::string& text, const std::string&) { boxes.push_back(text); };
    int calls = 0;
    c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string&, const Variant&) {
      ++calls;
      throw std::runtime_error("boom");
    };
    // This round's client is the newest connection. Each round has its own client, so calls
    // restarts at zero.
    server->Connection(server->ConnectionCount() - 1)->SendList(*ServerMsg("X", Variant(1)));
    ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(boxes, show ? std::vector<std::string>{"Processing error : boom"} : std::vector<std::string>{});
    // The connection is unharmed.
    Variant result;
    EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(1), result));
  }
}

// ---- Outgoing queue ----------------------------------------------------------------------

TEST_F(ClientTest, StreamingKeepsOrderWithOneIdentifierEach) {
  Client& c = NewClient("a");
  // doStreaming sends broadcasts and client messages through an outgoing queue. doBlockClientMsg
  // is set too, to show queued messages still get no BLOCK.
  c->SetOptions({doBlockOnRequest, doStreaming, doBlockClientMsg});
  ASSERT_TRUE(c->Connect(true));
  // before is the identifier left after the log-in. Each queued message takes the next one, so ONE
  // gets before + 1 and FOUR gets before + 4.
  const int32_t before = c->LastID();
  c->BroadcastMsg("ONE", Variant(1), "");
  c->BroadcastMsg("TWO", Variant(2), "b,c");
  c->BroadcastMsg("THREE", Variant(3), "");
  c->SendClientMsg("FOUR", Variant(4));
  auto conn = server->Connection(0);
  // Five packets: the log-in first, then the four queued messages, which is why message i is
  // lists[i + 1].
  ASSERT_TRUE(conn->WaitPackets(5));
  auto lists = conn->Lists();
  ASSERT_EQ(lists.size(), 5u);
  const char* commands[] = {"ONE", "TWO", "THREE", "FOUR"};
  for (int i = 0; i < 4; ++i) {
    const TmList& m = *lists[static_cast<size_t>(i) + 1];
    SCOPED_TRACE(commands[i]);
    EXPECT_EQ(m.GetStringByName("COMMAND", ""), commands[i]);
    EXPECT_EQ(m.GetIntegerByName("ID", 0), before + 1 + i);
    EXPECT_EQ(m.GetVariantByName("DATA", Variant::Null()).AsInteger(), i + 1);
    // Queued messages carry SENDER and USERS and never BLOCK.
    EXPECT_EQ(m.GetStringByName("SENDER", ""), "a");
    EXPECT_GE(m.Find("USERS"), 0);
    EXPECT_EQ(m.Find("BLOCK"), -1);
  }
  EXPECT_EQ(lists[2]->GetStringByName("USERS", ""), "b,c");
  EXPECT_EQ(lists[4]->GetStringByName("TYPE", ""), "CLIENTMSG");
  // The default "x" shows USERS is present but empty for the client message, not absent.
  EXPECT_EQ(lists[4]->GetStringByName("USERS", "x"), "");
}

TEST_F(ClientTest, StreamingDropsMessagesAfterTheConnectionEnded) {
  Client& c = NewClient("a");
  c->SetOptions({doBlockOnRequest, doStreaming});
  ASSERT_TRUE(c->Connect(true));
  auto conn = server->Connection(0);
  // The server closes its side, and the test waits until the request notices. LATE is then given
  // to a queue whose connection has ended.
  conn->Close();
  ASSERT_TRUE(PumpUntil([&] { return !c->Connected(); }));
  c->BroadcastMsg("LATE", Variant(1), "");
  // Reconnecting makes a new queue that works again.
  ASSERT_TRUE(c->Connect(true));
  c->BroadcastMsg("AGAIN", Variant(2), "");
  // The reconnect is the server's second connection. Its packet 1 must be AGAIN, so LATE was not
  // carried over to the new queue.
  auto conn2 = server->Connection(1);
  ASSERT_TRUE(conn2->WaitPackets(2));
  EXPECT_EQ(conn2->Lists()[1]->GetStringByName("COMMAND", ""), "AGAIN");
}

// ---- Pinging -------------------------------------------------------------------------------

TEST_F(ClientTest, PingsAreAnsweredByPongs) {
  Client& c = NewClient();
  // Two seconds between pings leaves a pong two seconds to arrive before
  // the time-out (twice the interval) on a loaded machine.
  c->SetPingInterval(2);
  std::atomic<int> pongs{0};
  // version starts at -1, so reading 7 later shows a pong was actually decoded.
  std::atomic<int32_t> version{-1};
  c->OnPong = [&](TSocketRequest*, int32_t v) {
    version = v;
    ++pongs;
  };
  int timeouts = 0;
  c->OnPingTimeout = [&](TSocketRequest*) { ++timeouts; };
  ASSERT_TRUE(c->Connect(true));
  // Pongs keep resetting the time-out (4 s): after three pongs (6 s) we are
  // still connected.
  ASSERT_TRUE(PumpUntil([&] { return pongs.load() >= 3; }, 30000));
  EXPECT_EQ(version.load(), 7);
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(timeouts, 0);
  bool sawPing = false;
  // Pings are raw packets and not lists, so they are found in Packets() with IsPingPacket instead
  // of in Lists().
  for (const auto& p : server->Connection(0)->Packets()) sawPing |= IsPingPacket(p.data(), p.size());
  EXPECT_TRUE(sawPing);
}

TEST_F(ClientTest, SilentServerCausesPingTimeout) {
  // The fake server stops answering pings. With a 1 s interval, the time-out (twice the interval)
  // fires after about 2 s on the main thread and ends the connection.
  server->Behaviour().AnswerPings = false;
  Client& c = NewClient();
  c->SetPingInterval(1);
  int timeouts = 0;
  bool onMain = false;
  c->OnPingTimeout = [&](TSocketRequest*) {
    ++timeouts;
    onMain = IsMainThread();
  };
  ASSERT_TRUE(c->Connect(true));
  ASSERT_TRUE(PumpUntil([&] { return timeouts == 1; }, 10000));
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(c->Connected());
  // WaitClosed confirms the client closed the socket after the time-out, not just marked itself
  // disconnected.
  EXPECT_TRUE(server->Connection(0)->WaitClosed());
}

TEST_F(ClientTest, NoPingsWithoutInterval) {
  Client& c = Connected();
  int pongs = 0;
  c->OnPong = [&](TSocketRequest*, int32_t) { ++pongs; };
  // A pong-shaped packet is no pong while not pinging: it does not decode as a
  // list and is dropped, and the connection keeps working.
  TMemoryStream pong;
  // Builds the raw bytes of a pong carrying 3, sent unasked while the request has no ping
  // interval.
  BuildPongPacket(pong, 3);
  server->Connection(0)->SendBytes(pong.Memory(), static_cast<size_t>(pong.Size()));
  // Pumps for 1.5 s so that any wrongly started ping, or a pong wrongly accepted, has time to
  // show.
  PumpUntil([] { return false; }, 1500);
  EXPECT_EQ(pongs, 0);
  for (const auto& p : server->Connection(0)->Packets()) EXPECT_FALSE(IsPingPacket(p.data(), p.size()));
  Variant result;
  EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(1), result));
}

// A refused log-in under doSilentException leaves nothing to ping: no
// time-out is raised later for the connection that never was.
TEST_F(ClientTest, RefusedSilentLogInStartsNoPinging) {
  // The wrong password makes the fake server refuse the log-in. Under doSilentException, Connect
  // returns false instead of raising.
  Client& c = NewClient("alice", "wrong");
  c->SetOptions({doBlockOnRequest, doSilentException});
  c->SetPingInterval(1);
  int timeouts = 0;
  c->OnPingTimeout = [&](TSocketRequest*) { ++timeouts; };
  EXPECT_FALSE(c->Connect(false));
  // 3 s spans three 1 s intervals, so a ping timer left over from the refused log-in would have
  // fired by now.
  PumpUntil([] { return false; }, 3000);
  EXPECT_EQ(timeouts, 0);
  EXPECT_FALSE(c->Connected());
}

// ---- Service requests ---------------------------------------------------------------------

TEST_F(ClientTest, ServiceRequestsSendTheirFields) {
  // The custom handler answers only the service types named here. Returning false leaves other
  // lists to the fake server's usual handling.
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    const std::string type = request.GetStringByName("TYPE", "");
    auto reply = Reply(request.GetIntegerByName("ID", 0), true);
    if (type == "UNIQUEID") {
      // 2^32 + 2 = 4294967298, a value above 32 bits, so the client must read DATA as a 64-bit
      // integer.
      reply->AddInt64("DATA", (int64_t{1} << 32) + 2);
    } else if (type == "TBLNAMES") {
      // The names are CRLF-separated with a trailing CRLF. The check below shows this yields
      // exactly two names and no empty third.
      reply->AddString("DATA", "users\r\nrooms\r\n");
    } else if (type != "LOCK" && type != "UNLOCK" && type != "CHKLOCK" && type != "STARTTRANSACTION") {
      return false;
    }
    conn.SendList(*reply);
    return true;
  };
  Client& c = Connected();
  // Lock times in seconds go out as milliseconds (3 becomes 3000, 2 becomes 2000). -1 goes out as
  // -1, and 0 sends no LOCKTIME field.
  EXPECT_TRUE(c->Lock("door", 3));
  EXPECT_TRUE(c->Lock("door", -1));
  EXPECT_TRUE(c->Lock("door", 0));
  EXPECT_TRUE(c->Unlock("door", 2));
  EXPECT_TRUE(c->CheckLock("door"));
  EXPECT_EQ(c->GetUniqueID("NO", 5), (int64_t{1} << 32) + 2);
  std::vector<std::string> tables;
  c->GetTableNames(tables, true);
  EXPECT_EQ(tables, (std::vector<std::string>{"users", "rooms"}));
  EXPECT_TRUE(c->StartTransaction());

  auto lists = server->Connection(0)->Lists();
  // Nine lists: the log-in, then the eight calls in call order. So lists[1..6] match the six
  // entries in expects.
  ASSERT_EQ(lists.size(), 9u);
  struct Expect {
    const char* type;
    const char* field;
    int32_t value;  // -999: the field is absent
  };
  const Expect expects[] = {{"LOCK", "LOCKTIME", 3000}, {"LOCK", "LOCKTIME", -1},  {"LOCK", "LOCKTIME", -999},
                            {"UNLOCK", "LOCKTIME", 2000}, {"CHKLOCK", "LOCKTIME", -999}, {"UNIQUEID", "IDINC", 5}};
  for (size_t i = 0; i < std::size(expects); ++i) {
    const TmList& m = *lists[i + 1];
    SCOPED_TRACE(expects[i].type);
    EXPECT_EQ(m.GetStringByName("TYPE", ""), expects[i].type);
    if (expects[i].value == -999) {
      EXPECT_EQ(m.Find(expects[i].field), -1);
    } else {
      EXPECT_EQ(m.GetIntegerByName(expects[i].field, 0), expects[i].value);
    }
  }
  EXPECT_EQ(lists[1]->GetStringByName("DATA", ""), "door");
  // lists[6] is GetUniqueID, carrying FIELD "NO". lists[7] is GetTableNames, whose true argument
  // is sent as SYSTBL = 1.
  EXPECT_EQ(lists[6]->GetStringByName("FIELD", ""), "NO");
  EXPECT_EQ(lists[7]->GetByteByName("SYSTBL", 0), 1);
}

TEST_F(ClientTest, FailedServicesReturnZeroOrRaise) {
  // GetUniqueID fails to 0, and GetTableNames leaves the caller's vector untouched. The
  // transaction calls throw HxException instead.
  Client& c = Connected();  // the fake server answers every service with 99105
  EXPECT_EQ(c->GetUniqueID("NO", 1), 0);
  std::vector<std::string> tables{"old"};
  c->GetTableNames(tables, false);
  EXPECT_EQ(tables, std::vector<std::string>{"old"});
  const std::string reason =
      "\r\nErrorCode: 99105,  MessageCode:";
  struct Case {
    const char* prefix;
    std::function<void()> call;
  };
  for (const Case& k : {Case{"Halvex (StartTransaction)", [&] { c->StartTransaction(); }},
                        Case{"Halvex: Transaction error (Commit)", [&] { c->Commit(); }},
                        Case{"Halvex (Rollback)", [&] { c->Rollback(); }}}) {
    SCOPED_TRACE(k.prefix);
    try {
      k.call();
      ADD_FAILURE() << "no exception";
    } catch (const HxException& e) {
      // Each exception's text is its call's prefix, a CRLF, and then the request's LastError.
      EXPECT_EQ(std::string(e.what()), std::string(k.prefix) + "\r\n" + c->LastError());
      // rfind with position 0 finds a match only at the start, so comparing its result to 0 is a
      // starts-with test on the prefix and reason.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(k.prefix) + reason, 0), 0u);
    }
  }
  EXPECT_FALSE(c->InTransaction());
}

TEST_F(ClientTest, RawSendRefusesWhatIsNotAListPacket) {
  Client& c = Connected();
  TMemoryStream junk;
  // Three 32-bit values that do not form a list packet. RawSend checks the format and throws
  // before anything is sent.
  junk.WriteValue<uint32_t>(12);
  junk.WriteValue<uint32_t>(13);
  junk.WriteValue<uint32_t>(0);
  try {
    c->RawSend(junk, nullptr, false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid raw stream format");
  }
  // Without wait the list goes out as it is.
  TmList list;
  list.AddString("TYPE", "CLIENTMSG");
  list.AddByte("NORESULT", 1);
  list.AddString("COMMAND", "raw");
  TMemoryStream in;
  list.SaveToStream(in);
  // With no output stream and wait false, RawSend sends the list as it is and returns. NORESULT 1
  // asks for no answer.
  EXPECT_TRUE(c->RawSend(in, nullptr, false));
  auto conn = server->Connection(0);
  ASSERT_TRUE(conn->WaitPackets(2));
  EXPECT_EQ(conn->Lists()[1]->GetStringByName("COMMAND", ""), "raw");
}

// ---- Stream hooks and compression ---------------------------------------------------------

namespace {

// A reversible transformation of a packet body, as an application cipher would be.
void Flip(std::unique_ptr<TMemoryStream>& stream) {
  // XORs every byte with one constant, so applying it twice restores the body. An empty stream
  // gives an empty one, and the caller's pointer is replaced, freeing the old stream.
  auto flipped = std::make_unique<TMemoryStream>();
  stream->SetPosition(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(stream->Size()));
  if (!bytes.empty()) stream->ReadBuffer(bytes.data(), stream->Size());
  for (auto& b : bytes) b ^= 0x5A;
  if (!bytes.empty()) flipped->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  flipped->SetPosition(0);
  stream = std::move(flipped);
}

}  // namespace

TEST_F(ClientTest, StreamHooksTransformBothDirections) {
  Client& c = Connected();
  // The send hook replaces the body and sets isCrypt. The packet header carries that flag, checked
  // at byte 13 of the sent packet.
  c->OnSendStream = [](std::unique_ptr<TMemoryStream>& stream, bool, bool& isCrypt) {
    Flip(stream);
    isCrypt = true;
  };
  c->OnReceiveStream = [](std::unique_ptr<TMemoryStream>& stream, bool, bool&) { Flip(stream); };
  std::vector<std::string> got;
  c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string& command, const Variant& data) {
    got.push_back(command + "=" + data.AsString());
  };
  // Outgoing: the body is transformed and flagged.
  c->SendClientMsg("secret", Variant("text"));
  auto conn = server->Connection(0);
  ASSERT_TRUE(conn->WaitPackets(2));
  const auto sent = conn->Packets()[1];
  ASSERT_GT(sent.size(), 14u);
  EXPECT_EQ(sent[13], 1) << "IsCrypt";
  // Lists() holds only the log-in because the fake server cannot decode the flipped body, though
  // Packets() still records the raw bytes.
  EXPECT_EQ(conn->Lists().size(), 1u) << "the fake server cannot read the transformed body";
  // Incoming: a transformed body is restored by the receive hook.
  TmList m;
  m.AddString("TYPE", "SERVERMSG");
  m.AddString("COMMAND", "HIDDEN");
  m.AddVariant("DATA", Variant("shown"));
  // The server-side list flips its own body with a send hook. The client's receive hook must flip
  // it back before the list can be decoded.
  m.OnSendStream = [](std::unique_ptr<TMemoryStream>& stream, bool, bool& isCrypt) {
    Flip(stream);
    isCrypt = true;
  };
  conn->SendList(m);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], "HIDDEN=shown");
}

TEST_F(ClientTest, CompressOptionCompressesTheRequests) {
  Client& c = NewClient();
  c->SetOptions({doBlockOnRequest, doCompress});
  // A minimum of 0 means every request is compressed, the small log-in included, so byte 12 is set
  // in both packets.
  c->SetMinCompressSize(0);
  ASSERT_TRUE(c->Connect(true));
  Variant result;
  // The 5000 'z' characters come back in full, so the server read the compressed request and
  // answered it.
  ASSERT_TRUE(c->SendClientMsgWait("yes", Variant(std::string(5000, 'z')), result));
  EXPECT_EQ(result.AsString().size(), 5000u);
  auto packets = server->Connection(0)->Packets();
  ASSERT_EQ(packets.size(), 2u);
  for (const auto& p : packets) EXPECT_EQ(p[12], 1) << "IsCompress";
  // The 5000-byte payload left in fewer than 1000 bytes, so it really was compressed and not just
  // flagged.
  EXPECT_LT(packets[1].size(), 1000u);
}
