/*
 * Turns lmsim's command line into a TSimArgs, gives its usage text, and builds the class roster.
 * ParseSimArgs accepts each valued option as "--opt value" or "--opt=value" and checks numbers
 * through two whole-text, range-checked helpers. Required options are enforced only when neither
 * help nor version was asked. LoadAccounts reads name=password lines from a size-limited file, and
 * ClassList pads that list with numbered names.
 */
#include "SimArgs.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace lmsim {

namespace {

// 16 << 20 is 16777216 bytes, checked before any line is read.
constexpr int64_t kMaxAccountsFileBytes = int64_t{16} << 20;

// Accepts text only if std::stol consumes all of it and the value lies in [low, high]. A throwing
// parse (no digits, or beyond long) becomes used = 0, so every failure gives the same message.
// Example: "12x" stops after 2 of 3 characters and is refused.
long ParseInteger(const std::string& option, const std::string& text, long low, long high) {
  size_t used = 0;
  long value = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high)
    throw std::invalid_argument(option + " wants a whole number from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", not \"" + text + "\"");
  return value;
}

// Same whole-text rule as ParseInteger, using stod. NaN and infinity are refused, and the range is
// 0 to 604800 seconds (seven days).
double ParseSeconds(const std::string& option, const std::string& text) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(value) || value < 0 || value > 7 * 24 * 3600.0)
    throw std::invalid_argument(option + " wants a number of seconds, not \"" + text + "\"");
  return value;
}

}  // namespace

TSimArgs ParseSimArgs(const std::vector<std::string>& args) {
  TSimArgs result;
  bool haveMessagePort = false, haveAudioPort = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool inlineValue = false;
    // Valueless flags are matched whole, before the '=' split, so "--plain=1" is cut to "--plain"
    // below and refused as unknown.
    if (option == "--help" || option == "-h") {
      result.help = true;
      continue;
    }
    if (option == "--version") {
      result.version = true;
      continue;
    }
    if (option == "--plain") {
      result.plain = true;
      continue;
    }
    if (option == "--live") {
      result.live = true;
      continue;
    }
    // Only arguments starting with "--" are split, at the first '=', so "--host=a=b" gives the
    // value "a=b".
    if (const size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = option.substr(eq + 1);
      option = option.substr(0, eq);
      inlineValue = true;
    }
    const bool known = option == "--host" || option == "--students" || option == "--accounts" ||
                       option == "--ask-every" || option == "--duration" || option == "--message-port" ||
                       option == "--audio-port" || option == "--live-stalled";
    if (!known) throw std::invalid_argument("unknown argument \"" + args[i] + "\"");
    if (!inlineValue) {
      if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value");
      // The next argument is taken as the value even when it looks like an option.
      value = args[++i];
    }
    if (option == "--host") {
      if (value.empty()) throw std::invalid_argument("--host needs a host name or address");
      result.host = value;
    } else if (option == "--students") {
      result.students = static_cast<int>(ParseInteger(option, value, 1, kMaxStudents));
    } else if (option == "--accounts") {
      if (value.empty()) throw std::invalid_argument("--accounts needs a file name");
      result.accountsFile = value;
    } else if (option == "--ask-every") {
      result.askEvery = ParseSeconds(option, value);
    } else if (option == "--live-stalled") {
      // Naming stalled students also turns on live mode.
      result.liveStalled = static_cast<int>(ParseInteger(option, value, 0, kMaxStudents));
      result.live = true;
    } else if (option == "--duration") {
      result.duration = ParseSeconds(option, value);
    } else if (option == "--message-port") {
      result.messagePort = static_cast<uint16_t>(ParseInteger(option, value, 1, 65535));
      haveMessagePort = true;
    } else {
      result.audioPort = static_cast<uint16_t>(ParseInteger(option, value, 1, 65535));
      haveAudioPort = true;
    }
  }
  // Help and version return before the required-option checks.
  if (result.help || result.version) return result;
  if (result.host.empty()) throw std::invalid_argument("--host is required");
  // A parsed --students is at least 1, so only an unset value can be 0 here.
  if (result.students == 0) throw std::invalid_argument("--students is required");
  // The two ports must be given together or not at all.
  if (haveMessagePort != haveAudioPort)
    throw std::invalid_argument("--message-port and --audio-port go together");
  return result;
}

std::string SimUsage() {
  return "usage: lmsim --host H --students N [--accounts FILE] [--ask-every S] [--duration S]\n"
         "             [--message-port P --audio-port Q] [--plain] [--live] [--live-stalled N]\n"
         "       lmsim --help | --version\n"
         "Logs in N simulated students (names from FILE's name=password lines, then\n"
         "student001, ...), receives pictures and voice, asks a question every S seconds,\n"
         "answers the microphone with a test tone, and prints a summary at the end\n"
         "(after S seconds of --duration, or on Ctrl+C). Exit status 1 when a student\n"
         "failed to log in or lost its connection, 2 for a bad command line.\n"
         "The channels are encrypted; a server pinned in /etc/lumora/known_servers must\n"
         "present its pinned certificate, any other is trusted on first use (said on\n"
         "the output). --plain speaks plain Halvex, for a server without TLS.\n"
         "--live: the students follow the teacher's live screen (each update checked,\n"
         "counted and answered, not drawn); the summary gains its frames a second\n"
         "(fewest, median) and lag (median, p95; the console on this machine).\n"
         "--live-stalled N: the first N never answer, as frozen machines.\n";
}

std::vector<TAccount> LoadAccounts(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw std::runtime_error(fileName + ": cannot be read");
  // The size comes from seeking to the end; a failed tellg gives -1 and is caught by size < 0.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxAccountsFileBytes) throw std::runtime_error(fileName + ": too large or unreadable");
  in.seekg(0);
  std::vector<TAccount> accounts;
  for (std::string line; std::getline(in, line);) {
    // Drops the CR of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    // Lines without '=' or with an empty name are skipped. The password may be empty or contain
    // '=', and duplicate names are kept.
    if (eq == std::string::npos || eq == 0) continue;
    accounts.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return accounts;
}

// Takes the first count accounts, then names the rest by position. Example: 2 accounts and count 4
// give both accounts, then student003 and student004 with empty passwords.
std::vector<TAccount> ClassList(const std::vector<TAccount>& accounts, int count) {
  std::vector<TAccount> list;
  for (int i = 0; i < count; ++i) {
    if (static_cast<size_t>(i) < accounts.size()) {
      list.push_back(accounts[static_cast<size_t>(i)]);
    } else {
      char name[32];
      // %03d pads to three digits; larger numbers simply print longer, well within 32 bytes.
      std::snprintf(name, sizeof name, "student%03d", i + 1);
      list.push_back({name, ""});
    }
  }
  return list;
}

}  // namespace lmsim
