/*
 * Turns the arguments after the program name into TServerArgs, throwing std::invalid_argument with
 * a one-line message at the first bad one. It also maps the result onto the throttle and
 * user-limit settings and the TLS mode names. ParseDecimal is the one number parser: ParsePort and
 * ParseCount only fix its bound and message words. Options are read left to right, and a repeated
 * one overwrites the earlier value.
 */
#include "ServerArgs.h"

#include <stdexcept>

#include "ClassDiscovery.h"

namespace lumora {

namespace {

// text as a decimal number from 0 to max; kind names what is wanted in the
// message of a text that is not one ("port number", "number"), range what is
// out of range ("port ", "").
uint32_t ParseDecimal(const std::string& option, const std::string& text, uint32_t max, const std::string& kind,
                      const std::string& range) {
  // Capping the digit count at that of max keeps stoul from overflowing. Leading zeros fit within
  // the cap ("00080" is 80 for a port), but "0065535" has seven digits and is refused as not a
  // number. Signs and spaces fail the digit test.
  if (text.empty() || text.size() > std::to_string(max).size() ||
      text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument(option + ": not a " + kind + ": \"" + text + "\"");
  // stoul cannot throw here, since the text is all digits and short enough.
  const unsigned long value = std::stoul(text);
  // A text of the right length can still exceed max: "99999" for a port gives "--audio-port: port
  // out of range: 99999".
  if (value > max) throw std::invalid_argument(option + ": " + range + "out of range: " + text);
  return static_cast<uint32_t>(value);
}

uint32_t ParsePort(const std::string& option, const std::string& text) {
  return ParseDecimal(option, text, 65535, "port number", "port ");
}

// Log-in counts and times in seconds share the bound 1000000 and an empty range word, giving
// "--login-ban: out of range: 2000000".
uint32_t ParseCount(const std::string& option, const std::string& text) {
  return ParseDecimal(option, text, 1000000, "number", "");
}

}  // namespace

TServerArgs ParseServerArgs(const std::vector<std::string>& args) {
  TServerArgs result;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool hasValue = false;
    // Only options starting with "--" are split, at their first '='. So "--dir=a=b" gives the
    // folder "a=b", while "-h=x" stays whole and is unknown.
    if (size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
      hasValue = true;
    }
    auto takeValue = [&]() -> std::string {
      if (hasValue) return value;
      // The next argument is taken whatever it is: "--dir --headless" makes the folder
      // "--headless".
      if (i + 1 >= args.size()) throw std::invalid_argument(option + ": a value is missing");
      return args[++i];
    };
    // A switch given a value, as in "--headless=1", matches no branch and is reported by its full
    // text as unknown.
    if (option == "--headless" && !hasValue) {
      result.headless = true;
    } else if ((option == "--help" || option == "-h") && !hasValue) {
      result.help = true;
    } else if (option == "--dir") {
      result.dir = takeValue();
      // An empty value, as in "--dir=", is refused here rather than taken to mean the program's
      // folder.
      if (result.dir.empty()) throw std::invalid_argument("--dir: the folder is empty");
    } else if (option == "--message-port") {
      result.messagePort = ParsePort(option, takeValue());
    } else if (option == "--audio-port") {
      result.audioPort = ParsePort(option, takeValue());
    } else if (option == "--login-failures") {
      result.loginFailures = ParseCount(option, takeValue());
    } else if (option == "--login-window") {
      result.loginWindowSeconds = ParseCount(option, takeValue());
    } else if (option == "--login-ban") {
      result.loginBanSeconds = ParseCount(option, takeValue());
    } else if (option == "--max-users") {
      result.maxUsers = ParseDecimal(option, takeValue(), kMaxUsersSetting, "number", "");
      // Zero passes ParseDecimal and is refused here, while --max-per-address accepts 0.
      if (result.maxUsers == 0) throw std::invalid_argument("--max-users: at least 1");
    } else if (option == "--max-per-address") {
      result.maxPerAddress = ParseDecimal(option, takeValue(), kMaxUsersSetting, "number", "");
    } else if (option == "--tls") {
      const std::string mode = takeValue();
      result.tls = ParseTlsMode(mode);
      if (!result.tls) throw std::invalid_argument("--tls: not off, on or required: \"" + mode + "\"");
    } else if (option == "--fingerprint" && !hasValue) {
      result.fingerprint = true;
    } else if (option == "--version" && !hasValue) {
      result.version = true;
    } else if (option == "--no-announce" && !hasValue) {
      result.announce = false;
    } else if (option == "--password-file") {
      result.passwordFile = takeValue();
      if (result.passwordFile.empty()) throw std::invalid_argument("--password-file: the file name is empty");
    } else if (option == "--class-name") {
      const std::string name = takeValue();
      // The name is measured in bytes. Control bytes below 0x20 and 0x7F are refused, while bytes
      // from 0x80 up, as in UTF-8 text, pass because of the unsigned cast.
      if (name.empty() || name.size() > kMaxClassNameBytes)
        throw std::invalid_argument("--class-name: not a name of 1 to " + std::to_string(kMaxClassNameBytes) + " bytes");
      for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          throw std::invalid_argument("--class-name: the name holds a control character");
      result.className = name;
    } else {
      throw std::invalid_argument("unknown argument: " + args[i]);
    }
  }
  return result;
}

// The match is exact and case-sensitive: "On" gives nothing.
std::optional<hx::ThxTlsMode> ParseTlsMode(const std::string& text) {
  if (text == "off") return hx::tlsOff;
  if (text == "on") return hx::tlsOn;
  if (text == "required") return hx::tlsRequired;
  return std::nullopt;
}

const char* TlsModeName(hx::ThxTlsMode mode) {
  switch (mode) {
    case hx::tlsOff:
      return "off";
    case hx::tlsRequired:
      return "required";
    case hx::tlsOn:
      break;
  }
  // tlsOn, and any value outside the three, is named "on", so ParseTlsMode(TlsModeName(m)) returns
  // m for each of the three modes.
  return "on";
}

TLoginThrottleSettings LoginThrottleSettings(const TServerArgs& args) {
  TLoginThrottleSettings settings;
  settings.failures = args.loginFailures;
  // Counts are at most 1000000, so the window and the ban are each at most about 11.6 days.
  settings.window = std::chrono::seconds(args.loginWindowSeconds);
  settings.ban = std::chrono::seconds(args.loginBanSeconds);
  return settings;
}

// maxUsers fills TUserLimits's first field and maxPerAddress its second.
TUserLimits UserLimitsOf(const TServerArgs& args) { return TUserLimits{args.maxUsers, args.maxPerAddress}; }

std::string ServerUsage() {
  // The user-limit numbers come from the constants, but the port and log-in defaults are written
  // out and must match TServerArgs's initializers.
  return "Usage: Lumora [--headless] [--dir DIR] [--message-port N] [--audio-port N]\n"
         "              [--login-failures N] [--login-window S] [--login-ban S]\n"
         "              [--max-users N] [--max-per-address N] [--tls MODE]\n"
         "              [--password-file FILE] [--class-name NAME] [--no-announce]\n"
         "       Lumora --fingerprint [--dir DIR]\n"
         "       Lumora --help | --version\n"
         "  --headless         run without a window; both channels start at once\n"
         "  --dir DIR          folder of lumora.vfg, usernames.txt and the server's key (default:\n"
         "                     the state folder of an installed server, $STATE_DIRECTORY or\n"
         "                     $XDG_STATE_HOME/lumora, else the program's folder)\n"
         "  --message-port N   message channel port (default 9990)\n"
         "  --audio-port N     audio channel port (default 9991)\n"
         "  --login-failures N wrong log-ins from one address within the window that get it\n"
         "                     refused for a while, students and the teacher's password\n"
         "                     counted apart (default 10; 0: no counting per address)\n"
         "  --login-window S   the window in seconds (default 120)\n"
         "  --login-ban S      seconds such an address is refused (default 300)\n"
         "  --max-users N      students in the class at once (default " +
         std::to_string(kDefaultMaxUsers) + ", at most " + std::to_string(kMaxUsersSetting) +
         ");\n"
         "                     the teacher always has a place beyond them\n"
         "  --max-per-address N  users in the class at once from one network address (default " +
         std::to_string(kDefaultMaxPerAddress) +
         ";\n"
         "                     0: no limit); lower it where every student has an address of its own\n"
         "  --tls MODE         on: encrypted and plain peers on the same ports, the teacher\n"
         "                     encrypted only (default); required: encrypted only; off: plain only\n"
         "  --fingerprint      print the server's certificate fingerprint (made if missing) and end\n"
         "  --password-file FILE  headless: the teacher's password is the first line of FILE;\n"
         "                     a missing FILE is made (mode 0600) with a random one, shown nowhere else\n"
         "  --class-name NAME  the class's name in the students' list (default: the host name)\n"
         "  --no-announce      do not announce the class on the local network\n"
         "In headless mode the teacher's password is LUMORA_PASSWORD (then stored), else the\n"
         "systemd credential teacher-password, else the password file, else the stored one;\n"
         "without any a random one is generated, stored and printed once (not into a journal).\n";
}

}  // namespace lumora
