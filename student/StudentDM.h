// TStudentDM: the student program's data module. It holds the two requests
// with which a student takes part in a class (messages "r" on 9990, voice
// "rAudio" on 9991), the two wave devices, the timers that tell a kick from a
// server that went away and that log in again, and the settings container
// "lmstudent.vfg" (last host and user name; never the password).
//
// It logs in to both channels as the console does, decodes the teacher's
// pictures, plays the teacher's voice and keeps the pointer position, sends
// questions, follows the user list, and sends the student's own voice while
// the teacher has handed it the microphone.
//
// Voice comes in two streams (WidebandFrame.h): the classic "VOC" blocks and
// the wideband "WVOC" frames. The student plays the frames through a
// TWidebandPlayer and, while they keep coming, not the same sender's classic
// blocks. The server marks each voice message with its sender's role
// (VoiceRole.h): the teacher's voice and the microphone holder's play side by
// side, each through its own jitter buffer, and the pointer comes from the
// teacher's blocks and frames alone. On the air it sends the classic byte
// array always, and the frames too while the teacher's console has said
// ("WIDEBAND") that it reads them.
//
// The data module knows nothing of widgets: it reaches its window through
// TStudentView.
//
// Threads: everything runs on the main thread (the thread of the message
// loop). Both requests run tmSingleSession, so their events run there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClassChannels.h"
#include "ItemList.h"
#include "LoopTimer.h"
#include "Questions.h"
#include "ScreenCapture.h"
#include "TileCodec.h"
#include "Stowbox.h"
#include "WaveDevice.h"

namespace lumora {
class TWidebandCapture;
class TWidebandPlayer;
struct TPointer;
}  // namespace lumora

namespace lmstudent {

using lumora::TItemList;

/// The settings file of the student program and its keys.
constexpr const char* kSettingsFileName = "lmstudent.vfg";
constexpr const char* kHostKey = "HOST";
constexpr const char* kUserKey = "USER";
/// The hosts the student allowed to be joined without encryption.
constexpr const char* kPlainHostsKey = "PLAINHOSTS";
/// The program's name, as the message about a changed certificate names it.
constexpr const char* kProgramName = "lmstudent";

/// A packet at least this long shows the progress bar while it arrives.
constexpr int64_t kProgressMinBytes = 64 * 1024;

// ---- What the student reads ------------------------------------------------------------
constexpr const char* kTextWrongLogin =
    "The class server did not let you in: the user name or password is wrong, or this computer is not "
    "allowed to join the class.";
constexpr const char* kTextNotAllowed =
    "The class server did not let you in again: this computer is not allowed to join the class.";
constexpr const char* kTextKicked =
    "You are no longer in the class: the teacher removed you, or you joined it from another computer.";
constexpr const char* kTextAudioFailed =
    "The class server let you in, but its sound channel could not be joined, so you are not in the class. Try "
    "again.";
constexpr const char* kTextNoEncryption =
    "Ask the teacher whether the class server encrypts its connections: only if it does not, tick \"Allow this "
    "server without encryption\" in the log-in dialog.";

/// The texts of the log-in dialog. The password is kept only in memory.
struct TLoginData {
  std::string host;
  std::string user;
  std::string password;
  /// The student allows this host without encryption (the dialog's box, off
  /// unless the student ticked it for this host before).
  bool plain = false;
};

/// Where the student stands with the class.
enum class TClassState {
  LoggedOut,     // not in a class (start, log-out, refusal, kick)
  LoggedIn,      // both channels connected
  Interrupted,   // a channel dropped; deciding between a kick and a lost server
  Reconnecting,  // the server went away: logging in again every few seconds
};

/// What the data module needs of its window. Main thread.
class TStudentView {
 public:
  virtual ~TStudentView() = default;
  /// Shows the log-in dialog modally with data filled in and reason (empty or
  /// why the last attempt failed) shown; true with the texts in data on OK.
  virtual bool ShowLoginDialog(TLoginData& data, const std::string& reason) = 0;
  /// A message in the status bar.
  virtual void ShowStatus(const std::string& text) = 0;
  /// The class refused or removed the student: says so; the window offers
  /// the log-in dialog again.
  virtual void ShowRefusal(const std::string& text) = 0;
  /// Sets the controls from the connection state.
  virtual void UpdateControls() = 0;
  /// The class's user list.
  virtual TItemList& UserItems() = 0;
  /// A new picture from the teacher.
  virtual void ShowPicture(const hx::TBitmap24& picture) = 0;
  /// The teacher's pointer in picture coordinates; -1, -1: none.
  virtual void ShowPointer(int32_t x, int32_t y) = 0;
  /// The live screen changed: canvas holds the whole screen as it is now
  /// (its pixels stay where they are until resized is set again, so a view
  /// may show them in place).
  virtual void ShowLiveScreen(const hx::TBitmap24& canvas, bool resized) = 0;
  /// Live frames drawn per second over the last second; a negative rate:
  /// the live screen ended.
  virtual void ShowLiveRate(double framesPerSecond) = 0;
  /// Reception of a large packet: cur of total bytes; total 0 hides it.
  virtual void ShowProgress(int64_t cur, int64_t total) = 0;
  /// The student went on or off the air.
  virtual void ShowOnAir(bool onAir) = 0;
  /// A wave device cannot be used; shown once per device until it works.
  virtual void ShowSoundError(const std::string& text) = 0;
  /// First contact with the class server at host: shows its certificate's
  /// fingerprint (grouped: "3F2A 9C01 ...") in a question whose buttons are
  /// "Trust" and "Cancel" (the default); true on Trust.
  virtual bool AskTrustServer(const std::string& host, const std::string& fingerprint) = 0;
};

/// The wave devices: the PulseAudio pair on a desktop, test doubles in the
/// tests.
using hx::TWaveDevices;

class TStudentDM : public lumora::TClassChannels {
 public:
  /// The components, and the settings container in folder (created when
  /// missing, mode 0600) opened; raises with the file's name when it cannot.
  TStudentDM(TStudentView* view, const std::string& folder, TWaveDevices devices);
  /// Disconnects both channels, closes the devices and the container.
  ~TStudentDM();
  TStudentDM(const TStudentDM&) = delete;
  TStudentDM& operator=(const TStudentDM&) = delete;

