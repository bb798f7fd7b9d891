// Finding the class on the network, without the network: the announcement's
// TXT record read back, the filter by the system-wide pins, what a browser
// keeps of what anybody announces, the class names a server may announce,
// the lab's defaults file, and the list of the log-in dialogs fed by a
// browser of the test's own (on Qt's offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ClassDiscovery.h"
#include "FoundClassesList.h"
#include "LabDefaults.h"
#include "QtLoop.h"
#include "ScratchDir.h"
#include "ServerPins.h"

namespace lumora::test {
namespace {

const std::string kFpA(64, 'A');
const std::string kFpB = std::string(63, '0') + "b";  // read as upper case

TFoundClass Found(const std::string& name, const std::string& host, const std::string& fingerprint) {
  TFoundClass c;
  c.name = name;
  c.host = host;
  c.addresses = {"192.168.1.10", "2001:db8::10"};
  c.port = 9990;
  c.fingerprint = fingerprint;
  return c;
}

TEST(Announcement, TxtRecordReadsBack) {
  TClassAnnouncement a;
  a.name = "Room 101";
  a.messagePort = 9990;
  a.audioPort = 9991;
  a.tls = "required";
  a.fingerprint = "3f2a " + std::string(60, 'c');
  const std::vector<std::string> txt = AnnouncementTxt(a);
  EXPECT_EQ(txt.front(), "txtvers=1");
  TFoundClass found;
  ReadAnnouncementTxt(txt, found);
  EXPECT_EQ(found.audioPort, 9991);
  EXPECT_EQ(found.tls, "required");
  EXPECT_EQ(found.fingerprint, "3F2A" + std::string(60, 'C'));

  a.tls = "off";
  a.fingerprint.clear();
  for (const std::string& entry : AnnouncementTxt(a)) EXPECT_NE(entry.rfind("fp=", 0), 0u) << "no fingerprint announced";
}

// Whatever another machine announces, a value that cannot be read leaves
// its field alone.
TEST(Announcement, UnreadableValuesAreIgnored) {
  TFoundClass found;
  ReadAnnouncementTxt({"audio=70000", "audio=12x", "audio=0", "audio=", "tls=maybe", "fp=" + std::string(63, 'A'),
                       "fp=" + std::string(64, 'G'), "novalue", "=x", "other=1"},
                      found);
  EXPECT_EQ(found.audioPort, 0);
  EXPECT_EQ(found.tls, "");
  EXPECT_EQ(found.fingerprint, "");
}

TEST(ListedClasses, SortedAndOnlyPinnedOnesWherePinsExist) {
  const std::vector<TFoundClass> found = {Found("Room 2", "b.local", kFpA), Found("Room 1", "a.local", ""),
                                          Found("Room 3", "c.local", std::string(64, 'B'))};
  std::vector<TFoundClass> all = ListedClasses(found, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Room 1");
  EXPECT_EQ(all[2].name, "Room 3");
  // A name is no proof: with pins, only the pinned fingerprints, and never a
  // class without one.
  std::vector<TFoundClass> pinned = ListedClasses(found, {kFpA});
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].name, "Room 2");
  EXPECT_TRUE(ListedClasses(found, {std::string(64, 'C')}).empty());
}

TEST(HostToJoin, TheHostElseTheFirstAddress) {
  TFoundClass c = Found("Room", "teacher.local", "");
  EXPECT_EQ(HostToJoin(c), "teacher.local");
  c.host.clear();
  EXPECT_EQ(HostToJoin(c), "192.168.1.10");
  EXPECT_EQ(TFoundClassesList::LineOf(c).toStdString(), "Room \u2014 192.168.1.10:9990");
  c.addresses = {"2001:db8::10"};
  EXPECT_EQ(HostToJoin(c), "2001:db8::10");
  EXPECT_EQ(TFoundClassesList::LineOf(c).toStdString(), "Room \u2014 [2001:db8::10]:9990");
  c.addresses.clear();
  EXPECT_EQ(HostToJoin(c), "");
}

TEST(FitClassName, ControlCharactersOutCutOnACharacterAndTheHostForNothing) {
  EXPECT_EQ(FitClassName("Room\t1\x7F"), "Room1");
  EXPECT_EQ(FitClassName(std::string(70, 'x')), std::string(63, 'x'));
  // 62 bytes then a two-byte character: cut before the character, not inside it.
  EXPECT_EQ(FitClassName(std::string(62, 'x') + "\xC3\xA9"), std::string(62, 'x'));
  EXPECT_EQ(FitClassName("   "), LocalHostName());
  EXPECT_EQ(FitClassName(""), LocalHostName());
}

// ---- The lab's defaults -------------------------------------------------------------------------

TEST(LabDefaults, ReadFromTheFirstConfigFolderThatHasThem) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.File("b/lumora"));
  dir.Write("b/lumora/lumora.conf",
            "# the lab\n  host = teacher-pc.local \nclass=Room 101\nfingerprint=" + std::string(32, 'a') + " " +
                std::string(32, 'b') + "\r\nnonsense line\nunknown=1\n");
  const char* saved = std::getenv("XDG_CONFIG_DIRS");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("XDG_CONFIG_DIRS", ("relative:" + dir.File("a") + ":" + dir.File("b")).c_str(), 1);
  const std::string file = LabDefaultsFile();
  const std::string preset = PresetHost();
  ::unsetenv("XDG_CONFIG_DIRS");
  const std::string fallback = LabDefaultsFile();
  if (saved != nullptr) ::setenv("XDG_CONFIG_DIRS", before.c_str(), 1);

  EXPECT_EQ(file, dir.File("b/lumora/lumora.conf"));
  EXPECT_EQ(preset, "teacher-pc.local");
  EXPECT_EQ(fallback, "/etc/xdg/lumora/lumora.conf");
  const TLabDefaults lab = ReadLabDefaults(file);
  EXPECT_EQ(lab.host, "teacher-pc.local");
  EXPECT_EQ(lab.className, "Room 101");
  EXPECT_EQ(lab.fingerprint, std::string(32, 'A') + std::string(32, 'B'));
  EXPECT_EQ(lab.file, file);

  EXPECT_EQ(ReadLabDefaults(dir.File("missing.conf")).host, "");
  // A pin that cannot be read must not count as none.
  dir.Write("bad.conf", "fingerprint=12 34\n");
  EXPECT_THROW(ReadLabDefaults(dir.File("bad.conf")), std::runtime_error);
  dir.Write("big.conf", std::string(70 * 1024, '#'));
  EXPECT_THROW(ReadLabDefaults(dir.File("big.conf")), std::runtime_error);
}

