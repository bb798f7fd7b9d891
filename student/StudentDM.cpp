#include "StudentDM.h"

#include <exception>
#include <random>
#include <vector>

#include "ChannelSetup.h"
#include "Classroom.h"
#include "HxException.h"
#include "HxList.h"
#include "HxTlsIdentity.h"
#include "HxVariant.h"
#include "LabDefaults.h"
#include "LiveScreen.h"
#include "LoginRules.h"
#include "MainLoop.h"
#include "PictureReader.h"
#include "ProgramArgs.h"
#include "Questions.h"
#include "VoiceRole.h"
#include "WidebandCapture.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"

namespace lmstudent {

using hx::Variant;

namespace {

bool SameLogin(const TLoginData& a, const TLoginData& b) {
  return a.host == b.host && a.user == b.user && a.password == b.password;
}

// Sets a flag for a scope, also when a step raises.
struct TFlagScope {
  bool& flag;
  explicit TFlagScope(bool& f) : flag(f) { flag = true; }
  ~TFlagScope() { flag = false; }
};

/// The hosts stored under kPlainHostsKey; a damaged entry holds none.
std::vector<std::string> ReadPlainHosts(hx::TStowbox& v) {
  std::vector<std::string> hosts;
  try {
    const Variant stored = v.ReadValue(kPlainHostsKey, Variant::Null());
    if (!stored.IsArray()) return hosts;
    for (int64_t i = 0; i < stored.ElementCount(); ++i) {
      const Variant host = stored.Element(static_cast<int32_t>(i));
      if (host.IsString()) hosts.push_back(host.AsString());
    }
  } catch (const std::exception&) {
    hosts.clear();
  }
  return hosts;
}

std::string Seconds(std::chrono::milliseconds interval) {
  const auto tenths = (interval.count() + 50) / 100;
  if (tenths % 10 == 0) return std::to_string(tenths / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

// ---- Creation and destruction ------------------------------------------------------------------

TStudentDM::TStudentDM(TStudentView* view, const std::string& folder, TWaveDevices devices)
    : TClassChannels(std::move(devices), kProgramName), FView(view) {
  Pins().SetUserFile(lumora::SettingsFile(folder, lumora::kPinFileName));
  r->OnReceiveServerMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& command,
                                 const Variant& data) { rReceiveServerMsg(command, data); };
  r->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& sender, int32_t,
                           const std::string& cmd, const Variant& client,
                           const Variant&) { rReceiveMsg(sender, cmd, client); };
  r->OnProgress = [this](int64_t cur, int64_t total) {
    // The reader runs where the socket is read: the main thread here, but a
    // progress report must never touch the window from elsewhere.
    if (hx::IsMainThread())
      rProgress(cur, total);
    else
      hx::PostToMainThread([this, cur, total] { rProgress(cur, total); });
  };
  r->OnDisconnected = [this](hx::TSocketRequest*) { ChannelLost(true); };
  rAudio->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& sender, int32_t,
                                const std::string& cmd, const Variant& client,
                                const Variant& server) { rAudioReceiveMsg(sender, cmd, client, server); };
  rAudio->OnDisconnected = [this](hx::TSocketRequest*) { ChannelLost(false); };

  SetDeviceErrorHandler([this](hx::TunavclWaveDevice*, const std::string& message) { DeviceError(message); });
  wIn->onDataAvailable = [this](hx::TunavclWaveInDevice*, const void* data, uint32_t len) {
    wInDataAvailable(data, len);
  };

  FDecoder = std::make_unique<lumora::TTileDecoder>();
  FWidePlayer = std::make_unique<lumora::TWidebandPlayer>(wOutWide.get());
  FLiveDelayTimer.OnTimer = [this](hx::TLoopTimer*) {
    FLiveDelayTimer.SetEnabled(false);
    if (r->Connected()) r->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(FDelayedAck));
  };
  FLiveRateTimer.SetInterval(std::chrono::milliseconds(1000));
  FLiveRateTimer.OnTimer = [this](hx::TLoopTimer*) { CountLiveFrame(); };

