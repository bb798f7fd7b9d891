// The live screen end to end: the console's window logged in to the server
// program, a window of ours that animates known content, two student data
// modules (one made slow: it answers each update late, as a slow machine
// would) and a peer that only knows pictures.
//
// On Qt's offscreen platform the screen is the offscreen one; with --xvfb it
// is the Xvfb display of the test script (the test skips without it); with
// --wayland it is the headless Wayland desktop of the test script, whose
// frames come through the screen-cast portal's PipeWire stream.
//
// The test thread is the GUI thread and the middleware's main thread.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

#include <deque>
#include <memory>

#include "Classroom.h"
#include "LiveScreen.h"
#include "ScreenCapture.h"
#include "StudentDM.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "student/StudentTestView.h"
#include "support/ModalDialogs.h"
#include "support/PortalStack.h"
#include "support/WaylandSession.h"
#include "support/WindowTests.h"
#include "uLogin.h"
#include "uMain.h"

namespace lumora::test {
namespace {

bool gXvfb = false;
bool gWayland = false;

/// The tests on the Wayland desktop say so in their names; the others run
/// offscreen and under Xvfb, where the screen can be read directly.
bool WaylandTest() {
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("OnWayland");
}

/// A frameless window on top that paints itself again every 40 ms until it
/// has made its steps; the subclass paints step FStep.
class TSteppedWindow : public QWidget {
 public:
  explicit TSteppedWindow(const QRect& geometry) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setGeometry(geometry);
    connect(&FTimer, &QTimer::timeout, this, [this] {
      if (++FStep >= FSteps) FTimer.stop();
      update();
    });
  }
  void Run(int steps) {
    FSteps = steps;
    FTimer.start(40);
  }
  bool Running() const { return FTimer.isActive(); }

 protected:
  int FStep = 0;

