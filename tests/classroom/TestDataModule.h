// The console's or the student program's data module in a test, against the
// server program the test started on free ports: both channels aimed at its
// ports, and test-double wave devices that the test drives.
#pragma once

#include <memory>
#include <string>

#include "ClassChannels.h"
#include "ServerProcess.h"
#include "TestWaveDevice.h"

namespace lumora::test {

/// Aims the message and the voice channel at the server on ports (the host,
/// 127.0.0.1 or localhost, comes with the log-in): encrypted, with the server's
/// fingerprint pinned in the data module's own pin file (no question, and no
/// system-wide file), when the server encrypts; in plain when it does not.
inline void AimAt(lumora::TClassChannels& channels, const Ports& ports) {
  channels.r->ConnectProp().SetPort(ports.message);
  channels.rAudio->ConnectProp().SetPort(ports.audio);
  channels.ForcePlain(ports.fingerprint.empty());
  channels.Pins().SetSystemFile(std::string());
  if (ports.fingerprint.empty()) return;
  for (const char* host : {"127.0.0.1", "localhost"}) channels.Pins().Pin(host, ports.fingerprint);
}

/// Aims both channels at ports, encrypted as the programs are, with the
/// system-wide pin file systemPins instead of /etc/lumora/known_servers.
inline void AimEncryptedAt(lumora::TClassChannels& channels, const Ports& ports, const std::string& systemPins) {
  channels.r->ConnectProp().SetPort(ports.message);
  channels.rAudio->ConnectProp().SetPort(ports.audio);
  channels.ForcePlain(false);
  channels.Pins().SetSystemFile(systemPins);
}

/// A pair of test-double wave devices: what the window tests give a window
/// (its waveDevices option) in place of the PulseAudio pair.
inline hx::TWaveDevices TestWaveDevices() {
  return hx::TWaveDevices{std::make_unique<hx::TTestWaveIn>(), std::make_unique<hx::TTestWaveOut>(),
                          std::make_unique<hx::TTestWaveOut>()};
}

/// A data module (lmadmin::Tdm or lmstudent::TStudentDM) with view, its
/// settings in folder, test-double wave devices (wIn and wOut point at them,
/// and wOutWide, when given, at the wideband playback) and its channels
/// aimed at ports.
template <typename TDataModule, typename TView>
std::unique_ptr<TDataModule> NewTestDataModule(TView& view, const std::string& folder, const Ports& ports,
                                               hx::TTestWaveIn*& wIn, hx::TTestWaveOut*& wOut,
                                               hx::TTestWaveOut** wOutWide = nullptr) {
  auto in = std::make_unique<hx::TTestWaveIn>();
  auto out = std::make_unique<hx::TTestWaveOut>();
  auto wide = std::make_unique<hx::TTestWaveOut>();
  wIn = in.get();
  wOut = out.get();
  if (wOutWide != nullptr) *wOutWide = wide.get();
  auto dm = std::make_unique<TDataModule>(&view, folder,
                                          hx::TWaveDevices{std::move(in), std::move(out), std::move(wide)});
  AimAt(*dm, ports);
  return dm;
}

}  // namespace lumora::test
