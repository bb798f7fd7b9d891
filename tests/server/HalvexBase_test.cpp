// The server component without traffic: property defaults and setter rules,
// activation, engine binding, and the user list's answers while inactive.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <tuple>

#include "HxBrcast.h"
#include "HxException.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

TEST(ServerProperties, DefaultsOfANewComponent) {
  THalvex server;
  EXPECT_EQ(server.ConnectProp().Port(), 8899u);
  EXPECT_EQ(server.ConnectProp().ThreadModel(), tmSingleSession);
  EXPECT_EQ(server.ConnectProp().ThreadCount(), 3u);
  EXPECT_EQ(server.ConnectProp().MaxUsers(), 0u);
  EXPECT_TRUE(server.ConnectProp().ResetIdleTimeOnPing());
  EXPECT_EQ(server.PacketOptions().MaxPacket(), 2400000u);
  EXPECT_EQ(server.PacketOptions().SegmentPacketSize(), 40960u);
  EXPECT_TRUE(server.PacketOptions().UseSegmentPacket());
  EXPECT_FALSE(server.PacketOptions().Compress());
  EXPECT_TRUE(server.DBProp().UseDB());
  EXPECT_TRUE(server.LockProp().UnLockAllOnDisconnect());
  EXPECT_FALSE(server.LockProp().LockByUserName());
  EXPECT_FALSE(server.UnBoundOptions().Enabled());
  EXPECT_EQ(server.UnBoundOptions().CustomEOF(), "<EOF>");
  // The default end marker is a single NUL byte, the marker of ubfNull, even though CustomEOF
  // already holds "<EOF>".
  EXPECT_EQ(server.UnBoundOptions().EOFMarker(), std::string(1, '\0'));
  EXPECT_EQ(server.Options(), (THxServerOptions{soSyncLogin}));
  EXPECT_EQ(server.ExpectedMaxUsers(), 50u);
  EXPECT_EQ(server.SweepLimit(), 50u);
  EXPECT_EQ(server.GraceTime(), 10u);
  EXPECT_EQ(server.SweepOption(), swoConnect);
  EXPECT_EQ(server.State(), THxServerState::Inactive);
  EXPECT_FALSE(server.Active());
  // A new, inactive component reports no users and finds none by name.
  EXPECT_EQ(server.GetUserCount(true), 0);
  EXPECT_EQ(server.FindUser("x", true, nullptr), nullptr);
}

TEST(ServerProperties, ValidatingSettersRefuseAndKeepTheOldValue) {
  THalvex server;
  // HxException is caught first, so a throw of that type fails the test before the Exception
  // clause could take it.
  try {
    server.SetGraceTime(0);
    FAIL() << "GraceTime 0 accepted";
  } catch (const HxException&) {
    FAIL() << "GraceTime raises the plain exception, not HxException";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "GraceTime must be greater than zero(0)");
  }
  // After the refusal, GraceTime keeps its default of 10.
  EXPECT_EQ(server.GraceTime(), 10u);

  // ThreadCount 0 is refused only under the thread pool; 1 is fine there.
  server.ConnectProp().SetThreadCount(0);
  EXPECT_EQ(server.ConnectProp().ThreadCount(), 0u);
  server.ConnectProp().SetThreadModel(tmThreadPooling);
  // Setting 5 first makes the kept value after the refused 0 visible as 5.
  server.ConnectProp().SetThreadCount(5);
  try {
    server.ConnectProp().SetThreadCount(0);
    FAIL() << "ThreadCount 0 accepted under tmThreadPooling";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Halvex: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  }
  EXPECT_EQ(server.ConnectProp().ThreadCount(), 5u);
  server.ConnectProp().SetThreadCount(1);
  EXPECT_EQ(server.ConnectProp().ThreadCount(), 1u);

  // Strings of spaces or of tabs and line ends count as blank, the same as an empty string.
  for (const char* blank : {"", "   ", "\t\r\n"}) {
    try {
      server.UnBoundOptions().SetCustomEOF(blank);
      FAIL() << "blank CustomEOF accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "CustomEOF can not be blank");
    }
  }
  EXPECT_EQ(server.UnBoundOptions().CustomEOF(), "<EOF>");
}

TEST(ServerProperties, ExpectedMaxUsersSetsTheSweepLimit) {
  THalvex server;
  // ExpectedMaxUsers is stored as given, but the sweep limit it sets never goes below 1: 0 gives
  // 1, while 7 gives 7.
  server.SetExpectedMaxUsers(0);
  EXPECT_EQ(server.ExpectedMaxUsers(), 0u);
  EXPECT_EQ(server.SweepLimit(), 1u);
  server.SetExpectedMaxUsers(7);
  EXPECT_EQ(server.SweepLimit(), 7u);
}