// The lab's fingerprint pins its host system-wide and filters the list.
TEST(LabDefaults, TheirFingerprintPinsTheirHost) {
  ScratchDir dir;
  dir.Write("lab.conf", "host=Teacher-PC\nfingerprint=" + kFpA + "\n");
  dir.Write("known_servers", "");
  const TServerPins pins(dir.File("user_pins"), dir.File("known_servers"), dir.File("lab.conf"));
  const std::optional<TServerPin> pin = pins.Find("teacher-pc");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->fingerprint, kFpA);
  EXPECT_TRUE(pin->systemWide);
  EXPECT_EQ(pin->file, dir.File("lab.conf"));
  EXPECT_FALSE(pins.Find("other-pc").has_value());
  EXPECT_EQ(pins.SystemFingerprints(), std::set<std::string>{kFpA});

  const TServerPins none(dir.File("user_pins"), dir.File("known_servers"), dir.File("missing.conf"));
  EXPECT_TRUE(none.SystemFingerprints().empty());
}

// ---- What a browser keeps -------------------------------------------------------------------------

/// A made-up fingerprint for announcement i.
std::string MadeUp(size_t i) {
  std::string fingerprint(64, 'E');
  const std::string digits = std::to_string(i);
  fingerprint.replace(0, digits.size(), digits);
  return fingerprint;
}

/// Announces and resolves key with txt as one responder would.
bool AnnounceAndResolve(TFoundClassTable& table, const std::string& key, const std::string& host,
                        const std::vector<std::string>& txt, const std::string& address, int interface = 1) {
  if (!table.Announced(key, key, {interface, 0})) return false;
  table.ResolveStarted(key);
  const bool changed = table.Resolved(key, host, 9990, txt, address);
  table.ResolveEnded(key);
  return changed;
}

