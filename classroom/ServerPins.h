// Which class servers the console, the student program and lmsim trust: the
// SHA-256 fingerprint of each server's certificate, pinned per host the way
// ssh keeps known hosts. One pin covers both channels of a host.
//
// Two files of the same form, one line per host:
//
//   # comments and empty lines are kept as they are
//   classroom.example.org 3F2A9C01...(64 hex digits)
//   192.168.1.10          3F2A 9C01 ... (in groups, as the server shows it)
//
// The host, blanks, then the fingerprint in any notation that
// hx::NormalizeFingerprint reads: the rest of the line.
//
// - the user's file, "known_servers" in the programs' settings folder
//   (ProgramArgs: DefaultSettingsFolder, or --dir): written by the programs
//   when the user trusts a server on first contact, replaced atomically (a
//   new file renamed over the old one) with mode 0600;
// - the system-wide file /etc/lumora/known_servers, which the programs only
//   read: a lab pins its server there in advance, so that students are never
//   asked, and its pins win over the user's.
//
// - the lab defaults (LabDefaults.h), whose fingerprint pins its host like a
//   line of the system-wide file.
//
// A host is pinned as typed, without regard to letter case ("Teacher-PC" and
// "teacher-pc" share a pin; "10.0.0.5" and "teacher-pc" do not).
//
// A computer with system-wide pins (the file's or the lab defaults') belongs
// to a lab that pins its servers: a server whose certificate is none of them
// is refused without asking anybody, whatever host it was reached by and
// whatever the user pinned, and one whose certificate is one of them is
// trusted under any host name or address that has no system-wide pin of its
// own. Without system-wide pins, a host's pin decides, and a host without
// one is asked about.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumora {

/// The system-wide pin file.
constexpr const char* kSystemPinFile = "/etc/lumora/known_servers";
/// The user's pin file in the programs' settings folder.
constexpr const char* kPinFileName = "known_servers";
/// The option of the console and the student program that forgets a pin.
constexpr const char* kForgetServerOption = "--forget-server";
/// A pin file longer than this is not read.
constexpr int64_t kMaxPinFileBytes = int64_t{1} << 20;

/// The key a host is pinned under: the host in lower case. Empty when the
/// host cannot be one (empty, or holding spaces or control characters).
std::string PinKey(const std::string& host);

struct TServerPin {
  /// 64 upper-case hex digits.
  std::string fingerprint;
  /// From the system-wide file or the lab defaults.
  bool systemWide = false;
  /// The system-wide file it came from; empty for the user's.
  std::string file;
};

/// What the pins say about a server that presented a certificate.
enum class TPinVerdict {
  /// The host's pin, or with system-wide pins one of them.
  Trusted,
  /// No pin at all and no system-wide pins: the user may be asked.
  Unknown,
  /// The host's pin names another certificate.
  Mismatch,
  /// The computer has system-wide pins and the certificate is none of them:
  /// refused without asking.
  NotPinned,
};

/// The pins that decide about one host, read once (TServerPins::ForHost).
struct THostPins {
  /// The host's own pin (TServerPins::Find).
  std::optional<TServerPin> pin;
  /// Every system-wide pin (TServerPins::SystemFingerprints).
  std::set<std::string> systemWide;

  /// The verdict on presented (64 upper-case hex digits).
  TPinVerdict Verdict(const std::string& presented) const;
};

/// The pins of both files. Each call reads the files afresh, so that a pin
/// written by the other program, or by an administrator, counts at once.
/// Not thread-safe; the programs use it on their main thread.
class TServerPins {
 public:
  /// userFile empty: no user pins (nothing can be pinned). labFile: the lab
  /// defaults (LabDefaultsFile() when not given; empty: none).
  explicit TServerPins(std::string userFile = std::string(), std::string systemFile = kSystemPinFile,
                       std::optional<std::string> labFile = std::nullopt);

  const std::string& UserFile() const { return FUserFile; }
  void SetUserFile(const std::string& file) { FUserFile = file; }
  const std::string& SystemFile() const { return FSystemFile; }
  void SetSystemFile(const std::string& file) { FSystemFile = file; }
  const std::string& LabFile() const { return FLabFile; }
  void SetLabFile(const std::string& file) { FLabFile = file; }

  /// The fingerprints pinned system-wide, for any host: the system-wide
  /// file's and the lab defaults'. Raises as Find does.
  std::set<std::string> SystemFingerprints() const;
  /// The host's pin: the system-wide one when there is one (the file's, else
  /// the lab defaults'), else the user's.
  /// A file that is missing holds no pins; one that exists but cannot be
  /// read, or is longer than kMaxPinFileBytes, raises std::runtime_error
  /// naming it (a pin that cannot be read must not count as none).
  std::optional<TServerPin> Find(const std::string& host) const;
  /// The host's pin and every system-wide pin, for the verdict on what the
  /// server at host presents. Raises as Find does.
  THostPins ForHost(const std::string& host) const;
  /// Pins fingerprint (any notation NormalizeFingerprint reads) for host in
  /// the user's file, replacing the host's line. Raises std::invalid_argument
  /// for a host or fingerprint that cannot be pinned, std::runtime_error
  /// naming the file when it cannot be written.
  void Pin(const std::string& host, const std::string& fingerprint) const;
  /// Removes the host's pin from the user's file; true when it had one.
  /// Raises std::runtime_error naming the file when it cannot be written.
  bool Forget(const std::string& host) const;

 private:
  std::string FUserFile;
  std::string FSystemFile;
  std::string FLabFile;
};

/// What a user reads when host presented another certificate than its pin:
/// both fingerprints in groups, and how to go on (forget the user's pin with
/// "program --forget-server host", or, for a system-wide pin, ask the
/// administrator).
std::string PinMismatchText(const std::string& host, const TServerPin& pin, const std::string& presented,
                            const std::string& program, const std::string& systemFile = kSystemPinFile);

/// What a user reads when a computer with system-wide pins met a server at
/// host whose certificate is none of them: that it was refused without
/// asking because the lab pins its servers, the fingerprint presented, and
/// whom to ask.
std::string NotPinnedText(const std::string& host, const std::string& presented,
                          const std::string& systemFile = kSystemPinFile);

/// The --forget-server HOST command of program: forgets the host's pin in
/// the settings folder's pin file and says so on out (errors on err).
/// Returns the exit status: 0, or 1 when the file could not be written.
int ForgetServer(const TServerPins& pins, const std::string& host, const std::string& program, std::ostream& out,
                 std::ostream& err);

/// What the console and the student program do before Qt starts (args: the
/// arguments after the program's name): the usage, the version and
/// --forget-server need no display and end the program; without a display it
/// ends with a sentence rather than Qt's abort. Returns the exit status when
/// the program ends there, else nothing.
std::optional<int> RunWithoutWindow(const std::vector<std::string>& args, const std::string& program,
                                    const std::string& usage, std::ostream& out, std::ostream& err);

}  // namespace lumora