 private:
  QTimer FTimer;
  int FSteps = 0;
};

/// Known content that moves: stripes, and a block that walks along them
/// one step per tick until it has made its steps.
class TAnimation : public TSteppedWindow {
 public:
  TAnimation() : TSteppedWindow(QRect(40, 60, 320, 200)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    for (int x = 0; x < width(); x += 16) p.fillRect(x, 0, 8, height(), (x / 16) % 2 ? QColor(30, 90, 160) : QColor(240, 240, 240));
    p.fillRect((FStep * 7) % (width() - 40), 40 + (FStep * 3) % 100, 40, 40, QColor(220, 40, 40));
  }
};

/// Lines of text that scroll up a few pixels per tick, as a teacher
/// scrolls a document.
class TScrollingText : public TSteppedWindow {
 public:
  TScrollingText() : TSteppedWindow(QRect(40, 60, 420, 300)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(Qt::black);
    const int offset = FStep * 5;
    for (int line = offset / 18; line * 18 - offset < height(); ++line)
      p.drawText(8, 16 + line * 18 - offset,
                 QString("Line %1: %2 the quick brown fox jumps over the lazy dog").arg(line).arg(line * 7919 % 1000));
  }
};

/// True when the canvas shows the same pixels as screen in rect.
bool SamePixels(const hx::TBitmap24& canvas, const hx::TBitmap24& screen, const QRect& rect, std::string* why) {
  if (canvas.Width != screen.Width || canvas.Height != screen.Height) {
    if (why) *why = "sizes differ";
    return false;
  }
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (canvas.Pixel(x, y) != screen.Pixel(x, y)) {
        if (why) *why = "differs at " + std::to_string(x) + ", " + std::to_string(y);
        return false;
      }
  return true;
}

/// True when the canvas shows the same pixels as the screen in rect.
bool SameAsScreen(const hx::TBitmap24& canvas, const QRect& rect, std::string* why = nullptr) {
  hx::TBitmap24 screen;
  try {
    screen = hx::CaptureScreen();
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
  return SamePixels(canvas, screen, rect, why);
}

class LiveScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gXvfb && std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display: LUMORA_TEST_DISPLAY was not set";
    if (WaylandTest() != gWayland) GTEST_SKIP() << (gWayland ? "runs offscreen and under Xvfb" : "runs with --wayland");
    if (gWayland && !WaylandSessionAvailable()) GTEST_SKIP() << kNoWaylandSession;
    dir.Write("usernames.txt", "ann=a1\nbob=b1\ncarl=c1\n");
    server = StartClassServer(FreePorts(dir), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
  }
  void TearDown() override {
    console.reset();
    for (auto& s : students) s.dm.reset();
    carl.reset();
    if (server) server->Stop(SIGTERM);
  }

  /// Logs the console's window in; captureBus: the session bus of the
  /// screen-cast portal on the Wayland desktop.
  void LogInConsole(const std::string& captureBus = {}) {
    lmadmin::TMainOptions options{consoleSettings.Path(), TestWaveDevices};
    options.captureOptions.BusAddress = captureBus;
    console = std::make_unique<lmadmin::TfrmMain>(options);
    console->move(700, 500);
    console->show();
    AimAt(*console->dm(), ports);
    WhenShown<lmadmin::TfrmLogin>([](lmadmin::TfrmLogin& d) {
      d.edHost->setText("127.0.0.1");
      d.edPwd->setText(kClassPassword);
      d.Button1->click();
    });
    console->mnuLogin->trigger();
    ASSERT_TRUE(console->dm()->r->Connected());
  }

  struct TStudent {
    ScratchDir settings;
    lmstudent::test::TTestView view;
    hx::TTestWaveIn* wIn = nullptr;
    hx::TTestWaveOut* wOut = nullptr;
    std::unique_ptr<lmstudent::TStudentDM> dm;
  };
  TStudent& AddStudent(const std::string& name, const std::string& password) {
    TStudent& s = students.emplace_back();
    s.dm = NewTestDataModule<lmstudent::TStudentDM>(s.view, s.settings.Path(), ports, s.wIn, s.wOut);
    s.view.answer = lmstudent::TLoginData{"127.0.0.1", name, password};
    EXPECT_TRUE(s.dm->Login());
    return s;
  }

  int64_t PicturesOf(Participant& p) {
    int64_t n = 0;
    for (const auto& m : p.userMsgs) n += m.command == kMsgPic ? 1 : 0;
    return n;
  }

  ScratchDir dir, consoleSettings;
  std::unique_ptr<Program> server;
  Ports ports;
  std::unique_ptr<lmadmin::TfrmMain> console;
  std::deque<TStudent> students;
  std::unique_ptr<Participant> carl;
};

TEST_F(LiveScreenTest, StudentsFollowAnAnimationAndAPeerOfPicturesGetsPictures) {
  TAnimation animation;
  animation.show();
  Pump([] { return false; }, 300);
  LogInConsole();
  TStudent& fast = AddStudent("ann", "a1");
  TStudent& slow = AddStudent("bob", "b1");
  slow.dm->SetLiveDelay(std::chrono::milliseconds(400));
  carl = std::make_unique<Participant>("carl", "c1", ports);
  carl->Login();

  console->btnLive->click();
  ASSERT_TRUE(console->Live()) << console->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return fast.dm->LiveOn() && slow.dm->LiveOn(); }, 20000)) << "no live screen arrived";

  animation.Run(50);
  ASSERT_TRUE(Pump([&] { return !animation.Running(); }, 20000));
  const int64_t fastDuring = fast.dm->LiveUpdates();
  const int64_t slowDuring = slow.dm->LiveUpdates();
  // The last step is on the screen: the fast student converges to it, and
  // so does the slow one, which drew fewer updates on its way there.
  const QRect rect = animation.geometry();
  std::string why;
  EXPECT_TRUE(Pump([&] { return SameAsScreen(fast.dm->LiveScreen(), rect, &why); }, 20000)) << "fast: " << why;
  EXPECT_TRUE(Pump([&] { return SameAsScreen(slow.dm->LiveScreen(), rect, &why); }, 20000)) << "slow: " << why;
  EXPECT_GT(fastDuring, slowDuring);
  EXPECT_EQ(fast.dm->LiveRefused(), 0);
  EXPECT_EQ(slow.dm->LiveRefused(), 0);
  // The students' windows were told the rate.
  EXPECT_FALSE(fast.view.liveRates.empty());
  // A peer that knows only pictures got pictures while the screen changed.
  EXPECT_TRUE(Pump([&] { return PicturesOf(*carl) >= 1; }, 10000));
  // The console shows its rates in the status line.
  EXPECT_TRUE(console->StatusText().startsWith("Live: ")) << console->StatusText().toStdString();

  // Live off: the students are told, the peer of pictures gets the last one.
  const int64_t picturesBefore = PicturesOf(*carl);
  console->btnLive->click();
  EXPECT_FALSE(console->Live());
  EXPECT_TRUE(Pump([&] { return !fast.dm->LiveOn() && !slow.dm->LiveOn(); }, 10000));
  EXPECT_TRUE(Pump([&] { return PicturesOf(*carl) > picturesBefore; }, 10000));
  EXPECT_LT(fast.view.liveRates.back(), 0) << "the window was told the live screen ended";
}

TEST_F(LiveScreenTest, ScrolledTextReachesStudentsAsMovesAndTheirScreensEndEqual) {
  TScrollingText text;
  text.show();
  Pump([] { return false; }, 300);
  LogInConsole();
  TStudent& fast = AddStudent("ann", "a1");
  TStudent& slow = AddStudent("bob", "b1");
  slow.dm->SetLiveDelay(std::chrono::milliseconds(300));
  console->btnLive->click();
  ASSERT_TRUE(console->Live()) << console->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return fast.dm->LiveOn() && slow.dm->LiveOn(); }, 20000)) << "no live screen arrived";
  text.Run(40);
  ASSERT_TRUE(Pump([&] { return !text.Running(); }, 20000));
  const QRect rect = text.geometry();
  std::string why;
  EXPECT_TRUE(Pump([&] { return SameAsScreen(fast.dm->LiveScreen(), rect, &why); }, 20000)) << "fast: " << why;
  EXPECT_TRUE(Pump([&] { return SameAsScreen(slow.dm->LiveScreen(), rect, &why); }, 20000)) << "slow: " << why;
  EXPECT_GT(fast.dm->LiveMoves(), 0) << "the fast student moved its own pixels";
  EXPECT_EQ(fast.dm->LiveRefused(), 0);
  EXPECT_EQ(slow.dm->LiveRefused(), 0);
}

