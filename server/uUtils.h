// Small helpers of the server program: the program's folder, the accounts
// file, constant-time comparison of secrets, log-line text and generated
// passwords.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

/// The folder of the program file, ending in "/". Falls back to the current
/// folder ("./") when the program file cannot be found.
std::string ProgramFolder();

/// The server's folder when --dir gives none. A program run from the folder
/// it was installed into keeps its files in its state folder: the first of
/// $STATE_DIRECTORY (what systemd's StateDirectory= sets: /var/lib/lumora
/// under the service unit), $XDG_STATE_HOME/lumora, ~/.local/state/lumora. A
/// program run from anywhere else (a build folder) keeps them beside itself,
/// in ProgramFolder(). Creates a state folder that is missing (mode 0700);
/// raises std::runtime_error naming it when it cannot.
std::string DefaultServerFolder();

/// What DefaultServerFolder decides, from what it depends on: the program's
/// folder, the folder programs are installed into, and the environment
/// variables STATE_DIRECTORY, XDG_STATE_HOME and HOME (null when unset). The
/// state folder ends without "/"; STATE_DIRECTORY wins wherever the program
/// runs from, since only a service manager sets it.
std::string ChooseServerFolder(const std::string& programFolder, const std::string& installBinDir,
                               const char* stateDirectory, const char* xdgStateHome, const char* home);

/// folder followed by name, with a "/" between them when folder lacks one.
std::string JoinPath(const std::string& folder, const std::string& name);

/// The name of the settings file in the server's folder, and its key of the
/// teacher's password.
constexpr const char* kSettingsFileName = "lumora.vfg";
constexpr const char* kPasswordKey = "password";

/// The name of the accounts file in the server's folder.
constexpr const char* kAccountsFileName = "usernames.txt";
/// The largest accounts file that is read; a bigger one is refused rather
/// than read into memory.
constexpr size_t kMaxAccountsFileBytes = 16u << 20;

/// Reads the lines of the accounts file at path. Returns false, leaving lines
/// alone, when the file does not exist. Lines end at LF or CR LF. Raises
/// hx::Exception when the file exists but cannot be read or is larger than
/// kMaxAccountsFileBytes.
bool LoadAccountsFile(const std::string& path, std::vector<std::string>& lines);

/// A line of the accounts file that is not used, and why.
struct TAccountProblem {
  /// The line's number, from 1.
  size_t line = 0;
  /// A sentence.
  std::string problem;
};

/// The lines of the accounts file that are used, in order: every line but
/// blank ones and those reported in problems: a line without "=", a name
/// that breaks a user-name rule (LoginRules.h), the teacher's name (in any
/// letter case: it is nobody's account), and a name that an earlier line
/// lists already (without regard to letter case; the earlier line wins).
std::vector<std::string> ReviewAccounts(const std::vector<std::string>& lines, std::vector<TAccountProblem>& problems);

/// The password of the line that lists name (see AccountPassword), or nothing
/// when no line does.
std::optional<std::string> FindAccount(const std::vector<std::string>& lines, std::string_view name);

/// The password of name in the accounts lines "name=password": the first line
/// whose text before its first "=" equals name without regard to ASCII letter
/// case; the password is the rest of that line. Lines without "=" never match.
/// A name that no line carries has the empty password.
std::string AccountPassword(const std::vector<std::string>& lines, std::string_view name);

/// Compares two secrets in time that depends only on their lengths, so that
/// how long a refusal takes tells nothing about how much of a guess was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

/// The local time as "YYYY-MM-DD HH:MM:SS".
std::string TimeStamp();

/// Writes "YYYY-MM-DD HH:MM:SS line" and a line end to standard error in one
/// piece, so that lines from several threads never mix. Any thread.
void WriteLogLine(const std::string& line);

/// Text from a peer made safe for a one-line log entry: control characters
/// become "?", and very long text is cut.
std::string LogSafe(std::string_view text);

/// A random password of length characters from letters and digits that are
/// hard to confuse (no 0/O, 1/l/I).
std::string RandomPassword(size_t length = 12);

}  // namespace lumora
