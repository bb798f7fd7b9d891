/*
 * Finds the server's folder, reads and checks the accounts file, looks up passwords, compares
 * secrets, writes log lines and makes passwords. DefaultServerFolder gets the program's folder
 * from ProgramFolder and hands it, with the environment, to ChooseServerFolder. LoadAccountsFile
 * fills a vector of raw lines, which ReviewAccounts filters, and FindAccount or AccountPassword
 * then search. WriteLogLine keeps the one piece of shared state, a function-static mutex that
 * serialises writes to standard error from every thread.
 */
#include "uUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "HxException.h"
#include "LumoraVersion.h"
#include "ProgramArgs.h"
#include "HxList.h"
#include "LoginRules.h"
#include "RunIdentifier.h"

namespace lumora {

std::string ProgramFolder() {
  char path[PATH_MAX];
  // readlink does not add a terminating NUL, so the length it returns is used instead. Keeping the
  // text up to and including the last "/" turns "/usr/bin/lumora-server" into "/usr/bin/".
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string file(path, static_cast<size_t>(n));
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "./";
  return file.substr(0, slash + 1);
}

std::string ChooseServerFolder(const std::string& programFolder, const std::string& installBinDir,
                               const char* stateDirectory, const char* xdgStateHome, const char* home) {
  // systemd may list several state folders, separated by ":"; ours is the first.
  if (stateDirectory != nullptr && stateDirectory[0] == '/') {
    const std::string folders(stateDirectory);
    // With no ":", find gives npos and substr keeps the whole text. "/var/lib/lumora:/var/lib/x"
    // gives "/var/lib/lumora".
    return folders.substr(0, folders.find(':'));
  }
  auto withoutSlash = [](std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  };
  // Trailing slashes are ignored in the comparison, so "/usr/bin/" equals "/usr/bin". An empty
  // install folder never matches, so the files stay beside the program.
  if (installBinDir.empty() || withoutSlash(programFolder) != withoutSlash(installBinDir)) return programFolder;
  // The XDG base directories must be absolute; a relative one is ignored.
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/') return withoutSlash(xdgStateHome) + "/lumora";
  if (home != nullptr && home[0] == '/') return withoutSlash(home) + "/.local/state/lumora";
  return programFolder;
}

std::string DefaultServerFolder() {
  const std::string program = ProgramFolder();
  const std::string folder = ChooseServerFolder(program, kInstallBinDir, std::getenv("STATE_DIRECTORY"),
                                                std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  // Only a state folder is created, because the program's own folder must already exist for the
  // program to have run from it.
  if (folder != program) EnsureFolder(folder);
  return folder;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool LoadAccountsFile(const std::string& path, std::vector<std::string>& lines) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file or path component means "no accounts file": false, with lines left alone. Any
    // other failure, such as a permission error, is raised.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw hx::Exception("Can not read the accounts file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw hx::Exception("Can not read the accounts file " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxAccountsFileBytes)
    throw hx::Exception("Can not read the accounts file " + path + ": larger than " +
                        std::to_string(kMaxAccountsFileBytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw hx::Exception("Can not read the accounts file " + path + ": " + std::strerror(errno));
  std::vector<std::string> read;
  std::string line;
  size_t total = 0;
  while (std::getline(in, line)) {
    // The file may grow between the size check and the read.
    total += line.size() + 1;
    // The total counts each line plus one byte for its line end. A file of exactly the limit that
    // has no final LF totals limit+1, so that extra byte is allowed.
    if (total > kMaxAccountsFileBytes + 1)
      throw hx::Exception("Can not read the accounts file " + path + ": larger than " +
                          std::to_string(kMaxAccountsFileBytes) + " bytes");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    read.push_back(line);
  }
  if (in.bad()) throw hx::Exception("Can not read the accounts file " + path);
  // The caller's vector is replaced only after the whole file has been read, so an exception
  // leaves it unchanged.
  lines = std::move(read);
  return true;
}

std::vector<std::string> ReviewAccounts(const std::vector<std::string>& lines,
                                        std::vector<TAccountProblem>& problems) {
  std::vector<std::string> used;
  // The names of the used lines in lower case, with their lines' numbers.
  std::unordered_map<std::string, size_t> names;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t number = i + 1;
    // Lines that are empty or hold only spaces and tabs are skipped without a problem report.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problems.push_back({number, "The line is not of the form name=password."});
      continue;
    }
    // The name ends at the first "=", so a password may itself contain "=".
    const std::string name = line.substr(0, eq);
    if (std::optional<std::string> problem = UserNameProblem(name)) {
      problems.push_back({number, *problem});
      continue;
    }
    if (IsTeacherName(name)) {
      problems.push_back({number, "\"" + name + "\" is the teacher's name, which logs in with the server password "
                                  "only; it is nobody's account."});
      continue;
    }
    std::string lower = name;
    // Only ASCII letters are folded, which matches the ASCII-only comparison in FindAccount.
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto [at, added] = names.emplace(std::move(lower), number);
    if (!added) {
      problems.push_back({number, "\"" + name + "\" is listed on line " + std::to_string(at->second) + " already."});
      continue;
    }
    used.push_back(line);
  }
  return used;
}

std::optional<std::string> FindAccount(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first matching line wins, the same one ReviewAccounts keeps among duplicates.
    if (hx::SameNameAscii(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
  }
  return std::nullopt;
}

std::string AccountPassword(const std::vector<std::string>& lines, std::string_view name) {
  // A missing name and a name with an empty password give the same result here; FindAccount tells
  // them apart.
  return FindAccount(lines, name).value_or(std::string());
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Walk the longer of the two so that the time does not reveal where they
  // first differ; a length difference is folded into the result.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // For "abc" against "abcd", diff starts at 1 and the loop still runs four steps.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    // The shorter string is padded with zero bytes, so every index up to the longer length is
    // read.
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void WriteLogLine(const std::string& line) {
  static std::mutex lock;
  // The text is built before the lock is taken, so the lock covers only the write and the flush.
  const std::string text = TimeStamp() + " " + line + "\n";
  std::lock_guard<std::mutex> guard(lock);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string LogSafe(std::string_view text) {
  constexpr size_t kMaxLogText = 200;
  std::string safe;
  // Cutting is by bytes at 200. Bytes from 0x80 upward are kept unchanged; only C0 controls and
  // DEL become "?".
  for (size_t i = 0; i < text.size() && i < kMaxLogText; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    safe += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (text.size() > kMaxLogText) safe += "...";
  return safe;
}

std::string RandomPassword(size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 57
  // Rejection sampling keeps every character equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string password;
  // Batches of 32 random bytes are drawn until length is reached; a length of 0 returns the empty
  // string at once.
  while (password.size() < length) {
    uint8_t bytes[32];
    RandomBytes(bytes, sizeof bytes);
    for (uint8_t b : bytes) {
      if (b >= kLimit) continue;
      password += kAlphabet[b % kSize];
      if (password.size() == length) break;
    }
  }
  return password;
}

}  // namespace lumora
