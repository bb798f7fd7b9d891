#include "ClassChannels.h"

#include "ChannelSetup.h"
#include "Classroom.h"

namespace lumora {

TClassChannels::TClassChannels(hx::TWaveDevices devices)
    : ClientNative1(std::make_unique<hx::TClientNative>()),
      ClientNative2(std::make_unique<hx::TClientNative>()),
      r(std::make_unique<hx::TRequest>()),
      rAudio(std::make_unique<hx::TRequest>()),
      wOut(std::move(devices.out)),
      wIn(std::move(devices.in)) {
  SetUpChannel(*r, *ClientNative1, kMessagePort);
  SetUpChannel(*rAudio, *ClientNative2, kAudioPort);
  SetUpVoiceDevice(*wIn);
  SetUpVoiceDevice(*wOut);
}

void TClassChannels::SetDeviceErrorHandler(
    const std::function<void(hx::TunavclWaveDevice*, const std::string&)>& handler) {
  wIn->onError = handler;
  wOut->onError = handler;
}

void TClassChannels::ReleaseChannels() {
  wIn->setActive(false);
  wOut->setActive(false);
  r->Disconnect();
  rAudio->Disconnect();
  r.reset();
  rAudio.reset();
  ClientNative1.reset();
  ClientNative2.reset();
}

}  // namespace lumora
