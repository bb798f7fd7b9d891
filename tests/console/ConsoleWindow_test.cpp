// The console's windows on Qt's offscreen platform: the main window logged
// out and logged in against the classroom server program, the log-in dialog,
// the configuration dialog and the settings it stores, Give with nothing
// selected, and a screen picture sent with "Send Screen" (also pictures
// larger than the server accepts, from a capture source the test replaces).
//
// Run with --xvfb the same program uses the X11 display named by
// LUMORA_TEST_DISPLAY (Xvfb, started by the test script): a window whose
// pixels are known is captured through the "Send Screen" path, and a
// screenshot of the logged-in console is saved as a PNG in the build folder.
// Without that display those tests skip.
//
// The test thread is the GUI thread and the middleware's main thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QImage>
#include <QKeySequence>
#include <QWindow>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "Classroom.h"
#include "HxStream.h"
#include "HxVariantCoding.h"
#include "HxZCompress.h"
#include "PictureFit.h"
#include "QtLoop.h"
#include "ScreenCapture.h"
#include "TestWaveDevice.h"
#include "HxTlsIdentity.h"
#include "classroom/FakeClassServers.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "console/TestPictures.h"
#include "support/ModalDialogs.h"
#include "support/PortalStack.h"
#include "support/WindowTests.h"
#include "support/StalledListener.h"
#include "uBans.h"
#include "uConfig.h"
#include "uLogin.h"
#include "uMain.h"

namespace lmadmin::test {
namespace {

using hx::Variant;
using lumora::test::FreePorts;
using lumora::test::NoiseBitmap;
using lumora::test::Participant;
using lumora::test::PlainPayload;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::Pump;
using lumora::test::ScratchDir;
using lumora::test::StartClassServer;
using lumora::test::WhenShown;

bool gXvfb = false;
bool gWayland = false;

/// The run on Qt's offscreen platform (neither --xvfb nor --wayland).
bool Offscreen() { return !gXvfb && !gWayland; }

TMainOptions Options(const ScratchDir& dir, TCaptureSource capture = {}) {
  return {dir.Path(), lumora::test::TestWaveDevices, std::move(capture)};
}

/// Stores a capture rectangle (and full screen off) in the settings folder,
/// as the configuration dialog would, for the next window made there.
void StoreCaptureRect(const ScratchDir& dir, const hx::TRect& r) {
  TfrmMain w(Options(dir));
  w.dm()->v.WriteValue(kScreenFullKey, Variant(false), false);
  uint8_t rect[16];
  EncodeRect(r, rect);
  w.dm()->v.WriteBuffer(kScreenRectKey, rect, 16, false);
}

class WindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<TfrmMain> NewWindow() { return std::make_unique<TfrmMain>(Options(settings)); }
  /// A window whose "Send Screen" takes the picture from capture.
  std::unique_ptr<TfrmMain> NewWindow(TCaptureSource capture) {
    return std::make_unique<TfrmMain>(Options(settings, std::move(capture)));
  }

