/*
 * Applies one shared set of request and wave-device settings, so that both ends of a class
 * configure their message and voice channels identically. The functions only assign properties and
 * open no connection.
 */
#include "ChannelSetup.h"

#include "Classroom.h"
#include "ClientNative.h"
#include "HxRequest.h"
#include "WaveDevice.h"

namespace lumora {

void SetUpChannel(hx::TRequest& request, hx::TClientNative& engine, uint16_t port) {
  request.SetClientEngine(&engine);
  // Only a placeholder: JoinClass later sets the real host on the message channel, and the peer
  // address (or the host) on the audio channel.
  request.ConnectProp().SetHost("127.0.0.1");
  request.ConnectProp().SetPort(port);
  request.SetThreadModel(hx::tmSingleSession);
  request.SetThreadCount(1);
  request.SetTimeOut(5);
  request.SetOptions({hx::doBlockOnRequest});
  request.SetBulkPacketSize(40960);
  request.SetPingInterval(0);
  request.SetMinCompressSize(0);
  request.SetMaxPacketSize(lumora::kChannelMaxPacketSize);
  request.SetWaitCursor(hx::crHourGlass);
  request.ServerLock().SetTimeout(0);
  request.ServerLock().SetInterval(15);
  request.ServerLock().SetAutoRepeat(false);
}

void SetUpVoiceDevice(hx::TunavclWaveDevice& device) {
  device.pcm_samplesPerSec = kVoiceSampleRate;
  device.pcm_bitsPerSample = kVoiceBitsPerSample;
  device.pcm_numChannels = kVoiceChannels;
}

}  // namespace lumora
