// Sending a screen picture from the console, from the click to "PIC" written:
// the administrator console's main window, logged in to the classroom server
// program (headless, free ports, a child process), with one student logged
// in so that the picture really travels. Timed is btnScreenClick() alone:
// capture, BMP, compression, the broadcast to the class and the copy left
// with the server. After each click (outside the timed part) the bench waits
// until the student has the picture, and checks it.
//
// Two capture areas: an 800 x 600 rectangle ("SCRFULL" false, "SCRRECT"
// stored before the window is made) and the whole screen. Then three
// 3840 x 2160 pictures handed to the window in place of the screen (its
// capture source): noise, which compresses to more than the server accepts
// and is scaled down until it fits; a photograph's worth of grain and
// shading, scaled down too; and the desktop-like picture drawn at that size,
// which fits. Their click times are what a teacher with a 4K screen waits.
// Beside each case, the same BMP the student received is compressed alone at
// the default level, and the ratio click / compression alone is given on that
// row and in the summary at the end, with the size the student received and
// the compressions the click needed.
//
// The display is chosen as in ScreenCapture_bench (BenchDisplay.h): DISPLAY,
// else our own Xvfb at 1920 x 1080, else Qt's offscreen platform. The wave
// devices are test doubles: no sound is involved.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BenchDisplay.h"
#include "Classroom.h"
#include "PictureFit.h"
#include "HxStream.h"
#include "HxZCompress.h"
#include "QtLoop.h"
#include "ScreenCapture.h"
#include "Stowbox.h"
#include "TestWaveDevice.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "console/TestPictures.h"
#include "support/ModalDialogs.h"
#include "uLogin.h"
#include "uMain.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumora::test::Participant;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::Pump;
using lumora::test::ScratchDir;
using lumora::test::WhenShown;

constexpr const char* kTeacherPassword = "classpw";

/// CPU seconds of the calling thread: the work of the timed part alone,
/// whatever else the machine is doing.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string Describe(const hx::TRect& r) { return std::to_string(r.Width()) + "x" + std::to_string(r.Height()); }

/// The class: the server program and one student, for the whole run.
struct Classroom {
  Classroom() {
    dir.Write("usernames.txt", "ann=a1\n");
    server = lumora::test::StartClassServer(lumora::test::FreePorts(dir), ports);
    if (ports.message == 0) throw std::runtime_error("the server program did not start: " + server->Err());
    ann = std::make_unique<Participant>("ann", "a1", ports);
    ann->Login();
  }
  ~Classroom() {
    ann.reset();
    server->Stop(SIGTERM);
  }
  ScratchDir dir;
  std::unique_ptr<Program> server;
  Ports ports;
  std::unique_ptr<Participant> ann;
};

/// One console window logged in, with its capture area stored before it was made.
struct Console {
  Console(const Classroom& room, bool fullScreen, const hx::TRect& rect, lmadmin::TCaptureSource capture) {
    {
      hx::TStowbox v;
      v.SetFileName(settings.File(lmadmin::kSettingsFileName));
      v.Open();
      uint8_t bytes[16];
      lmadmin::EncodeRect(rect, bytes);
      v.WriteBuffer(lmadmin::kScreenRectKey, bytes, sizeof bytes, false);
      v.WriteValue(lmadmin::kScreenFullKey, hx::Variant(fullScreen), false);
      v.Close();
    }
    window = std::make_unique<lmadmin::TfrmMain>(
        lmadmin::TMainOptions{settings.Path(), lumora::test::TestWaveDevices, std::move(capture)});
    window->show();
    lumora::test::AimAt(*window->dm(), room.ports);
    WhenShown<lmadmin::TfrmLogin>([](lmadmin::TfrmLogin& d) {
      d.edHost->setText("127.0.0.1");
      d.edPwd->setText(kTeacherPassword);
      d.Button1->click();
    });
    if (!window->dm()->Login() || !window->dm()->r->Connected())
      throw std::runtime_error("the console did not log in: " + window->LastError().toStdString());
    if (window->FullScreen() != fullScreen) throw std::runtime_error("the stored capture setting was not read");
  }
  ScratchDir settings;
  std::unique_ptr<lmadmin::TfrmMain> window;
};

struct CaseFigures {
  double clickMillis = 0;
  double compressMillis = 0;
  double bmpBytes = 0;
  double payloadBytes = 0;
  double clickCpuMillis = 0;     // main-thread CPU per click
  double compressCpuMillis = 0;  // CPU per compression alone
  int sentWidth = 0, sentHeight = 0;  // the picture the student received
  int attempts = 0;                   // compressions the click needed
};

// ---- 3840 x 2160 pictures ----------------------------------------------------------------

constexpr int kWidth4K = 3840;
constexpr int kHeight4K = 2160;

