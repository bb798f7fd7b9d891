// The command line of the server program. With no arguments the program opens
// its window and finds its files in its own folder. For servers without a
// display:
//   --headless           no window; both channels start at once
//   --dir DIR            folder of "lumora.vfg" and "usernames.txt"
//   --message-port N     message channel port (default 9990)
//   --audio-port N       audio channel port (default 9991)
//   --login-failures N   wrong log-ins from one address that start a ban,
//                        students and the teacher's password counted apart
//                        (default 10; 0 = no counting per address)
//   --login-window S     ... counted within S seconds (default 120)
//   --login-ban S        seconds the address is refused (default 300)
//   --max-users N        students logged in at once (default 1000); the
//                        teacher has a place beyond them
//   --max-per-address N  users logged in at once from one address (default
//                        64; 0 = no limit per address)
//   --tls MODE           encryption: on (default), required or off
//   --fingerprint        prints the server's fingerprint and ends
//   --password-file FILE headless: the teacher's password is FILE's first
//                        line; a missing FILE is made with a new one
//   --class-name NAME    the class's name on the network (default: the
//                        host name)
//   --no-announce        the class is not announced on the network
//   --help, --version    the usage text, the version
// Each option also takes the form --option=value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HxServerProps.h"
#include "LoginThrottle.h"
#include "UserLimits.h"

namespace lumora {

struct TServerArgs {
  bool headless = false;
  bool help = false;
  std::string dir;  // empty: the program's folder
  uint32_t messagePort = 9990;
  uint32_t audioPort = 9991;
  uint32_t loginFailures = 10;
  uint32_t loginWindowSeconds = 120;
  uint32_t loginBanSeconds = 300;
  uint32_t maxUsers = kDefaultMaxUsers;
  uint32_t maxPerAddress = kDefaultMaxPerAddress;
  /// --tls; nothing when not given (the window then uses its stored choice).
  std::optional<hx::ThxTlsMode> tls;
  bool fingerprint = false;
  bool version = false;
  /// --password-file; empty when not given.
  std::string passwordFile;
  /// --class-name; nothing when not given (the window then uses its stored
  /// name, else the host name).
  std::optional<std::string> className;
  /// The class is announced on the local network (DNS-SD); --no-announce.
  bool announce = true;
};


/// "off", "on" or "required"; nothing for any other text.
std::optional<hx::ThxTlsMode> ParseTlsMode(const std::string& text);
const char* TlsModeName(hx::ThxTlsMode mode);

/// Parses the arguments after the program name. Raises std::invalid_argument
/// with a one-line message for an unknown option, a missing value, a port
/// outside 0..65535 (0 lets the system pick a free port), a count or time
/// that is not a number up to 1000000, or a user limit that is not a number
/// up to kMaxUsersSetting (--max-users at least 1).
TServerArgs ParseServerArgs(const std::vector<std::string>& args);

/// The log-in throttling the arguments ask for.
TLoginThrottleSettings LoginThrottleSettings(const TServerArgs& args);

/// The user limits the arguments ask for.
TUserLimits UserLimitsOf(const TServerArgs& args);

/// The usage text, several lines.
std::string ServerUsage();

}  // namespace lumora