TEST(FoundClassTable, MadeUpAnnouncementsNeitherCrowdOutNorMoveThePinnedClass) {
  TFoundClassTable table;
  table.SetFilter(std::set<std::string>{kFpA});
  // 256 classes made up before the real one, each with a fingerprint of
  // its own: none is kept, and none waits once resolved.
  for (size_t i = 0; i < TFoundClassTable::kMaxClasses; ++i)
    EXPECT_FALSE(AnnounceAndResolve(table, "Fake " + std::to_string(i), "fake.local", {"fp=" + MadeUp(i)},
                                    "10.0.0.9"));
  EXPECT_EQ(table.PendingCount(), 0u);
  EXPECT_TRUE(AnnounceAndResolve(table, "Room 2", "teacher.local", {"tls=on", "fp=" + kFpA}, "10.0.0.1"));
  ASSERT_EQ(table.Found().size(), 1u);
  EXPECT_EQ(table.Found()[0].host, "teacher.local");

  // A second responder for the same name: without a fingerprint, or with
  // another, it changes nothing of the class.
  const struct {
    const char* what;
    std::vector<std::string> txt;
  } impostors[] = {{"no fingerprint", {"tls=off"}}, {"another fingerprint", {"tls=on", "fp=" + kFpB}}};
  for (const auto& impostor : impostors) {
    SCOPED_TRACE(impostor.what);
    EXPECT_FALSE(AnnounceAndResolve(table, "Room 2", "impostor.local", impostor.txt, "10.6.6.6", 2));
    ASSERT_EQ(table.Found().size(), 1u);
    const TFoundClass kept = table.Found()[0];
    EXPECT_EQ(kept.host, "teacher.local");
    EXPECT_EQ(kept.fingerprint, kFpA);
    EXPECT_EQ(kept.tls, "on");
    EXPECT_EQ(kept.addresses, std::vector<std::string>{"10.0.0.1"});
  }
  // The real one withdrawn on the first interface stays while announced on
  // the second, and goes with it.
  EXPECT_FALSE(table.Removed("Room 2", {1, 0}));
  EXPECT_TRUE(table.Removed("Room 2", {2, 0}));
  EXPECT_TRUE(table.Found().empty());

  // Pins that are changed drop what no longer passes.
  EXPECT_TRUE(AnnounceAndResolve(table, "Room 2", "teacher.local", {"fp=" + kFpA}, "10.0.0.1"));
  EXPECT_TRUE(table.SetFilter(std::set<std::string>{kFpB}));
  EXPECT_TRUE(table.Found().empty());
  EXPECT_FALSE(table.SetFilter(std::set<std::string>()));
}

TEST(FoundClassTable, EveryPartIsBoundedWithoutPinsAsWell) {
  TFoundClassTable table;
  // Without pins every class is kept, up to the bound.
  for (size_t i = 0; i < TFoundClassTable::kMaxClasses; ++i)
    EXPECT_TRUE(AnnounceAndResolve(table, "Class " + std::to_string(i), "pc.local", {}, ""));
  EXPECT_FALSE(AnnounceAndResolve(table, "One too many", "pc.local", {}, ""));
  EXPECT_EQ(table.Found().size(), TFoundClassTable::kMaxClasses);
  EXPECT_EQ(table.PendingCount(), 0u) << "the one not kept waits for nothing";

  // Names that never resolve wait up to their bound; one that fails goes.
  table.Clear();
  for (size_t i = 0; i < TFoundClassTable::kMaxPending; ++i) {
    ASSERT_TRUE(table.Announced("Silent " + std::to_string(i), "Silent", {1, 0}));
    table.ResolveStarted("Silent " + std::to_string(i));
  }
  EXPECT_FALSE(table.Announced("Real", "Real", {1, 0}));
  table.ResolveEnded("Silent 0");
  EXPECT_TRUE(table.Announced("Real", "Real", {1, 0}));

  // One class's addresses are bounded too.
  table.Clear();
  for (int i = 0; i < 40; ++i) AnnounceAndResolve(table, "Room", "pc.local", {}, "10.0.0." + std::to_string(i));
  ASSERT_EQ(table.Found().size(), 1u);
  EXPECT_EQ(table.Found()[0].addresses.size(), TFoundClassTable::kMaxAddresses);
}

// ---- The list of the log-in dialogs -------------------------------------------------------------

class TestBrowser : public TClassBrowser {
 public:
  void Start() override { started = true; }
  void SetPinFilter(TPinFilter filter) override { this->filter = std::move(filter); }
  std::vector<TFoundClass> Found() const override { return {}; }
  bool started = false;
  TPinFilter filter = std::set<std::string>{"not set"};
};