  /// A server program on free ports with two student accounts.
  void StartServer(const std::string& accounts = "ann=a1\nbob=b1\n") {
    dir.Write("usernames.txt", accounts);
    server = StartClassServer(FreePorts(dir), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
  }

  /// Logs the window in through its menu and dialog.
  void LogIn(TfrmMain& w) {
    lumora::test::AimAt(*w.dm(), ports);
    WhenShown<TfrmLogin>([](TfrmLogin& d) {
      d.edHost->setText("127.0.0.1");
      d.edPwd->setText("classpw");
      d.Button1->click();
    });
    w.mnuLogin->trigger();
  }

  void TearDown() override {
    if (server) server->Stop(SIGTERM);
  }

  ScratchDir settings;
  ScratchDir dir;
  std::unique_ptr<Program> server;
  Ports ports;
};

void ExpectLoggedOut(TfrmMain& w) {
  EXPECT_FALSE(w.Panel1->isEnabled());
  EXPECT_TRUE(w.mnuLogin->isEnabled());
  EXPECT_FALSE(w.mnuLogout->isEnabled());
  EXPECT_TRUE(w.mnuConfig->isEnabled());
  EXPECT_TRUE(w.mnuClose->isEnabled());
}

void ExpectLoggedIn(TfrmMain& w) {
  EXPECT_TRUE(w.Panel1->isEnabled());
  EXPECT_FALSE(w.mnuLogin->isEnabled());
  EXPECT_TRUE(w.mnuLogout->isEnabled());
}

// ---- Offscreen -----------------------------------------------------------------------------------

TEST_F(WindowTest, StartsLoggedOutWithTheDefaultSettingsAndCreatesTheFile) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  auto w = NewWindow();
  EXPECT_EQ(w->windowTitle(), "Lumora Admin");
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(w->centralWidget()->size(), QSize(188, 402));
  ExpectLoggedOut(*w);
  EXPECT_TRUE(w->FullScreen());
  EXPECT_EQ(w->CaptureRect(), (hx::TRect{0, 0, 800, 600}));
  EXPECT_TRUE(std::filesystem::exists(settings.File("lmadmin.vfg")));
  EXPECT_EQ(std::filesystem::status(settings.File("lmadmin.vfg")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The menu: "General" first with "Login" first, then "Options".
  QList<QAction*> menus = w->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text(), "&General");
  EXPECT_EQ(menus[1]->text(), "&Options");
  QList<QAction*> items = w->General1->actions();
  ASSERT_EQ(items.size(), 7);
  EXPECT_EQ(items[0]->text(), "Login");
  EXPECT_EQ(items[1]->text(), "Logout");
  EXPECT_EQ(items[2]->text(), "Bans...");
  EXPECT_FALSE(items[2]->isEnabled()) << "logged out there is no list to show";
  EXPECT_TRUE(items[3]->isSeparator());
  EXPECT_EQ(items[4]->text(), "Config...");
  EXPECT_TRUE(items[5]->isSeparator());
  EXPECT_EQ(items[6]->text(), "Close");
  EXPECT_EQ(w->mnuPoint->text(), "Enable Pointing");
  EXPECT_TRUE(w->mnuPoint->isChecked());
  EXPECT_TRUE(w->dm()->Pointing());
  w->mnuPoint->trigger();
  EXPECT_FALSE(w->dm()->Pointing());

  // The panel's controls, with their keys in their tool tips.
  EXPECT_EQ(w->btnStartV->text(), "Start Voice");
  EXPECT_EQ(w->btnStopV->text(), "Stop Voice");
  EXPECT_EQ(w->btnScreen->text(), "Send Screen");
  EXPECT_EQ(w->mnuLogin->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
  struct Key {
    QToolButton* button;
    Qt::Key key;
    const char* tip;
  };
  for (const Key& k : {Key{w->btnScreen, Qt::Key_F5, "Send Screen (F5)"}, Key{w->btnStartV, Qt::Key_F7, "Start Voice (F7)"},
                       Key{w->btnStopV, Qt::Key_F8, "Stop Voice (F8)"}}) {
    EXPECT_EQ(k.button->shortcut(), QKeySequence(k.key));
    EXPECT_EQ(k.button->toolTip(), k.tip);
  }
  EXPECT_EQ(w->btnVoiceGive->toolTip(), "Give microphone");
  EXPECT_FALSE(w->btnVoiceBack->isEnabled());
  EXPECT_EQ(w->Label1->text(), "Talking:");
  EXPECT_TRUE(w->Memo1->isReadOnly());
  EXPECT_EQ(w->SpeedButton1->text(), "Clear");
}

TEST_F(WindowTest, TheLogInDialogHasTheFixedUserAndRefusesAnEmptyHost) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  TfrmLogin d;
  EXPECT_EQ(d.windowTitle(), "Admin Login");
  EXPECT_EQ(d.edUser->text(), "admin");
  EXPECT_FALSE(d.edUser->isEnabled());
  EXPECT_EQ(d.edPwd->echoMode(), QLineEdit::Password);
  d.btnReveal->click();
  EXPECT_EQ(d.edPwd->echoMode(), QLineEdit::Normal);
  d.show();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), d.edHost);

  EXPECT_THROW(
      {
        try {
          d.Button1Click();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "Can not find host information");
          throw;
        }
      },
      std::exception);
  d.edHost->setText("   ");
  d.Button1->click();
  EXPECT_EQ(d.LastError, "Can not find host information");
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
  d.edHost->setText("classroom");
  d.Button1->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(WindowTest, FirstContactAsksWithTrustAndCancelTheDefault) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  lumora::test::TFakeClassServers servers;
  ScratchDir system;
  auto w = NewWindow();
  lumora::test::AimEncryptedAt(*w->dm(), servers.ProxyPorts(), system.File("known_servers"));
  w->show();
  auto logIn = [&](const char* answer) {
    WhenShown<TfrmLogin>([](TfrmLogin& d) {
      d.edHost->setText("127.0.0.1");
      d.edPwd->setText("classpw");
      d.Button1->click();
    });
    WhenShown<QMessageBox>([answer](QMessageBox& box) {
      auto* trust = box.findChild<QPushButton*>("btnTrust");
      auto* cancel = box.findChild<QPushButton*>("btnCancel");
      ASSERT_TRUE(trust && cancel);
      EXPECT_EQ(box.windowTitle(), kApplicationTitle);
      EXPECT_EQ(trust->text(), "&Trust");  // Alt+T
      EXPECT_EQ(cancel->text(), "Cancel");
      EXPECT_EQ(box.defaultButton(), cancel);
      EXPECT_EQ(box.escapeButton(), cancel);
      const QString fingerprint = QString::fromStdString(hx::FormatFingerprint(lumora::test::TestFingerprint()));
      EXPECT_NE(box.text().indexOf(fingerprint.left(39) + "\n" + fingerprint.mid(40)), -1)
          << box.text().toStdString();
      box.findChild<QPushButton*>(answer)->click();
    });
    w->mnuLogin->trigger();
    // On Wayland each closed dialog hands the activation back through the
    // compositor (a token request); it settles before the next dialog, so
    // that no request is left pending on a surface that is gone.
    if (gWayland) Pump([&] { return w->isActiveWindow(); }, 2000);
  };
  logIn("btnCancel");
  ExpectLoggedOut(*w);
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  EXPECT_FALSE(servers.Login());
  logIn("btnTrust");
  ExpectLoggedIn(*w);
  EXPECT_TRUE(w->dm()->Encrypted());
  EXPECT_TRUE(w->dm()->Pins().Find("127.0.0.1"));
}

