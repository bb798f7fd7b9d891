// Tdm: the administrator console's data module. It holds the two requests
// with which the teacher's console talks to the classroom server (messages
// "r" on 9990, voice "rAudio" on 9991), the two wave devices, the connection
// watch "Timer1" and the settings container "lmadmin.vfg". It logs in to both
// channels, follows the user list, logs the students' questions, couples the
// two connections, captures and sends the teacher's voice with the pointer
// position and plays the voice of the student who holds the microphone.
//
// With wideband voice on (the default; the setting kWidebandKey) the teacher's
// capture runs at 16 kHz in 20 ms and goes out both as "WVOC" frames and as
// the classic "VOC" blocks; the console tells the students with "WIDEBAND"
// that it reads frames, and plays a student's frames through a
// TWidebandPlayer instead of the same student's classic bytes while they
// come. Off, the console sends and plays the classic stream only.
//
// The data module knows nothing of widgets: it reaches its window through
// TConsoleView.
//
// Threads: everything runs on the main thread (the thread of the message
// loop). Both requests run tmSingleSession, so their events run there too, one
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassChannels.h"
#include "Classroom.h"
#include "HxStream.h"
#include "ItemList.h"
#include "LoopTimer.h"
#include "Stowbox.h"
#include "WaveDevice.h"

namespace lumora {
class TWidebandCapture;
class TWidebandPlayer;
}  // namespace lumora

namespace lmadmin {

/// The settings file of the console.
constexpr const char* kSettingsFileName = "lmadmin.vfg";
/// The program's name, as the message about a changed certificate names it.
constexpr const char* kProgramName = "LmAdmin";
/// Settings keys.
constexpr const char* kConnectKey = "CONNECT";
constexpr const char* kScreenFullKey = "SCRFULL";
constexpr const char* kScreenRectKey = "SCRRECT";
/// Wideband voice on (Boolean, true when missing).
constexpr const char* kWidebandKey = "WIDEVOICE";

/// The question log keeps at most this many lines, whichever way a question
/// came; a longer log is trimmed to its newest kLogKeepLines.
constexpr int kLogMaxLines = 1000;
constexpr int kLogKeepLines = 500;
/// A line of the question log keeps at most this many characters: a whole
/// question (lumora::kMaxQuestionChars) with the asking student's name.
/// What a longer line loses is shown by kLogCutMark at its end.
constexpr size_t kLogMaxLineChars = 2100;
constexpr const char* kLogCutMark = " [... cut]";

/// The user list and the question log are item lists shared with the
/// student program.
using lumora::TItemList;

/// The texts of the log-in dialog.
struct TLoginData {
  std::string host;
  std::string user = "admin";
  std::string password;
};

/// A point on the screen.
struct TPoint {
  int32_t x = 0;
  int32_t y = 0;
};

/// What the data module needs of its window. Main thread.
class TConsoleView {
 public:
  virtual ~TConsoleView() = default;
  /// Shows the log-in dialog modally with data filled in; true with the
  /// dialog's texts in data when it closed with OK.
  virtual bool ShowLoginDialog(TLoginData& data) = 0;
  /// The error box: the text with the caption "Error" and the error icon.
  virtual void ShowError(const std::string& text) = 0;
  /// Sets the controls from whether the message channel is connected and
  /// whether a log-in is in progress (Tdm::LoggingIn).
  virtual void UpdateControls() = 0;
  /// The user list (lbUser's items) and the question log (Memo1's lines).
  virtual TItemList& UserItems() = 0;
  virtual TItemList& LogLines() = 0;
  /// The microphone came back ("VOC_END"): the give button enabled, the
  /// take-back button disabled, the speaker's name emptied.
  virtual void MicrophoneReturned() = 0;
  /// FVoiceOn: the teacher pressed "Start Voice" and not "Stop Voice" since.
  virtual bool VoiceOn() const = 0;
  /// The mouse pointer's position in screen coordinates.
  virtual TPoint CursorPos() = 0;
  /// Has the platform process the pending window messages.
  virtual void ProcessMessages() = 0;
  /// First contact with the class server at host: shows its certificate's
  /// fingerprint (grouped: "3F2A 9C01 ...") in a question whose buttons are
  /// "Trust" and "Cancel" (the default); true on Trust.
  virtual bool AskTrustServer(const std::string& host, const std::string& fingerprint) = 0;
  /// A wave device cannot be used; shown once per device until it works.
  virtual void ShowSoundError(const std::string& text) = 0;
  /// The server dealt with the live frame of this sequence ("LIVE_OK"):
  /// took it, or refused it.
  virtual void LiveAnswered(uint32_t /*sequence*/, bool /*refused*/) {}
  /// The server sent its ban list ("BANS"), the answer to RequestBans and
  /// LiftBan.
  virtual void BansArrived(const std::vector<lumora::TBanEntry>& /*bans*/) {}
};

/// The wave devices: the PulseAudio pair on a desktop, test doubles in the
/// tests.
using hx::TWaveDevices;

class Tdm : public lumora::TClassChannels {
 public:
  /// DataModuleCreate: the components with the console's settings, the
  /// private state, and the settings container in folder (created if
  /// missing) opened. A container that cannot be opened raises, with the
  /// file's name in the message. Main thread.
  Tdm(TConsoleView* view, const std::string& folder, TWaveDevices devices);
  /// DataModuleDestroy: disconnects both channels, closes the devices and
  /// the container. Main thread.
  ~Tdm();
  Tdm(const Tdm&) = delete;
  Tdm& operator=(const Tdm&) = delete;