hx::TBitmap24 NewBitmap(int width, int height) {
  hx::TBitmap24 bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Pixels.resize(static_cast<size_t>(width) * height * 3);
  return bitmap;
}

/// Pixels that compress as badly as pixels can.
hx::TBitmap24 Noise4K() { return lumora::test::NoiseBitmap(kWidth4K, kHeight4K); }

/// Smooth shading with grain, as in a photograph used as wallpaper.
hx::TBitmap24 Photo4K() { return lumora::test::PhotoLike(kWidth4K, kHeight4K); }

/// The desktop-like picture of BenchDisplay.h drawn at 3840 x 2160.
hx::TBitmap24 Desktop4K() {
  lumora::bench::DesktopWidget desktop;
  desktop.resize(kWidth4K, kHeight4K);
  QImage image(kWidth4K, kHeight4K, QImage::Format_RGB32);
  desktop.render(&image);
  image = image.convertToFormat(QImage::Format_BGR888);
  hx::TBitmap24 bitmap = NewBitmap(kWidth4K, kHeight4K);
  const size_t row = static_cast<size_t>(kWidth4K) * 3;
  for (int y = 0; y < kHeight4K; ++y) std::memcpy(bitmap.Pixels.data() + row * y, image.constScanLine(y), row);
  return bitmap;
}

/// Width and height of a BMP file.
std::pair<int, int> BmpSize(const std::vector<uint8_t>& bmp) {
  if (bmp.size() < 26) return {0, 0};
  auto le32 = [&](size_t at) { return int(bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | bmp[at + 3] << 24); };
  return {le32(18), le32(22)};
}

Classroom* gRoom = nullptr;
std::unique_ptr<Console> gConsole;
std::string gConsoleCase;
std::map<std::string, std::vector<uint8_t>> gReceivedBmp;  // per case: the BMP the student got
std::map<std::string, CaseFigures> gFigures;
std::vector<std::string> gCaseOrder;

/// The console of this case; the previous case's console logs out first, so
/// that only one teacher is logged in at a time.
lmadmin::TfrmMain& ConsoleFor(const std::string& name, bool fullScreen, const hx::TRect& rect,
                              const lmadmin::TCaptureSource& capture) {
  if (gConsoleCase != name) {
    gConsole.reset();
    gConsole = std::make_unique<Console>(*gRoom, fullScreen, rect, capture);
    gConsoleCase = name;
  }
  return *gConsole->window;
}

/// A case: a capture area of the screen, or (with picture) a bitmap the
/// window takes in place of the screen.
void RegisterCase(const std::string& name, bool fullScreen, hx::TRect rect,
                  std::shared_ptr<const hx::TBitmap24> picture = nullptr) {
  lmadmin::TCaptureSource capture;
  if (picture) capture = [picture](bool, const hx::TRect&) { return *picture; };
  gCaseOrder.push_back(name);
  benchmark::RegisterBenchmark(("ClickToPic/" + name).c_str(), [=](benchmark::State& state) {
    try {
      lmadmin::TfrmMain& w = ConsoleFor(name, fullScreen, rect, capture);
      Participant& ann = *gRoom->ann;
      double payload = 0, cpu = 0;
      for (auto _ : state) {
        ann.userMsgs.clear();
        ann.serverMsgs.clear();
        const double cpu0 = ThreadCpuSeconds();
        const auto start = Clock::now();
        w.btnScreenClick();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        cpu += ThreadCpuSeconds() - cpu0;
        if (!Pump([&] { return !ann.userMsgs.empty(); }) || ann.userMsgs.back().command != lumora::kMsgPic) {
          state.SkipWithError("the student did not receive PIC");
          return;
        }
        // Every picture is checked; the last one is what CompressAlone compresses.
        payload = double(ann.userMsgs.back().data.ElementCount());
        std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(ann.userMsgs.back().data);
        if (!bmp) {
          state.SkipWithError("the received picture does not inflate to a BMP");
          return;
        }
        gReceivedBmp[name] = std::move(*bmp);
      }
      CaseFigures& f = gFigures[name];
      std::tie(f.sentWidth, f.sentHeight) = BmpSize(gReceivedBmp[name]);
      if (picture) {
        // The tries the click made, counted by fitting the same picture again
        // (outside the timed part).
        hx::TMemoryStream bmp, packed;
        f.attempts = lmadmin::FitPicture(
                         *picture, lumora::kMaxPacket,
                         [&w](const hx::Variant& p) { return lmadmin::PicturePacketSizes(*w.dm()->r, p).Largest(); },
                         bmp, packed)
                         .attempts;
        state.counters["Attempts"] = f.attempts;
      }
      f.bmpBytes = double(gReceivedBmp[name].size());
      f.payloadBytes = payload;
      f.clickCpuMillis = 1000 * cpu / double(state.iterations());
      state.counters["BmpBytes"] = f.bmpBytes;
      state.counters["PayloadBytes"] = payload;
      state.counters["ClickCpuMs"] = f.clickCpuMillis;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  })->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

  benchmark::RegisterBenchmark(("CompressAlone/" + name).c_str(), [=](benchmark::State& state) {
    const std::vector<uint8_t>& bmpBytes = gReceivedBmp[name];
    if (bmpBytes.empty()) {
      state.SkipWithError("no picture from the click benchmark of this case");
      return;
    }
    hx::TMemoryStream bmp;
    bmp.Write(bmpBytes.data(), static_cast<int64_t>(bmpBytes.size()));
    int64_t packed = 0;
    double cpu = 0;
    for (auto _ : state) {
      const double cpu0 = ThreadCpuSeconds();
      const auto start = Clock::now();
      bmp.SetPosition(0);
      hx::TMemoryStream out;
      hx::CompressStream(bmp, out, hx::TZCompressionLevel::zcDefault);
      packed = out.Size();
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
      cpu += ThreadCpuSeconds() - cpu0;
    }
    gFigures[name].compressCpuMillis = 1000 * cpu / double(state.iterations());
    state.counters["CompressCpuMs"] = gFigures[name].compressCpuMillis;
    state.counters["BmpBytes"] = double(bmp.Size());
    state.counters["CompressedBytes"] = double(packed);
    state.SetBytesProcessed(state.iterations() * bmp.Size());
  })->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

/// Collects the mean times per case, prints as the console reporter does,
/// and adds the ratio click / compression alone.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> copy = runs;
    for (Run& run : copy) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      std::string bench = name.substr(0, slash);
      std::string rest = name.substr(slash + 1);
      std::string caseName = rest.substr(0, rest.find('/'));
      const double millis = run.GetAdjustedRealTime();  // in the run's unit, milliseconds here
      CaseFigures& f = gFigures[caseName];
      if (bench == "ClickToPic") f.clickMillis = millis;
      if (bench == "CompressAlone") {
        f.compressMillis = millis;
        if (f.clickMillis > 0 && millis > 0) run.counters["ClickRatio"] = f.clickMillis / millis;
      }
    }
    ConsoleReporter::ReportRuns(copy);
  }
};

}  // namespace

