// The server without a window: both channels start at once, the classroom's
// events are logged one line each to standard error, and SIGINT or SIGTERM
// stop both servers and end the program with exit code 0.
#pragma once

#include <string>

#include "ServerArgs.h"

namespace hx {
class TStowbox;
}

namespace lumora {

/// Where the teacher's password of a headless server came from.
enum class TPasswordSource { Environment, Stored, Generated };

/// The headless password: LUMORA_PASSWORD when it is set and not empty (it is
/// then stored), else the stored "password" when not empty, else a new random
/// one (stored). Never empty, so nobody gets in as the teacher by typing
/// nothing. settings must be open.
std::string HeadlessPassword(hx::TStowbox& settings, const char* environment, TPasswordSource& source);

/// The log line that says how the channels are encrypted, with the
/// server's fingerprint read out in groups.
std::string TlsLogLine(hx::ThxTlsMode mode, const std::string& fingerprint);

/// --fingerprint: prints the fingerprint of the identity in the server's
/// folder (made when there is none) on standard output; the exit code.
int PrintFingerprint(const TServerArgs& args);

/// Runs until SIGINT or SIGTERM; returns the exit code (0 after a clean stop,
/// 1 when the server could not start). Main thread; the stop signals must be
/// blocked already (BlockStopSignals).
int RunHeadless(const TServerArgs& args);

}  // namespace lumora