TEST_F(WindowTest, TheConfigurationIsStoredOnOkOnlyAndReadAtTheNextStart) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  {
    auto w = NewWindow();
    WhenShown<TfrmConfig>([](TfrmConfig& d) {
      EXPECT_EQ(d.windowTitle(), "Configure");
      EXPECT_TRUE(d.edLeft->isReadOnly());
      EXPECT_TRUE(d.edTop->isReadOnly());
      EXPECT_EQ(d.edRight->value(), 800);
      EXPECT_TRUE(d.chFull->isChecked());
      EXPECT_EQ(d.chWide->text(), "&Wideband voice");
      EXPECT_TRUE(d.chWide->isChecked()) << "wideband voice is on by default";
      d.edRight->setValue(640);
      d.edBottom->setValue(480);
      d.chFull->setChecked(false);
      d.chWide->setChecked(false);
      d.Button2->click();  // Cancel
    });
    w->mnuConfig->trigger();
    EXPECT_FALSE(w->dm()->v.Exists(kScreenRectKey));
    EXPECT_FALSE(w->dm()->v.Exists(kScreenFullKey));
    EXPECT_FALSE(w->dm()->v.Exists(kWidebandKey));
    EXPECT_TRUE(w->FullScreen());
    EXPECT_TRUE(w->dm()->Wideband());

    WhenShown<TfrmConfig>([](TfrmConfig& d) {
      d.edRight->setValue(640);
      d.edBottom->setValue(480);
      d.chFull->setChecked(false);
      d.chWide->setChecked(false);
      d.Button1->click();  // OK
    });
    w->mnuConfig->trigger();
    EXPECT_EQ(w->CaptureRect(), (hx::TRect{0, 0, 640, 480}));
    EXPECT_FALSE(w->FullScreen());
    EXPECT_FALSE(w->dm()->Wideband());
  }
  auto w = NewWindow();
  EXPECT_EQ(w->CaptureRect(), (hx::TRect{0, 0, 640, 480}));
  EXPECT_FALSE(w->FullScreen());
  EXPECT_FALSE(w->dm()->Wideband()) << "the setting is read at the next start";
  WhenShown<TfrmConfig>([](TfrmConfig& d) {
    EXPECT_FALSE(d.chWide->isChecked());
    d.Button2->click();
  });
  w->mnuConfig->trigger();
  uint8_t raw[32];
  EXPECT_EQ(w->dm()->v.ReadBuffer(kScreenRectKey, raw, sizeof raw), 16);
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), std::vector<uint8_t>(expected, expected + 16));
}

TEST_F(WindowTest, LoggedInTheControlsFollowTheClassAndAPictureReachesStudentsAndTheServer) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  auto w = NewWindow();
  w->show();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
  ExpectLoggedIn(*w);
  ASSERT_EQ(w->lbUser->count(), 1);
  EXPECT_EQ(w->lbUser->itemText(0), "ann");

  // Give with nothing selected does nothing.
  w->lbUser->setCurrentIndex(-1);
  w->btnVoiceGive->click();
  EXPECT_TRUE(w->btnVoiceGive->isEnabled());
  EXPECT_FALSE(w->btnVoiceBack->isEnabled());
  EXPECT_TRUE(w->lblUser->text().isEmpty());

  // Give to ann, and take it back.
  w->lbUser->setCurrentIndex(0);
  w->btnStartV->click();
  w->btnVoiceGive->click();
  EXPECT_FALSE(w->btnVoiceGive->isEnabled());
  EXPECT_TRUE(w->btnVoiceBack->isEnabled());
  EXPECT_EQ(w->lblUser->text(), "ann");
  EXPECT_FALSE(w->dm()->Talking());
  auto ok = ann.ServerMsg("VOC_OK");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->data.AsBoolean());
  w->btnVoiceBack->click();
  EXPECT_TRUE(w->btnVoiceGive->isEnabled());
  EXPECT_TRUE(w->lblUser->text().isEmpty());
  EXPECT_TRUE(w->dm()->Talking());  // the voice was on: it resumes
  ok = ann.ServerMsg("VOC_OK");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->data.AsBoolean());

  // A rectangle of the offscreen screen, sent to ann and left with the server.
  w->dm()->Logout();
  ExpectLoggedOut(*w);
  w.reset();
  StoreCaptureRect(settings, {10, 20, 110, 70});
  w = NewWindow();
  w->show();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected());
  w->btnScreen->click();
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }));
  EXPECT_EQ(ann.userMsgs.back().command, "PIC");
  std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(ann.userMsgs.back().data);
  ASSERT_TRUE(bmp);
  ASSERT_GE(bmp->size(), 54u);
  auto le32 = [&](size_t at) { return (*bmp)[at] | (*bmp)[at + 1] << 8 | (*bmp)[at + 2] << 16 | (*bmp)[at + 3] << 24; };
  EXPECT_EQ(le32(18), 100);  // width
  EXPECT_EQ(le32(22), 50);   // height
  EXPECT_EQ((*bmp)[28], 24); // bits per pixel
  EXPECT_EQ(bmp->size(), 54u + 300u * 50u);

  Participant bob("bob", "b1", ports);
  bob.Login();
  EXPECT_EQ(bob.pic, ann.userMsgs.back().data);  // "PIC" and "@VPICT" carry the same bytes

  w->mnuLogout->trigger();
  ExpectLoggedOut(*w);
}

