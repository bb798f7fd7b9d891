// TfrmStudent: the student program's main window. The teacher's picture
// fills it, scaled to keep its aspect ratio, with the teacher's pointer drawn
// on it; beside it the on-air indicator and the "Give back the microphone"
// button, the class's user list, and the question box with "Ask". The status
// bar carries the messages and, while a large picture arrives, a progress
// bar, and the "not encrypted" mark while the class's channels are plain.
// The window owns the data module.
//
// Threads: everything here runs on the GUI thread, which is the middleware's
// main thread (a QtLoop exists before the window is made).
#pragma once

#include <QImage>
#include <QMainWindow>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "StudentDM.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QProgressBar;
class QScrollArea;
class QPushButton;

namespace lmstudent {

/// The application's title.
constexpr const char* kApplicationTitle = "Lumora Student";

/// The teacher's picture scaled into the widget with its aspect ratio kept,
/// centred, and the pointer drawn at its picture position scaled the same way
/// (Fit), or at its own size (100 %, in a scroll area that the window holds).
class TPictureView : public QWidget {
 public:
  explicit TPictureView(QWidget* parent = nullptr);
  void SetPicture(QImage image);
  /// Fit (true) or 100 % (false).
  void SetFit(bool fit);
  bool Fit() const { return FFit; }
  /// Picture coordinates; -1 in either hides the pointer.
  void SetPointer(int x, int y);
  const QImage& Image() const { return FImage; }
  /// Where the picture is drawn in the widget (empty without a picture).
  QRect TargetRect() const;
  /// Whether the pointer is drawn, and where in the widget.
  bool PointerShown() const;
  QPoint PointerPos() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage FImage;
  bool FFit = true;
  int FPointerX = -1;
  int FPointerY = -1;
};

/// Where the window finds its settings, and what it uses for sound.
struct TStudentOptions {
  /// Folder of "lmstudent.vfg" (created when missing).
  std::string folder;
  /// Makes the wave devices; empty: the PulseAudio ones.
  std::function<TWaveDevices()> waveDevices;
  /// After a refusal or a kick the log-in dialog is offered again.
  bool offerLoginAfterRefusal = true;
};

class TfrmStudent : public QMainWindow, public TStudentView {
 public:
  explicit TfrmStudent(TStudentOptions options, QWidget* parent = nullptr);
  ~TfrmStudent() override;

  // ---- Handlers ----------------------------------------------------------------
  void mnuLoginClick();
  void mnuLogoutClick();
  void btnAskClick();
  void btnGiveBackClick();
  /// View > Fit and View > 100 %.
  void SetFitView(bool fit);

  // ---- TStudentView ------------------------------------------------------------
  bool ShowLoginDialog(TLoginData& data, const std::string& reason) override;
  void ShowStatus(const std::string& text) override;
  void ShowRefusal(const std::string& text) override;
  void UpdateControls() override;
  TItemList& UserItems() override { return *FUserItems; }
  void ShowPicture(const hx::TBitmap24& picture) override;
  void ShowPointer(int32_t x, int32_t y) override;
  void ShowProgress(int64_t cur, int64_t total) override;
  void ShowLiveScreen(const hx::TBitmap24& canvas, bool resized) override;
  void ShowLiveRate(double framesPerSecond) override;
  void ShowOnAir(bool onAir) override;
  void ShowSoundError(const std::string& text) override;
  bool AskTrustServer(const std::string& host, const std::string& fingerprint) override;

  TStudentDM* dm() const { return FDm.get(); }
  /// The last status text and the last refusal shown.
  QString StatusText() const;
  const QString& LastRefusal() const { return FLastRefusal; }

  // ---- Controls ------------------------------------------------------------------
  TPictureView* Picture = nullptr;
  /// Holds the picture; scrolls it at 100 %.
  QScrollArea* PictureArea = nullptr;
  /// The live screen's frame rate, in the status bar while it runs.
  QLabel* lblLive = nullptr;
  QLabel* lblOnAir = nullptr;
  QPushButton* btnGiveBack = nullptr;
  QListWidget* lbUser = nullptr;
  QLineEdit* edQuestion = nullptr;
  QPushButton* btnAsk = nullptr;
  QProgressBar* pbPicture = nullptr;
  QLabel* lblStatus = nullptr;
  /// "not encrypted", in the status bar while the class's channels are plain.
  QLabel* lblPlain = nullptr;
  QMenu* mnuClass = nullptr;
  QAction* mnuLogin = nullptr;
  QAction* mnuLogout = nullptr;
  QAction* mnuClose = nullptr;
  QMenu* mnuView = nullptr;
  QAction* mnuFit = nullptr;
  QAction* mnuActual = nullptr;

 private:
  void CreateControls();
  void Guarded(const std::function<void()>& handler);

  TStudentOptions FOptions;
  std::unique_ptr<TItemList> FUserItems;
  std::unique_ptr<TStudentDM> FDm;
  QString FLastRefusal;
  QString FLastSoundError;
  bool FLoginOffered = false;
};

/// The bitmap as an image (a copy).
QImage ToImage(const hx::TBitmap24& bitmap);

}  // namespace lmstudent
