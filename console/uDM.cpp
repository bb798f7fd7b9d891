#include "uDM.h"

#include <exception>

#include "ChannelSetup.h"
#include "Classroom.h"
#include "HxList.h"
#include "HxTlsIdentity.h"
#include "HxVariant.h"
#include "LabDefaults.h"
#include "LiveScreen.h"
#include "LoginRules.h"
#include "ProgramArgs.h"
#include "Questions.h"
#include "VoiceRole.h"
#include "WidebandCapture.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"

namespace lmadmin {

using hx::Variant;

namespace {

// Clears a flag when the scope ends, also when a step raised.
struct TFlagGuard {
  bool& flag;
  ~TFlagGuard() { flag = false; }
};

}  // namespace

// ---- DataModuleCreate / DataModuleDestroy -------------------------------------------------

Tdm::Tdm(TConsoleView* view, const std::string& folder, TWaveDevices devices)
    : TClassChannels(std::move(devices), kProgramName), FView(view) {
  Pins().SetUserFile(lumora::SettingsFile(folder, lumora::kPinFileName));
  r->OnReceiveMsg = [this](hx::TSocketRequest* s, hx::THXThread* t, const std::string& sender, int32_t counter,
                           const std::string& cmd, const Variant& client, const Variant& server) {
    rReceiveMsg(s, t, sender, counter, cmd, client, server);
  };
  r->OnReceiveServerMsg = [this](hx::TSocketRequest* s, hx::THXThread* t, const std::string& command,
                                 const Variant& data) { rReceiveServerMsg(s, t, command, data); };
  r->OnDisconnected = [this](hx::TSocketRequest* s) { rDisconnected(s); };
  rAudio->OnReceiveMsg = [this](hx::TSocketRequest* s, hx::THXThread* t, const std::string& sender,
                                int32_t counter, const std::string& cmd, const Variant& client,
                                const Variant& server) { rAudioReceiveMsg(s, t, sender, counter, cmd, client, server); };
  rAudio->OnDisconnected = [this](hx::TSocketRequest* s) { rAudioDisconnected(s); };

  SetDeviceErrorHandler([this](hx::TunavclWaveDevice* s, const std::string& message) { DeviceError(s, message); });
  wIn->onDataAvailable = [this](hx::TunavclWaveInDevice* s, const void* data, uint32_t len) {
    wInDataAvailable(s, data, len);
  };

  Timer1.SetInterval(std::chrono::milliseconds(1000));
  Timer1.OnTimer = [this](hx::TLoopTimer* s) { Timer1Timer(s); };
  Timer1.SetEnabled(true);

  lumora::OpenSettings(v, folder, kSettingsFileName);
  FWidePlayer = std::make_unique<lumora::TWidebandPlayer>(wOutWide.get());
  try {
    FWidebandOn = v.ReadValue(kWidebandKey, Variant(true)).AsBoolean();
  } catch (const std::exception&) {
    FWidebandOn = true;  // a damaged entry: the default
  }
}

Tdm::~Tdm() {
  // No event of the requests or devices reaches a half-destroyed module.
  FDestroying = true;
  Timer1.SetEnabled(false);
  FWidePlayer->Close();
  ReleaseChannels();
  if (v.IsOpen()) v.Close();
}

// ---- Log-in ---------------------------------------------------------------------------------

bool Tdm::Login() {
  // One log-in at a time: the dialog and the connect waits process messages,
  // in which the menu or anything else may ask for another.
  if (FLoggingIn) return false;
  FLoggingIn = true;
  struct TLoginEnd {
    Tdm* self;
    ~TLoginEnd() {
      self->FLoggingIn = false;
      // However it ended, the window shows what there is now.
      if (!self->FDestroying) self->FView->UpdateControls();
    }
  } loginEnd{this};
  FView->UpdateControls();

  // 1-3. The dialog, filled from the last successful log-in.
  TLoginData data;
  Variant saved = v.ReadValue(kConnectKey, Variant::Null());
  if (!saved.IsNull()) {
    try {
      data.host = hx::VarToStr(saved.Element(0));
      data.user = hx::VarToStr(saved.Element(1));
      data.password = hx::VarToStr(saved.Element(2));
    } catch (const std::exception&) {
      // A damaged entry only loses the offer of the last log-in.
      data = TLoginData{};
    }
  }
  // A lab may preset the teacher's computer for everybody (LabDefaults.h).
  if (data.host.empty()) data.host = lumora::PresetHost();
  if (!FView->ShowLoginDialog(data)) return false;

  // 4-7. Both channels, afresh with what the dialog holds now.
  lumora::TJoinResult join = JoinClass(data.host, data.user, data.password);
  if (join.outcome == lumora::TJoinOutcome::UnknownServer) {
    // First contact: the teacher compares the fingerprint with the one the
    // server shows, and only a trusted server gets the password.
    if (!FView->AskTrustServer(data.host, hx::FormatFingerprint(join.fingerprint))) return false;
    try {
      Pins().Pin(data.host, join.fingerprint);
    } catch (const std::exception& e) {
      FView->ShowError(e.what());
      return false;
    }
    join = JoinClass(data.host, data.user, data.password);
  }
  if (join.outcome != lumora::TJoinOutcome::Joined) {
    // The server's refusals of its own are said in the console's words; a
    // message channel that ended during its log-in without raising has
    // nothing to say.
    std::optional<std::string> refusal;
    if (join.outcome == lumora::TJoinOutcome::Refused) refusal = lumora::LoginRefusalText(join.errorCode);
    if (refusal) {
      FView->ShowError(*refusal);
    } else if (!join.error.empty()) {
      FView->ShowError(join.error);
    }
    return false;
  }
  FUID = join.uid;
  try {
    v.WriteValue(kConnectKey,
                 Variant::ArrayOf({Variant(data.host), Variant(data.user), Variant(data.password)}), false);
  } catch (const std::exception& e) {
    // Only the offer of this log-in next time is lost; the log-in stands.
    FView->ShowError(e.what());
  }

  // 8-10. The user list, the watch; the controls follow when the log-in ends.
  {
    std::lock_guard<std::mutex> lock(FLock);
    FView->UserItems().SetText(join.users);
    Timer1.SetEnabled(true);
  }
  // The students in the class learn now that this console reads frames;
  // those who come later, from their "LOGIN" notice.
  AnnounceWideband(std::string());
  return true;
}

void Tdm::Logout() {
  FWidePlayer->Close();
  r->Disconnect();
  rAudio->Disconnect();
  FView->UpdateControls();
}

// ---- Messages -------------------------------------------------------------------------------

void Tdm::rReceiveServerMsg(hx::TSocketRequest*, hx::THXThread*, const std::string& aCommand,
                            const Variant& aData) {
  if (FDestroying) return;
  if (aCommand == lumora::kMsgVocOk) {
    if (aData.AsBoolean())
      StartVoice();
    else
      StopVoice();
  } else if (aCommand == lumora::kMsgVocEnd) {
    FView->MicrophoneReturned();
    if (FView->VoiceOn()) StartVoice();
  } else if (aCommand == lumora::kMsgLiveOk) {
    if (std::optional<lumora::TLiveAnswer> answer = lumora::ReadLiveAnswer(aData))
      FView->LiveAnswered(answer->sequence, answer->refused);
  } else if (aCommand == lumora::kMsgBanList) {
    if (std::optional<std::vector<lumora::TBanEntry>> bans = lumora::ReadBanList(aData)) FView->BansArrived(*bans);
  } else if (aCommand == lumora::kMsgQuestion) {
    AppendLog(hx::VarToStr(aData.Element(0) + Variant(": ") + aData.Element(1)));
  } else if (lumora::FollowUserNotice(FView->UserItems(), aCommand, aData)) {
    if (aCommand == lumora::kMsgLogin) {
      std::optional<std::string> name = lumora::ReadText(aData);
      // Names go out as a comma-separated list: one with a comma is nobody's.
      if (name && !name->empty() && name->find(',') == std::string::npos &&
          !lumora::IsTeacherName(*name))
        AnnounceWideband(*name);
    }
  }
}

void Tdm::AnnounceWideband(const std::string& users) {
  if (!FWidebandOn || !r->Connected()) return;
  r->BroadcastMsg(std::string(lumora::kMsgWideband), lumora::MakeWidebandNotice(), users);
}

void Tdm::RequestBans() {
  if (r->Connected()) r->SendClientMsg(std::string(lumora::kMsgBans), Variant());
}

void Tdm::LiftBan(uint32_t number) {
  if (r->Connected()) r->SendClientMsg(std::string(lumora::kMsgUnban), lumora::MakeUnban(number));
}

void Tdm::SetWideband(bool value) {
  if (FWidebandOn == value) return;
  FWidebandOn = value;
  if (!value) {
    FWidePlayer->Close();
  } else {
    if (!FTalking && wOut->active()) FWidePlayer->Open();
    AnnounceWideband(std::string());
  }
}

void Tdm::rReceiveMsg(hx::TSocketRequest*, hx::THXThread*, const std::string& aSender, int32_t,
                      const std::string& aCmd, const Variant& aClientData, const Variant&) {
  if (FDestroying || aCmd != lumora::kMsgQuestion) return;
  AppendLog(hx::VarToStr(Variant(aSender) + Variant(": ") + aClientData));
}

void Tdm::AppendLog(const std::string& line) {
  TItemList& log = FView->LogLines();
  // A line longer than any question the server passes on (a server of
  // another kind) is kept in part, and shows that it was cut.
  std::string kept = line;
  if (lumora::CutToCharacters(kept, kLogMaxLineChars)) kept += kLogCutMark;
  log.Add(kept);
  if (log.Count() > kLogMaxLines)
    while (log.Count() > kLogKeepLines) log.Delete(0);
}

// ---- The coupled disconnection and the watch ------------------------------------------------

void Tdm::rDisconnected(hx::TSocketRequest*) {
  if (FDestroying || FInDisconnect) return;
  FInDisconnect = true;
  TFlagGuard guard{FInDisconnect};
  rAudio->Disconnect();
}

void Tdm::rAudioDisconnected(hx::TSocketRequest*) {
  if (FDestroying || FInDisconnect) return;
  FInDisconnect = true;
  TFlagGuard guard{FInDisconnect};
  r->Disconnect();
}

void Tdm::Timer1Timer(hx::TLoopTimer*) {
  if (r->Connected()) return;
  FTalking = false;
  Timer1.SetEnabled(false);
  FView->UpdateControls();
}

// ---- Voice ------------------------------------------------------------------------------------

void Tdm::StartVoice() {
  if (FTalking) return;
  FTalking = true;
  // The format is read when the device opens.
  if (FWidebandOn) {
    if (!FWideband) {
      FWideband = std::make_unique<lumora::TWidebandCapture>();
      FWideband->onFrame = [this](Variant frame) {
        rAudio->BroadcastMsg(std::string(lumora::kMsgVocWide), std::move(frame), "");
      };
      FWideband->onClassicBlock = [this](std::vector<uint8_t> samples) {
        rAudio->BroadcastMsg(std::string(lumora::kMsgVoc),
                             lumora::MakeTeacherVoice(samples, FWidebandPos.x, FWidebandPos.y), "");
      };
    }
    FWideband->Flush();
    wIn->pcm_samplesPerSec = lumora::kWidebandSampleRate;
    wIn->pcm_bitsPerSample = 16;
    wIn->pcm_numChannels = 1;
    wIn->blockSize = lumora::kWidebandFrameSamples * 2;
  } else if (wIn->pcm_bitsPerSample != lumora::kVoiceBitsPerSample) {
    // Back from a wideband capture to the classic one.
    lumora::SetUpVoiceDevice(*wIn);
    wIn->blockSize = lumora::kClassicBlockBytes;
  }
  wIn->setActive(true);
  wOut->setActive(false);
  FWidePlayer->Close();
}

void Tdm::StopVoice() {
  FTalking = false;
  wIn->setActive(false);
  if (!wOut->active()) wOut->setActive(true);
  // The console stops talking whenever the microphone changes hands: the
  // frames that come next are another speaker's.
  FWidePlayer->Close();
  if (FWidebandOn) FWidePlayer->Open();
}

void Tdm::wInDataAvailable(hx::TunavclWaveInDevice*, const void* data, uint32_t len) {
  if (FCaptureBusy) return;
  FCaptureBusy = true;
  TFlagGuard guard{FCaptureBusy};
  if (rAudio->Connected()) {
    TPoint pos{lumora::kNoPointer, lumora::kNoPointer};
    if (FPointing) pos = FView->CursorPos();
    if (FWideband && wIn->pcm_bitsPerSample == 16) {
      SendWideband(data, len, pos);
    } else {
      Variant samples = hx::BufferToByteArray(data, len);
      rAudio->BroadcastMsg(std::string(lumora::kMsgVoc),
                           Variant::ArrayOf({std::move(samples), Variant(pos.x), Variant(pos.y)}), "");
    }
  }
  FView->ProcessMessages();
}

void Tdm::SendWideband(const void* data, uint32_t len, TPoint pos) {
  // The classic blocks completed by this capture carry the pointer of now,
  // as the classic capture's blocks do.
  FWidebandPos = pos;
  FWideband->Push(data, len, lumora::TPointer{pos.x, pos.y});
}

void Tdm::rAudioReceiveMsg(hx::TSocketRequest*, hx::THXThread*, const std::string& aSender, int32_t,
                           const std::string& aCmd, const Variant& aClientData, const Variant& aServerData) {
  if (FDestroying) return;
  // Each sender's frames go through a jitter buffer of their own: one per
  // role where the server marks roles ("DATAEX"), else one per sender name.
  const lumora::TVoiceSource source = lumora::ReadVoiceSource(aSender, aServerData);
  if (aCmd == lumora::kMsgVocWide) {
    // A student's frames, played while the console listens; a console with
    // wideband voice off plays the classic bytes only.
    if (FWidebandOn && !FTalking) FWidePlayer->Push(source.stream, aClientData);
    return;
  }
  if (aCmd != lumora::kMsgVoc) return;
  // The same student's voice is coming as frames: its classic bytes would
  // play it twice.
  if (FWidePlayer->Receiving(source.stream)) return;
  if (FPlayBusy) return;
  FPlayBusy = true;
  TFlagGuard guard{FPlayBusy};
  FPlayStream.SetSize(0);
  FPlayStream.Seek(0, hx::SeekOrigin::Begin);
  // Only a student's block, a byte array of samples, is played; the
  // teacher's own form [samples, x, y] from another console is not sound.
  if (!aClientData.IsByteArray()) return;
  hx::ByteArrayToStream(aClientData, FPlayStream);
  if (FPlayStream.Size() > 0)
    wOut->write(FPlayStream.Memory(), static_cast<uint32_t>(FPlayStream.Size()), 0);
}

void Tdm::DeviceError(hx::TunavclWaveDevice*, const std::string& message) {
  if (!FDestroying) FView->ShowSoundError(message);
}

}  // namespace lmadmin
