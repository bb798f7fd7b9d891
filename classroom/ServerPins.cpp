/*
 * Decides which class servers are trusted by reading the pin files afresh on every call: ReadLines
 * loads a size-capped regular file, ParsePinLine splits each line into a lower-cased host key and
 * a normalized fingerprint, and Find and SystemFingerprints combine the system-wide file, the lab
 * defaults and the user's file, in that order of precedence. THostPins::Verdict turns them into a
 * verdict, Pin and Forget rewrite only the user's file through an atomic replace, and the text and
 * command helpers report the outcome to the user.
 */
#include "ServerPins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "HxTlsIdentity.h"
#include "LabDefaults.h"
#include "ProgramArgs.h"

namespace lumora {

namespace {

// The leading '#' makes ParsePinLine treat this line as a comment.
constexpr const char* kHeader = "# Lumora: the class servers this user trusts, one per line: HOST SHA-256-FINGERPRINT";

std::string SystemError(const std::string& what, const std::string& file) {
  return what + " " + file + ": " + std::strerror(errno);
}

/// The lines of file, without their line ends; nothing when it is missing.
std::vector<std::string> ReadLines(const std::string& file) {
  std::vector<std::string> lines;
  // No file name means no pins, the same as a missing file.
  if (file.empty()) return lines;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file or directory counts as no pins; any other failure raises, so an
    // unreadable pin never passes for an absent one.
    if (errno == ENOENT || errno == ENOTDIR) return lines;
    throw std::runtime_error(SystemError("Cannot read the pin file", file));
  }
  struct stat st {};
  // Devices, pipes and directories are refused, as is a file already over the cap.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPinFileBytes) {
    ::close(fd);
    throw std::runtime_error("Cannot read the pin file " + file + ": it is not a file of at most " +
                             std::to_string(kMaxPinFileBytes) + " bytes");
  }
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      const std::string error = SystemError("Cannot read the pin file", file);
      ::close(fd);
      throw std::runtime_error(error);
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    // The cap is checked again while reading, since the file may grow after fstat.
    if (static_cast<int64_t>(text.size()) > kMaxPinFileBytes) {
      ::close(fd);
      throw std::runtime_error("Cannot read the pin file " + file + ": it grew beyond " +
                               std::to_string(kMaxPinFileBytes) + " bytes");
    }
  }
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line end is kept; a final '\n' adds no empty line because the loop
    // stops once start reaches the size.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // One trailing '\r' is dropped, so files saved with CRLF line ends parse alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/// The host key and the fingerprint of a pin line; false for empty lines,
/// comments and lines that do not hold a pin.
bool ParsePinLine(const std::string& line, std::string& key, std::string& fingerprint) {
  size_t at = 0;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at == line.size() || line[at] == '#') return false;
  size_t end = at;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  key = PinKey(line.substr(at, end - at));
  // The rest of the line, so that a fingerprint copied in groups ("3F2A
  // 9C01 ...") from the server's log can be pasted as it is.
  fingerprint = hx::NormalizeFingerprint(line.substr(end));
  // A host that PinKey rejects, or a rest that does not normalize, makes the line hold no pin; Pin
  // and Forget still keep such lines.
  return !key.empty() && !fingerprint.empty();
}

std::optional<std::string> FindIn(const std::string& file, const std::string& key) {
  for (const std::string& line : ReadLines(file)) {
    std::string lineKey, fingerprint;
    // The first matching line wins; later lines for the same key are not seen.
    if (ParsePinLine(line, lineKey, fingerprint) && lineKey == key) return fingerprint;
  }
  return std::nullopt;
}

/// Replaces file by one holding lines: written beside it with mode 0600,
/// flushed to the disk, then renamed over it, so that a reader sees the old
/// file or the new one and never a part.
void ReplaceFile(const std::string& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // The temporary lies beside the file, on the same file system, so rename replaces it in one
  // step; mkstemp fills in the XXXXXX.
  std::string temporary = file + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw std::runtime_error(SystemError("Cannot write the pin file", file));
  const bool ok = ::fchmod(fd, 0600) == 0 && WriteAllAndSync(fd, text);
  // Saved before close, which may reset errno, so a failure of fchmod or of the write can still be
  // reported.
  const int savedErrno = errno;
  if (::close(fd) == 0 && ok && ::rename(temporary.c_str(), file.c_str()) == 0) return;
  const std::string error = std::string("Cannot write the pin file ") + file + ": " +
                            std::strerror(errno != 0 ? errno : savedErrno);
  ::unlink(temporary.c_str());
  throw std::runtime_error(error);
}

}  // namespace

