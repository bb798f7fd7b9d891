// TfrmMain: the server's main window. The teacher types the server password,
// starts and stops the classroom servers, watches the number of logged-in
// users and hides the window into the notification area. The window owns the
// settings file "lumora.vfg" (key "password"), the data module and the lock
// around the user-count display.
//
// Threads: everything here runs on the GUI thread, which is the middleware's
// main thread (a QtLoop exists), except ShowUserCount, which the data module
// calls from any thread; it hands the widget update to the GUI thread.
#pragma once

#include <QWidget>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Stowbox.h"
#include "TrayIcon.h"
#include "uDM.h"
#include "uUtils.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace lumora {

/// Where the window finds its files and which ports its servers use.
struct TMainOptions {
  /// Folder of "lumora.vfg" and "usernames.txt"; empty: the program's folder.
  std::string folder;
  uint32_t messagePort = 9990;
  uint32_t audioPort = 9991;
  /// Overrides whether the desktop has a notification area (tests).
  std::optional<bool> trayAvailable;
  /// Encryption from the command line; nothing: the stored choice, else on.
  std::optional<hx::ThxTlsMode> tls;
  /// The class's name from the command line; nothing: the stored name, else
  /// the host name.
  std::optional<std::string> className;
  /// The class is announced on the local network while the servers run.
  bool announce = true;
};

/// The settings key of the encryption choice ("off", "on", "required").
constexpr const char* kTlsKey = "tls";
/// The settings key of the class's name on the network (empty: the host name).
constexpr const char* kClassNameKey = "classname";

class TfrmMain : public QWidget, public TUserCountView {
 public:
  /// FormCreate: opens the settings file, shows the stored password, creates
  /// the data module and FCountLock, updates the controls.
  explicit TfrmMain(TMainOptions options = {}, QWidget* parent = nullptr);
  /// FormDestroy: stores the password, stops the servers, waits 100 ms, frees
  /// FCountLock and then the data module.
  ~TfrmMain() override;

  /// Sets the controls from whether the message server is active.
  void UpdateControls();

  void btnStartClick();
  void btnStopClick();
  void btnHideClick();
  void btnCLoseClick();
  void ltDblClick();

  // TUserCountView
  std::mutex& CountLock() override { return *FCountLock; }
  void ShowUserCount(int count) override;

  /// The data module.
  Tdm* dm() const { return FDm.get(); }
  /// The last error shown to the user (empty when none).
  const QString& LastError() const { return FLastError; }
  /// The address behind the link label.
  static const char* WebSite();
  /// The chosen encryption.
  hx::ThxTlsMode TlsMode() const;
  /// The server's fingerprint (64 hex digits), empty when its identity could
  /// not be made or read.
  const std::string& Fingerprint() const { return FFingerprint; }

  // Controls, top to bottom.
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Image1 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edPwd = nullptr;
  QToolButton* btnReveal = nullptr;  // shows or masks the password
  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnHide = nullptr;
  QPushButton* btnCLose = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edUserCnt = nullptr;
  QLabel* lblTls = nullptr;
  QComboBox* cbTls = nullptr;  // on, required, off; fixed while the servers run
  QLabel* lblFingerprint = nullptr;
  QLabel* edFingerprint = nullptr;  // the fingerprint in groups, two lines
  QLabel* lblClass = nullptr;
  QLineEdit* edClass = nullptr;  // the class's name on the network; fixed while the servers run
  QLabel* lblJoin = nullptr;
  QLabel* edJoin = nullptr;  // where students join: the class, the host, the addresses
  QLabel* ESBUrlLabel1 = nullptr;
  /// The settings container.
  hx::TStowbox v;
  /// The notification-area icon.
  TTrayIcon lt;

 private:
  void CreateControls();
  /// Shows an error the way the platform shows an unhandled one: a message
  /// box (not waited for) with the text.
  void ShowError(const QString& text);
  /// Writes the count last handed to ShowUserCount into edUserCnt. GUI thread.
  void RefreshUserCount();
  /// Shows in edJoin where students join the running servers. GUI thread.
  void ShowJoinInfo();

  TMainOptions FOptions;
  std::unique_ptr<Tdm> FDm;
  std::shared_ptr<const hx::TTlsContext> FTlsContext;
  std::string FFingerprint;
  std::unique_ptr<std::mutex> FCountLock;
  int FShownCount = 0;  // guarded by FCountLock
  QString FLastError;
};

}  // namespace lumora
