// The capture backends side by side: X11 (Qt's grab, and for pictures also
// the shared-memory grab its stream uses, on an Xvfb of each
// size) and Wayland (the screen-cast portal and its PipeWire stream, on the
// headless sway desktop of scripts/wayland-session, its output set to each
// size), at 1280 x 720 and 1920 x 1080. Printed for each:
//
//   first    the first picture, from making the backend (for the portal: the
//            whole conversation with the portal and the stream's first frame)
//   picture  one picture of the whole screen, wall time and this process's
//            CPU time, the mean of --pictures N (default 30) on a still screen
//   stream   frames a second that the stream delivers while a full-screen
//            window of ours changes 60 times a second, and this process's CPU
//            load with the stream beside the load of the painting alone
//            (measured first, without the stream), over --seconds S (default 5)
//   polled   on X11, a stream made of Qt's grabs at the live screen's 30 a
//            second instead of the shared-memory grab: frames a second and
//            CPU load, beside the stream's
//
// CPU is this process's only: on Wayland the compositor and the portal copy
// the screen in processes of their own.
//
// Without arguments the driver runs one child per backend and size
// (--run x11|portal WxH) and starts what they need: an Xvfb for each X11 run,
// and the Wayland desktop unless LUMORA_TEST_WAYLAND_DISPLAY names one. A
// backend that cannot be had is reported and skipped.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureBackend.h"
#include "support/WaylandSession.h"
#include "X11ShmGrab.h"

namespace {

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Runs the event loop for ms without spinning, so that the CPU counted is
// the work done.
void Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

/// A full-screen window: a desktop-like still picture, or, while animating,
/// a bar that moves across it with every paint.
class TScreenWidget : public QWidget {
 public:
  TScreenWidget() { setWindowFlags(Qt::FramelessWindowHint); }
  bool animate = false;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient background(0, 0, width(), height());
    background.setColorAt(0, QColor(40, 70, 120));
    background.setColorAt(1, QColor(150, 90, 60));
    p.fillRect(rect(), background);
    for (int i = 0; i < 6; ++i) {
      const QRect panel(40 + (i % 3) * 400, 40 + (i / 3) * 300, 360, 240);
      p.fillRect(panel, QColor(245, 245, 240));
      p.setPen(Qt::black);
      for (int line = 0; line < 9; ++line)
        p.drawText(panel.x() + 8, panel.y() + 30 + line * 20, QString("Lesson %1, line %2").arg(i + 1).arg(line + 1));
    }
    if (animate) p.fillRect(Bar(), QColor(250, 200, 30));
    ++paints;
  }

 public:
  /// Moves the bar: only its old and new place are painted again, so that
  /// the screen changes at little cost to this process.
  void Step() {
    const QRect old = Bar();
    ++step_;
    update(old.united(Bar()));
  }

 private:
  QRect Bar() const { return QRect((step_ * 13) % std::max(1, width() - 40), 0, 40, height()); }
  int step_ = 0;
};