int main(int argc, char** argv) {
  lumora::bench::BenchDisplay display;
  std::printf("Capturing on %s\n", display.Description().c_str());
  benchmark::Initialize(&argc, argv);
  int status = 0;
  {
    QApplication app(argc, argv);
    hx::QtLoop loop;
    lumora::bench::DesktopWidget desktop;
    desktop.ShowFullScreen();
    try {
      Classroom room;
      gRoom = &room;
      const hx::TRect screen = hx::ScreenRect();
      std::printf("Screen %s; a desktop-like window covers it; server on ports %u/%u, one student logged in\n",
                  Describe(screen).c_str(), unsigned(room.ports.message), unsigned(room.ports.audio));
      RegisterCase("800x600", false, hx::TRect{0, 0, 800, 600});
      RegisterCase("screen_" + Describe(screen), true, screen);
      RegisterCase("noise_3840x2160", true, screen, std::make_shared<const hx::TBitmap24>(Noise4K()));
      RegisterCase("photo_3840x2160", true, screen, std::make_shared<const hx::TBitmap24>(Photo4K()));
      RegisterCase("desktop_3840x2160", true, screen, std::make_shared<const hx::TBitmap24>(Desktop4K()));
      Reporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      gConsole.reset();
      gRoom = nullptr;

      // Wall-clock times and their ratio, then the same for the CPU of the
      // timed parts, which a busy machine disturbs less.
      std::printf("\n%-20s %11s %10s %9s %11s %6s %9s %11s %6s %8s\n", "case", "sent", "payload", "click ms",
                  "compress ms", "ratio", "click cpu", "compr. cpu", "ratio", "attempts");
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      for (const std::string& name : gCaseOrder) {
        const CaseFigures& f = gFigures[name];
        const std::string sent = std::to_string(f.sentWidth) + "x" + std::to_string(f.sentHeight);
        std::printf("%-20s %11s %10.0f %9.2f %11.2f %6.2f %9.2f %11.2f %6.2f %8s\n", name.c_str(), sent.c_str(),
                    f.payloadBytes, f.clickMillis, f.compressMillis, ratio(f.clickMillis, f.compressMillis),
                    f.clickCpuMillis, f.compressCpuMillis, ratio(f.clickCpuMillis, f.compressCpuMillis),
                    f.attempts > 0 ? std::to_string(f.attempts).c_str() : "-");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ConsoleScreen_bench: %s\n", e.what());
      status = 1;
    }
    gConsole.reset();
    benchmark::Shutdown();
  }
  return status;
}