// General > Bans...: the dialog shows the ban the teacher made, with the
// address the student was seen from, and lifts it; the student gets back in.
// A screenshot of the dialog with the ban is saved.
TEST_F(WindowTest, TheBanListShowsTheClasssBansAndLiftsOne) {
  if (gWayland) GTEST_SKIP() << "runs offscreen and under Xvfb";
  StartServer();
  auto w = NewWindow();
  w->show();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
  EXPECT_TRUE(w->mnuBans->isEnabled());
  Participant ann("ann", "a1", ports, "::1");
  ann.Login();
  ASSERT_TRUE(Pump([&] { return w->lbUser->findText("ann") >= 0; }));
  // The console has no control that bans; the test sends what a teacher's
  // tool would.
  w->dm()->r->SendClientMsg(std::string(lumora::kMsgKickBan), Variant("ann"));
  ASSERT_TRUE(Pump([&] { return !ann.message->Connected(); }));
  Participant refused("ann", "a1", ports, "::1");
  EXPECT_THROW(refused.Login(), hx::HxException);

  bool shown = false;
  WhenShown<TfrmBans>([&](TfrmBans& d) {
    shown = true;
    EXPECT_EQ(d.windowTitle(), "Bans");
    ASSERT_TRUE(Pump([&] { return d.lstBans->count() == 1; }));
    EXPECT_EQ(d.lstBans->item(0)->text(), QString("ann \u2014 ::1"));
    EXPECT_EQ(d.Bans(), (std::vector<lumora::TBanEntry>{{1, "ann", {"::1"}}}));
    EXPECT_FALSE(d.btnLift->isEnabled()) << "nothing chosen yet";
    d.lstBans->setCurrentRow(0);
    EXPECT_TRUE(d.btnLift->isEnabled());
    Pump([] { return false; }, 300);
    EXPECT_TRUE(lumora::test::SaveScreenshot(
        d, std::string(LUMORA_TEST_OUTPUT) + (gXvfb ? "/console_bans.png" : "/console_bans_offscreen.png")));
    d.btnLift->click();
    ASSERT_TRUE(Pump([&] { return d.lstBans->count() == 0; }));
    EXPECT_EQ(d.lblState->text(), "Nobody is banned.");
    EXPECT_FALSE(d.btnLift->isEnabled());
    d.btnClose->click();
  });
  w->mnuBans->trigger();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  Participant again("ann", "a1", ports, "::1");
  EXPECT_NO_THROW(again.Login());
}

/// True once student has received a user message with this command; the
/// console's packets reach the server in order, so what it sent before has
/// been handled by then.
bool Reached(Participant& student, const std::string& command) {
  return Pump([&] {
    for (const Participant::Msg& m : student.userMsgs)
      if (m.command == command) return true;
    return false;
  });
}

bool HasServerMsg(const Participant& student, const std::string& command) {
  for (const Participant::Msg& m : student.serverMsgs)
    if (m.command == command) return true;
  return false;
}