  // ---- Components -------------------------------------------------------------
  // ClientNative1, ClientNative2, r, rAudio, wOut and wIn: TClassChannels.
  hx::TLoopTimer Timer1;
  hx::TStowbox v;

  // ---- Operations -------------------------------------------------------------
  /// Shows the log-in dialog and logs in to both channels afresh
  /// (TClassChannels::JoinClass), always encrypted; true once both are logged
  /// in. A server met for the first time is closed before anything is sent
  /// and its fingerprint shown in the question (AskTrustServer): Trust pins
  /// it (the settings folder's pin file) and logs in again, Cancel ends the
  /// log-in. A failure is shown in the error box; a failed audio log-in or
  /// a log-in reply of the wrong shape closes both channels. The window is
  /// told (UpdateControls) when the log-in starts and when it ends, whatever
  /// its outcome; a Login called meanwhile (from the messages processed while
  /// it waits) returns false at once.
  bool Login();
  /// Logout: disconnects the message channel, then the audio channel.
  void Logout();
  /// Capture on, playback off (nothing when already talking).
  void StartVoice();
  /// Capture off, playback on.
  void StopVoice();
  /// With wideband voice on and the message channel connected: tells users
  /// (comma-separated names; empty for everybody) with "WIDEBAND" that this
  /// console reads wideband frames. Sent to everybody at the log-in, to each
  /// student a "LOGIN" notice names, and by the window to the student it
  /// hands the microphone to, before "@SETVOICE". Off, nothing is sent.
  void AnnounceWideband(const std::string& users);
  /// Asks the server for its ban list ("@BANS"); it comes to the window
  /// (BansArrived). Nothing while the message channel is not connected.
  void RequestBans();
  /// Asks the server to lift the ban of that number ("@UNBAN"); the list
  /// as it is then comes to the window. Nothing while not connected.
  void LiftBan(uint32_t number);

  // ---- Event handlers -----------------------------------------------------------
  void rReceiveServerMsg(hx::TSocketRequest* Sender, hx::THXThread* aThread, const std::string& aCommand,
                         const hx::Variant& aData);
  void rReceiveMsg(hx::TSocketRequest* Sender, hx::THXThread* aThread, const std::string& aSender,
                   int32_t aCounter, const std::string& aCmd, const hx::Variant& aClientData,
                   const hx::Variant& aServerData);
  void rDisconnected(hx::TSocketRequest* Sender);
  void rAudioReceiveMsg(hx::TSocketRequest* Sender, hx::THXThread* aThread, const std::string& aSender,
                        int32_t aCounter, const std::string& aCmd, const hx::Variant& aClientData,
                        const hx::Variant& aServerData);
  void rAudioDisconnected(hx::TSocketRequest* Sender);
  void Timer1Timer(hx::TLoopTimer* Sender);
  void wInDataAvailable(hx::TunavclWaveInDevice* Sender, const void* data, uint32_t len);

  // ---- State --------------------------------------------------------------------
  /// The run identifier received at the last log-in.
  const std::string& UID() const { return FUID; }
  /// A Login is in progress (from its dialog to its end).
  bool LoggingIn() const { return FLoggingIn; }
  /// The re-entry guards of capture and playback: a block that arrives while
  /// the previous one is still being sent or played is dropped.
  bool CaptureBusy() const { return FCaptureBusy; }
  bool PlayBusy() const { return FPlayBusy; }
  bool Talking() const { return FTalking; }
  bool Pointing() const { return FPointing; }
  /// Follows the "Enable Pointing" menu item.
  void SetPointing(bool value) { FPointing = value; }
  /// Wideband voice: capture at 16 kHz, 16-bit, in 20 ms blocks, and send
  /// each 20 ms as a "WVOC" frame beside the classic "VOC" blocks resampled
  /// from the same capture; announce it ("WIDEBAND") and play a student's
  /// frames. Read from the settings (kWidebandKey, on when missing) when the
  /// module is made; the window sets it from its Config dialog. Off: the
  /// classic stream only, sent and played as before, and frames that come
  /// are not played. The capture follows at the next StartVoice. Main
  /// thread.
  void SetWideband(bool value);
  bool Wideband() const { return FWidebandOn; }
  /// The playback of the students' wideband frames.
  const lumora::TWidebandPlayer& WidebandPlayer() const { return *FWidePlayer; }

 private:
  void AppendLog(const std::string& line);
  void DeviceError(hx::TunavclWaveDevice* Sender, const std::string& message);

  /// Both streams of one wideband capture block.
  void SendWideband(const void* data, uint32_t len, TPoint pos);

  TConsoleView* FView;
  /// Made at the first wideband StartVoice; sends on rAudio.
  std::unique_ptr<lumora::TWidebandCapture> FWideband;
  std::unique_ptr<lumora::TWidebandPlayer> FWidePlayer;
  TPoint FWidebandPos{-1, -1};  // the pointer of the capture block being sent
  bool FWidebandOn = true;
  std::mutex FLock;
  std::string FUID;
  hx::TMemoryStream FPlayStream;
  bool FInDisconnect = false;
  bool FTalking = false;
  bool FPointing = true;
  bool FLoggingIn = false;
  bool FCaptureBusy = false;
  bool FPlayBusy = false;
  bool FDestroying = false;
};

}  // namespace lmadmin