TEST_F(LiveScreenTest, ALateStudentGetsTheWholeScreenAndTheTeacherLeavingEndsIt) {
  TAnimation animation;
  animation.show();
  Pump([] { return false; }, 300);
  LogInConsole();
  console->btnLive->click();
  ASSERT_TRUE(console->Live());
  Pump([&] { return console->Live()->FramesSent() > 0; }, 10000);
  // Joins during the live screen: the whole screen at once.
  TStudent& late = AddStudent("ann", "a1");
  const QRect rect = animation.geometry();
  std::string why;
  EXPECT_TRUE(Pump([&] { return SameAsScreen(late.dm->LiveScreen(), rect, &why); }, 20000)) << why;
  // The teacher logs out while live: the server ends the live screen.
  console->mnuLogout->trigger();
  EXPECT_FALSE(console->Live());
  EXPECT_TRUE(Pump([&] { return !late.dm->LiveOn(); }, 10000));
  EXPECT_TRUE(late.dm->r->Connected());
}

TEST_F(LiveScreenTest, AStudentLeavingInTheMiddleOfAnUpdateHarmsNobody) {
  TAnimation animation;
  animation.show();
  LogInConsole();
  TStudent& stays = AddStudent("ann", "a1");
  TStudent& leaves = AddStudent("bob", "b1");
  console->btnLive->click();
  animation.Run(30);
  ASSERT_TRUE(Pump([&] { return leaves.dm->LiveUpdates() > 0; }, 20000));
  leaves.dm->Logout();  // whatever the server was sending it
  ASSERT_TRUE(Pump([&] { return !animation.Running(); }, 20000));
  const QRect rect = animation.geometry();
  std::string why;
  EXPECT_TRUE(Pump([&] { return SameAsScreen(stays.dm->LiveScreen(), rect, &why); }, 20000)) << why;
  EXPECT_TRUE(console->dm()->r->Connected());
}

/// A window of known stripes over the whole Wayland output, with a block
/// that walks along them: the compositor tiles it; the console floats on it
/// at a known place (the session's configuration), right of x = 1000.
TEST_F(LiveScreenTest, OnWaylandThePortalsStreamReachesTheStudents) {
  TChooser chooser(WaylandVariable("LUMORA_TEST_WAYLAND_OUTPUT"));
  TPortalStack stack(chooser.Config());
  ASSERT_TRUE(stack.Ready()) << stack.Why();
  TAnimation animation;
  animation.show();
  ASSERT_TRUE(Pump([&] { return animation.windowHandle() && animation.windowHandle()->isExposed(); }));
  ASSERT_TRUE(Pump([&] { return animation.size() == QSize(1280, 720); })) << animation.width() << " x " << animation.height();
  LogInConsole(stack.BusAddress());
  TStudent& ann = AddStudent("ann", "a1");

  console->btnLive->click();
  ASSERT_TRUE(console->Live()) << console->LastError().toStdString();
  ASSERT_TRUE(Pump([&] { return ann.dm->LiveOn(); }, 30000)) << "no live screen arrived: " << console->LastError().toStdString();
  EXPECT_EQ(1, chooser.Runs());
  ASSERT_EQ(ann.dm->LiveScreen().Width, 1280);
  ASSERT_EQ(ann.dm->LiveScreen().Height, 720);

  // The block walks; the student ends on the screen's last picture as the
  // portal shows it, left of the floating console (whose status line keeps
  // changing while live).
  const int64_t before = ann.dm->LiveUpdates();
  animation.Run(30);
  ASSERT_TRUE(Pump([&] { return !animation.Running(); }, 30000));
  EXPECT_GT(ann.dm->LiveUpdates(), before + 1) << "the student saw no movement";
  const QRect rect(0, 0, 1000, 720);
  std::string why;
  auto same = [&] { return SamePixels(ann.dm->LiveScreen(), console->Capture().Grab({}), rect, &why); };
  EXPECT_TRUE(Pump(same, 30000)) << why;
  EXPECT_EQ(ann.dm->LiveRefused(), 0);

  console->btnLive->click();
  EXPECT_FALSE(console->Live());
  EXPECT_TRUE(Pump([&] { return !ann.dm->LiveOn(); }, 10000));
  EXPECT_FALSE(console->Capture().Streaming()) << "the portal's stream outlived the live screen";
}

}  // namespace
}  // namespace lumora::test

int main(int argc, char** argv) {
  return lumora::test::RunWindowTests(argc, argv, lumora::test::gXvfb, &lumora::test::gWayland);
}
