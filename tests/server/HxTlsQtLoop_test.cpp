// The native engine over TLS on Qt's event loop, as the server's window runs
// it: the test thread is the GUI thread and the middleware's main thread (it
// pumps Qt's events), and blocking clients on threads of their own log in over
// TLS and plain, relay to each other and send a picture in pieces.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <functional>
#include <thread>

#include "QtLoop.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

using namespace std::chrono_literals;

/// Processes Qt's events on the test thread until cond holds or the bound
/// passes.
bool PumpUntil(const std::function<bool()>& cond, int millis = kWaitMillis) {
  MainLoop* loop = MainLoop::Current();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    loop->ProcessMessages(10ms);
  }
  return true;
}

/// Runs f on a thread of its own while the test thread pumps events; false
/// when it does not end within the bound.
bool RunClients(const std::function<void()>& f) {
  std::atomic<bool> done{false};
  std::thread clients([&] {
    f();
    done = true;
  });
  const bool ended = PumpUntil([&] { return done.load(); }, 6 * kWaitMillis);
  clients.join();
  return ended;
}

TEST(TlsOnQtLoop, LogInRelaysAndAPictureOverTlsBesideAPlainPeer) {
  auto server = std::make_unique<THalvex>();
  auto engine = std::make_unique<THalvexNative>();
  server->SetEngine(engine.get());
  server->ConnectProp().SetPort(0);
  server->ConnectProp().SetThreadModel(tmSingleThread);
  server->DBProp().SetUseDB(false);
  server->PacketOptions().SetUseSegmentPacket(true);
  server->TlsProp().SetMode(tlsOn);
  server->TlsProp().SetContext(TestServerContext());
  server->SetActive(true);
  const uint16_t port = engine->BoundPort();

  std::vector<std::string> encrypted;
  std::vector<uint8_t> picture(1 << 20);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 31 + 5);
  EXPECT_TRUE(RunClients([&] {
    TestClient ann(port, TWire::Tls), bob(port, TWire::Tls), dan(port);
    ASSERT_TRUE(ann.Login("ann", ""));
    ASSERT_TRUE(bob.Login("bob", ""));
    ASSERT_TRUE(dan.Login("dan", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return server->GetUserCount(true) == 3; }));
    for (const char* name : {"ann", "bob", "dan"})
      if (server->FindUser(name, true, nullptr)->IsEncrypted()) encrypted.push_back(name);

    for (int32_t i = 0; i < 10; ++i) {
      TmList message = Request("BROADCAST");
      message.AddString("COMMAND", "N");
      message.AddVariant("DATA", Variant(i));
      message.AddByte("NORESULT", 1);
      ann.Send(message);
    }
    TmList message = Request("BROADCAST");
    message.AddString("COMMAND", "SCR");
    message.AddVariant("DATA", Variant::ByteArray(picture));
    message.AddByte("NORESULT", 1);
    dan.Send(message);
    for (TestClient* receiver : {&bob, &dan}) {
      for (int32_t i = 0; i < 10; ++i) {
        TmList got;
        ASSERT_TRUE(receiver->Read(got));
        EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).AsInteger(), i);
      }
    }
    for (TestClient* receiver : {&ann, &bob}) {
      TmList got;
      ASSERT_TRUE(receiver->Read(got));
      EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).Bytes(), picture);
    }
  }));
  EXPECT_EQ(encrypted, (std::vector<std::string>{"ann", "bob"}));
  server->SetActive(false);
  server.reset();
  engine.reset();
}

}  // namespace
}  // namespace hx::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  hx::QtLoop loop;
  return RUN_ALL_TESTS();
}
