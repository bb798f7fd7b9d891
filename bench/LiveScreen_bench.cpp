// The live screen end to end on a 1920 x 1080 X display: a window of ours
// animates one of three workloads over the whole screen (scrolling text, a
// window dragged around, a 640 x 360 region of moving noise standing in for
// video); the administrator console, in a child process of its own, shows the
// screen live through the classroom server program (a child process too);
// two students in this process draw every update they get and answer it.
//
// For each workload, over a measured stretch after a warm-up: the frames a
// second that reach each student (updates with tiles, drawn), the bytes a
// second each student receives (live updates and pictures), the console
// process's CPU (its capture, comparison, encoding and sending), and the
// glass-to-glass delay: from the console's capture of a screen to a
// student's drawn update that carries it (the frames carry the capture time
// on the monotonic clock, which both processes read), median and 95th
// percentile.
//
// The display is chosen as in the other screen benchmarks (BenchDisplay.h):
// DISPLAY, else our own Xvfb at 1920 x 1080. Arguments: the seconds measured
// per workload (default 15), then the workloads to run (default all three:
// scroll drag video). "class" alone instead: the dragged window shown to 200
// students simulated by lmsim (live receivers that do not draw), once with
// all of them answering and once with one stalled, with lmsim's frames a
// second and lag and the server's largest resident memory.
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchDisplay.h"
#include "Classroom.h"
#include "LiveScreen.h"
#include "LiveSender.h"
#include "QtLoop.h"
#include "Stowbox.h"
#include "TestWaveDevice.h"
#include "TileCodec.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "support/ModalDialogs.h"
#include "uLogin.h"
#include "uMain.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using lumora::test::Participant;
using lumora::test::Ports;
using lumora::test::Pump;
using lumora::test::ScratchDir;

constexpr int kWarmUpSeconds = 3;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- The workloads ------------------------------------------------------------------------------

/// A full-screen window that animates one workload at 50 steps a second.
class TWorkload : public QWidget {
 public:
  explicit TWorkload(std::string kind)
      : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), FKind(std::move(kind)),
        FNoise(640, 360, QImage::Format_RGB32) {
    connect(&FTimer, &QTimer::timeout, this, [this] {
      ++FStep;
      if (FKind == "video") {
        // Only the noise region is repainted, as a video player would.
        update(QRect(kVideoX, kVideoY, FNoise.width(), FNoise.height()));
      } else {
        update();
      }
    });
  }
  void Start() {
    setGeometry(QGuiApplication::primaryScreen()->geometry());
    show();
    raise();
    FTimer.start(20);
  }

 protected:
  static constexpr int kVideoX = 600, kVideoY = 300;

  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (FKind == "scroll") {
      // A document scrolled four pixels a step.
      p.fillRect(rect(), Qt::white);
      p.setPen(QColor(30, 30, 30));
      p.setFont(QFont("DejaVu Sans", 11));
      const int lineHeight = 18;
      const int offset = (FStep * 4) % lineHeight;
      const int first = (FStep * 4) / lineHeight;
      for (int i = 0; i * lineHeight < height() + lineHeight; ++i)
        p.drawText(40, 20 + i * lineHeight - offset,
                   QString("%1  Lesson notes: the live screen shows the teacher's document as it scrolls, line %1")
                       .arg(first + i));
      return;
    }
    Desktop(p);
    if (FKind == "drag") {
      // A 600 x 400 window moved around the screen.
      const int x = 200 + static_cast<int>(500 * (1 + std::sin(FStep / 25.0)));
      const int y = 100 + static_cast<int>(250 * (1 + std::cos(FStep / 19.0)));
      const QRect w(x, y, 600, 400);
      p.fillRect(w, QColor(240, 240, 236));
      p.fillRect(w.x(), w.y(), w.width(), 26, QColor(50, 90, 170));
      p.setPen(Qt::black);
      for (int line = 0; line < 16; ++line)
        p.drawText(w.x() + 10, w.y() + 50 + line * 20, "A window dragged across the teacher's screen");
    } else {
      // Noise that changes every step.
      uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(FStep + 1);
      for (int y = 0; y < FNoise.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(FNoise.scanLine(y));
        for (int x = 0; x < FNoise.width(); ++x) {
          state ^= state << 13;
          state ^= state >> 17;
          state ^= state << 5;
          row[x] = 0xFF000000u | (state & 0xFFFFFF);
        }
      }
      p.drawImage(kVideoX, kVideoY, FNoise);
    }
  }

  void Desktop(QPainter& p) {
    p.fillRect(rect(), QColor(46, 52, 64));
    for (int i = 0; i < 4; ++i) {
      const QRect panel(60 + i * 440, 700, 400, 300);
      p.fillRect(panel, QColor(225, 228, 232));
      p.setPen(Qt::black);
      for (int line = 0; line < 10; ++line) p.drawText(panel.x() + 8, panel.y() + 30 + line * 22, "A still panel");
    }
  }

 private:
  std::string FKind;
  QTimer FTimer;
  int FStep = 0;
  QImage FNoise;
};