std::string PinKey(const std::string& host) {
  // A key starting with '#' would be read back as a comment, so it is refused.
  if (host.empty() || host[0] == '#') return std::string();
  std::string key;
  key.reserve(host.size());
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes up to space, and DEL, would split or corrupt the line; bytes above 0x7F pass
    // unchanged.
    if (u <= 0x20 || u == 0x7F) return std::string();
    // Only ASCII letters are lowered: "Teacher-PC" becomes "teacher-pc".
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

TServerPins::TServerPins(std::string userFile, std::string systemFile, std::optional<std::string> labFile)
    : FUserFile(std::move(userFile)),
      FSystemFile(std::move(systemFile)),
      FLabFile(labFile ? std::move(*labFile) : LabDefaultsFile()) {}

std::set<std::string> TServerPins::SystemFingerprints() const {
  std::set<std::string> fingerprints;
  for (const std::string& line : ReadLines(FSystemFile)) {
    std::string key, fingerprint;
    if (ParsePinLine(line, key, fingerprint)) fingerprints.insert(fingerprint);
  }
  const TLabDefaults lab = ReadLabDefaults(FLabFile);
  // Every pin line of the system-wide file counts, whatever its host; the lab defaults add theirs
  // when they have one.
  if (!lab.fingerprint.empty()) fingerprints.insert(lab.fingerprint);
  return fingerprints;
}

std::optional<TServerPin> TServerPins::Find(const std::string& host) const {
  const std::string key = PinKey(host);
  if (key.empty()) return std::nullopt;
  // Precedence: the system-wide file, then the lab defaults when their host has this key, then the
  // user's file, whose pin records no file.
  if (std::optional<std::string> system = FindIn(FSystemFile, key)) return TServerPin{*system, true, FSystemFile};
  const TLabDefaults lab = ReadLabDefaults(FLabFile);
  if (!lab.fingerprint.empty() && PinKey(lab.host) == key) return TServerPin{lab.fingerprint, true, lab.file};
  if (std::optional<std::string> user = FindIn(FUserFile, key)) return TServerPin{*user, false, std::string()};
  return std::nullopt;
}

THostPins TServerPins::ForHost(const std::string& host) const { return THostPins{Find(host), SystemFingerprints()}; }

// E.g. with system-wide pins {A} and a user pin B for the host, presenting B gives NotPinned and
// presenting A gives Trusted.
TPinVerdict THostPins::Verdict(const std::string& presented) const {
  // The host's own system-wide pin first: it names the one server it may be.
  if (pin && pin->systemWide) return presented == pin->fingerprint ? TPinVerdict::Trusted : TPinVerdict::Mismatch;
  // A lab that pins its servers trusts them and nothing else; the user's own
  // pins and questions do not count there.
  if (!systemWide.empty()) return systemWide.count(presented) > 0 ? TPinVerdict::Trusted : TPinVerdict::NotPinned;
  // Reached only without any system-wide pin, so the user's own pin decides; with no pin at all
  // the user may be asked.
  if (pin) return presented == pin->fingerprint ? TPinVerdict::Trusted : TPinVerdict::Mismatch;
  return TPinVerdict::Unknown;
}

void TServerPins::Pin(const std::string& host, const std::string& fingerprint) const {
  const std::string key = PinKey(host);
  if (key.empty()) throw std::invalid_argument("The host \"" + host + "\" cannot be pinned");
  const std::string normalized = hx::NormalizeFingerprint(fingerprint);
  if (normalized.empty()) throw std::invalid_argument("\"" + fingerprint + "\" is not a SHA-256 fingerprint");
  if (FUserFile.empty()) throw std::runtime_error("No pin file to write the pin of " + host + " to");
  std::vector<std::string> lines = ReadLines(FUserFile);
  // A missing or empty file starts with the header line.
  if (lines.empty()) lines.push_back(kHeader);
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    std::string lineKey, lineFingerprint;
    // Every line with the host's key is dropped, duplicates included, and the new pin goes at the
    // end; other lines and comments stay in order.
    if (ParsePinLine(line, lineKey, lineFingerprint) && lineKey == key) continue;
    kept.push_back(line);
  }
  kept.push_back(key + " " + normalized);
  ReplaceFile(FUserFile, kept);
}

