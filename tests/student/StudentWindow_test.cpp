// The student window on Qt's offscreen platform, logged in to the classroom
// server program (a peer process) with the teacher played by our request
// component: the log-in dialog, a received picture shown scaled with its
// aspect ratio, the teacher's pointer drawn on it, the on-air state and the
// give-back button, a question asked, and a refusal that offers the dialog
// again with the reason.
//
// Run with --xvfb the same program uses the X11 display named by
// LUMORA_TEST_DISPLAY (Xvfb, started by the test script) and saves a
// screenshot of the student window with a picture as a PNG in the build
// folder. Without that display that test skips.
//
// The test thread is the GUI thread and the middleware's main thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "Classroom.h"
#include "HxStream.h"
#include "LiveScreen.h"
#include "PicturePayload.h"
#include "QtLoop.h"
#include "StudentLogin.h"
#include "StudentWindow.h"
#include "TestWaveDevice.h"
#include "HxTlsIdentity.h"
#include "classroom/FakeClassServers.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "support/ModalDialogs.h"
#include "support/WindowTests.h"

namespace lmstudent::test {
namespace {

using hx::Variant;
using lumora::test::FreePorts;
using lumora::test::Participant;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::Pump;
using lumora::test::ScratchDir;
using lumora::test::StartClassServer;
using lumora::test::WhenShown;

bool gXvfb = false;

/// Four quadrants of known colours, 200 x 100 (twice as wide as tall).
hx::TBitmap24 Quadrants() {
  hx::TBitmap24 b;
  b.Width = 200;
  b.Height = 100;
  b.Pixels.resize(200 * 100 * 3);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      uint32_t rgb = y < 50 ? (x < 100 ? 0x2040C0 : 0x20C040) : (x < 100 ? 0xC0C020 : 0x808080);
      uint8_t* p = &b.Pixels[(static_cast<size_t>(y) * 200 + x) * 3];
      p[0] = rgb & 0xFF;
      p[1] = (rgb >> 8) & 0xFF;
      p[2] = (rgb >> 16) & 0xFF;
    }
  return b;
}

class StudentWindowTest : public ::testing::Test {
 protected:
  void StartServer() {
    dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
    server = StartClassServer(FreePorts(dir), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
    teacher = std::make_unique<Participant>("admin", "classpw", ports);
    teacher->Login();
  }

  std::unique_ptr<TfrmStudent> NewWindow(bool offerAgain = false) {
    auto w = std::make_unique<TfrmStudent>(TStudentOptions{
        settings.Path(),
        lumora::test::TestWaveDevices,
        offerAgain});
    lumora::test::AimAt(*w->dm(), ports);
    return w;
  }

  /// Logs the window in through its menu and dialog.
  void LogIn(TfrmStudent& w, const QString& password = "a1", bool plain = false) {
    WhenShown<TfrmStudentLogin>([password, plain](TfrmStudentLogin& d) {
      d.edHost->setText("127.0.0.1");
      d.edUser->setText("ann");
      d.edPwd->setText(password);
      d.chPlain->setChecked(plain);
      d.Button1->click();
    });
    w.mnuLogin->trigger();
  }

  /// A class in progress: logged in, a picture, the pointer, on the air.
  void RunClass(TfrmStudent& w) {
    teacher->message->BroadcastMsg("PIC", PicturePayload(Quadrants()), "");
    ASSERT_TRUE(Pump([&] { return !w.Picture->Image().isNull(); }));
    teacher->audio->BroadcastMsg("VOC", lumora::MakeTeacherVoice({0x80, 0x80}, 150, 25), "");
    ASSERT_TRUE(Pump([&] { return w.Picture->PointerShown(); }));
    teacher->message->SendClientMsg("@SETVOICE", lumora::MakeSetVoiceGive("ann"));
    ASSERT_TRUE(Pump([&] { return w.dm()->OnAir(); }));
    Pump([] { return false; }, 100);
  }

  void TearDown() override {
    teacher.reset();
    if (server) server->Stop(SIGTERM);
  }

  ScratchDir settings;
  ScratchDir dir;
  std::unique_ptr<Program> server;
  std::unique_ptr<Participant> teacher;
  Ports ports;
};

// ---- Offscreen -----------------------------------------------------------------------------------

TEST_F(StudentWindowTest, TheLogInDialogMasksThePasswordAndWantsAHostAndAName) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  TfrmStudentLogin d;
  EXPECT_EQ(d.windowTitle(), "Join the class");
  EXPECT_EQ(d.edPwd->echoMode(), QLineEdit::Password);
  d.btnReveal->click();
  EXPECT_EQ(d.edPwd->echoMode(), QLineEdit::Normal);
  d.btnReveal->click();
  EXPECT_EQ(d.edPwd->echoMode(), QLineEdit::Password);
  d.show();
  d.Button1->click();
  EXPECT_TRUE(d.lblReason->isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
  d.edHost->setText("classroom");
  d.Button1->click();
  EXPECT_NE(d.lblReason->text().indexOf("user name"), -1);
  d.edUser->setText("ann");
  d.Button1->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST_F(StudentWindowTest, StartsLoggedOutAndCreatesItsPrivateSettingsFile) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  auto w = NewWindow();
  EXPECT_TRUE(w->mnuLogin->isEnabled());
  EXPECT_FALSE(w->mnuLogout->isEnabled());
  EXPECT_FALSE(w->btnAsk->isEnabled());
  EXPECT_FALSE(w->btnGiveBack->isEnabled());
  EXPECT_FALSE(w->pbPicture->isVisible());
  const std::string file = settings.File(kSettingsFileName);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StudentWindowTest, APictureIsShownWithThePointerAndTheOnAirState) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  StartServer();
  auto w = NewWindow();
  w->resize(900, 500);
  w->show();
  LogIn(*w);
  ASSERT_EQ(w->dm()->State(), TClassState::LoggedIn) << w->StatusText().toStdString();
  EXPECT_TRUE(w->btnAsk->isEnabled());
  ASSERT_EQ(w->lbUser->count(), 1);
  EXPECT_EQ(w->lbUser->item(0)->text(), "admin");
  EXPECT_EQ(w->lblOnAir->text(), "Microphone off");
  // Encrypted, as the server program and the student program are by
  // default: no mark.
  EXPECT_FALSE(w->lblPlain->isVisible());
  RunClass(*w);

