// The command line of the server program. With no arguments the program opens
// its window and finds its files in its own folder. For servers without a
// display:
//   --headless           no window; both channels start at once
//   --dir DIR            folder of "lumora.vfg" and "usernames.txt"
//   --message-port N     message channel port (default 9990)
//   --audio-port N       audio channel port (default 9991)
//   --help               the usage text
// Each option also takes the form --option=value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora {

struct TServerArgs {
  bool headless = false;
  bool help = false;
  std::string dir;  // empty: the program's folder
  uint32_t messagePort = 9990;
  uint32_t audioPort = 9991;
};

/// Parses the arguments after the program name. Raises std::invalid_argument
/// with a one-line message for an unknown option, a missing value or a port
/// outside 0..65535 (0 lets the system pick a free port).
TServerArgs ParseServerArgs(const std::vector<std::string>& args);

/// The usage text, several lines.
std::string ServerUsage();

}  // namespace lumora
