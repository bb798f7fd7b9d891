// What the window tests share: the main() that picks Qt's offscreen platform,
// or with --xvfb the X display the test script started (LUMORA_TEST_DISPLAY),
// or with --wayland its headless Wayland desktop,
// and runs the tests with the Qt message loop; and the screenshot of a window
// as it is on that display.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "QtLoop.h"
#include "support/WaylandSession.h"

namespace lumora::test {

/// Runs every test with a QApplication and a QtLoop. xvfb is set when the
/// program was started with --xvfb; without a display to use it then runs on
/// the offscreen platform and the X11 tests skip themselves. wayland, where
/// given, is set when the program was started with --wayland: it then runs
/// on the headless Wayland desktop of the test script (WaylandSession.h), or
/// without one on the offscreen platform, where the Wayland tests skip.
inline int RunWindowTests(int argc, char** argv, bool& xvfb, bool* wayland = nullptr) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--xvfb") xvfb = true;
    if (wayland && std::string(argv[i]) == "--wayland") *wayland = true;
  }
  const char* display = std::getenv("LUMORA_TEST_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  if (wayland && *wayland && WaylandSessionAvailable()) {
    UseWaylandSession();
  } else if (xvfb && display != nullptr && display[0] != '\0') {
    setenv("DISPLAY", display, 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    unsetenv("DISPLAY");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  hx::QtLoop loop;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

/// Saves the window with its frame, as the screen shows it, as a PNG; false
/// when the screen gave no picture.
inline bool SaveScreenshot(const QWidget& window, const std::string& path) {
  const QRect frame = window.frameGeometry();
  QImage shot =
      QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
  if (shot.isNull() || !shot.save(QString::fromStdString(path))) return false;
  std::printf("screenshot: %s\n", path.c_str());
  return true;
}

}  // namespace lumora::test
