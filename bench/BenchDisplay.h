// The display of the screen benchmarks and a desktop-like window to capture.
//
// BenchDisplay picks the display before the QApplication is made: the X
// display named by DISPLAY when there is one; otherwise an Xvfb of our own
// with a 1920 x 1080 screen (stopped again by the destructor); otherwise Qt's
// offscreen platform (an 800 x 800 screen), which it says. DesktopWidget is a
// full-screen window with gradients, panels and text standing in for a
// teacher's desktop, so that compressed sizes are not those of a blank screen.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace lumora::bench {

/// A desktop-like picture: a gradient background, a few panels with lines of text.
class DesktopWidget : public QWidget {
 public:
  DesktopWidget() : QWidget(nullptr, Qt::FramelessWindowHint) {}

  /// Covers the primary screen and waits (at most 10 s) until it is painted
  /// and exposed. Needs the QApplication.
  void ShowFullScreen() {
    setGeometry(QGuiApplication::primaryScreen()->geometry());
    show();
    QElapsedTimer timer;
    timer.start();
    while ((paints == 0 || !windowHandle()->isExposed()) && timer.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
  }

  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient background(0, 0, width(), height());
    background.setColorAt(0, QColor(40, 70, 120));
    background.setColorAt(1, QColor(150, 90, 60));
    p.fillRect(rect(), background);
    for (int i = 0; i < 6; ++i) {
      const QRect panel(40 + (i % 3) * 320, 40 + (i / 3) * 240, 280, 180);
      p.fillRect(panel, QColor(245, 245, 240));
      p.fillRect(panel.x(), panel.y(), panel.width(), 20, QColor(60, 90 + i * 20, 160));
      p.setPen(Qt::black);
      for (int line = 0; line < 7; ++line)
        p.drawText(panel.x() + 8, panel.y() + 40 + line * 20,
                   QString("Lesson %1, line %2: the quick brown fox jumps").arg(i + 1).arg(line + 1));
    }
    ++paints;
  }
};

/// Chooses the display for Qt (environment only); make it before the
/// QApplication and keep it until after the QApplication is gone.
class BenchDisplay {
 public:
  BenchDisplay() {
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      description_ = std::string("the X display ") + display;
      x11_ = true;
    } else if ((xvfb_ = StartXvfb()) != 0) {
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      description_ = std::string("our own Xvfb ") + std::getenv("DISPLAY") + " (1920x1080x24)";
      x11_ = true;
    } else {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      description_ =
          "Qt's offscreen platform (no X display and Xvfb did not start); the whole screen is that platform's "
          "screen, not 1920x1080";
    }
    // A virtual display is captured, never the desktop's compositor.
    unsetenv("XDG_SESSION_TYPE");
  }
  ~BenchDisplay() {
    if (xvfb_ != 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }
  BenchDisplay(const BenchDisplay&) = delete;
  BenchDisplay& operator=(const BenchDisplay&) = delete;

  /// Where the pictures come from, for the report.
  const std::string& Description() const { return description_; }
  /// True on an X display (real framebuffer), false offscreen.
  bool X11() const { return x11_; }

 private:
  /// Xvfb on the first free display from :140; its pid, or 0.
  static pid_t StartXvfb() {
    for (int n = 140; n < 170; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (access(lock.c_str(), F_OK) == 0 || access(socket.c_str(), F_OK) == 0) continue;
      const std::string display = ":" + std::to_string(n);
      const char* argv[] = {"Xvfb", display.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
      for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i) usleep(50000);
      if (access(socket.c_str(), F_OK) != 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 0;
      }
      setenv("DISPLAY", display.c_str(), 1);
      return pid;
    }
    return 0;
  }

  pid_t xvfb_ = 0;
  bool x11_ = false;
  std::string description_;
};

}  // namespace lumora::bench