  SetSettleTime(std::chrono::milliseconds(1500));
  SettleTimer.OnTimer = [this](hx::TLoopTimer*) { SettleTimerTimer(); };
  SetReconnectInterval(std::chrono::milliseconds(3000));
  ReconnectTimer.OnTimer = [this](hx::TLoopTimer*) { ReconnectTimerTimer(); };

  lumora::OpenSettings(v, folder, kSettingsFileName);
}

TStudentDM::~TStudentDM() {
  // No event of the requests, devices or timers reaches a half-destroyed module.
  FDestroying = true;
  SettleTimer.SetEnabled(false);
  ReconnectTimer.SetEnabled(false);
  FLiveDelayTimer.SetEnabled(false);
  FLiveRateTimer.SetEnabled(false);
  FWidePlayer->Close();
  ReleaseChannels();
  if (v.IsOpen()) v.Close();
}

void TStudentDM::SetSettleTime(std::chrono::milliseconds value) { SettleTimer.SetInterval(value); }

void TStudentDM::SetReconnectInterval(std::chrono::milliseconds value) {
  FReconnectInterval = value;
  ReconnectTimer.SetInterval(value);
}

// ---- Log-in ------------------------------------------------------------------------------------

bool TStudentDM::Login(const std::string& reason) {
  TLoginData data;
  data.host = hx::VarToStr(v.ReadValue(kHostKey, Variant(std::string())));
  // A lab may preset the teacher's computer for everybody (LabDefaults.h).
  if (data.host.empty()) data.host = lumora::PresetHost();
  data.user = hx::VarToStr(v.ReadValue(kUserKey, Variant(std::string())));
  data.plain = PlainAllowed(data.host);
  if (!FView->ShowLoginDialog(data, reason)) return false;
  return LoginWith(data);
}

bool TStudentDM::PlainAllowed(const std::string& host) {
  const std::string key = lumora::PinKey(host);
  if (key.empty()) return false;
  for (const std::string& allowed : ReadPlainHosts(v))
    if (lumora::PinKey(allowed) == key) return true;
  return false;
}

void TStudentDM::SetPlainAllowed(const std::string& host, bool allowed) {
  const std::string key = lumora::PinKey(host);
  if (key.empty() || PlainAllowed(host) == allowed) return;
  std::vector<Variant> kept;
  for (const std::string& other : ReadPlainHosts(v))
    if (lumora::PinKey(other) != key) kept.emplace_back(other);
  if (allowed) kept.emplace_back(key);
  v.WriteValue(kPlainHostsKey, Variant::ArrayOf(std::move(kept)), false);
}

bool TStudentDM::LoginWith(const TLoginData& data) {
  if (FConnecting) return false;
  SettleTimer.SetEnabled(false);
  ReconnectTimer.SetEnabled(false);
  StopTalking();
  CloseChannels();
  SetState(TClassState::LoggedOut);
  // Only the student allows a host without encryption, in the dialog.
  SetPlainAllowed(data.host, data.plain);
  FView->ShowStatus("Joining the class at " + data.host + "...");

  std::string error;
  switch (Connect(data, error, true)) {
    case TAttempt::Ok:
      FLogin = data;
      FAccepted = data;
      // The host and the name are offered next time; the password never is.
      v.WriteValue(kHostKey, Variant(data.host), false);
      v.WriteValue(kUserKey, Variant(data.user), false);
      Entered();
      FView->ShowStatus("You are in the class as " + data.user + ".");
      return true;
    case TAttempt::Refused:
      FView->ShowRefusal(FAccepted && SameLogin(*FAccepted, data) ? kTextNotAllowed : kTextWrongLogin);
      return false;
    case TAttempt::Turned:
      FView->ShowRefusal(error);
      return false;
    case TAttempt::Unreachable:
    case TAttempt::AudioFailed:
    case TAttempt::Untrusted:
    case TAttempt::HandshakeFailed:
      FView->ShowRefusal(error);
      return false;
    case TAttempt::Declined:
      FView->ShowStatus("You did not trust the class server at " + data.host + "; nothing was sent to it.");
      return false;
  }
  return false;
}