  // ---- Components -------------------------------------------------------------
  // ClientNative1, ClientNative2, r, rAudio, wOut and wIn: TClassChannels.
  /// After a channel dropped: a kick leaves the audio channel up, a server
  /// that stops closes both.
  hx::TLoopTimer SettleTimer;
  /// Logs in again while the server is away.
  hx::TLoopTimer ReconnectTimer;
  hx::TStowbox v;

  // ---- Operations -------------------------------------------------------------
  /// Shows the log-in dialog (last host and name filled in, and whether the
  /// student allowed that host without encryption) and logs in to both
  /// channels; true when both are connected.
  bool Login(const std::string& reason = std::string());
  /// Logs in with data without a dialog; the refusal is shown through the
  /// view. True when both channels are connected. The channels are encrypted
  /// unless data.plain, which is stored as the host's setting first (the
  /// student's choice; the program never allows a host by itself, not after
  /// a failed handshake either). A server met for the first time is closed
  /// before anything is sent and its fingerprint shown in the question
  /// (AskTrustServer): Trust pins it and logs in again, Cancel ends the
  /// log-in.
  bool LoginWith(const TLoginData& data);
  /// Whether the student allowed host without encryption.
  bool PlainAllowed(const std::string& host);
  /// Leaves the class: both channels closed, no reconnection, the password
  /// forgotten.
  void Logout();
  /// Sends a question to the teacher; false, with the reason in the status
  /// line, when not in a class, empty, longer than kMaxQuestionChars
  /// characters, or beyond kQuestionsPerWindow questions in a short while
  /// (the server would drop it).
  bool Ask(const std::string& text);
  /// "Give back the microphone": "VOC_END" to the server, capture off.
  void GiveBackMicrophone();

  // ---- Event handlers ------------------------------------------------------------
  void rReceiveServerMsg(const std::string& aCommand, const hx::Variant& aData);
  void rReceiveMsg(const std::string& aSender, const std::string& aCmd, const hx::Variant& aClientData);
  /// A user message of the audio channel; aServerData is the relay's
  /// "DATAEX", the sender's role where the server marks it (VoiceRole.h).
  void rAudioReceiveMsg(const std::string& aSender, const std::string& aCmd, const hx::Variant& aClientData,
                        const hx::Variant& aServerData = hx::Variant::Null());
  void rProgress(int64_t aCur, int64_t aTotal);
  void ChannelLost(bool messageChannel);
  void SettleTimerTimer();
  void ReconnectTimerTimer();
  void wInDataAvailable(const void* data, uint32_t len);

  // ---- State --------------------------------------------------------------------
  TClassState State() const { return FState; }
  bool OnAir() const { return FOnAir; }
  const std::string& UID() const { return FUID; }
  const std::string& UserName() const { return FLogin.user; }
  /// The last picture decoded (Width 0 before the first).
  const hx::TBitmap24& Picture() const { return FPicture; }
  /// The live screen as drawn so far (Width 0 while there is none), and
  /// whether it runs.
  const hx::TBitmap24& LiveScreen() const { return FLiveCanvas; }
  bool LiveOn() const { return FLiveOn; }
  /// Live updates drawn since the log-in, and those refused.
  int64_t LiveUpdates() const { return FLiveUpdates; }
  /// Of those, the updates that moved pixels it held (a scroll).
  int64_t LiveMoves() const { return FLiveMoves; }
  int64_t LiveRefused() const { return FLiveRefused; }
  /// Time to draw a live update, for tests of a slow machine: the update's
  /// acknowledgement leaves this much later. Default none.
  void SetLiveDelay(std::chrono::milliseconds value) { FLiveDelay = value; }
  /// The teacher's console said it reads wideband frames ("WIDEBAND" from
  /// the teacher, since the log-in and while the teacher is in the class).
  bool ConsoleReadsWideband() const { return FConsoleWideband; }
  /// The wideband playback (frames received, played, concealed).
  const lumora::TWidebandPlayer& WidebandPlayer() const { return *FWidePlayer; }
  int32_t PointerX() const { return FPointerX; }
  int32_t PointerY() const { return FPointerY; }
  /// Reconnection attempts since the server went away.
  int ReconnectAttempts() const { return FAttempts; }
  /// In a class (or getting back into one) without encryption: the window
  /// shows it.
  bool NotEncrypted() const { return FState != TClassState::LoggedOut && FPlain; }

