/*
 * Finds and parses the system-wide lab defaults file. LabDefaultsFile walks $XDG_CONFIG_DIRS for
 * an existing file, and ReadLabDefaults parses its key=value lines into TLabDefaults. PresetHost
 * combines the two and turns any error into an empty host.
 */
#include "LabDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "HxTlsIdentity.h"

namespace lumora {

namespace {

std::string Trimmed(const std::string& text) {
  // Strips spaces, tabs and CR at both ends. The CR matters because getline splits only on LF, so
  // CR LF lines would otherwise keep a trailing CR.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string LabDefaultsFile() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // Example: "/opt/x:rel:/etc/xdg/" tries "/opt/x/lumora/lumora.conf", skips "rel", then tries
  // "/etc/xdg/lumora/lumora.conf" with no doubled slash. If neither exists, the first candidate is
  // returned.
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/etc/xdg";
  std::string first;
  size_t start = 0;
  // The loop runs while start <= size, so the entry after the last colon is also read. A trailing
  // colon yields an empty entry, which is skipped.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string folder = list.substr(start, end - start);
    start = end + 1;
    // The XDG base directories are absolute; a relative entry is ignored.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string file = folder + (folder.back() == '/' ? "" : "/") + kLabDefaultsName;
    if (first.empty()) first = file;
    std::ifstream probe(file);
    if (probe.good()) return file;
  }
  return first.empty() ? std::string("/etc/xdg/") + kLabDefaultsName : first;
}

TLabDefaults ReadLabDefaults(const std::string& file) {
  TLabDefaults defaults;
  if (file.empty()) return defaults;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file, or a path through something that is not a folder, means no defaults. Any
    // other failure is an error.
    if (errno == ENOENT || errno == ENOTDIR) return defaults;
    throw std::runtime_error("Cannot read the lab defaults " + file + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The whole file is read before its size is checked, then it is refused above 64 KiB.
  if (in.bad() || text.str().size() > 64 * 1024)
    throw std::runtime_error("Cannot read the lab defaults " + file + ": not a text file of at most 64 KiB");
  defaults.file = file;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    // Lines without "=" are skipped, and unknown keys are ignored. A repeated key keeps its last
    // value.
    if (eq == std::string::npos) continue;
    const std::string key = Trimmed(line.substr(0, eq));
    const std::string value = Trimmed(line.substr(eq + 1));
    if (key == "host") {
      defaults.host = value;
    } else if (key == "class") {
      defaults.className = value;
    } else if (key == "fingerprint") {
      defaults.fingerprint = hx::NormalizeFingerprint(value);
      if (defaults.fingerprint.empty() && !value.empty())
        throw std::runtime_error("The lab defaults " + file + " pin \"" + value + "\", which is no SHA-256 fingerprint");
    }
  }
  return defaults;
}

std::string PresetHost() {
  try {
    return ReadLabDefaults(LabDefaultsFile()).host;
  } catch (const std::exception&) {
    return std::string();
  }
}

}  // namespace lumora