  // Scaled into the view keeping 2:1, centred.
  QRect target = w->Picture->TargetRect();
  ASSERT_FALSE(target.isEmpty());
  EXPECT_NEAR(static_cast<double>(target.width()) / target.height(), 2.0, 0.05);
  EXPECT_TRUE(target.width() == w->Picture->width() || target.height() == w->Picture->height());
  QImage shot = w->Picture->grab().toImage();
  auto colour = [&](double fx, double fy) {
    return shot.pixelColor(target.x() + static_cast<int>(fx * target.width()),
                           target.y() + static_cast<int>(fy * target.height())).rgb() & 0xFFFFFF;
  };
  EXPECT_EQ(colour(0.25, 0.25), 0x2040C0u);
  EXPECT_EQ(colour(0.75, 0.75), 0x808080u);
  EXPECT_EQ(colour(0.25, 0.75), 0xC0C020u);

  // The pointer at picture (150, 25), scaled like the picture, drawn in red.
  QPoint at = w->Picture->PointerPos();
  EXPECT_NEAR(at.x(), target.x() + 0.75 * target.width(), 2);
  EXPECT_NEAR(at.y(), target.y() + 0.25 * target.height(), 2);
  QColor centre = shot.pixelColor(at);
  EXPECT_GT(centre.red(), 180) << centre.name().toStdString();
  EXPECT_LT(centre.green(), 60);

  // On the air: shown clearly, and the give-back button works.
  EXPECT_NE(w->lblOnAir->text().indexOf("ON AIR"), -1);
  EXPECT_TRUE(w->btnGiveBack->isEnabled());
  w->btnGiveBack->click();
  EXPECT_FALSE(w->dm()->OnAir());
  EXPECT_EQ(w->lblOnAir->text(), "Microphone off");
  EXPECT_FALSE(w->btnGiveBack->isEnabled());
  EXPECT_TRUE(teacher->ServerMsg("VOC_END"));

  // Pointing off: the pointer goes.
  teacher->audio->BroadcastMsg("VOC", lumora::MakeTeacherVoice({0x80}, -1, -1), "");
  ASSERT_TRUE(Pump([&] { return !w->Picture->PointerShown(); }));