// ---- The students -------------------------------------------------------------------------------

/// A student that draws every "LIVE" it gets and answers it, and counts.
struct TReceiver {
  TReceiver(const std::string& name, const std::string& password, const Ports& ports)
      : who(std::make_unique<Participant>(name, password, ports)) {
    who->message->OnReceiveServerMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& command,
                                              const hx::Variant& data) {
      if (command == lumora::kMsgLiveUpdate && data.IsByteArray()) Live(data.Bytes());
    };
    who->message->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string&, int32_t,
                                        const std::string& command, const hx::Variant& data, const hx::Variant&) {
      if (command == lumora::kMsgPic && data.IsByteArray()) {
        bytes += data.Bytes().size();
        pictureBytes += data.Bytes().size();
      }
    };
    who->Login();
    who->message->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(0));
  }

  void Live(const hx::ByteView payload) {
    std::string problem;
    std::optional<lumora::TLiveFrame> frame = lumora::ReadLiveFrame(payload.data(), payload.size(), problem);
    if (!frame) throw std::runtime_error("a live update that does not read: " + problem);
    const lumora::TLiveHeader& h = frame->header;
    if (h.kind != lumora::kLiveKindFrame) return;
    if (h.Reset()) {
      canvas.Width = static_cast<int32_t>(h.width);
      canvas.Height = static_cast<int32_t>(h.height);
      canvas.Pixels.assign(static_cast<size_t>(h.width) * h.height * 3, 0);
    }
    if (frame->move) {
      if (!lumora::ApplyMove(*frame->move, canvas)) throw std::runtime_error("a move outside the screen");
      ++moves;
    }
    for (const lumora::TTileRecord& tile : frame->tiles)
      if (!decoder.Decode(tile, tile.rect, canvas, problem))
        throw std::runtime_error("a tile that does not decode: " + problem);
    bytes += payload.size();
    if (!frame->tiles.empty() || frame->move) {
      ++frames;
      delays.push_back(static_cast<double>(lmadmin::TLiveSender::NowMicros() - h.captureMicros) / 1000.0);
    }
    who->message->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(h.sequence));
  }

  void Reset() {
    frames = 0;
    moves = 0;
    bytes = 0;
    pictureBytes = 0;
    delays.clear();
  }

  std::unique_ptr<Participant> who;
  lumora::TTileDecoder decoder;
  hx::TBitmap24 canvas;
  int64_t frames = 0;
  int64_t moves = 0;  // of those, the updates that moved pixels
  uint64_t bytes = 0;
  uint64_t pictureBytes = 0;  // of those, the pictures'
  std::vector<double> delays;
};

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

// ---- The console (child process) ----------------------------------------------------------------

/// The console logged in and live for warm-up plus seconds; writes its CPU
/// over the measured seconds, its frames and bytes to the file out.
int RunConsole(const Ports& ports, int seconds, const std::string& out) {
  lumora::bench::BenchDisplay display;
  int argc = 1;
  char name[] = "LiveScreen_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  hx::QtLoop loop;
  ScratchDir settings;
  {
    hx::TStowbox v;
    v.SetFileName(settings.File(lmadmin::kSettingsFileName));
    v.Open();
    v.WriteValue(lmadmin::kScreenFullKey, hx::Variant(true), false);
    v.Close();
  }
  auto window = std::make_unique<lmadmin::TfrmMain>(
      lmadmin::TMainOptions{settings.Path(), lumora::test::TestWaveDevices});
  // Beside the screen, so that it is not part of what is shown.
  window->move(2100, 100);
  window->show();
  lumora::test::AimAt(*window->dm(), ports);
  lumora::test::WhenShown<lmadmin::TfrmLogin>([](lmadmin::TfrmLogin& d) {
    d.edHost->setText("127.0.0.1");
    d.edPwd->setText(lumora::test::kClassPassword);
    d.Button1->click();
  });
  if (!window->dm()->Login() || !window->dm()->r->Connected()) {
    std::fprintf(stderr, "the console did not log in\n");
    return 1;
  }
  window->btnLive->click();
  if (!window->Live()) {
    std::fprintf(stderr, "the live screen did not start: %s\n", window->LastError().toStdString().c_str());
    return 1;
  }
  Pump([] { return false; }, kWarmUpSeconds * 1000);
  const int64_t framesBefore = window->Live()->FramesSent();
  const double cpuBefore = CpuSeconds();
  const Clock::time_point start = Clock::now();
  Pump([] { return false; }, seconds * 1000);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuBefore;
  const int64_t frames = window->Live()->FramesSent() - framesBefore;
  const int64_t pictures = window->Live()->PicturesSent();
  window->btnLive->click();
  Pump([] { return false; }, 500);
  std::ofstream(out) << cpu / wall << " " << static_cast<double>(frames) / wall << " " << pictures << "\n";
  window.reset();
  return 0;
}

