// The server window on Qt's offscreen platform: the controls in the stopped,
// running and hidden states, Hide while stopped, the password kept across a
// restart of the window, start errors, and closing while the servers run.
// The test thread is the GUI thread and the middleware's main thread; clients
// pump its events while they wait.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <cstdlib>

#include "Classroom.h"
#include "ClassroomClient.h"
#include "ClassroomHarness.h"
#include "QtLoop.h"
#include "ClassDiscovery.h"
#include "JoinInfo.h"
#include "uMain.h"

namespace lumora::test {
namespace {

void Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }

bool PumpUntil(const std::function<bool()>& cond, int millis = kWaitMillis) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class WindowTest : public ::testing::Test {
 protected:
  /// A window whose channels are plain unless told otherwise: the clients
  /// of these tests speak the plain protocol, the teacher included.
  std::unique_ptr<TfrmMain> NewWindow(std::optional<bool> tray = std::nullopt,
                                      std::optional<hx::ThxTlsMode> tls = hx::tlsOff) {
    // Not announced on the network: these tests are about the window.
    return std::make_unique<TfrmMain>(TMainOptions{dir.Path(), 0, 0, tray, tls, std::nullopt, false});
  }
  static uint16_t Port(TfrmMain& w) { return w.dm()->hxNative2->BoundPort(); }
  std::unique_ptr<ClassroomClient> Join(TfrmMain& w, const std::string& name, const std::string& password) {
    auto client = std::make_unique<ClassroomClient>(Port(w), Pump);
    if (!client->Login(name, password)) throw std::runtime_error("log-in refused: " + name);
    return client;
  }
  static void ExpectStopped(TfrmMain& w) {
    EXPECT_TRUE(w.edPwd->isEnabled());
    EXPECT_TRUE(w.btnStart->isEnabled());
    EXPECT_FALSE(w.btnStop->isEnabled());
    EXPECT_FALSE(w.btnHide->isEnabled());
    EXPECT_FALSE(w.lt.Active());
    EXPECT_FALSE(w.dm()->hx->Active());
    EXPECT_EQ(w.edUserCnt->text(), "0");
  }
  static void ExpectRunningControls(TfrmMain& w) {
    EXPECT_FALSE(w.edPwd->isEnabled());
    EXPECT_FALSE(w.btnStart->isEnabled());
    EXPECT_TRUE(w.btnStop->isEnabled());
    EXPECT_TRUE(w.btnHide->isEnabled());
    EXPECT_TRUE(w.dm()->hx->Active());
    EXPECT_TRUE(w.dm()->hxAudio->Active());
  }

  ScratchDir dir;
};

TEST_F(WindowTest, LooksAsDescribed) {
  auto w = NewWindow();
  EXPECT_EQ(w->windowTitle(), "Lumora Server");
  EXPECT_EQ(w->size(), QSize(285, 350));
  EXPECT_EQ(w->GroupBox1->title(), "Admin information");
  EXPECT_EQ(w->Label4->text(), "Lumora");
  EXPECT_TRUE(w->Label4->font().bold() && w->Label4->font().italic());
  EXPECT_EQ(w->Label1->text(), "User id :        admin");
  EXPECT_EQ(w->Label2->text(), "&Password:");
  EXPECT_EQ(w->Label2->buddy(), w->edPwd);
  EXPECT_EQ(w->btnStart->text(), "&Start");
  EXPECT_EQ(w->btnStop->text(), "S&top");
  EXPECT_EQ(w->btnHide->text(), "&Hide");
  EXPECT_EQ(w->btnCLose->text(), "Close");
  EXPECT_EQ(w->Label3->text(), "Users:");
  EXPECT_TRUE(w->edUserCnt->isReadOnly());
  EXPECT_EQ(w->edUserCnt->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(w->Image1->pixmap().isNull());
  EXPECT_TRUE(w->ESBUrlLabel1->text().contains(TfrmMain::WebSite()));

  // The password is masked until the teacher asks to see it.
  EXPECT_EQ(w->edPwd->echoMode(), QLineEdit::Password);
  w->btnReveal->click();
  EXPECT_EQ(w->edPwd->echoMode(), QLineEdit::Normal);
  w->btnReveal->click();
  EXPECT_EQ(w->edPwd->echoMode(), QLineEdit::Password);
}

// The server's identity is made with the first window and kept: its
// fingerprint is shown in groups a teacher can read out, and stays the same
// at the next start. The encryption choice is kept like the password, fixed
// while the servers run, and under "on" the teacher is not let in in plain.
TEST_F(WindowTest, TheFingerprintIsShownAndTheEncryptionChoiceKept) {
  std::string fingerprint;
  {
    auto w = NewWindow(std::nullopt, std::nullopt);
    fingerprint = w->Fingerprint();
    ASSERT_EQ(fingerprint.size(), 64u);
    const QString shown = w->edFingerprint->text();
    EXPECT_TRUE(shown.startsWith(QString::fromStdString(fingerprint.substr(0, 4) + " " + fingerprint.substr(4, 4))))
        << shown.toStdString();
    EXPECT_EQ(shown.count('\n'), 1) << "two lines of eight groups";
    EXPECT_EQ(w->TlsMode(), hx::tlsOn) << "on unless chosen otherwise";
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("lumora-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    w->edPwd->setText("pw");
    w->btnStart->click();
    EXPECT_FALSE(w->cbTls->isEnabled());
    ClassroomClient plainTeacher(Port(*w), Pump);
    EXPECT_FALSE(plainTeacher.Login("admin", "pw"));
    auto student = Join(*w, "ann", "");  // a plain student is welcome
    w->btnStop->click();
    EXPECT_TRUE(w->cbTls->isEnabled());
    w->cbTls->setCurrentIndex(w->cbTls->findText("required"));
  }
  auto w = NewWindow(std::nullopt, std::nullopt);
  EXPECT_EQ(w->Fingerprint(), fingerprint) << "the same identity at the next start";
  EXPECT_EQ(w->TlsMode(), hx::tlsRequired);
  auto chosen = NewWindow(std::nullopt, hx::tlsOff);
  EXPECT_EQ(chosen->TlsMode(), hx::tlsOff) << "the command line wins";
}

TEST_F(WindowTest, NewSettingsFileIsPrivateAndThePasswordIsKeptAcrossRestarts) {
  {
    auto w = NewWindow();
    EXPECT_EQ(w->edPwd->text(), "");  // created at start-up, empty
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("lumora.vfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    w->edPwd->setText("typed but never used");
  }
  auto w = NewWindow();
  EXPECT_EQ(w->edPwd->text(), "typed but never used");
}

// Where students join: the class's name (the command line's, kept for the
// next start) and the port while the servers run, fixed until they stop.
TEST_F(WindowTest, SaysWhereStudentsJoin) {
  {
    TMainOptions options{dir.Path(), 0, 0, std::nullopt, hx::tlsOff, std::string("Room 9"), true};
    auto w = std::make_unique<TfrmMain>(options);
    EXPECT_EQ(w->edJoin->text(), "Start the server; the addresses appear here.");
    EXPECT_EQ(w->edClass->text(), "Room 9");
    EXPECT_EQ(w->edClass->placeholderText().toStdString(), LocalHostName());
    w->edPwd->setText("pw");
    w->btnStart->click();
    ExpectRunningControls(*w);
    EXPECT_FALSE(w->edClass->isEnabled());
    const std::string join = w->edJoin->text().toStdString();
    EXPECT_EQ(join.rfind("Class \"Room 9\"", 0), 0u) << join;
    EXPECT_NE(join.find("port " + std::to_string(Port(*w))), std::string::npos) << join;
    w->btnStop->click();
    EXPECT_TRUE(w->edClass->isEnabled());
    EXPECT_EQ(w->edJoin->text(), "Start the server; the addresses appear here.");
  }
  auto reopened = NewWindow();
  EXPECT_EQ(reopened->edClass->text(), "Room 9");
}

TEST(JoinText, ClassHostAndAddresses) {
  EXPECT_EQ(JoinText("Room 9", "teacher-pc", {"192.168.1.10", "2001:db8::10"}, 9990),
            "Class \"Room 9\" on teacher-pc\n192.168.1.10, 2001:db8::10 (port 9990)");
  EXPECT_EQ(JoinText("", "teacher-pc", {}, 9990), "On teacher-pc\nport 9990");
  EXPECT_EQ(JoinText("", "", {"10.0.0.1"}, 1), "10.0.0.1 (port 1)");
  for (const std::string& address : LocalAddresses()) {
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_NE(address, "::1");
    EXPECT_NE(address.rfind("fe80:", 0), 0u) << address;
  }
}

TEST_F(WindowTest, StartRunStopAndTheCountDisplay) {
  auto w = NewWindow();
  ExpectStopped(*w);
  w->edPwd->setText("pw");
  w->btnStart->click();
  ExpectRunningControls(*w);
  EXPECT_TRUE(w->lt.Active());
  EXPECT_EQ(w->edUserCnt->text(), "0");

  auto teacher = Join(*w, "admin", "pw");
  EXPECT_EQ(w->edUserCnt->text(), "1");  // shown during the log-in, on this thread
  auto ann = Join(*w, "ann", "");
  auto bob = Join(*w, "bob", "");
  EXPECT_EQ(w->edUserCnt->text(), "3");

  // A peer that leaves is noticed on the GUI thread; a kick runs on the
  // teacher's worker, whose display update is handed to the GUI thread.
  bob->Close();
  EXPECT_TRUE(PumpUntil([&] { return w->edUserCnt->text() == "2"; }));
  teacher->ClientMsg("@KICK", hx::Variant("ann"));
  EXPECT_TRUE(PumpUntil([&] { return w->edUserCnt->text() == "1"; }));

  w->btnStop->click();
  ExpectStopped(*w);
  EXPECT_TRUE(teacher->WaitClosed());
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(w->edUserCnt->text(), "0");  // no late update overwrites the reset
}

TEST_F(WindowTest, HideOnlyWhileRunningAndBackFromTheIcon) {
  auto w = NewWindow(true);  // a desktop with a notification area
  w->show();
  w->btnHideClick();  // stopped: neither hides nor shows the icon
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->lt.Active());

  w->btnStart->click();
  w->btnHide->click();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(w->lt.Active());

  w->ltDblClick();
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->lt.Active());
  ExpectRunningControls(*w);

  // The icon comes back with the next Hide.
  w->btnHide->click();
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(w->lt.Active());
}

TEST_F(WindowTest, WithoutANotificationAreaHideMinimizes) {
  auto w = NewWindow(false);
  w->show();
  w->btnStart->click();
  EXPECT_FALSE(w->btnHide->toolTip().isEmpty());  // says why
  w->btnHide->click();
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(PumpUntil([&] { return w->isMinimized(); }, 2000) || w->windowState() & Qt::WindowMinimized);
}

TEST_F(WindowTest, StartErrorKeepsTheStoppedState) {
  ListeningSocket busy;
  auto w = std::make_unique<TfrmMain>(TMainOptions{dir.Path(), busy.Port(), 0, std::nullopt, hx::tlsOff, std::nullopt, false});
  w->btnStart->click();
  EXPECT_TRUE(w->LastError().contains(QString::number(busy.Port()))) << w->LastError().toStdString();
  ExpectStopped(*w);
  EXPECT_FALSE(w->dm()->hxAudio->Active());
}

// Closing returns once the servers are down: the connections are closed and
// the requests that students still had running on their workers (questions
// sent just before) have ended.
TEST_F(WindowTest, ClosingWhileRunningStopsTheServers) {
  auto w = NewWindow();
  w->edPwd->setText("pw");
  w->btnStart->click();
  auto teacher = Join(*w, "admin", "pw");
  std::vector<std::unique_ptr<ClassroomClient>> students;
  for (const char* name : {"bob", "eve"}) students.push_back(Join(*w, name, ""));
  const uint16_t port = Port(*w);
  for (auto& student : students) {
    for (int i = 0; i < 20; ++i) student->ClientMsg(std::string(kMsgQuestion), hx::Variant(std::string("why?")));
  }
  w->btnCLose->click();
  w.reset();
  EXPECT_TRUE(teacher->WaitClosed());
  for (auto& student : students) EXPECT_TRUE(student->WaitClosed());
  EXPECT_THROW(ClassroomClient again(port), std::runtime_error);  // nobody listens any more

  auto reopened = NewWindow();
  EXPECT_EQ(reopened->edPwd->text(), "pw");
}

TEST_F(WindowTest, DamagedSettingsFileIsReportedAndLeftAlone) {
  dir.Write("lumora.vfg", std::string(400, 'x'));
  {
    auto w = NewWindow();
    EXPECT_TRUE(w->LastError().contains("Invalid file type")) << w->LastError().toStdString();
    EXPECT_EQ(w->edPwd->text(), "");
    w->edPwd->setText("pw");
    w->btnStart->click();  // the server still works
    ExpectRunningControls(*w);
  }
  std::ifstream in(dir.File("lumora.vfg"), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(400, 'x'));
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