TEST_F(WindowTest, TheUserListSelectsNobodyByItselfAndASelectedStudentWhoLeavesTakesTheSelection) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  StartServer("ann=a1\nbob=b1\ncarl=c1\n");
  auto ann = std::make_unique<Participant>("ann", "a1", ports);
  ann->Login();
  auto w = NewWindow();
  w->show();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
  // Filled from the log-in reply: nobody chosen, and the list says so.
  ASSERT_EQ(w->lbUser->count(), 1);
  EXPECT_EQ(w->lbUser->currentIndex(), -1);
  EXPECT_EQ(w->lbUser->currentText(), "");
  EXPECT_EQ(w->lbUser->placeholderText(), "Choose a student");
  auto bob = std::make_unique<Participant>("bob", "b1", ports);
  bob->Login();
  Participant carl("carl", "c1", ports);
  carl.Login();
  ASSERT_TRUE(Pump([&] { return w->lbUser->count() == 3; }));
  EXPECT_EQ(w->lbUser->currentIndex(), -1);

  // Give with nobody chosen sends nothing and changes no button.
  w->btnVoiceGive->click();
  EXPECT_TRUE(w->btnVoiceGive->isEnabled());
  EXPECT_FALSE(w->btnVoiceBack->isEnabled());
  EXPECT_TRUE(w->lblUser->text().isEmpty());
  w->dm()->r->BroadcastMsg("MARK1", Variant(), "");
  ASSERT_TRUE(Reached(carl, "MARK1"));
  EXPECT_FALSE(HasServerMsg(carl, "VOC_OK"));

  // Another student leaving keeps the choice; the chosen one leaving takes it.
  w->lbUser->setCurrentIndex(w->lbUser->findText("bob"));
  ann.reset();
  ASSERT_TRUE(Pump([&] { return w->lbUser->count() == 2; }));
  EXPECT_EQ(w->lbUser->currentText(), "bob");
  bob.reset();
  ASSERT_TRUE(Pump([&] { return w->lbUser->count() == 1; }));
  EXPECT_EQ(w->lbUser->itemText(0), "carl");
  EXPECT_EQ(w->lbUser->currentIndex(), -1);
  w->btnVoiceGive->click();
  EXPECT_TRUE(w->btnVoiceGive->isEnabled());
  w->dm()->r->BroadcastMsg("MARK2", Variant(), "");
  ASSERT_TRUE(Reached(carl, "MARK2"));
  EXPECT_FALSE(HasServerMsg(carl, "VOC_OK"));
}

TEST_F(WindowTest, LoginAndConfigAreDisabledWhileALogInIsInProgress) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  StartServer();
  auto w = NewWindow();
  w->show();
  lumora::test::TStalledListener stalled;
  lumora::test::AimAt(*w->dm(), ports);
  w->dm()->r->ConnectProp().SetPort(stalled.Port());
  w->dm()->r->SetTimeOut(2);
  bool checked = false;
  int dialogs = 0;
  // Cancels a dialog that opens within the call, and counts it.
  auto countingDialogs = [&](const std::function<void()>& call) {
    auto armed = std::make_shared<bool>(true);
    QTimer::singleShot(20, [armed, &dialogs] {
      if (!*armed) return;
      if (auto* d = dynamic_cast<QDialog*>(QApplication::activeModalWidget())) {
        ++dialogs;
        d->reject();
      }
    });
    call();
    *armed = false;
  };
  WhenShown<TfrmLogin>([&](TfrmLogin& d) {
    ++dialogs;
    d.edHost->setText("127.0.0.1");
    d.edPwd->setText("classpw");
    d.Button1->click();
    // Runs while the connect waits.
    QTimer::singleShot(100, w.get(), [&] {
      checked = true;
      EXPECT_FALSE(w->mnuLogin->isEnabled());
      EXPECT_FALSE(w->mnuConfig->isEnabled());
      EXPECT_FALSE(w->mnuLogout->isEnabled());
      // Neither the menu nor a direct call starts a second log-in or the
      // configuration.
      countingDialogs([&] { w->mnuLogin->trigger(); });
      countingDialogs([&] { w->mnuLoginClick(); });
      countingDialogs([&] { w->mnuConfig->trigger(); });
      countingDialogs([&] { w->mnuConfigClick(); });
    });
  });
  w->mnuLogin->trigger();
  EXPECT_TRUE(checked);
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(w->dm()->r->Connected());
  EXPECT_FALSE(w->LastError().isEmpty());
  // Over, however it ended: both are back.
  ExpectLoggedOut(*w);

  w->dm()->r->ConnectProp().SetPort(ports.message);
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
  ExpectLoggedIn(*w);
  EXPECT_TRUE(w->mnuConfig->isEnabled());
}

TEST_F(WindowTest, AnEmptyCaptureAreaSendsNothingAndSaysWhy) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  StoreCaptureRect(settings, {300, 300, 100, 100});
  auto w = NewWindow();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected());
  w->btnScreen->click();
  EXPECT_FALSE(w->LastError().isEmpty());
  EXPECT_FALSE(Pump([&] { return !ann.userMsgs.empty(); }, 500));
}

// ---- Pictures larger than the server accepts ------------------------------------------------------


struct BmpSize {
  int32_t width = 0, height = 0;
};

/// The size of the 24-bit BMP a picture payload inflates to; fails the test
/// when it is not one, or when its sizes do not add up.
BmpSize CheckedBmp(const Variant& payload) {
  std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(payload);
  if (!bmp || bmp->size() < 54) {
    ADD_FAILURE() << "the picture does not inflate to a BMP file";
    return {};
  }
  auto le32 = [&](size_t at) {
    return static_cast<int32_t>((*bmp)[at] | (*bmp)[at + 1] << 8 | (*bmp)[at + 2] << 16 | (*bmp)[at + 3] << 24);
  };
  const BmpSize size{le32(18), le32(22)};
  EXPECT_EQ((*bmp)[28], 24);  // bits per pixel
  EXPECT_EQ(le32(30), 0);     // no compression
  EXPECT_EQ(static_cast<int64_t>(bmp->size()),
            54 + int64_t{(size.width * 3 + 3) / 4 * 4} * size.height);
  EXPECT_EQ(le32(2), static_cast<int32_t>(bmp->size()));
  return size;
}