TEST(ServerProperties, EndMarkerFollowsEOFOptionOnly) {
  THalvex server;
  ThxUnBoundOptions& unbound = server.UnBoundOptions();
  const struct {
    ThxUnBoundEOFOption option;
    std::string marker;
  } cases[] = {{ubfCRLF, "\r\n"}, {ubfCR, "\r"}, {ubfNull, std::string(1, '\0')}, {ubfCustom, "<EOF>"}};
  for (const auto& c : cases) {
    unbound.SetEOFOption(c.option);
    EXPECT_EQ(unbound.EOFMarker(), c.marker);
  }
  // A later CustomEOF keeps the old marker until EOFOption is set again.
  unbound.SetCustomEOF("END");
  // The custom marker is copied only when the EOF option is set, so SetCustomEOF("END") alone
  // leaves "<EOF>" until ubfCustom is set again.
  EXPECT_EQ(unbound.EOFMarker(), "<EOF>");
  unbound.SetEOFOption(ubfCustom);
  EXPECT_EQ(unbound.EOFMarker(), "END");
}

TEST(ServerActivation, WithoutEngineRaisesAndStaysInactive) {
  THalvex server;
  try {
    server.SetActive(true);
    FAIL() << "activated without an engine";
  } catch (const HxException& e) {
    EXPECT_STREQ(e.what(), "Halvex: Engine is not assigned (SetActive)");
  }
  EXPECT_EQ(server.State(), THxServerState::Inactive);
  // After the failed activation the state stays Inactive, while Changing() reports true. A later
  // SetActive(false) leaves the state Inactive.
  EXPECT_TRUE(server.Changing());
  server.SetActive(false);  // nothing to do
  EXPECT_EQ(server.State(), THxServerState::Inactive);
}

TEST(ServerActivation, AnEngineServesOneComponent) {
  THalvexNative engine;
  THalvex first, second;
  first.SetEngine(&engine);
  // Binding is two-way: the engine records its server, and a second component is refused while
  // that link stands.
  first.SetEngine(&engine);  // the same engine again: nothing happens
  try {
    second.SetEngine(&engine);
    FAIL() << "engine shared";
  } catch (const HxException& e) {
    EXPECT_STREQ(e.what(), "Halvex: Engine can not be shared with other component (SetEngine)");
  }
  EXPECT_EQ(first.Engine(), &engine);
  EXPECT_EQ(second.Engine(), nullptr);
  EXPECT_EQ(engine.Server(), &first);
  // Unbinding frees the engine for another component.
  first.SetEngine(nullptr);
  second.SetEngine(&engine);
  EXPECT_EQ(engine.Server(), &second);
}

TEST(ServerActivation, ActivatingTwiceListensOnceAndOptionsAreLockedWhileActive) {
  ServerHarness h;
  h.Start();
  const uint16_t port = h.port;
  ASSERT_NE(port, 0);
  // This second SetActive(true) goes through the harness's loop. BoundPort staying at the first
  // port, with the state Active and not Changing, is what the test checks.
  h.loop.Run([&] { h.server->SetActive(true); });
  EXPECT_EQ(h.engine->BoundPort(), port);
  EXPECT_TRUE(h.server->Active());
  EXPECT_EQ(h.server->State(), THxServerState::Active);
  EXPECT_FALSE(h.server->Changing());
  try {
    // Options are refused while active and keep their old value. After Stop, the same call is
    // accepted.
    h.server->SetOptions({soSyncLogin, soDebugMode});
    FAIL() << "options changed while active";
  } catch (const HxException& e) {
    EXPECT_STREQ(e.what(), "Can not change property on Active state");
  }
  EXPECT_EQ(h.server->Options(), (THxServerOptions{soSyncLogin}));
  h.Stop();
  EXPECT_FALSE(h.server->Active());
  EXPECT_EQ(h.server->State(), THxServerState::Inactive);
  h.server->SetOptions({soSyncLogin, soDebugMode});
  EXPECT_TRUE(h.server->HasOption(soDebugMode));
  // And it can be activated again.
  h.Start();
  EXPECT_TRUE(h.server->Active());
  // A login after the restart shows that the reactivated server serves again.
  TestClient client(h.port);
  EXPECT_TRUE(client.Login("ann", "pw"));
}

