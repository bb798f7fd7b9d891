/*
 * Reads the command line of the console and the student program, decides whether a display is
 * needed, and finds, creates and opens the settings files. ReadProgramArgs wraps ParseProgramArgs:
 * its std::invalid_argument becomes exit status 2, and --help or --version becomes status 0.
 * SettingsFolder picks the folder, EnsureFolder creates it, and SettingsFile and OpenSettings join
 * a name to it and open the container.
 */
#include "ProgramArgs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "HxException.h"
#include "LumoraVersion.h"
#include "Stowbox.h"

namespace lumora {

TProgramArgs ParseProgramArgs(const std::vector<std::string>& args) {
  TProgramArgs parsed;
  // Options may repeat; a later --dir or --forget-server replaces the value of an earlier one.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      parsed.help = true;
    } else if (a == "--version") {
      parsed.version = true;
    } else if (a == "--dir") {
      if (i + 1 >= args.size()) throw std::invalid_argument("--dir needs a folder");
      parsed.dir = args[++i];
    } else if (a.rfind("--dir=", 0) == 0) {
      // 6 is the length of "--dir="; the same holds for 16 and "--forget-server=" below.
      parsed.dir = a.substr(6);
      if (parsed.dir.empty()) throw std::invalid_argument("--dir needs a folder");
    } else if (a == "--forget-server") {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw std::invalid_argument("--forget-server needs a host");
      parsed.forgetServer = args[++i];
    } else if (a.rfind("--forget-server=", 0) == 0) {
      parsed.forgetServer = a.substr(16);
      if (parsed.forgetServer.empty()) throw std::invalid_argument("--forget-server needs a host");
    } else {
      throw std::invalid_argument("unknown argument '" + a + "'");
    }
  }
  return parsed;
}

std::optional<int> ReadProgramArgs(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& usage, TProgramArgs& parsed) {
  try {
    parsed = ParseProgramArgs(args);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s: %s\n%s", program.c_str(), e.what(), usage.c_str());
    return 2;
  }
  // Help is checked before version, so "--version --help" prints the usage.
  if (parsed.help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::fputs(VersionText(program).c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

bool NeedsNoDisplay(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h" || a == "--version") return true;
  return AsksToForgetServer(args);
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

std::string NoDisplayText(const std::string& program) {
  return program + ": no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)\n";
}

bool AsksToForgetServer(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--forget-server" || a.rfind("--forget-server=", 0) == 0) return true;
  return false;
}

std::string DefaultSettingsFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is an absolute path; an empty or relative value falls
  // through to HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/lumora";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/lumora";
  // Relative to the current working directory.
  return "./lumora";
}

std::string SettingsFolder(const TProgramArgs& parsed) {
  return parsed.dir.empty() ? DefaultSettingsFolder() : parsed.dir;
}

bool WriteAllAndSync(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a zero-byte write counts as a failure so the
    // loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

std::string SettingsFile(const std::string& folder, const std::string& name) {
  // "cfg" and "cfg/" both give "cfg/lmadmin.vfg" for "lmadmin.vfg".
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void OpenSettings(hx::TStowbox& box, const std::string& folder, const std::string& name) {
  box.SetFileName(SettingsFile(folder, name));
  try {
    box.Open();
  } catch (const std::exception& e) {
    // The message gains the file's name so the user sees which settings file failed.
    throw hx::Exception(box.FileName() + ": " + e.what());
  }
}

void EnsureFolder(const std::string& folder) {
  if (folder.empty()) return;
  // Each prefix that ends before a '/' is created, then the whole path: "/a/b" makes "/a", then
  // "/a/b". Starting at 1 skips the root of an absolute path.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("Cannot create the folder " + part + ": " + std::strerror(errno));
  }
  // mkdir also reports EEXIST when a plain file holds the name, so stat confirms the result is a
  // folder.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("The settings folder " + folder + " is not a folder");
}

}  // namespace lumora
