// The server without a window: both channels start at once, the classroom's
// events are logged one line each to standard error, and SIGINT or SIGTERM
// stop both servers and end the program with exit code 0.
#pragma once

#include <optional>
#include <string>

#include "ServerArgs.h"

namespace hx {
class TStowbox;
}

namespace lumora {

/// Where the teacher's password of a headless server came from.
enum class TPasswordSource { Environment, Stored, Generated, Credential, File, GeneratedIntoFile };

/// The name of the systemd credential that may hold the teacher's password
/// (LoadCredential=teacher-password:FILE in the service unit).
constexpr const char* kPasswordCredential = "teacher-password";

/// What a headless server may take its password from besides the settings.
struct TPasswordSources {
  /// LUMORA_PASSWORD; null when unset.
  const char* environment = nullptr;
  /// The file of the systemd credential ($CREDENTIALS_DIRECTORY/
  /// teacher-password); empty when the service manager passed none.
  std::string credential;
  /// --password-file: the file that holds the password, made with a new
  /// random one when it is missing; empty when not given.
  std::string passwordFile;
};

/// The headless password: LUMORA_PASSWORD when it is set and not empty (it is
/// then stored), else the stored "password" when not empty, else a new random
/// one (stored). Never empty, so nobody gets in as the teacher by typing
/// nothing. settings must be open.
std::string HeadlessPassword(hx::TStowbox& settings, const char* environment, TPasswordSource& source);

/// The same with a credential and a password file: LUMORA_PASSWORD, else the
/// credential when it holds one, else, when a password file is given, its
/// first line, or a new random password written into it when it is missing
/// (mode 0600, never shown: a service's output goes to its journal); without
/// a password file the stored or a generated password as above. Raises
/// std::runtime_error naming a file that cannot be read or written, or that
/// holds no password.
std::string HeadlessPassword(hx::TStowbox& settings, const TPasswordSources& sources, TPasswordSource& source);

/// The first line of a small secret file (without its line end); nothing when
/// the file does not exist. Raises std::runtime_error naming the file when it
/// cannot be read, is longer than 4 KiB, or is not the server's own
/// (ServerFiles.h: a link, another user's, writable by others, or in a folder
/// others can write).
std::optional<std::string> ReadSecretFile(const std::string& path);
/// Creates path with secret and a line end, mode 0600; refuses (raising
/// std::runtime_error) to replace or follow anything that is there, or to
/// write into a folder others can write.
void WriteSecretFile(const std::string& path, const std::string& secret);

/// Whether standard output goes to the systemd journal (JOURNAL_STREAM names
/// it), where nothing secret may be written.
bool StandardOutputIsJournal();

/// The log line that says how the channels are encrypted, with the
/// server's fingerprint read out in groups.
std::string TlsLogLine(hx::ThxTlsMode mode, const std::string& fingerprint);

/// --fingerprint: prints the fingerprint of the identity in the server's
/// folder (made when there is none) on standard output; the exit code.
int PrintFingerprint(const TServerArgs& args);

/// Runs until SIGINT or SIGTERM; returns the exit code (0 after a clean stop,
/// 1 when the server could not start). Main thread; the stop signals must be
/// blocked already (BlockStopSignals).
int RunHeadless(const TServerArgs& args);

}  // namespace lumora
