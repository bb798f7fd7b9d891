// How the console and the student program set up their two requests and
// their wave devices for the classroom: the same settings on both sides of
// the class, kept in one place.
#pragma once

#include <cstdint>

namespace hx {
class TClientNative;
class TRequest;
class TunavclWaveDevice;
}  // namespace hx

namespace lumora {

/// Binds engine to request and sets the classroom's request properties: the
/// loopback host (replaced at log-in), port, tmSingleSession with one thread,
/// a 5 s time-out, blocking requests, 40960-byte pieces, no ping, no
/// compression, packets of at most kChannelMaxPacketSize, the hourglass while
/// waiting, no server lock time-out.
void SetUpChannel(hx::TRequest& request, hx::TClientNative& engine, uint16_t port);

/// The classroom's sound format: 8-bit unsigned PCM, one channel, 3600
/// samples per second.
void SetUpVoiceDevice(hx::TunavclWaveDevice& device);

}  // namespace lumora