TStudentDM::TAttempt TStudentDM::Connect(const TLoginData& data, std::string& error, bool ask) {
  TFlagScope connecting(FConnecting);
  lumora::TJoinResult join = JoinClass(data.host, data.user, data.password, data.plain);
  if (join.outcome == lumora::TJoinOutcome::UnknownServer) {
    if (!ask) {
      error = "The class server at " + data.host + " is not trusted on this computer any more. Log in again to "
              "see its fingerprint.";
      return TAttempt::Untrusted;
    }
    // First contact: the student compares the fingerprint with the one the
    // teacher reads out, and only a trusted server gets the password.
    if (!FView->AskTrustServer(data.host, hx::FormatFingerprint(join.fingerprint))) return TAttempt::Declined;
    try {
      Pins().Pin(data.host, join.fingerprint);
    } catch (const std::exception& e) {
      error = e.what();
      return TAttempt::Untrusted;
    }
    join = JoinClass(data.host, data.user, data.password, data.plain);
  }
  switch (join.outcome) {
    case lumora::TJoinOutcome::Joined:
      break;
    case lumora::TJoinOutcome::Refused:
      if (join.errorCode == lumora::kLoginRefusedCode) return TAttempt::Refused;
      if (std::optional<std::string> text = lumora::LoginRefusalText(join.errorCode)) {
        error = *text;
        return TAttempt::Turned;
      }
      error = "The class server at " + data.host + " did not answer the log-in.";
      return TAttempt::Unreachable;
    case lumora::TJoinOutcome::Busy:
    case lumora::TJoinOutcome::Unreachable:
      if (join.error.empty())
        error = "The class server at " + data.host + " closed the connection.";
      else
        error = "The class server at " + data.host + " cannot be reached. Check the host name, and that the "
                "teacher has started the server.";
      return TAttempt::Unreachable;
    case lumora::TJoinOutcome::BadReply:
      error = join.error;
      return TAttempt::Unreachable;
    case lumora::TJoinOutcome::AudioFailed:
      error = kTextAudioFailed;
      return TAttempt::AudioFailed;
    case lumora::TJoinOutcome::UnknownServer:
    case lumora::TJoinOutcome::Untrusted:
      error = join.error;
      return TAttempt::Untrusted;
    case lumora::TJoinOutcome::HandshakeFailed:
      error = join.error + " " + kTextNoEncryption;
      return TAttempt::HandshakeFailed;
  }

  FPlain = !Encrypted();
  FUID = join.uid;
  // A new connection: the server's live sessions are counted afresh.
  FLiveSession = 0;
  FLiveEnded = 0;
  FLiveOn = false;
  FView->UserItems().SetText(join.users);
  // Null until the teacher's first picture of this run of the server.
  if (!join.picture.IsEmptyOrNull()) ShowPictureFrom(join.picture);
  return TAttempt::Ok;
}

void TStudentDM::Entered() {
  FAttempts = 0;
  FMessageLost = false;
  if (!wOut->active()) wOut->setActive(true);
  FWidePlayer->Open();
  SetState(TClassState::LoggedIn);
  // Asks for the live screen: a server that shows one sends it now or when
  // it starts; one that does not ignores this.
  AckLive(0);
}

void TStudentDM::Logout() {
  SettleTimer.SetEnabled(false);
  ReconnectTimer.SetEnabled(false);
  StopTalking();
  CloseChannels();
  wOut->setActive(false);
  FWidePlayer->Close();
  ForgetPassword();
  SetState(TClassState::LoggedOut);
  FView->ShowStatus("You left the class.");
}

void TStudentDM::ForgetPassword() {
  FLogin.password.clear();
  r->ConnectProp().SetPassword(std::string());
}