TEST(FoundClassesList, TheBrowserKeepsWhatTheListWouldShow) {
  ScratchDir dir;
  TFoundClassesList list(nullptr, false);
  auto owned = std::make_unique<TestBrowser>();
  TestBrowser* browser = owned.get();
  list.SetPins(TServerPins(dir.File("user"), dir.File("system"), dir.File("lab.conf")));
  list.SetBrowser(std::move(owned));
  EXPECT_EQ(browser->filter, std::nullopt) << "no system-wide pins: every class";
  dir.Write("system", "lab-server " + kFpA + "\n");
  list.SetPins(TServerPins(dir.File("user"), dir.File("system"), dir.File("lab.conf")));
  EXPECT_EQ(browser->filter, std::set<std::string>{kFpA});
  dir.Write("lab.conf", "fingerprint=not one\n");
  list.SetPins(TServerPins(dir.File("user"), dir.File("system"), dir.File("lab.conf")));
  EXPECT_EQ(browser->filter, std::set<std::string>()) << "pins that cannot be read: no class";
}

TEST(FoundClassesList, ListsChoosesAndExplains) {
  ScratchDir dir;
  TFoundClassesList list(nullptr, false);
  list.SetPins(TServerPins(dir.File("user"), dir.File("system"), dir.File("lab.conf")));
  auto owned = std::make_unique<TestBrowser>();
  TestBrowser* browser = owned.get();
  list.SetBrowser(std::move(owned));
  EXPECT_TRUE(browser->started);
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list.item(0)->text().toStdString(), "Looking for classes on this network\u2026");
  EXPECT_EQ(list.item(0)->flags(), Qt::NoItemFlags);

  std::string chosen;
  list.OnChosen = [&](const std::string& host) { chosen = host; };
  TFoundClass unnamedHost = Found("Room 1", "", "");
  browser->OnChanged({Found("Room 2", "b.local", kFpA), unnamedHost});
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list.item(0)->text().toStdString(), "Room 1 \u2014 192.168.1.10:9990");
  EXPECT_EQ(list.item(1)->text().toStdString(), "Room 2 \u2014 b.local:9990  AAAA AAAA AAAA AAAA \u2026");
  EXPECT_NE(list.item(1)->toolTip().toStdString().find("2001:db8::10"), std::string::npos);
  emit list.itemActivated(list.item(1));
  EXPECT_EQ(chosen, "b.local");

  browser->OnChanged({});
  browser->OnProblem("classes on the network cannot be found: the Avahi daemon is not running");
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list.item(0)->text().toStdString(), "classes on the network cannot be found: the Avahi daemon is not running");
  emit list.itemActivated(list.item(0));  // a note chooses nothing
  EXPECT_EQ(chosen, "b.local");
}

TEST(FoundClassesList, ThePinnedClassOnlyAndTheLabsClassChosenByItself) {
  ScratchDir dir;
  dir.Write("lab.conf", "class=Room 2\nfingerprint=" + kFpA + "\n");
  TFoundClassesList list(nullptr, false);
  std::string chosen;
  list.OnChosen = [&](const std::string& host) { chosen = host; };
  list.SetPins(TServerPins(dir.File("user"), dir.File("system"), dir.File("lab.conf")));
  list.SetPreferredClass(ReadLabDefaults(dir.File("lab.conf")).className);
  list.ShowFound({Found("Room 1", "a.local", std::string(64, 'C')), Found("Room 2", "b.local", kFpA),
                  Found("Room 2", "impostor.local", "")});
  ASSERT_EQ(list.Listed().size(), 1u);
  EXPECT_EQ(list.Listed()[0].host, "b.local");
  EXPECT_EQ(chosen, "b.local");

  list.ShowFound({Found("Room 1", "a.local", std::string(64, 'C'))});
  ASSERT_EQ(list.count(), 1);
  EXPECT_EQ(list.item(0)->text().toStdString(), "No class here matches the server pinned on this computer.");

  // Pins that cannot be read list nothing rather than everything.
  dir.Write("lab.conf", "fingerprint=not one\n");
  list.SetPins(TServerPins(dir.File("user"), dir.File("system"), dir.File("lab.conf")));
  list.ShowFound({Found("Room 2", "b.local", kFpA)});
  EXPECT_TRUE(list.Listed().empty());
  EXPECT_NE(list.item(0)->text().toStdString().find("not one"), std::string::npos);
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