  // A question from the box.
  w->edQuestion->setText("what is a prime number?");
  w->btnAsk->click();
  EXPECT_TRUE(w->edQuestion->text().isEmpty());
  auto question = teacher->ServerMsg("QUESTION");
  ASSERT_TRUE(question);
  EXPECT_EQ(hx::VarToStr(question->data.Element(1)), "what is a prime number?");
}

/// The teacher's "@LIVE" frame of the quadrants (200 x 100 in 50-pixel
/// tiles, each tile one colour), with the pointer at (x, y).
Variant LiveQuadrants(uint32_t sequence, bool reset, int32_t x, int32_t y) {
  const hx::TBitmap24 q = Quadrants();
  lumora::TLiveHeader h;
  h.flags = reset ? lumora::kLiveFlagReset : 0;
  h.session = 3;
  h.sequence = sequence;
  h.width = 200;
  h.height = 100;
  h.tileSide = 50;
  h.pointerX = x;
  h.pointerY = y;
  h.tileCount = reset ? h.Tiles() : 0;
  std::vector<uint8_t> out;
  lumora::WriteLiveHeader(h, out);
  for (uint32_t i = 0; i < h.tileCount; ++i) {
    const lumora::TTileRect r = lumora::TileRect(h, i);
    const uint8_t* p = &q.Pixels[(static_cast<size_t>(r.y) * 200 + r.x) * 3];
    lumora::WriteTileRecord(i, lumora::TTileCodec::Solid, p, 3, out);
  }
  return Variant::ByteArray(out.data(), out.size());
}

TEST_F(StudentWindowTest, TheLiveScreenIsDrawnFittedOrAtItsSizeWithItsRateAndStaysWhenItEnds) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  StartServer();
  auto w = NewWindow();
  w->resize(900, 500);
  w->show();
  LogIn(*w);
  ASSERT_EQ(w->dm()->State(), TClassState::LoggedIn) << w->StatusText().toStdString();
  teacher->message->SendClientMsg(std::string(lumora::kMsgLive), LiveQuadrants(1, true, 150, 25));
  ASSERT_TRUE(Pump([&] { return w->dm()->LiveOn() && !w->Picture->Image().isNull(); }));
  EXPECT_EQ(w->Picture->Image().size(), QSize(200, 100));
  EXPECT_TRUE(w->Picture->PointerShown());

  // Fit: scaled into the view keeping 2:1.
  EXPECT_TRUE(w->mnuFit->isChecked());
  QRect target = w->Picture->TargetRect();
  EXPECT_GT(target.width(), 200);
  EXPECT_NEAR(static_cast<double>(target.width()) / target.height(), 2.0, 0.05);
  QImage shot = w->Picture->grab().toImage();
  EXPECT_EQ(shot.pixelColor(target.x() + target.width() / 4, target.y() + target.height() / 4).rgb() & 0xFFFFFF,
            0x2040C0u);
  EXPECT_EQ(shot.pixelColor(target.x() + target.width() * 3 / 4, target.y() + target.height() * 3 / 4).rgb() &
                0xFFFFFF,
            0x808080u);

  // 100 %: the screen's own pixels, from the corner.
  w->mnuActual->trigger();
  EXPECT_FALSE(w->mnuFit->isChecked());
  EXPECT_EQ(w->Picture->TargetRect(), QRect(0, 0, 200, 100));
  EXPECT_EQ(w->Picture->size(), QSize(200, 100));
  shot = w->Picture->grab().toImage();
  EXPECT_EQ(shot.pixelColor(25, 75).rgb() & 0xFFFFFF, 0xC0C020u);
  w->mnuFit->trigger();
  EXPECT_GT(w->Picture->TargetRect().width(), 200);

  // The rate in the status line while it runs.
  ASSERT_TRUE(Pump([&] { return w->lblLive->isVisible(); }));
  EXPECT_TRUE(w->lblLive->text().startsWith("Live: ")) << w->lblLive->text().toStdString();
  EXPECT_TRUE(w->lblLive->text().endsWith(" fps")) << w->lblLive->text().toStdString();

  // The end: the label goes, the last screen stays as a picture.
  std::vector<uint8_t> end;
  lumora::TLiveHeader h;
  h.kind = lumora::kLiveKindEnd;
  h.session = 3;
  h.sequence = 2;
  lumora::WriteLiveHeader(h, end);
  teacher->message->SendClientMsg(std::string(lumora::kMsgLive), Variant::ByteArray(end.data(), end.size()));
  ASSERT_TRUE(Pump([&] { return !w->dm()->LiveOn(); }));
  EXPECT_FALSE(w->lblLive->isVisible());
  ASSERT_EQ(w->Picture->Image().size(), QSize(200, 100));
  EXPECT_EQ(w->Picture->Image().pixelColor(150, 25).rgb() & 0xFFFFFF, 0x20C040u);
}

// A host the student allowed to be plain is joined in plain (the server
// lets plain students in under its default "on"), and the window says so
// while the class lasts.
TEST_F(StudentWindowTest, APlainClassIsMarkedNotEncrypted) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  StartServer();
  auto w = NewWindow();
  w->show();
  LogIn(*w, "a1", true);
  ASSERT_EQ(w->dm()->State(), TClassState::LoggedIn) << w->StatusText().toStdString();
  EXPECT_TRUE(w->dm()->NotEncrypted());
  EXPECT_TRUE(w->lblPlain->isVisible());
  EXPECT_EQ(w->lblPlain->text(), "not encrypted");
  w->mnuLogout->trigger();
  EXPECT_FALSE(w->lblPlain->isVisible());
}