void TStudentDM::CloseChannels() {
  TFlagScope closing(FClosing);
  TClassChannels::CloseChannels();
  // A new connection hears the console's notice afresh.
  FConsoleWideband = false;
  // Out of the class, no live screen runs for this student.
  FLiveDelayTimer.SetEnabled(false);
  if (FLiveOn) {
    FLiveOn = false;
    FLiveTimes.clear();
    FLiveRateTimer.SetEnabled(false);
    FView->ShowLiveRate(-1);
  }
}

void TStudentDM::SetState(TClassState state) {
  FState = state;
  FView->UpdateControls();
}

// ---- Losing the connection -------------------------------------------------------------------

void TStudentDM::ChannelLost(bool messageChannel) {
  if (FDestroying || FClosing || FConnecting) return;
  if (FState != TClassState::LoggedIn && FState != TClassState::Interrupted) return;
  if (messageChannel) FMessageLost = true;
  if (FState == TClassState::LoggedIn) {
    StopTalking();
    SetState(TClassState::Interrupted);
    FView->ShowStatus("The connection to the class was interrupted.");
    SettleTimer.SetEnabled(true);
  }
}

void TStudentDM::SettleTimerTimer() {
  SettleTimer.SetEnabled(false);
  if (FState != TClassState::Interrupted) return;
  // The server disconnects a kicked student from the message channel only; a
  // server that stops closes both channels.
  const bool kicked = FMessageLost && rAudio->Connected();
  FMessageLost = false;
  CloseChannels();
  if (kicked) {
    ForgetPassword();
    SetState(TClassState::LoggedOut);
    FView->ShowRefusal(kTextKicked);
    return;
  }
  FAttempts = 0;
  SetState(TClassState::Reconnecting);
  FView->ShowStatus("The class server went away. Logging in again every " + Seconds(FReconnectInterval) +
                    " seconds...");
  ReconnectTimer.SetEnabled(true);
}

void TStudentDM::ReconnectTimerTimer() {
  if (FState != TClassState::Reconnecting || FConnecting) return;
  ++FAttempts;
  std::string error;
  switch (Connect(FLogin, error, false)) {
    case TAttempt::Ok:
      ReconnectTimer.SetEnabled(false);
      FAccepted = FLogin;
      Entered();
      FView->ShowStatus("You are back in the class.");
      return;
    case TAttempt::Refused:
      // The same log-in worked before: the server now refuses this computer.
      ReconnectTimer.SetEnabled(false);
      ForgetPassword();
      SetState(TClassState::LoggedOut);
      FView->ShowRefusal(kTextNotAllowed);
      return;
    case TAttempt::Turned:
      // No room now (the class is full, or the server still holds this
      // student's older connection): a place may come free.
      FView->ShowStatus(error + " Trying again in " + Seconds(FReconnectInterval) + " seconds (attempt " +
                        std::to_string(FAttempts) + ")...");
      return;
    case TAttempt::Untrusted:
    case TAttempt::Declined:
      // The server that answers now is not the one the student trusted.
      ReconnectTimer.SetEnabled(false);
      ForgetPassword();
      SetState(TClassState::LoggedOut);
      FView->ShowRefusal(error);
      return;
    case TAttempt::Unreachable:
    case TAttempt::AudioFailed:
    case TAttempt::HandshakeFailed:
      FView->ShowStatus("The class server is still away (attempt " + std::to_string(FAttempts) +
                        "). Trying again in " + Seconds(FReconnectInterval) + " seconds...");
      return;
  }
}

// ---- Messages -------------------------------------------------------------------------------

