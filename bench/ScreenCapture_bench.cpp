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

#include <QApplication>

#include <cstdio>
#include <string>

#include "BenchDisplay.h"
#include "HxStream.h"
#include "HxZCompress.h"
#include "ScreenCapture.h"

namespace {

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
  lumora::bench::BenchDisplay display;
  std::printf("Capturing on %s\n", display.Description().c_str());
  benchmark::Initialize(&argc, argv);
  {
    QApplication app(argc, argv);
    lumora::bench::DesktopWidget desktop;
    desktop.ShowFullScreen();

    const hx::TRect screen = hx::ScreenRect();
    std::printf("Screen %s; a desktop-like window covers it\n", Describe(screen).c_str());
    RegisterCase("800x600", hx::TRect{0, 0, 800, 600});
    RegisterCase("screen_" + Describe(screen), screen);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return 0;
}
