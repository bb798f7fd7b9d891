// The two ends of a class hold the same components: an engine and a request
// for the message channel and for the voice channel, and a capture and a
// playback device in the classroom's sound format. TClassChannels owns them
// and sets them up; the console's and the student program's data modules
// derive from it, so the components keep their names there (dm.r, dm.wIn).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ClientNative.h"
#include "HxRequest.h"
#include "WaveDevice.h"

namespace lumora {

class TClassChannels {
 public:
  /// Both requests bound to their engines and set up for their ports
  /// (SetUpChannel), both devices taken from devices in the classroom's sound
  /// format (SetUpVoiceDevice). Main thread.
  explicit TClassChannels(hx::TWaveDevices devices);
  TClassChannels(const TClassChannels&) = delete;
  TClassChannels& operator=(const TClassChannels&) = delete;

  // ---- Components -------------------------------------------------------------
  std::unique_ptr<hx::TClientNative> ClientNative1;
  std::unique_ptr<hx::TClientNative> ClientNative2;
  /// The message channel (kMessagePort) and the voice channel (kAudioPort).
  std::unique_ptr<hx::TRequest> r;
  std::unique_ptr<hx::TRequest> rAudio;
  std::unique_ptr<hx::TunavclWaveOutDevice> wOut;
  std::unique_ptr<hx::TunavclWaveInDevice> wIn;

 protected:
  ~TClassChannels() = default;

  /// Routes the errors of both devices to handler. Main thread.
  void SetDeviceErrorHandler(const std::function<void(hx::TunavclWaveDevice*, const std::string&)>& handler);

  /// Stops both devices, disconnects both channels and frees the requests
  /// and their engines. A data module calls it first in its destructor,
  /// while the events this raises still find the module whole. Main thread.
  void ReleaseChannels();
};

}  // namespace lumora