void TStudentDM::rReceiveServerMsg(const std::string& aCommand, const Variant& aData) {
  if (FDestroying) return;
  if (aCommand == lumora::kMsgVocOk) {
    bool give = false;
    try {
      give = aData.AsBoolean();
    } catch (const std::exception&) {
      return;  // not a Boolean: nothing to act on
    }
    if (give)
      StartTalking();
    else
      StopTalking();
  } else if (aCommand == lumora::kMsgLiveUpdate) {
    LiveUpdate(aData);
  } else if (aCommand == lumora::kMsgQuestionRefused) {
    const size_t limit = lumora::ReadQuestionRefusal(aData).value_or(lumora::kMaxQuestionChars);
    FView->ShowStatus("The teacher did not get your last question: it is longer than " + std::to_string(limit) +
                      " characters. Shorten it and ask again.");
  } else if (lumora::FollowUserNotice(FView->UserItems(), aCommand, aData)) {
    // The teacher left: a console that comes next says again what it reads.
    // Names are compared without regard to letter case, as the server does.
    std::optional<std::string> name = lumora::ReadText(aData);
    if (aCommand == lumora::kMsgLogout && name && lumora::IsTeacherName(*name))
      FConsoleWideband = false;
  }
}

void TStudentDM::rReceiveMsg(const std::string& aSender, const std::string& aCmd, const Variant& aClientData) {
  if (FDestroying) return;
  if (aCmd == lumora::kMsgPic) {
    ShowPictureFrom(aClientData);
  } else if (aCmd == lumora::kMsgWideband) {
    // Only the teacher's console speaks for what the console reads; the same
    // notice from anybody else is not believed.
    if (lumora::IsTeacherName(aSender) && lumora::ReadWidebandNotice(aClientData))
      FConsoleWideband = true;
  }
}

void TStudentDM::ShowPictureFrom(const Variant& payload) {
  if (FShowingProgress) {
    FShowingProgress = false;
    FView->ShowProgress(0, 0);
  }
  TPictureResult result = DecodePicture(payload);
  if (!result.ok) {
    FView->ShowStatus(result.error);
    return;
  }
  FPicture = std::move(result.bitmap);
  // While the live screen runs it is what the student sees; the teacher's
  // pictures meanwhile are for peers without it.
  if (FLiveOn) return;
  FView->ShowPicture(FPicture);
  FView->ShowStatus("A new picture from the teacher (" + std::to_string(FPicture.Width) + " x " +
                    std::to_string(FPicture.Height) + ").");
}

// ---- The live screen --------------------------------------------------------------------------

void TStudentDM::LiveUpdate(const Variant& payload) {
  std::string problem = "not a byte array";
  std::optional<lumora::TLiveFrame> frame;
  if (payload.IsByteArray()) {
    const hx::ByteView bytes = payload.Bytes();
    frame = lumora::ReadLiveFrame(bytes.data(), bytes.size(), problem);
  }
  if (!frame) {
    // Asks for the whole screen again rather than wait for what it cannot use.
    ++FLiveRefused;
    FView->ShowStatus("A live screen update could not be read (" + problem + ").");
    AckLive(0);
    return;
  }
  const lumora::TLiveHeader& h = frame->header;
  if (h.kind == lumora::kLiveKindEnd) {
    if (h.session == FLiveSession) {
      FLiveEnded = h.session;
      FLiveOn = false;
      FLiveTimes.clear();
      FLiveRateTimer.SetEnabled(false);
      FView->ShowLiveRate(-1);
      FView->ShowStatus("The teacher ended the live screen.");
    }
    return;
  }
  // An update of a screen that ended on its way is not drawn; the server
  // expects no answer for it.
  if (h.session == FLiveEnded) return;
  bool resized = false;
  if (h.Reset()) {
    if (FLiveCanvas.Width != static_cast<int32_t>(h.width) || FLiveCanvas.Height != static_cast<int32_t>(h.height)) {
      FLiveCanvas.Width = static_cast<int32_t>(h.width);
      FLiveCanvas.Height = static_cast<int32_t>(h.height);
      FLiveCanvas.Pixels.assign(static_cast<size_t>(h.width) * h.height * 3, 0);
      resized = true;
    }
    FLiveSession = h.session;
    if (!FLiveOn) FView->ShowStatus("The teacher shows the screen live.");
  } else if (h.session != FLiveSession || FLiveCanvas.Width != static_cast<int32_t>(h.width) ||
             FLiveCanvas.Height != static_cast<int32_t>(h.height)) {
    // Lost track of the screen: the update is answered, so that the server
    // sends again, and the whole screen is asked for.
    AckLive(h.sequence);
    AckLive(0);
    return;
  }
  // The pixels the teacher's screen moved (a scroll) move here first; the
  // tiles drawn after them are what the move did not bring.
  if (frame->move && !lumora::ApplyMove(*frame->move, FLiveCanvas)) {
    AckLive(h.sequence);
    AckLive(0);
    return;
  }
  if (frame->move) ++FLiveMoves;
  for (const lumora::TTileRecord& tile : frame->tiles) {
    // A tile that does not decode keeps its old pixels until it changes
    // again; the rest of the update is drawn and answered as usual, so the
    // live screen goes on.
    if (!FDecoder->Decode(tile, tile.rect, FLiveCanvas, problem)) {
      ++FLiveRefused;
      FView->ShowStatus("A live screen update could not be drawn (" + problem + ").");
    }
  }
  if (!FLiveOn) FLiveRateTimer.SetEnabled(true);
  FLiveOn = true;
  ++FLiveUpdates;
  if (h.pointerX != FPointerX || h.pointerY != FPointerY) {
    FPointerX = h.pointerX;
    FPointerY = h.pointerY;
    FView->ShowPointer(FPointerX, FPointerY);
  }
  if (!frame->tiles.empty() || frame->move || resized) {
    FLiveTimes.push_back(std::chrono::steady_clock::now());
    FView->ShowLiveScreen(FLiveCanvas, resized);
  }
  AckLive(h.sequence);
}