// ---- The run ------------------------------------------------------------------------------------

struct TFigures {
  double fps[2] = {0, 0};
  double bytesPerSecond[2] = {0, 0};
  double pictureBytesPerSecond = 0;  // the first student's, pictures only
  double moved[2] = {0, 0};  // the share of updates that carried a move
  double delayMedian = 0, delayP95 = 0;
  double consoleCpu = 0, consoleFps = 0;
};

TFigures RunWorkload(const std::string& kind, const Ports& ports, int seconds) {
  TWorkload workload(kind);
  workload.Start();
  Pump([] { return false; }, 500);
  TReceiver ann("ann", "a1", ports), bob("bob", "b1", ports);

  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  ScratchDir scratch;
  const std::string out = scratch.File("console.txt");
  std::vector<std::string> args = {exe,
                                   "--console",
                                   std::to_string(ports.message),
                                   std::to_string(ports.audio),
                                   ports.fingerprint.empty() ? "-" : ports.fingerprint,
                                   std::to_string(seconds),
                                   out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t console = 0;
  if (posix_spawn(&console, exe, nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("the console did not start");

  // The warm-up starts when the console is live; the measured stretch is the
  // console's, from a second after the first update to its end.
  if (!Pump([&] { return ann.frames > 0 && bob.frames > 0; }, 60000))
    throw std::runtime_error("no live screen reached the students");
  Pump([] { return false; }, (kWarmUpSeconds - 1) * 1000);
  workload.raise();
  ann.Reset();
  bob.Reset();
  const Clock::time_point start = Clock::now();
  Pump([] { return false; }, seconds * 1000);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  TFigures f;
  TReceiver* students[] = {&ann, &bob};
  std::vector<double> delays;
  for (int i = 0; i < 2; ++i) {
    f.fps[i] = static_cast<double>(students[i]->frames) / wall;
    if (students[i]->frames > 0)
      f.moved[i] = static_cast<double>(students[i]->moves) / static_cast<double>(students[i]->frames);
    f.bytesPerSecond[i] = static_cast<double>(students[i]->bytes) / wall;
    if (i == 0) f.pictureBytesPerSecond = static_cast<double>(students[i]->pictureBytes) / wall;
    delays.insert(delays.end(), students[i]->delays.begin(), students[i]->delays.end());
  }
  f.delayMedian = Percentile(delays, 0.5);
  f.delayP95 = Percentile(delays, 0.95);
  int status = 0;
  Pump(
      [&] {
        const pid_t r = waitpid(console, &status, WNOHANG);
        return r == console;
      },
      60000);
  std::ifstream in(out);
  int64_t pictures = 0;
  in >> f.consoleCpu >> f.consoleFps >> pictures;
  return f;
}

// ---- A class of simulated students ---------------------------------------------------------------

/// The resident memory of process pid, in kB (0 when it cannot be read).
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

/// Spawns program with args, its standard output into the file out.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, store[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + store[0]);
  return pid;
}

std::string Executable() {
  char exe[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  return exe;
}

/// The dragged window shown live to students simulated by lmsim (beside
/// this program), stalled of them never answering; prints lmsim's live line
/// and the server's largest resident memory.
void RunClass(const Ports& ports, pid_t serverPid, int seconds, int students, int stalled) {
  TWorkload workload("drag");
  workload.Start();
  Pump([] { return false; }, 500);
  TReceiver watcher("ann", "a1", ports);
  ScratchDir scratch;
  const std::string exe = Executable();
  // The console stays live until lmsim is done (it is ended below), however
  // long the 200 log-ins take on a loaded machine.
  const pid_t console = Spawn({exe, "--console", std::to_string(ports.message), std::to_string(ports.audio),
                               ports.fingerprint.empty() ? "-" : ports.fingerprint, std::to_string(seconds + 300),
                               scratch.File("console.txt")},
                              "");
  if (!Pump([&] { return watcher.frames > 0; }, 60000)) throw std::runtime_error("the live screen did not start");
  const std::string lmsim = std::string(LMSIM_PROGRAM);
  const pid_t sim = Spawn({lmsim, "--host", "127.0.0.1", "--students", std::to_string(students), "--live",
                           "--live-stalled", std::to_string(stalled), "--duration", std::to_string(seconds),
                           "--message-port", std::to_string(ports.message), "--audio-port",
                           std::to_string(ports.audio)},
                          scratch.File("lmsim.txt"));
  long peakKb = 0;
  int status = 0;
  Pump(
      [&] {
        peakKb = std::max(peakKb, ResidentKb(serverPid));
        return waitpid(sim, &status, WNOHANG) == sim;
      },
      (seconds + 120) * 1000);
  kill(console, SIGTERM);
  waitpid(console, nullptr, 0);
  std::ifstream in(scratch.File("lmsim.txt"));
  std::string live, logins;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("live screen:", 0) == 0) live = line;
    if (line.find("students logged in") != std::string::npos) logins = line;
  }
  std::printf("%d students, %d stalled: %s\n  %s\n  server's largest resident memory: %.1f MB\n", students, stalled,
              logins.c_str(), live.c_str(), static_cast<double>(peakKb) / 1024);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "--console") {
    Ports ports;
    ports.message = static_cast<uint16_t>(std::stoi(argv[2]));
    ports.audio = static_cast<uint16_t>(std::stoi(argv[3]));
    ports.fingerprint = std::string(argv[4]) == "-" ? "" : argv[4];
    return RunConsole(ports, std::stoi(argv[5]), argv[6]);
  }
  int seconds = 15;
  std::vector<std::string> kinds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.empty() && std::isdigit(static_cast<unsigned char>(a[0])))
      seconds = std::stoi(a);
    else
      kinds.push_back(a);
  }
  if (kinds.empty()) kinds = {"scroll", "drag", "video"};

  lumora::bench::BenchDisplay display;
  QApplication app(argc, argv);
  hx::QtLoop loop;
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  std::printf("Live screen on %s, %d x %d; %d s measured per workload after %d s of warm-up\n",
              display.Description().c_str(), screen.width(), screen.height(), seconds, kWarmUpSeconds);

  ScratchDir dir;
  dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
  Ports ports;
  std::unique_ptr<lumora::test::Program> server =
      lumora::test::StartClassServer(lumora::test::FreePorts(dir), ports);
  if (ports.message == 0) {
    std::fprintf(stderr, "the server program did not start: %s\n", server->Err().c_str());
    return 1;
  }
  if (kinds.size() == 1 && kinds[0] == "class") {
    // 200 simulated students with the dragged window, without and with one
    // that never answers.
    for (const int stalled : {0, 1}) {
      try {
        RunClass(ports, server->Pid(), seconds, 200, stalled);
      } catch (const std::exception& e) {
        std::printf("class of 200, %d stalled: failed: %s\n", stalled, e.what());
      }
    }
    server->Stop(SIGTERM);
    return 0;
  }
  std::printf("%-8s | %-17s | %-21s | %-12s | %-13s | %-22s | %s\n", "workload", "fps per student",
              "Mbit/s per student", "console CPU", "console fps", "glass to glass median / p95", "updates with a move");
  std::printf("  (Mbit/s per student: live updates and pictures; the pictures' part follows the table)\n");
  for (const std::string& kind : kinds) {
    try {
      const TFigures f = RunWorkload(kind, ports, seconds);
      std::printf("%-8s | %6.1f  %6.1f    | %7.2f  %7.2f      | %9.0f %%  | %9.1f     | %7.0f ms / %5.0f ms  | %3.0f %%  "
                  "%3.0f %%\n",
                  kind.c_str(), f.fps[0], f.fps[1], f.bytesPerSecond[0] * 8 / 1e6, f.bytesPerSecond[1] * 8 / 1e6,
                  f.consoleCpu * 100, f.consoleFps, f.delayMedian, f.delayP95, f.moved[0] * 100, f.moved[1] * 100);
      std::printf("%-8s   of which pictures: %.2f Mbit/s\n", "", f.pictureBytesPerSecond * 8 / 1e6);
      std::fflush(stdout);
    } catch (const std::exception& e) {
      std::printf("%-8s | failed: %s\n", kind.c_str(), e.what());
    }
  }
  server->Stop(SIGTERM);
  return 0;
}
