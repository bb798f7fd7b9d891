#include "uDM.h"

#include <exception>

#include "Classroom.h"
#include "HxVariant.h"
#include "ProgramArgs.h"

namespace lmadmin {

using hx::Variant;

bool CaptureBusy = false;
bool PlayBusy = false;

namespace {

// Clears a flag when the scope ends, also when a step raised.
struct TFlagGuard {
  bool& flag;
  ~TFlagGuard() { flag = false; }
};

}  // namespace

// ---- DataModuleCreate / DataModuleDestroy -------------------------------------------------

Tdm::Tdm(TConsoleView* view, const std::string& folder, TWaveDevices devices)
    : TClassChannels(std::move(devices)), FView(view) {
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
}

Tdm::~Tdm() {
  // No event of the requests or devices reaches a half-destroyed module.
  FDestroying = true;
  Timer1.SetEnabled(false);
  ReleaseChannels();
  if (v.IsOpen()) v.Close();
}

// ---- Log-in ---------------------------------------------------------------------------------

bool Tdm::Login() {
  bool result = false;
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
  if (!FView->ShowLoginDialog(data)) return false;

  // 4.
  r->LoginParams().Clear();
  r->ConnectProp().SetHost(data.host);
  r->ConnectProp().SetUserName(data.user);
  r->ConnectProp().SetPassword(data.password);

  // 5. The message channel.
  try {
    r->Connect(true);
  } catch (const std::exception& e) {
    FView->ShowError(e.what());
    return false;
  }
  if (!r->Connected()) return false;

  // 6-7. The audio channel, with the run identifier as user name.
  FUID = hx::VarToStr(r->LoginParams().GetValue(std::string(lumora::kParamUID), Variant(std::string())));
  rAudio->ConnectProp().SetUserName(FUID);
  rAudio->ConnectProp().SetHost(data.host);
  try {
    rAudio->Connect(true);
    result = true;
    v.WriteValue(kConnectKey,
                 Variant::ArrayOf({Variant(data.host), Variant(data.user), Variant(data.password)}), false);
  } catch (const std::exception& e) {
    FView->ShowError(e.what());
    return result;
  }

  // 8-10.
  {
    std::lock_guard<std::mutex> lock(FLock);
    FView->UserItems().SetText(
        hx::VarToStr(r->LoginParams().GetValue(std::string(lumora::kParamUSERS), Variant(std::string()))));
    Timer1.SetEnabled(true);
  }
  FView->UpdateControls();
  r->LoginParams().Clear();
  return result;
}

void Tdm::Logout() {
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
  } else if (aCommand == lumora::kMsgQuestion) {
    FView->LogLines().Add(hx::VarToStr(aData.Element(0) + Variant(": ") + aData.Element(1)));
  } else if (aCommand == lumora::kMsgLogin) {
    std::string name = hx::VarToStr(aData);
    if (FView->UserItems().IndexOf(name) < 0) FView->UserItems().Add(name);
  } else if (aCommand == lumora::kMsgLogout) {
    int index = FView->UserItems().IndexOf(hx::VarToStr(aData));
    if (index >= 0) FView->UserItems().Delete(index);
  }
}

void Tdm::rReceiveMsg(hx::TSocketRequest*, hx::THXThread*, const std::string& aSender, int32_t,
                      const std::string& aCmd, const Variant& aClientData, const Variant&) {
  if (FDestroying || aCmd != lumora::kMsgQuestion) return;
  TItemList& log = FView->LogLines();
  log.Add(hx::VarToStr(Variant(aSender) + Variant(": ") + aClientData));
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
  wIn->setActive(true);
  wOut->setActive(false);
}

void Tdm::StopVoice() {
  FTalking = false;
  wIn->setActive(false);
  if (!wOut->active()) wOut->setActive(true);
}

void Tdm::wInDataAvailable(hx::TunavclWaveInDevice*, const void* data, uint32_t len) {
  if (CaptureBusy) return;
  CaptureBusy = true;
  TFlagGuard guard{CaptureBusy};
  Variant samples = hx::BufferToByteArray(data, len);
  if (rAudio->Connected()) {
    TPoint pos{lumora::kNoPointer, lumora::kNoPointer};
    if (FPointing) pos = FView->CursorPos();
    rAudio->BroadcastMsg(std::string(lumora::kMsgVoc),
                         Variant::ArrayOf({std::move(samples), Variant(pos.x), Variant(pos.y)}), "");
  }
  FView->ProcessMessages();
}

void Tdm::rAudioReceiveMsg(hx::TSocketRequest*, hx::THXThread*, const std::string&, int32_t,
                           const std::string& aCmd, const Variant& aClientData, const Variant&) {
  if (FDestroying || aCmd != lumora::kMsgVoc) return;
  if (PlayBusy) return;
  PlayBusy = true;
  TFlagGuard guard{PlayBusy};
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