TEST(ServerActivation, APortInUseRaisesAClearErrorAndCanBeRetried) {
  ServerHarness first;
  first.Start();
  ServerHarness second;
  // The port is set before Start, so the second harness tries to listen on the port the first
  // holds.
  second.server->ConnectProp().SetPort(first.port);
  // A second listener on the same port: SO_REUSEADDR does not allow it.
  try {
    second.Start();
    FAIL() << "listened on a port in use";
  } catch (const HxException& e) {
    // The message must contain the port number that was in use.
    EXPECT_NE(std::string(e.what()).find("Can not listen on port " + std::to_string(first.port)), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(second.server->Active());
  EXPECT_NE(second.server->State(), THxServerState::Active);
  EXPECT_EQ(second.server->GetUserCount(true), 0);
  second.server->SendServerMsgToAll("X", Variant::Null());  // not active: nothing happens
  // Port 0 lets the system choose a free port, so the retry succeeds on the same component.
  second.server->ConnectProp().SetPort(0);
  second.Start();
  EXPECT_TRUE(second.server->Active());
}

// An engine without sockets that records the size of every packet queued.
class RecordingEngine : public THalvexEngine {
 public:
  // Unbinding in the destructor clears the server's Engine and leaves the server Inactive, as
  // AnEngineThatGoesAwayDeactivatesItsServer checks.
  ~RecordingEngine() override { UnbindServer(); }
  bool GetActive() override { return active; }
  void SetActive(bool value) override { active = value; }
  // Records only the packet's size and refuses closed users, so the test sees exactly what reached
  // the engine.
  bool SendPacket(ThxUser& user, TSharedPacket packet) override {
    if (user.IsClosed()) return false;
    packets.push_back(packet->size());
    return true;
  }
  void GetRemoteAddress(ThxUser&, std::string& address) override { address = "10.0.0.7"; }
  bool IsConnected(ThxUser& user) override { return !user.IsClosed(); }
  // There is no socket to close: closing only marks the user, which both IsConnected and
  // SendPacket then see.
  void CloseConnection(ThxUser& user) override { user.MarkClosed(); }

  bool active = false;
  std::vector<size_t> packets;
};

TEST(EngineSend, PacketsReachTheEngineWholeOnlyForOpenUsersOfAnActiveServer) {
  RecordingEngine engine;
  THalvex server;
  server.SetEngine(&engine);
  server.SetActive(true);
  const std::vector<uint8_t> packet(100000, 0);
  // Each tuple is (use segments, segment size, expected engine segment size). With segments off
  // the engine reports 0, and each change of option reaches the engine at once.
  for (const auto& [useSegments, segment, expected] :
       {std::tuple{true, 40960u, size_t{40960}}, std::tuple{false, 40960u, size_t{0}},
        std::tuple{true, 50000u, size_t{50000}}}) {
    server.PacketOptions().SetUseSegmentPacket(useSegments);
    server.PacketOptions().SetSegmentPacketSize(segment);
    EXPECT_EQ(engine.SegmentSize(), expected);
  }
  std::shared_ptr<ThxUser> user = server.CreateUser(nullptr);
  server.ConnectUser(user);
  // The address comes from the engine's GetRemoteAddress when the user connects.
  EXPECT_EQ(user->FUserInfo.Address(), "10.0.0.7");
  // The 100000-byte stream reaches the engine as one packet of 100000 bytes, even though the last
  // segment size set was 50000.
  user->SendStream(packet.data(), packet.size());
  EXPECT_EQ(engine.packets, std::vector<size_t>{100000});
  // Nothing is queued for a closed user, nor while the server is not active.
  engine.packets.clear();
  user->MarkClosed();
  user->SendStream(packet.data(), packet.size());
  std::shared_ptr<ThxUser> other = server.CreateUser(nullptr);
  server.ConnectUser(other);
  // The second user is open, so only the inactive server keeps its stream from being queued.
  server.SetActive(false);
  other->SendStream(packet.data(), packet.size());
  EXPECT_TRUE(engine.packets.empty());
}

TEST(UserList, FindUserHandlerWinsEvenWithoutAList) {
  RecordingEngine engine;
  THalvex server;
  // With soNoUserList, AddUser keeps nothing: the count stays 0, IndexOfUser returns -1 and
  // FindUser returns nullptr.
  server.SetOptions({soSyncLogin, soNoUserList});
  server.SetEngine(&engine);
  server.SetActive(true);
  std::shared_ptr<ThxUser> chosen = server.CreateUser(nullptr);
  server.ConnectUser(chosen);
  server.AddUser(chosen);  // ignored: no list is kept
  EXPECT_EQ(server.GetUserCount(true), 0);
  EXPECT_EQ(server.IndexOfUser(chosen.get(), true), -1);
  EXPECT_EQ(server.FindUser("anyone", true, nullptr), nullptr);
  std::string asked;
  // The handler's found value is returned as the result, whatever the handler itself returns.
  server.OnFindUser = [&](THalvexBase*, ThxUser*, const std::string& name, std::shared_ptr<ThxUser>& found) {
    asked = name;
    found = chosen;
    return false;  // the result is not used
  };
  EXPECT_EQ(server.FindUser("anyone", true, nullptr), chosen);
  EXPECT_EQ(asked, "anyone");
  server.SetActive(false);
}

TEST(ServerActivation, AnEngineThatGoesAwayDeactivatesItsServer) {
  THalvex server;
  {
    RecordingEngine engine;
    server.SetEngine(&engine);
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
  }
  EXPECT_EQ(server.Engine(), nullptr);
  EXPECT_EQ(server.State(), THxServerState::Inactive);
  EXPECT_FALSE(server.Active());
}

// Names are split at commas and trimmed. A single trailing empty item is dropped, while inner or
// leading empty items are kept, so ",a" gives "" and "a", and an empty string gives no names.
TEST(UserNames, SplittingTheUsersItem) {
  const struct {
    std::string users;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"bob", {"bob"}},
      {"bob, carol ,,", {"bob", "carol", ""}},
      {" bob , carol", {"bob", "carol"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {"a, ", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitUserNames(c.users), c.names) << '"' << c.users << '"';
}

}  // namespace
}  // namespace hx::test
