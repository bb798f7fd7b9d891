// The class found on the network through a real Avahi daemon: the server
// program announces its class, the list a student's log-in dialog reads shows
// it with its name, port, addresses and fingerprint, and it disappears when
// the server stops. The daemon runs on a private D-Bus bus that the test's
// wrapper (with-avahi.sh) starts; without one the test skips and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ClassDiscovery.h"
#include "FoundClassesList.h"
#include "HxTlsIdentity.h"
#include "Participant.h"
#include "QtLoop.h"
#include "ServerPins.h"
#include "ServerProcess.h"

namespace lumora::test {
namespace {

const TFoundClass* Named(const std::vector<TFoundClass>& listed, const std::string& name) {
  auto it = std::find_if(listed.begin(), listed.end(), [&](const TFoundClass& c) { return c.name == name; });
  return it == listed.end() ? nullptr : &*it;
}

// The machine has ::1 (IPv6 is not switched off).
bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST(AvahiDiscovery, TheServersClassIsListedAndGoesWhenItStops) {
  if (std::getenv("LUMORA_TEST_AVAHI") == nullptr) {
    const char* why = std::getenv("LUMORA_TEST_AVAHI_SKIP");
    GTEST_SKIP() << "no private avahi-daemon: " << (why != nullptr ? why : "run through with-avahi.sh");
  }
  ScratchDir dir;
  const std::string name = "Lumora test " + std::to_string(::getpid());
  std::vector<std::string> args = FreePorts(dir, "on");
  args.insert(args.end(), {"--class-name", name});
  auto server = std::make_unique<Program>(args, std::vector<std::string>{"LUMORA_PASSWORD=classpw"});
  const Ports ports = WaitListening(*server);
  ASSERT_NE(ports.message, 0) << server->Err();
  ASSERT_TRUE(server->WaitForLine(std::regex("the class \"" + name + "\" is announced on the local network")))
      << server->Err();

  ScratchDir pins;
  TFoundClassesList list(nullptr, false);
  list.SetPins(TServerPins(pins.File("known_servers"), pins.File("system_known_servers"), pins.File("lumora.conf")));
  list.SetBrowser(MakeClassBrowser());
  ASSERT_TRUE(Pump([&] {
    const TFoundClass* c = Named(list.Listed(), name);
    return c != nullptr && !c->addresses.empty();
  }, 30000)) << "listed: " << list.Listed().size() << "\n" << server->Err();
  // Both kinds of address are asked for, one after the other.
  Pump([&] { return Named(list.Listed(), name)->addresses.size() >= 2; }, 10000);
  const TFoundClass found = *Named(list.Listed(), name);
  EXPECT_EQ(found.port, ports.message);
  EXPECT_EQ(found.audioPort, ports.audio);
  EXPECT_EQ(found.tls, "on");
  EXPECT_EQ(found.fingerprint, ports.fingerprint);
  EXPECT_FALSE(found.host.empty());
  const bool v4 = std::any_of(found.addresses.begin(), found.addresses.end(),
                              [](const std::string& a) { return a.find(':') == std::string::npos; });
  const bool v6 = std::any_of(found.addresses.begin(), found.addresses.end(),
                              [](const std::string& a) { return a.find(':') != std::string::npos; });
  EXPECT_TRUE(v4) << ::testing::PrintToString(found.addresses);
  if (HasIPv6Loopback()) {
    EXPECT_TRUE(v6) << ::testing::PrintToString(found.addresses);
  }
  std::printf("addresses found: %s\n", ::testing::PrintToString(found.addresses).c_str());
  std::string line;
  for (int i = 0; i < list.count(); ++i)
    if (list.item(i)->text().startsWith(QString::fromStdString(name))) line = list.item(i)->text().toStdString();
  EXPECT_NE(line.find(":" + std::to_string(ports.message)), std::string::npos) << line;

  // A student picks it: the class's host joins it (over either address).
  std::string chosen;
  list.OnChosen = [&](const std::string& host) { chosen = host; };
  for (int i = 0; i < list.count(); ++i)
    if (list.item(i)->text().startsWith(QString::fromStdString(name))) emit list.itemActivated(list.item(i));
  EXPECT_EQ(chosen, HostToJoin(found));

  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
  EXPECT_TRUE(Pump([&] { return Named(list.Listed(), name) == nullptr; }, 30000));
}

TEST(AvahiDiscovery, MadeUpClassesCannotCrowdThePinnedClassOutOfTheList) {
  if (std::getenv("LUMORA_TEST_AVAHI") == nullptr) {
    const char* why = std::getenv("LUMORA_TEST_AVAHI_SKIP");
    GTEST_SKIP() << "no private avahi-daemon: " << (why != nullptr ? why : "run through with-avahi.sh");
  }
  // The server's identity is made first, so that the lab pins it in advance.
  ScratchDir dir;
  std::string fingerprint;
  {
    Program print({"--fingerprint", "--dir", dir.Path()}, {});
    ASSERT_EQ(print.Wait(), 0) << print.Err();
    fingerprint = hx::NormalizeFingerprint(print.Out().substr(0, print.Out().find('\n')));
    ASSERT_FALSE(fingerprint.empty()) << print.Out();
  }
  ScratchDir pins;
  pins.Write("system_known_servers", "lab-server " + fingerprint + "\n");
  TFoundClassesList list(nullptr, false);
  list.SetPins(TServerPins(pins.File("known_servers"), pins.File("system_known_servers"), pins.File("lumora.conf")));
  list.SetBrowser(MakeClassBrowser());
  // A browser that keeps every class shows when the made-up ones are there.
  std::unique_ptr<TClassBrowser> everything = MakeClassBrowser();
  everything->SetPinFilter(std::nullopt);
  everything->Start();

  // 256 classes made up before the real one comes, announced as a server
  // announces, each with a fingerprint of its own.
  const std::string prefix = "Made up " + std::to_string(::getpid()) + " ";
  std::vector<std::unique_ptr<TClassAnnouncer>> madeUp;
  for (int i = 0; i < 256; ++i) {
    std::string made(64, 'E');
    const std::string digits = std::to_string(i);
    made.replace(0, digits.size(), digits);
    madeUp.push_back(MakeClassAnnouncer());
    madeUp.back()->Announce({prefix + digits, static_cast<uint16_t>(20000 + i), 20999, "on", made});
  }
  auto madeUpFound = [&] {
    const std::vector<TFoundClass> found = everything->Found();
    return std::count_if(found.begin(), found.end(), [&](const TFoundClass& c) { return c.name.rfind(prefix, 0) == 0; });
  };
  // All of them resolved, or nearly all (a resolution may time out under
  // such a load): the pinned list's browser has heard of them all by now.
  Pump([&] { return madeUpFound() == 256; }, 30000);
  ASSERT_GE(madeUpFound(), 240) << "made-up classes found";
  std::printf("made-up classes found before the real one: %ld\n", static_cast<long>(madeUpFound()));

  const std::string name = "Lumora pinned " + std::to_string(::getpid());
  std::vector<std::string> args = FreePorts(dir, "on");
  args.insert(args.end(), {"--class-name", name});
  auto server = std::make_unique<Program>(args, std::vector<std::string>{"LUMORA_PASSWORD=classpw"});
  ASSERT_NE(WaitListening(*server).message, 0) << server->Err();
  EXPECT_TRUE(server->WaitForLine(std::regex("the class \"" + name + "\" is announced on the local network"), nullptr,
                                  30000))
      << server->Err();
  EXPECT_TRUE(Pump([&] { return Named(list.Listed(), name) != nullptr; }, 30000))
      << "listed: " << list.Listed().size() << ", found by the browser that keeps everything: "
      << (Named(everything->Found(), name) != nullptr) << "\n"
      << server->Err();
  ASSERT_EQ(list.Listed().size(), 1u);
  EXPECT_EQ(list.Listed()[0].fingerprint, fingerprint);
  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
}

}  // namespace
}  // namespace lumora::test

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  hx::QtLoop loop;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