  /// How long to wait after a channel drops before deciding what happened,
  /// and the interval of the attempts to log in again. Tests shorten them.
  void SetSettleTime(std::chrono::milliseconds value);
  void SetReconnectInterval(std::chrono::milliseconds value);
  std::chrono::milliseconds ReconnectInterval() const { return FReconnectInterval; }

 private:
  /// Turned: the server answered that it has no room now (the class is
  /// full, or the name is in use) or does not take the name; error says so.
  enum class TAttempt { Ok, Unreachable, Refused, Turned, AudioFailed, Untrusted, Declined, HandshakeFailed };
  /// One log-in; ask: a server met for the first time may be trusted (the
  /// question), else it is an Untrusted attempt.
  TAttempt Connect(const TLoginData& data, std::string& error, bool ask);
  void SetPlainAllowed(const std::string& host, bool allowed);
  /// Both channels closed; their ends are not losses.
  void CloseChannels();
  /// Once the student is out of the class the password is not kept at all.
  void ForgetPassword();
  void Entered();
  void SetState(TClassState state);
  void StartTalking();
  void StopTalking();
  void ShowPictureFrom(const hx::Variant& payload);
  /// A "LIVE" update: drawn into the canvas, then acknowledged.
  void LiveUpdate(const hx::Variant& payload);
  void AckLive(uint32_t sequence);
  void CountLiveFrame();
  void DeviceError(const std::string& message);
  /// Plays a classic "VOC" block of stream unless wideband frames of the
  /// same stream are coming.
  void PlayClassic(const std::string& stream, const std::vector<uint8_t>& samples);
  /// Shows the teacher's pointer where it moved.
  void MovePointer(const lumora::TPointer& pointer);

  TStudentView* FView;
  TClassState FState = TClassState::LoggedOut;
  /// The log-in in use: the password typed at start, in memory only.
  TLoginData FLogin;
  /// The last log-in the server accepted: refusing it later means this
  /// computer is no longer allowed.
  std::optional<TLoginData> FAccepted;
  std::string FUID;
  hx::TBitmap24 FPicture;
  // The live screen: the canvas, the session it belongs to, the end seen
  // last (a late update of an ended session is not drawn), the decoder, and
  // the times of the frames of the last second.
  hx::TBitmap24 FLiveCanvas;
  uint32_t FLiveSession = 0;
  uint32_t FLiveEnded = 0;
  bool FLiveOn = false;
  int64_t FLiveUpdates = 0;
  int64_t FLiveMoves = 0;
  int64_t FLiveRefused = 0;
  std::unique_ptr<lumora::TTileDecoder> FDecoder;
  std::vector<std::chrono::steady_clock::time_point> FLiveTimes;
  std::chrono::milliseconds FLiveDelay{0};
  hx::TLoopTimer FLiveDelayTimer;
  uint32_t FDelayedAck = 0;
  /// Shows the rate once a second while the live screen runs.
  hx::TLoopTimer FLiveRateTimer;
  std::unique_ptr<lumora::TWidebandPlayer> FWidePlayer;
  /// Made when the student first goes on the air with wideband capture.
  std::unique_ptr<lumora::TWidebandCapture> FWideCapture;
  bool FConsoleWideband = false;
  int32_t FPointerX = -1;
  int32_t FPointerY = -1;
  /// The student's own pace of questions, a little slower than the
  /// server's, so that none it lets go is dropped on the way.
  lumora::TQuestionPace FAskPace{lumora::kQuestionsPerWindow, lumora::kQuestionWindow + std::chrono::seconds(2)};
  bool FOnAir = false;
  bool FPlain = false;  // the class's channels are not encrypted
  bool FMessageLost = false;
  bool FClosing = false;     // our own disconnects: their events are not losses
  bool FConnecting = false;  // a log-in in progress: timers wait
  bool FDestroying = false;
  bool FShowingProgress = false;
  int FAttempts = 0;
  std::chrono::milliseconds FReconnectInterval{3000};
};

}  // namespace lmstudent