TEST_F(StudentWindowTest, ARefusalOffersTheDialogAgainWithTheReason) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  StartServer();
  auto w = NewWindow(true);
  w->show();
  QString reason;
  LogIn(*w, "wrong");
  // The dialog comes back by itself with the reason; Cancel leaves it.
  WhenShown<TfrmStudentLogin>([&reason](TfrmStudentLogin& d) {
    reason = d.lblReason->text();
    EXPECT_EQ(d.edHost->text(), "");  // nothing was accepted, nothing remembered
    d.Button2->click();
  });
  ASSERT_TRUE(Pump([&] { return !reason.isEmpty(); }));
  EXPECT_EQ(reason.toStdString(), kTextWrongLogin);
  EXPECT_EQ(w->LastRefusal().toStdString(), kTextWrongLogin);
  EXPECT_EQ(w->dm()->State(), TClassState::LoggedOut);
}

TEST_F(StudentWindowTest, FirstContactAsksWithTrustAndCancelAndAnEncryptedClassHasNoMark) {
  if (gXvfb) GTEST_SKIP() << "offscreen test";
  lumora::test::TFakeClassServers servers;
  ScratchDir system;
  auto w = NewWindow();
  lumora::test::AimEncryptedAt(*w->dm(), servers.ProxyPorts(), system.File("known_servers"));
  w->show();
  bool plainOffered = true;
  WhenShown<TfrmStudentLogin>([&](TfrmStudentLogin& d) {
    plainOffered = d.chPlain->isChecked();
    d.edHost->setText("127.0.0.1");
    d.edUser->setText("ann");
    d.edPwd->setText("a1");
    d.Button1->click();
  });
  QString question;
  WhenShown<QMessageBox>([&](QMessageBox& box) {
    question = box.text();
    auto* trust = box.findChild<QPushButton*>("btnTrust");
    auto* cancel = box.findChild<QPushButton*>("btnCancel");
    ASSERT_TRUE(trust && cancel);
    EXPECT_EQ(trust->text(), "&Trust");
    EXPECT_EQ(cancel->text(), "Cancel");
    EXPECT_EQ(box.defaultButton(), cancel);
    EXPECT_EQ(box.escapeButton(), cancel);
    trust->click();
  });
  w->mnuLogin->trigger();
  EXPECT_FALSE(plainOffered) << "the box is off unless the student ticked it for the host";
  ASSERT_EQ(w->dm()->State(), TClassState::LoggedIn) << w->StatusText().toStdString();
  const QString fingerprint = QString::fromStdString(hx::FormatFingerprint(lumora::test::TestFingerprint()));
  EXPECT_NE(question.indexOf("127.0.0.1"), -1) << question.toStdString();
  EXPECT_NE(question.indexOf(fingerprint.left(39)), -1) << question.toStdString();
  EXPECT_NE(question.indexOf(fingerprint.mid(40)), -1) << question.toStdString();
  EXPECT_FALSE(w->lblPlain->isVisible());
  EXPECT_TRUE(w->dm()->Pins().Find("127.0.0.1"));
}

// ---- Under Xvfb ----------------------------------------------------------------------------------

TEST_F(StudentWindowTest, UnderXvfbAScreenshotOfTheStudentWindowIsSaved) {
  if (!gXvfb) GTEST_SKIP() << "runs with --xvfb";
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: LUMORA_TEST_DISPLAY was not set by the test script";
  StartServer();
  auto w = NewWindow();
  w->move(20, 20);
  w->resize(900, 560);
  w->show();
  LogIn(*w);
  ASSERT_EQ(w->dm()->State(), TClassState::LoggedIn) << w->StatusText().toStdString();
  Participant bob("bob", "b1", ports);
  bob.Login();
  ASSERT_TRUE(Pump([&] { return w->lbUser->count() == 2; }));
  w->edQuestion->setText("Can you repeat the last step?");
  RunClass(*w);
  Pump([] { return false; }, 300);

  // The picture's pixels on the real framebuffer.
  QRect target = w->Picture->TargetRect();
  QPoint inPicture = w->Picture->mapToGlobal(target.topLeft() + QPoint(target.width() / 4, target.height() / 4));
  QImage probe = QGuiApplication::primaryScreen()->grabWindow(0, inPicture.x(), inPicture.y(), 1, 1).toImage();
  EXPECT_EQ(probe.pixelColor(0, 0).rgb() & 0xFFFFFF, 0x2040C0u);

  EXPECT_TRUE(lumora::test::SaveScreenshot(*w, std::string(LUMORA_TEST_OUTPUT) + "/student_window.png"));
}

}  // namespace
}  // namespace lmstudent::test

int main(int argc, char** argv) { return lumora::test::RunWindowTests(argc, argv, lmstudent::test::gXvfb); }