/// The question reaches the console's log: its message channel is alive
/// after everything it sent before.
void ExpectQuestionArrives(TfrmMain& w, Participant& student, const std::string& text) {
  const QString line = QString::fromStdString(student.message->ConnectProp().UserName() + ": " + text);
  student.message->SendClientMsg(std::string(lumora::kMsgQuestion), Variant(text));
  EXPECT_TRUE(Pump([&] { return w.Memo1->toPlainText().contains(line); })) << "the console lost its connection";
  ExpectLoggedIn(w);
}

// Runs on both platforms: the pictures come from the test, and under Xvfb
// the console is saved as the teacher sees it with the status line.
TEST_F(WindowTest, APictureOverTheServersLimitIsScaledToFitAndTheConsoleStaysLoggedIn) {
  if (gWayland) GTEST_SKIP() << "runs offscreen and under Xvfb";
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  hx::TBitmap24 next = NoiseBitmap(1920, 1080);  // about 6.2 MB compressed: more than twice the limit
  auto w = NewWindow([&](bool, const hx::TRect&) { return next; });
  w->show();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();

  w->btnScreen->click();
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); })) << "the picture did not reach the student";
  const Variant scaled = ann.userMsgs.back().data;
  EXPECT_EQ(ann.userMsgs.back().command, "PIC");
  EXPECT_LE(scaled.ElementCount(), lumora::kMaxPacket);
  const BmpSize size = CheckedBmp(scaled);
  EXPECT_LT(size.width, 1920);
  EXPECT_GE(size.height, kMinPictureSide);
  EXPECT_NEAR(double(size.width) / size.height, 1920.0 / 1080.0, 1920.0 / 1080.0 / size.height);
  EXPECT_EQ(w->StatusText(), QString("The screen picture was scaled to %1 \u00D7 %2 to fit the class's limit.")
                                 .arg(size.width)
                                 .arg(size.height));
  EXPECT_TRUE(w->StatusBar1->isVisible());
  EXPECT_EQ(w->centralWidget()->size(), QSize(188, 402));
  // The server keeps the same picture for those who come later.
  Participant bob("bob", "b1", ports);
  bob.Login();
  EXPECT_EQ(bob.pic, scaled);
  ExpectQuestionArrives(*w, ann, "is this the map?");
  if (gXvfb) {
    Pump([] { return false; }, 300);
    EXPECT_TRUE(lumora::test::SaveScreenshot(*w, std::string(LUMORA_TEST_OUTPUT) + "/console_picture_scaled.png"));
  }

  // A picture that fits goes out as it always did, and the status clears.
  next = NoiseBitmap(900, 800);  // 2 160 054 bytes of BMP, a few hundred more compressed
  ann.userMsgs.clear();
  w->btnScreen->click();
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }));
  EXPECT_EQ(ann.userMsgs.back().data, PlainPayload(next));
  const BmpSize unscaled = CheckedBmp(ann.userMsgs.back().data);
  EXPECT_EQ(unscaled.width, 900);
  EXPECT_EQ(unscaled.height, 800);
  EXPECT_TRUE(w->StatusText().isEmpty()) << w->StatusText().toStdString();
  ExpectQuestionArrives(*w, bob, "and this one?");
}

TEST_F(WindowTest, APictureThatCannotBeMadeSmallEnoughIsNotSentAndSaysWhy) {
  if (!Offscreen()) GTEST_SKIP() << "offscreen test";
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  // A strip 80 pixels high: at the smallest height, 64, still about 3 MB.
  hx::TBitmap24 next = NoiseBitmap(20000, 80);
  auto w = NewWindow([&](bool, const hx::TRect&) { return next; });
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();

  w->btnScreen->click();
  EXPECT_EQ(w->LastError().toStdString(),
            "The screen picture cannot be sent: even scaled down to 16000 \u00D7 64 pixels it is larger than the "
            "class's limit of 2 400 000 bytes, and it cannot be made smaller. Choose a smaller capture area under "
            "General > Config... and send it again.");
  EXPECT_TRUE(w->StatusText().isEmpty());
  ExpectQuestionArrives(*w, ann, "did you send something?");

  // Nothing was sent: the next picture is the first the student receives.
  next = NoiseBitmap(100, 50);
  w->btnScreen->click();
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }));
  ASSERT_EQ(ann.userMsgs.size(), 1u);
  EXPECT_EQ(ann.userMsgs[0].data, PlainPayload(next));
}

// ---- Under Xvfb ----------------------------------------------------------------------------------