void TStudentDM::AckLive(uint32_t sequence) {
  if (!r->Connected()) return;
  if (FLiveDelay.count() > 0 && sequence != 0) {
    FDelayedAck = sequence;
    FLiveDelayTimer.SetInterval(FLiveDelay);
    FLiveDelayTimer.SetEnabled(true);
    return;
  }
  r->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(sequence));
}

void TStudentDM::CountLiveFrame() {
  const auto now = std::chrono::steady_clock::now();
  while (!FLiveTimes.empty() && now - FLiveTimes.front() > std::chrono::seconds(1)) FLiveTimes.erase(FLiveTimes.begin());
  if (FLiveOn) FView->ShowLiveRate(static_cast<double>(FLiveTimes.size()));
}

void TStudentDM::rProgress(int64_t aCur, int64_t aTotal) {
  if (FDestroying || aTotal < kProgressMinBytes) return;
  if (aCur < aTotal) {
    FShowingProgress = true;
    FView->ShowProgress(aCur, aTotal);
  } else if (FShowingProgress) {
    FShowingProgress = false;
    FView->ShowProgress(0, 0);
  }
}

bool TStudentDM::Ask(const std::string& text) {
  if (FState != TClassState::LoggedIn || text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
  // The server refuses what is too long and drops what comes too often; the
  // student hears it here, before anything is sent, and keeps the text.
  const size_t length = lumora::CountCharacters(text);
  if (length > lumora::kMaxQuestionChars) {
    FView->ShowStatus("Your question is " + std::to_string(length) + " characters long; a question may have at most " +
                      std::to_string(lumora::kMaxQuestionChars) + ". Shorten it and ask again.");
    return false;
  }
  if (!FAskPace.Take(std::chrono::steady_clock::now())) {
    FView->ShowStatus("You asked " + std::to_string(lumora::kQuestionsPerWindow) +
                      " questions just now. Wait a few seconds before you ask again.");
    return false;
  }
  r->SendClientMsg(std::string(lumora::kMsgQuestion), Variant(text));
  FView->ShowStatus("Your question went to the teacher.");
  return true;
}

// ---- Voice ------------------------------------------------------------------------------------

void TStudentDM::rAudioReceiveMsg(const std::string& aSender, const std::string& aCmd, const Variant& aClientData,
                                  const Variant& aServerData) {
  if (FDestroying) return;
  // The server names the sender's role: the teacher's and the microphone
  // holder's voices play side by side, and only the teacher points.
  const lumora::TVoiceSource source = lumora::ReadVoiceSource(aSender, aServerData);
  if (aCmd == lumora::kMsgVocWide) {
    if (!FWidePlayer->Push(source.stream, aClientData)) return;
    if (!source.TeacherPointer()) return;
    if (std::optional<lumora::TPointer> pointer = FWidePlayer->Pointer(source.stream)) MovePointer(*pointer);
    return;
  }
  if (aCmd != lumora::kMsgVoc) return;
  std::vector<uint8_t> samples;
  if (std::optional<lumora::TTeacherVoice> teacher = lumora::ReadTeacherVoice(aClientData)) {
    samples = std::move(teacher->samples);
    if (source.TeacherPointer()) MovePointer(lumora::TPointer{teacher->x, teacher->y});
  } else if (std::optional<std::vector<uint8_t>> classmate = lumora::ReadStudentVoice(aClientData)) {
    // The classmate who holds the microphone: the class hears the question.
    samples = std::move(*classmate);
  } else {
    return;
  }
  PlayClassic(source.stream, samples);
}

void TStudentDM::MovePointer(const lumora::TPointer& pointer) {
  if (pointer.x == FPointerX && pointer.y == FPointerY) return;
  FPointerX = pointer.x;
  FPointerY = pointer.y;
  FView->ShowPointer(FPointerX, FPointerY);
}

void TStudentDM::PlayClassic(const std::string& stream, const std::vector<uint8_t>& samples) {
  // The same voice arrives as frames: the classic block would play it twice.
  if (FWidePlayer->Receiving(stream)) return;
  if (!samples.empty()) wOut->write(samples.data(), static_cast<uint32_t>(samples.size()), 0);
}

void TStudentDM::StartTalking() {
  if (FOnAir) return;
  FOnAir = true;
  if (FConsoleWideband) {
    // One capture at 16 kHz in 20 ms makes both streams: the classic byte
    // array, which every console plays, and the frames, while the console
    // still says it reads them.
    if (!FWideCapture) {
      FWideCapture = std::make_unique<lumora::TWidebandCapture>(std::random_device()());
      FWideCapture->onFrame = [this](Variant frame) {
        if (FConsoleWideband) rAudio->BroadcastMsg(std::string(lumora::kMsgVocWide), std::move(frame), "");
      };
      FWideCapture->onClassicBlock = [this](std::vector<uint8_t> samples) {
        rAudio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice(samples), "");
      };
    }
    FWideCapture->Flush();
    wIn->pcm_samplesPerSec = lumora::kWidebandSampleRate;
    wIn->pcm_bitsPerSample = 16;
    wIn->pcm_numChannels = 1;
    wIn->blockSize = lumora::kWidebandFrameSamples * 2;
  } else {
    // The classic capture of 100 ms blocks, sent as they come.
    lumora::SetUpVoiceDevice(*wIn);
    wIn->blockSize = lumora::kClassicBlockBytes;
  }
  wIn->setActive(true);
  FView->ShowOnAir(true);
  FView->ShowStatus("You are on the air: the class hears you.");
}

void TStudentDM::StopTalking() {
  if (!FOnAir) return;
  FOnAir = false;
  wIn->setActive(false);
  FView->ShowOnAir(false);
}

void TStudentDM::GiveBackMicrophone() {
  if (r->Connected()) r->SendClientMsg(std::string(lumora::kMsgVocEnd), Variant(std::string()));
  StopTalking();
  FView->ShowStatus("You gave the microphone back.");
}

void TStudentDM::wInDataAvailable(const void* data, uint32_t len) {
  if (FDestroying || !FOnAir || !rAudio->Connected() || data == nullptr || len == 0) return;
  if (FWideCapture && wIn->pcm_bitsPerSample == 16) {
    FWideCapture->Push(data, len, std::nullopt);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  rAudio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice(std::vector<uint8_t>(bytes, bytes + len)),
                       "");
}

void TStudentDM::DeviceError(const std::string& message) {
  if (!FDestroying) FView->ShowSoundError(message);
}

}  // namespace lmstudent
