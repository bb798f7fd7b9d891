/*
 * Runs the server without a window. It settles the data folder, finds or makes the teacher's
 * password, loads the TLS identity unless encryption is off, configures a Tdm, starts both
 * channels, and then runs an epoll loop until SIGINT or SIGTERM. Each failure before the loop runs
 * is written to standard error and ends the run with status 1. The password helpers take the first
 * usable source in a fixed order and report it through source, which RunHeadless uses to say where
 * the password is kept.
 */
#include "Headless.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Classroom.h"
#include "EpollLoop.h"
#include "HxTls.h"
#include "HxTlsIdentity.h"
#include "ProgramArgs.h"
#include "ServerFiles.h"
#include "ServerIdentity.h"
#include "Signals.h"
#include "Stowbox.h"
#include "uDM.h"
#include "uUtils.h"

namespace lumora {

std::string HeadlessPassword(hx::TStowbox& settings, const char* environment, TPasswordSource& source) {
  if (environment != nullptr && environment[0] != '\0') {
    source = TPasswordSource::Environment;
    // Written to the settings so that a later start without the variable finds it as Stored.
    settings.WriteValue(kPasswordKey, hx::Variant(std::string(environment)), false);
    return environment;
  }
  std::string stored = hx::VarToStr(settings.ReadValue(kPasswordKey, hx::Variant(std::string())));
  if (!stored.empty()) {
    source = TPasswordSource::Stored;
    return stored;
  }
  source = TPasswordSource::Generated;
  // Written back so that the next start reads it as Stored instead of making another.
  std::string generated = RandomPassword();
  settings.WriteValue(kPasswordKey, hx::Variant(generated), false);
  return generated;
}

std::optional<std::string> ReadSecretFile(const std::string& path) {
  constexpr size_t kMaxSecretFile = 4096;
  const TServerFile file = OpenServerFile(path);
  if (!file.IsOpen()) return std::nullopt;
  std::string text = ReadServerFile(file, path, kMaxSecretFile);
  // Only the first line counts. find returns npos when there is no newline, and substr then keeps
  // the whole text. Example: "abc\r\nrest" becomes "abc" once the carriage return below is
  // dropped.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

void WriteSecretFile(const std::string& path, const std::string& secret) {
  bool ok = false;
  int error = 0;
  {
    const TServerFile file = CreateServerFile(path);
    ok = WriteAllAndSync(file.Fd(), secret + "\n");
    // errno is saved at once, before anything else can change it.
    if (!ok) error = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    throw std::runtime_error("can not write " + path + ": " + std::strerror(error));
  }
}

bool StandardOutputIsJournal() {
  // systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connected
  // to the journal; standard output is that stream when both match.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  // A missing or malformed variable, or an fstat failure, counts as not the journal.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string HeadlessPassword(hx::TStowbox& settings, const TPasswordSources& sources, TPasswordSource& source) {
  // The order is environment, service credential, password file, then the settings file through
  // the other overload. The environment wins even where a password file is named, and is then
  // stored in the settings like there.
  if (sources.environment != nullptr && sources.environment[0] != '\0')
    return HeadlessPassword(settings, sources.environment, source);
  if (!sources.credential.empty()) {
    // An unreadable or empty credential falls through to the next source, whereas a password file
    // that exists but is empty is an error.
    if (std::optional<std::string> password = ReadSecretFile(sources.credential); password && !password->empty()) {
      source = TPasswordSource::Credential;
      return *password;
    }
  }
  if (sources.passwordFile.empty()) return HeadlessPassword(settings, nullptr, source);
  if (std::optional<std::string> password = ReadSecretFile(sources.passwordFile)) {
    if (password->empty()) throw std::runtime_error(sources.passwordFile + " holds no password on its first line");
    source = TPasswordSource::File;
    return *password;
  }
  // Reached only when the named password file could not be opened; a new one is made at that path.
  std::string generated = RandomPassword();
  WriteSecretFile(sources.passwordFile, generated);
  source = TPasswordSource::GeneratedIntoFile;
  return generated;
}

std::string TlsLogLine(hx::ThxTlsMode mode, const std::string& fingerprint) {
  switch (mode) {
    case hx::tlsOff:
      return "Lumora: encryption off: every byte, the teacher's password included, crosses the network in clear";
    case hx::tlsRequired:
      return "Lumora: encryption required; the server's fingerprint is " + hx::FormatFingerprint(fingerprint);
    case hx::tlsOn:
      // tlsOn leaves the switch, so the line after it also serves any value outside the three
      // cases.
      break;
  }
  return "Lumora: encryption on (plain peers are let in, the teacher only encrypted); the server's fingerprint is " +
         hx::FormatFingerprint(fingerprint);
}

int PrintFingerprint(const TServerArgs& args) {
  try {
    const std::string folder = args.dir.empty() ? DefaultServerFolder() : args.dir;
    TServerIdentity identity = LoadOrMakeServerIdentity(folder);
    // Only the fingerprint goes to standard output, so a script can read it; errors go to standard
    // error with status 1.
    std::printf("%s\n", hx::FormatFingerprint(identity.fingerprint).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: can not use the server's TLS identity: %s\n", e.what());
    return 1;
  }
}

int RunHeadless(const TServerArgs& args) {
  std::string folder = args.dir;
  try {
    // Finding the default folder can raise, and that is reported like every other start-up
    // failure.
    if (folder.empty()) folder = DefaultServerFolder();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: %s\n", e.what());
    return 1;
  }
  const std::string settingsFile = JoinPath(folder, kSettingsFileName);

  std::string password;
  // Changed below to the password file or the credential when the password came from one; used in
  // the log-in line after the start.
  std::string whereStored = settingsFile;
  try {
    // The settings file is only needed at start; it is closed again at once.
    hx::TStowbox settings;
    settings.SetFileName(settingsFile);
    try {
      settings.Open(false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Lumora: can not use the settings file %s: %s\n", settingsFile.c_str(), e.what());
      return 1;
    }
    TPasswordSources sources;
    sources.environment = std::getenv("LUMORA_PASSWORD");
    sources.passwordFile = args.passwordFile;
    // Only an absolute directory is used.
    if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY"); credentials != nullptr && credentials[0] == '/')
      sources.credential = JoinPath(credentials, kPasswordCredential);
    TPasswordSource source;
    password = HeadlessPassword(settings, sources, source);
    settings.Close(false);
    switch (source) {
      case TPasswordSource::Generated:
        if (StandardOutputIsJournal()) {
          // A service's output is kept in the journal, readable by more than
          // the administrator: the password stays in its file alone.
          WriteLogLine("Lumora: generated the teacher's password and stored it in " + settingsFile +
                       " (not shown: standard output goes to the journal)");
        } else {
          // Printed once, on standard output rather than in the log.
          std::printf("Lumora: generated the teacher's password: %s (stored in %s)\n", password.c_str(),
                      settingsFile.c_str());
          std::fflush(stdout);
        }
        break;
      case TPasswordSource::GeneratedIntoFile:
        WriteLogLine("Lumora: generated the teacher's password into " + args.passwordFile +
                     " (mode 0600; it is not shown anywhere else)");
        whereStored = args.passwordFile;
        break;
      case TPasswordSource::File:
        whereStored = args.passwordFile;
        break;
      case TPasswordSource::Credential:
        whereStored = "the service's credential \"" + std::string(kPasswordCredential) + "\"";
        break;
      case TPasswordSource::Environment:
      case TPasswordSource::Stored:
        break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: can not read the teacher's password: %s\n", e.what());
    return 1;
  }

  // Without a TLS choice on the command line, encryption is on.
  const hx::ThxTlsMode tls = args.tls.value_or(hx::tlsOn);
  std::shared_ptr<const hx::TTlsContext> context;
  std::string fingerprint;
  // With encryption off no identity is loaded, and the fingerprint stays empty for the discovery
  // announcement and the log.
  if (tls != hx::tlsOff) {
    try {
      TServerIdentity identity = LoadOrMakeServerIdentity(folder);
      context = hx::TTlsContext::Server(identity.identity.certificatePem, identity.identity.privateKeyPem);
      fingerprint = identity.fingerprint;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Lumora: can not use the server's TLS identity: %s\n", e.what());
      return 1;
    }
  }

  hx::EpollLoop loop;
  auto dm = std::make_unique<Tdm>(folder);
  dm->hx->ConnectProp().SetPort(args.messagePort);
  dm->hxAudio->ConnectProp().SetPort(args.audioPort);
  dm->SetLoginThrottle(LoginThrottleSettings(args));
  dm->SetUserLimits(UserLimitsOf(args));
  dm->SetTls(tls, context);
  dm->SetDiscovery({args.announce, args.className.value_or(std::string()), fingerprint});
  dm->OnLog = WriteLogLine;
  try {
    dm->StartServer(password);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: can not start: %s\n", e.what());
    return 1;
  }
  // The ports are read from the servers after StartServer rather than taken from args.
  WriteLogLine("Lumora: message channel on port " + std::to_string(dm->hxNative2->BoundPort()) +
               ", audio channel on port " + std::to_string(dm->hxNative1->BoundPort()));
  WriteLogLine("Lumora: log in as \"" + std::string(kTeacherName) + "\" with the password in " + whereStored +
               "; students from " + JoinPath(folder, kAccountsFileName));
  WriteLogLine(TlsLogLine(tls, fingerprint));
  WriteLogLine(UserLimitsLogLine(UserLimitsOf(args)));

  // The handler stops the servers first and then the loop, which makes Run below return.
  TStopSignalWatch stopWatch(loop, [&](int signo) {
    WriteLogLine(std::string("Lumora: stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"));
    dm->StopServer();
    loop.Stop();
  });
  loop.Run();
  // The Tdm is destroyed before the final log line and before the loop it was built around.
  dm.reset();
  WriteLogLine("Lumora: stopped");
  return 0;
}

}  // namespace lumora