int RunOne(const std::string& kind, int width, int height, int pictures, int seconds) {
  QApplication app(*new int(1), new char*[2]{const_cast<char*>("CaptureBackends_bench"), nullptr});
  TScreenWidget screen;
  screen.showFullScreen();
  Pump(1000);
  std::printf("%-6s %4d x %-4d ", kind.c_str(), width, height);
  try {
    QElapsedTimer wall;
    wall.start();
    auto backend = hx::NewCaptureBackend({});
    hx::TBitmap24 first = backend->Grab({});
    const double firstMs = wall.nsecsElapsed() / 1e6;
    if (first.Width != width || first.Height != height)
      std::printf("(the screen is %d x %d) ", first.Width, first.Height);

    double wallMs = 0, cpuMs = 0;
    for (int i = 0; i < pictures; ++i) {
      Pump(20);
      const double cpu = CpuMs();
      wall.restart();
      hx::TBitmap24 picture = backend->Grab({});
      wallMs += wall.nsecsElapsed() / 1e6;
      cpuMs += CpuMs() - cpu;
    }

    // On X11 the same pictures through the shared-memory grab that the
    // stream uses (Qt's grab above), for the ratio of the two.
    char shmLine[160] = "";
    if (kind == "x11") {
      if (std::unique_ptr<hx::TX11ShmGrab> shm = hx::TX11ShmGrab::Open()) {
        double shmWall = 0, shmCpu = 0;
        shm->Grab({});
        for (int i = 0; i < pictures; ++i) {
          Pump(20);
          const double cpu = CpuMs();
          wall.restart();
          hx::TBitmap24 picture = shm->Grab({});
          shmWall += wall.nsecsElapsed() / 1e6;
          shmCpu += CpuMs() - cpu;
        }
        std::snprintf(shmLine, sizeof shmLine,
                      "       shared-memory picture %5.1f ms wall %5.1f ms CPU: Qt's grab takes %.1f times its wall "
                      "time, %.1f times its CPU\n",
                      shmWall / pictures, shmCpu / pictures, shmWall > 0 ? wallMs / shmWall : 0.0,
                      shmCpu > 0 ? cpuMs / shmCpu : 0.0);
      } else {
        std::snprintf(shmLine, sizeof shmLine, "       no shared-memory grab on this display\n");
      }
    }

    // The screen changes 60 times a second. First without the stream, for
    // the CPU the painting alone takes, then with it.
    screen.animate = true;
    screen.update();
    QTimer animation;
    QObject::connect(&animation, &QTimer::timeout, &screen, [&] { screen.Step(); });
    animation.start(16);
    Pump(500);
    double cpu = CpuMs();
    Pump(seconds * 1000);
    const double paintingLoad = (CpuMs() - cpu) / (seconds * 10.0);  // percent of one core

    int frames = 0;
    backend->StartStream({}, 0, [&](const hx::TBitmap24&) { ++frames; });
    Pump(500);  // settle
    frames = 0;
    cpu = CpuMs();
    const int paints = screen.paints;
    Pump(seconds * 1000);
    const double streamLoad = (CpuMs() - cpu) / (seconds * 10.0);
    const int streamed = frames;
    const int painted = screen.paints - paints;
    backend->StopStream();
    std::printf("first %6.1f ms | picture %5.1f ms wall %5.1f ms CPU | stream %5.1f frames/s while the screen "
                "changed %4.1f times/s; CPU %4.1f%% of a core painting alone, %4.1f%% with the stream\n",
                firstMs, wallMs / pictures, cpuMs / pictures, streamed / double(seconds), painted / double(seconds),
                paintingLoad, streamLoad);
    std::printf("%s", shmLine);
    if (kind == "x11") {
      // Qt's grabs polled at the live screen's rate while the screen changes.
      screen.animate = true;
      screen.update();
      Pump(500);
      int polled = 0;
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &screen, [&] {
        backend->Grab({});
        ++polled;
      });
      poll.start(1000 / 30);
      cpu = CpuMs();
      Pump(seconds * 1000);
      const double pollLoad = (CpuMs() - cpu) / (seconds * 10.0);
      poll.stop();
      std::printf("       polled Qt grabs %5.1f frames/s; CPU %4.1f%% of a core (the stream: %4.1f%%)\n",
                  polled / double(seconds), pollLoad, streamLoad);
    }
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

pid_t StartXvfb(int width, int height, std::string& display) {
  for (int n = 170; n < 200; ++n) {
    if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 ||
        access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0)
      continue;
    display = ":" + std::to_string(n);
    const pid_t pid = lumora::test::SpawnChild(
        {"Xvfb", display, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
         "tcp"},
        {});
    for (int i = 0; i < 100 && access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid;
  }
  return 0;
}

int RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const pid_t pid = lumora::test::SpawnChild(args, env, "/dev/stdout");
  int status = 0;
  waitpid(pid, &status, 0);
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int pictures = 30, seconds = 5;
  std::string run, size;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--pictures")) pictures = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--run") && i + 2 < argc) run = argv[++i], size = argv[++i];
  }
  if (!run.empty()) {
    int width = 0, height = 0;
    std::sscanf(size.c_str(), "%dx%d", &width, &height);
    return RunOne(run, width, height, pictures, seconds);
  }

  const std::string self = std::filesystem::canonical("/proc/self/exe");
  const std::vector<std::string> counts = {"--pictures", std::to_string(pictures), "--seconds", std::to_string(seconds)};
  const std::vector<std::pair<int, int>> sizes = {{1280, 720}, {1920, 1080}};
  std::printf("Capture cost per picture and stream rate, %d pictures and %d s of stream each\n", pictures, seconds);
  std::fflush(stdout);

  for (auto [w, h] : sizes) {
    std::string display;
    const pid_t xvfb = StartXvfb(w, h, display);
    if (xvfb == 0) {
      std::printf("x11    %4d x %-4d no Xvfb\n", w, h);
      continue;
    }
    std::vector<std::string> args = {self, "--run", "x11", std::to_string(w) + "x" + std::to_string(h)};
    args.insert(args.end(), counts.begin(), counts.end());
    RunChild(args, {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=x11"});
    lumora::test::EndChild(xvfb);
  }

  // The Wayland desktop: the test script's, or one of our own.
  pid_t session = 0;
  std::string sessionDir;
  if (!lumora::test::WaylandSessionAvailable()) {
    char dir[] = "/tmp/lumora-bench-XXXXXX";
    sessionDir = mkdtemp(dir);
    session = fork();
    if (session == 0) {
      setsid();  // a process group of its own, ended whole below
      execl(LUMORA_WAYLAND_SESSION, LUMORA_WAYLAND_SESSION, sessionDir.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 300 && !std::filesystem::exists(sessionDir + "/env"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream env(sessionDir + "/env");
    for (std::string line; std::getline(env, line);)
      if (line.rfind("export ", 0) == 0) putenv(strdup(line.substr(7).c_str()));
  }
  if (lumora::test::WaylandSessionAvailable()) {
    const std::string socketDir =
        std::filesystem::path(lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY")).parent_path();
    std::string ipc;
    for (const auto& entry : std::filesystem::directory_iterator(socketDir))
      if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) ipc = entry.path();
    for (auto [w, h] : sizes) {
      const std::string mode = std::to_string(w) + "x" + std::to_string(h);
      RunChild({"swaymsg", "-s", ipc, "-q", "--", "output", lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_OUTPUT"),
                "mode", "--custom", mode},
               {});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::vector<std::string> args = {self, "--run", "portal", mode};
      args.insert(args.end(), counts.begin(), counts.end());
      RunChild(args, {"QT_QPA_PLATFORM=wayland", "XDG_SESSION_TYPE=wayland",
                      "WAYLAND_DISPLAY=" + lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY"),
                      "DBUS_SESSION_BUS_ADDRESS=" + lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_BUS"),
                      "XDG_RUNTIME_DIR=" + lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_RUNTIME")});
    }
    RunChild({"swaymsg", "-s", ipc, "-q", "--", "output", lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_OUTPUT"),
              "mode", "--custom", "1280x720"},
             {});
  } else {
    std::printf("portal: no Wayland desktop could be started (see %s)\n", sessionDir.c_str());
  }
  if (session > 0) {
    kill(-session, SIGTERM);
    waitpid(session, nullptr, 0);
    std::filesystem::remove_all(sessionDir);
  }
  return 0;
}