/// A frameless window painted in four known colours.
class TKnownPixels : public QWidget {
 public:
  TKnownPixels() { setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    int w = width() / 2, h = height() / 2;
    p.fillRect(0, 0, w, h, QColor(0xFF, 0x00, 0x00));
    p.fillRect(w, 0, width() - w, h, QColor(0x00, 0xFF, 0x00));
    p.fillRect(0, h, w, height() - h, QColor(0x00, 0x00, 0xFF));
    p.fillRect(w, h, width() - w, height() - h, QColor(0xFF, 0xFF, 0x00));
  }
};

uint32_t BmpPixel(const std::vector<uint8_t>& bmp, int width, int height, int x, int y) {
  size_t row = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  size_t at = 54 + row * static_cast<size_t>(height - 1 - y) + static_cast<size_t>(x) * 3;
  return uint32_t{bmp[at + 2]} << 16 | uint32_t{bmp[at + 1]} << 8 | bmp[at];
}

TEST_F(WindowTest, UnderXvfbTheSentPictureHoldsTheScreensPixelsAndAScreenshotIsSaved) {
  if (!gXvfb) GTEST_SKIP() << "runs with --xvfb";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: LUMORA_TEST_DISPLAY was not set by the test script";
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  Participant bob("bob", "b1", ports);
  bob.Login();

  TKnownPixels known;
  known.setGeometry(400, 200, 120, 80);
  known.show();
  StoreCaptureRect(settings, {400, 200, 520, 280});
  auto w = NewWindow();
  w->move(40, 40);
  w->show();
  LogIn(*w);
  ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
  w->Memo1->appendPlainText("ann: what is a prime number?");
  w->lbUser->setCurrentIndex(0);
  QCursor::setPos(460, 240);  // over the known window: never drawn into the picture
  Pump([] { return false; }, 300);

  w->btnScreen->click();
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }));
  std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(ann.userMsgs.back().data);
  ASSERT_TRUE(bmp);
  ASSERT_EQ(bmp->size(), 54u + 360u * 80u);
  struct Probe {
    int x, y;
    uint32_t rgb;
  };
  for (const Probe& p : {Probe{5, 5, 0xFF0000}, Probe{115, 5, 0x00FF00}, Probe{5, 75, 0x0000FF},
                         Probe{115, 75, 0xFFFF00}, Probe{60, 40, 0xFFFF00}, Probe{59, 39, 0xFF0000}})
    EXPECT_EQ(BmpPixel(*bmp, 120, 80, p.x, p.y), p.rgb) << p.x << "," << p.y;
  known.hide();

  // The console itself, logged in, as the teacher sees it.
  Pump([] { return false; }, 300);
  EXPECT_TRUE(lumora::test::SaveScreenshot(*w, std::string(LUMORA_TEST_OUTPUT) + "/console_main_window.png"));
}


// ---- On the headless Wayland desktop -----------------------------------------------------------

/// Keys typed into the focused window by wtype while the console runs; true
/// when wtype did its work.
bool TypeKeys(const std::vector<std::string>& keys) {
  const pid_t wtype = lumora::test::StartTyping(keys);
  bool succeeded = false;
  return wtype != 0 && Pump([&] { return lumora::test::Ended(wtype, &succeeded); }) && succeeded;
}

bool Exposed(QWidget& window) {
  return Pump([&] { return window.windowHandle() && window.windowHandle()->isExposed(); });
}

/// Skips unless the program runs on the headless Wayland desktop.
#define SKIP_UNLESS_WAYLAND()                                                                      \
  do {                                                                                             \
    if (!gWayland) GTEST_SKIP() << "runs with --wayland";                                          \
    if (!lumora::test::WaylandSessionAvailable()) GTEST_SKIP() << lumora::test::kNoWaylandSession; \
  } while (0)

