// Sending a screen picture, step by step: the capture of an 800 x 600
// rectangle and of the whole screen, the BMP file written from it, and the
// zlib compression of that file alone (default level). Counters give the BMP
// and compressed sizes.
//
// With DISPLAY set the capture runs on that X display. Without it the bench
// starts its own Xvfb with a 1920 x 1080 screen; if that fails it falls back
// to Qt's offscreen platform (an 800 x 800 screen) and says so. A full-screen
// window with gradients, panels and text stands in for a teacher's desktop,
// so that the compressed sizes are not those of a blank screen.
#include <benchmark/benchmark.h>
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

#include "HxStream.h"
#include "HxZCompress.h"
#include "ScreenCapture.h"

extern char** environ;

namespace {

// A desktop-like picture: a gradient background, a few panels with lines of text.
class DesktopWidget : public QWidget {
 public:
  DesktopWidget() : QWidget(nullptr, Qt::FramelessWindowHint) {}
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

pid_t StartXvfb() {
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

std::string Describe(const hx::TRect& r) { return std::to_string(r.Width()) + "x" + std::to_string(r.Height()); }

void RegisterCase(const std::string& name, hx::TRect rect) {
  benchmark::RegisterBenchmark(("Capture/" + name).c_str(), [rect](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hx::CaptureRect(rect));
    state.counters["Pixels"] = double(rect.Width()) * rect.Height();
  })->Unit(benchmark::kMillisecond);

  const hx::TBitmap24 bitmap = hx::CaptureRect(rect);
  benchmark::RegisterBenchmark(("WriteBmp/" + name).c_str(), [bitmap](benchmark::State& state) {
    int64_t size = 0;
    for (auto _ : state) {
      hx::TMemoryStream bmp;
      hx::WriteBmp(bitmap, bmp);
      size = bmp.Size();
      benchmark::DoNotOptimize(bmp.Memory());
    }
    state.counters["BmpBytes"] = double(size);
    state.SetBytesProcessed(state.iterations() * size);
  })->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark(("CompressStream/" + name).c_str(), [bitmap](benchmark::State& state) {
    hx::TMemoryStream bmp;
    hx::WriteBmp(bitmap, bmp);
    int64_t packed = 0;
    for (auto _ : state) {
      bmp.SetPosition(0);
      hx::TMemoryStream out;
      hx::CompressStream(bmp, out, hx::TZCompressionLevel::zcDefault);
      packed = out.Size();
    }
    state.counters["BmpBytes"] = double(bmp.Size());
    state.counters["CompressedBytes"] = double(packed);
    state.counters["Ratio"] = double(bmp.Size()) / double(packed ? packed : 1);
    state.SetBytesProcessed(state.iterations() * bmp.Size());
  })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = 0;
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::printf("Capturing on the X display %s\n", display);
  } else if ((xvfb = StartXvfb()) != 0) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::printf("Capturing on our own Xvfb %s (1920x1080x24)\n", std::getenv("DISPLAY"));
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::printf("No X display and Xvfb did not start: capturing on Qt's offscreen platform; the whole screen is "
                "that platform's screen, not 1920x1080\n");
  }
  unsetenv("XDG_SESSION_TYPE");  // the bench captures a virtual display, never the desktop's compositor
  benchmark::Initialize(&argc, argv);
  {
    QApplication app(argc, argv);
    DesktopWidget desktop;
    desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    desktop.show();
    QElapsedTimer timer;
    timer.start();
    while ((desktop.paints == 0 || !desktop.windowHandle()->isExposed()) && timer.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();

    const hx::TRect screen = hx::ScreenRect();
    std::printf("Screen %s; a desktop-like window covers it\n", Describe(screen).c_str());
    RegisterCase("800x600", hx::TRect{0, 0, 800, 600});
    RegisterCase("screen_" + Describe(screen), screen);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  if (xvfb) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return 0;
}