bool TServerPins::Forget(const std::string& host) const {
  const std::string key = PinKey(host);
  if (key.empty() || FUserFile.empty()) return false;
  std::vector<std::string> kept;
  bool found = false;
  for (const std::string& line : ReadLines(FUserFile)) {
    std::string lineKey, fingerprint;
    if (ParsePinLine(line, lineKey, fingerprint) && lineKey == key) {
      found = true;
      continue;
    }
    kept.push_back(line);
  }
  // The file is rewritten only when a pin was removed, so forgetting an unknown host leaves it
  // untouched.
  if (found) ReplaceFile(FUserFile, kept);
  return found;
}

std::string PinMismatchText(const std::string& host, const TServerPin& pin, const std::string& presented,
                            const std::string& program, const std::string& systemFile) {
  std::string text = "The class server at " + host +
                     " presented a different certificate from the one pinned for it, so the connection was "
                     "closed before anything was sent.\n"
                     "Pinned:    " + hx::FormatFingerprint(pin.fingerprint) + "\n" +
                     "Presented: " + hx::FormatFingerprint(presented) + "\n";
  if (pin.systemWide) {
    // A lab-defaults pin names its own file; otherwise the system-wide file passed in is named.
    text += "The pin comes from the system-wide file " + (pin.file.empty() ? systemFile : pin.file) +
            "; if the server was set up anew, ask the administrator of this computer to update it.";
  } else {
    text += "If the server was set up anew, compare the new fingerprint with the one it shows in its window or "
            "log, then forget the old pin with \"" + program + " " + kForgetServerOption + " " + host +
            "\" and connect again.";
  }
  text += " Otherwise someone may be intercepting the connection.";
  return text;
}

std::string NotPinnedText(const std::string& host, const std::string& presented, const std::string& systemFile) {
  return "The class server at " + host +
         " is not one of the servers this computer's administrator pinned, so the connection was closed before "
         "anything was sent. This computer trusts only the servers in its system-wide file " +
         systemFile + " and does not ask about others.\n" + "Presented: " + hx::FormatFingerprint(presented) +
         "\n" +
         "Check the name of the teacher's computer; if this is the class's server, ask the administrator of this "
         "computer to pin it. Otherwise someone may be pretending to be the class's server.";
}

int ForgetServer(const TServerPins& pins, const std::string& host, const std::string& program, std::ostream& out,
                 std::ostream& err) {
  bool forgotten = false;
  try {
    // Only a failure to read or write the user's file makes the status 1.
    forgotten = pins.Forget(host);
  } catch (const std::exception& e) {
    err << program << ": " << e.what() << "\n";
    return 1;
  }
  if (forgotten) {
    out << program << ": forgot the pinned certificate of " << host << " (" << pins.UserFile() << ").\n";
  } else {
    out << program << ": " << host << " has no pin in " << pins.UserFile() << ".\n";
  }
  try {
    // The user's pin is gone, but a system-wide pin still decides for the host, so that is said; a
    // failure to read it only prints and keeps status 0.
    if (std::optional<TServerPin> pin = pins.Find(host); pin && pin->systemWide)
      out << program << ": " << host << " stays pinned in the system-wide file " << pins.SystemFile()
          << ", which only an administrator can change.\n";
  } catch (const std::exception& e) {
    err << program << ": " << e.what() << "\n";
  }
  return 0;
}

std::optional<int> RunWithoutWindow(const std::vector<std::string>& args, const std::string& program,
                                    const std::string& usage, std::ostream& out, std::ostream& err) {
  if (NeedsNoDisplay(args)) {
    TProgramArgs parsed;
    // A status from ReadProgramArgs ends the program there; otherwise parsed holds the host to
    // forget and the settings folder.
    if (std::optional<int> status = ReadProgramArgs(args, program, usage, parsed)) return status;
    // Only the user file is given; the system-wide file and the lab defaults take their defaults.
    const TServerPins pins(SettingsFile(SettingsFolder(parsed), kPinFileName));
    return ForgetServer(pins, parsed.forgetServer, program, out, err);
  }
  if (!HasDisplay()) {
    err << NoDisplayText(program);
    return 1;
  }
  return std::nullopt;
}

}  // namespace lumora
