// TfrmMain: the administrator console's main window, a narrow window that
// stays on top of the teacher's other windows. Its menu logs in and out,
// shows and lifts the class's bans, and configures the capture area; its panel holds the voice, microphone and
// screen buttons, the user list and the question log. The window owns the
// data module, the screen's capture backend (X11, or the desktop's
// screen-cast portal on Wayland) and the capture settings ("SCRFULL",
// "SCRRECT" and the portal's restore token "SCRTOKEN" in the data module's
// container).
//
// Keys: Ctrl+L General > Login, F5 Send Screen, F6 Live Screen, F7 Start
// Voice, F8 Stop Voice.
//
// Threads: everything here runs on the GUI thread, which is the middleware's
// main thread (a QtLoop exists before the window is made).
#pragma once

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

#include "CaptureBackend.h"
#include "HxStream.h"
#include "LiveSender.h"
#include "ScreenCapture.h"
#include "uDM.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QStatusBar;
class QToolButton;

namespace lmadmin {

class TfrmBans;

/// The live screen's frames come at most this often.
constexpr int kLiveMaxFramesPerSecond = 30;

/// The application's title.
constexpr const char* kApplicationTitle = "Lumora-Admin";

/// Takes the picture "Send Screen" sends: the whole screen when fullScreen,
/// otherwise the rectangle.
using TCaptureSource = std::function<hx::TBitmap24(bool fullScreen, const hx::TRect& rect)>;

/// The restore token of the last sharing through the screen-cast portal (a
/// string; empty when there is none), so that the next run need not ask.
constexpr const char* kScreenTokenKey = "SCRTOKEN";

/// Where the window finds its settings, what it uses for sound, and where its
/// pictures come from.
struct TMainOptions {
  /// Folder of "lmadmin.vfg" (created when missing).
  std::string folder;
  /// Makes the wave devices; empty: the PulseAudio ones.
  std::function<TWaveDevices()> waveDevices;
  /// Empty: the screen through the capture backend.
  TCaptureSource capture = {};
  /// The capture backend's choice and limits (the restore token and its
  /// storing are the window's).
  hx::TCaptureOptions captureOptions = {};
};

class TfrmMain : public QMainWindow, public TConsoleView {
 public:
  /// FormCreate: the data module, the streams, the capture settings.
  explicit TfrmMain(TMainOptions options, QWidget* parent = nullptr);
  /// FormDestroy: frees the data module (closing its container), then the
  /// streams.
  ~TfrmMain() override;

  // ---- Handlers ----------------------------------------------------------------
  void mnuLoginClick();
  void mnuLogoutClick();
  /// General > Bans...: the ban list in its dialog, asked of the server.
  void mnuBansClick();
  void mnuConfigClick();
  void mnuPointClick();
  void Close1Click();
  void btnStartVClick();
  void btnStopVClick();
  void btnScreenClick();
  /// Live Screen on or off (the button's check state).
  void btnLiveClick();
  void btnVoiceGiveClick();
  void btnVoiceBackClick();
  void SpeedButton1Click();

  // ---- TConsoleView ------------------------------------------------------------
  bool ShowLoginDialog(TLoginData& data) override;
  void ShowError(const std::string& text) override;
  void UpdateControls() override;
  TItemList& UserItems() override { return *FUserItems; }
  TItemList& LogLines() override { return *FLogLines; }
  void MicrophoneReturned() override;
  bool VoiceOn() const override { return FVoiceOn; }
  TPoint CursorPos() override;
  void ProcessMessages() override;
  void ShowSoundError(const std::string& text) override;
  bool AskTrustServer(const std::string& host, const std::string& fingerprint) override;
  void LiveAnswered(uint32_t sequence, bool refused) override;
  void BansArrived(const std::vector<lumora::TBanEntry>& bans) override;

  /// The live screen while it is on (null while off).
  TLiveSender* Live() const { return FLive.get(); }
  /// Sends the bitmap as the picture ("PIC" to all, "@VPICT" to the server),
  /// scaled down where its packets would pass the server's limit; the bytes
  /// of its payload, 0 when nothing was sent.
  size_t SendPicture(const hx::TBitmap24& bitmap);

  /// The data module.
  Tdm* dm() const { return FDm.get(); }
  bool FullScreen() const { return FFullScreen; }
  const hx::TRect& CaptureRect() const { return FCaptureRect; }
  /// The screen's capture backend.
  hx::TCaptureBackend& Capture() const { return *FCapture; }
  /// The last error shown (empty when none), and the last sound problem.
  const QString& LastError() const { return FLastError; }
  const QString& LastSoundError() const { return FLastSoundError; }
  /// The status line below the window's client area (empty when nothing is
  /// to be said).
  QString StatusText() const;
  /// The address behind the link label.
  static const char* WebSite();
  /// Runs a handler the way the platform runs an event: an exception it
  /// raises is shown in a message box and goes no further.
  void Guarded(const std::function<void()>& handler);

  // ---- Controls ------------------------------------------------------------------
  QFrame* Panel1 = nullptr;
  QToolButton* btnStartV = nullptr;
  QToolButton* btnStopV = nullptr;
  QToolButton* btnScreen = nullptr;
  QToolButton* btnLive = nullptr;
  QComboBox* lbUser = nullptr;
  QToolButton* btnVoiceGive = nullptr;
  QToolButton* btnVoiceBack = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* lblUser = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QFrame* Panel2 = nullptr;
  QToolButton* SpeedButton1 = nullptr;
  QLabel* ESBUrlLabel1 = nullptr;
  /// Below the client area: what became of the last screen picture.
  QStatusBar* StatusBar1 = nullptr;
  QLabel* lblStatus = nullptr;
  QMenu* General1 = nullptr;
  QAction* mnuLogin = nullptr;
  QAction* mnuLogout = nullptr;
  QAction* mnuBans = nullptr;
  QAction* mnuConfig = nullptr;
  QAction* mnuClose = nullptr;
  QMenu* Options1 = nullptr;
  QAction* mnuPoint = nullptr;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void CreateControls();
  void CreateMenu();
  void CreateStatusBar();
  void SetStatus(const QString& text);
  void PlugRequestHooks(hx::TRequest& request);
  void ShowBox(const QString& caption, const QString& text, bool error);
  void StartLive();
  /// Live off; the end and a last picture are sent when sendEnd and the
  /// console is still connected.
  void StopLive(bool sendEnd);

  TMainOptions FOptions;
  std::unique_ptr<hx::TCaptureBackend> FCapture;
  std::unique_ptr<TLiveSender> FLive;
  /// The ban list's dialog while it is open.
  TfrmBans* FBansDialog = nullptr;
  std::unique_ptr<TItemList> FUserItems;
  std::unique_ptr<TItemList> FLogLines;
  std::unique_ptr<Tdm> FDm;
  std::unique_ptr<hx::TMemoryStream> FBitmapStream;
  std::unique_ptr<hx::TMemoryStream> FPackedStream;
  bool FFullScreen = true;
  hx::TRect FCaptureRect{0, 0, 800, 600};
  bool FVoiceOn = false;
  bool FWaitCursor = false;
  QString FLastError;
  QString FLastSoundError;
  std::string FPointerNote;
};

/// "SCRRECT": Left, Top, Right, Bottom as 32-bit little-endian signed
/// integers.
void EncodeRect(const hx::TRect& rect, uint8_t out[16]);
hx::TRect DecodeRect(const uint8_t in[16]);

}  // namespace lmadmin