TEST_F(WindowTest, OnWaylandTheKeysLogInAndSendThePortalsPictureOfTheScreen) {
  SKIP_UNLESS_WAYLAND();
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  // The known window is tiled over the whole output; the console floats on
  // it at (1060, 100) and has the keyboard.
  TKnownPixels known;
  known.show();
  ASSERT_TRUE(Exposed(known));
  ASSERT_TRUE(Pump([&] { return known.size() == QSize(1280, 720); })) << known.width() << " x " << known.height();
  auto w = NewWindow();
  w->show();
  ASSERT_TRUE(Exposed(*w));
  Pump([] { return false; }, 300);

  lumora::test::AimAt(*w->dm(), ports);
  WhenShown<TfrmLogin>([](TfrmLogin& d) {
    d.edHost->setText("127.0.0.1");
    d.edPwd->setText("classpw");
    d.Button1->click();
  });
  ASSERT_TRUE(TypeKeys({"-M", "ctrl", "l", "-m", "ctrl"})) << "wtype did not run";
  ASSERT_TRUE(Pump([&] { return w->dm()->r->Connected() && w->Panel1->isEnabled(); }))
      << "Ctrl+L did not log in: " << w->LastError().toStdString();
  Pump([] { return false; }, 300);

  ASSERT_TRUE(TypeKeys({"-k", "F5"}));
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }, 30000)) << "F5 sent no picture: " << w->LastError().toStdString();
  EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
  EXPECT_EQ(ann.userMsgs.back().command, "PIC");
  // The student's view: Qt's own BMP reader on the inflated payload.
  std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(ann.userMsgs.back().data);
  ASSERT_TRUE(bmp);
  const QImage picture = QImage::fromData(bmp->data(), static_cast<int>(bmp->size()), "BMP");
  ASSERT_EQ(picture.size(), QSize(1280, 720));
  struct Probe {
    int x, y;
    uint32_t rgb;
  };
  for (const Probe& p : {Probe{5, 5, 0xFF0000}, Probe{639, 359, 0xFF0000}, Probe{640, 5, 0x00FF00},
                         Probe{1000, 350, 0x00FF00}, Probe{5, 715, 0x0000FF}, Probe{639, 360, 0x0000FF},
                         Probe{640, 360, 0xFFFF00}, Probe{1274, 715, 0xFFFF00}})
    EXPECT_EQ(p.rgb, picture.pixel(p.x, p.y) & 0xFFFFFFu) << p.x << "," << p.y;
  // The console is in the picture too, where it floats.
  EXPECT_NE(0x00FF00u, picture.pixel(1100, 200) & 0xFFFFFFu);

  // The sharing's restore token is stored for the next run.
  EXPECT_FALSE(hx::VarToStr(w->dm()->v.ReadValue(kScreenTokenKey, Variant(""))).empty());
  // The wlroots portal tells no pointer: the students get none, and the
  // teacher is told once.
  const TPoint pointer = w->CursorPos();
  EXPECT_EQ(pointer.x, -1);
  EXPECT_EQ(pointer.y, -1);
  EXPECT_EQ(w->StatusText(), hx::kPointerUnavailable);
  ExpectQuestionArrives(*w, ann, "is that the whole screen?");

  // The session as the teacher sees it.
  Pump([] { return false; }, 300);
  const std::string shot = std::string(LUMORA_TEST_OUTPUT) + "/console_wayland.png";
  EXPECT_TRUE(lumora::test::RunOnDesktop({"grim", shot}) == 0 && std::filesystem::exists(shot));
  std::printf("screenshot: %s\n", shot.c_str());
}

TEST_F(WindowTest, OnWaylandTheStoredTokenSparesTheQuestionAtTheNextStart) {
  SKIP_UNLESS_WAYLAND();
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  lumora::test::TChooser chooser(lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_OUTPUT"));
  lumora::test::TPortalStack stack(chooser.Config());
  ASSERT_TRUE(stack.Ready()) << stack.Why();
  TMainOptions options = Options(settings);
  options.captureOptions.BusAddress = stack.BusAddress();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto w = std::make_unique<TfrmMain>(options);
    w->show();
    LogIn(*w);
    ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
    ann.userMsgs.clear();
    w->btnScreen->click();
    ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }, 30000)) << w->LastError().toStdString();
    EXPECT_EQ(1, chooser.Runs()) << "asked again";
    EXPECT_FALSE(hx::VarToStr(w->dm()->v.ReadValue(kScreenTokenKey, Variant(""))).empty());
  }
}

TEST_F(WindowTest, OnWaylandACancelledOrFailedSharingIsToldAndTheConsoleStaysLoggedIn) {
  SKIP_UNLESS_WAYLAND();
  StartServer();
  Participant ann("ann", "a1", ports);
  ann.Login();
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    lumora::test::TChooser chooser("");  // chooses nothing: cancelled
    lumora::test::TPortalStack stack(chooser.Config());
    ASSERT_TRUE(stack.Ready()) << stack.Why();
    if (!cancel) chooser.SetAction("kill -KILL " + std::to_string(stack.BackendPid()) + "\nsleep 1");
    TMainOptions options = Options(settings);
    options.captureOptions.BusAddress = stack.BusAddress();
    auto w = std::make_unique<TfrmMain>(options);
    w->show();
    LogIn(*w);
    ASSERT_TRUE(w->dm()->r->Connected()) << w->LastError().toStdString();
    w->btnScreen->click();
    if (cancel) {
      EXPECT_EQ(w->StatusText(), "Sharing the screen was cancelled; nothing was sent.");
      EXPECT_TRUE(w->LastError().isEmpty()) << w->LastError().toStdString();
    } else {
      EXPECT_TRUE(w->LastError().startsWith("The screen cannot be shared")) << w->LastError().toStdString();
    }
    ExpectQuestionArrives(*w, ann, cancel ? "nothing came?" : "still nothing?");
    EXPECT_TRUE(ann.userMsgs.empty()) << "a picture was sent";
    EXPECT_FALSE(w->Capture().Busy());
  }
}

}  // namespace
}  // namespace lmadmin::test

int main(int argc, char** argv) {
  return lumora::test::RunWindowTests(argc, argv, lmadmin::test::gXvfb, &lmadmin::test::gWayland);
}
