#include "Headless.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Classroom.h"
#include "EpollLoop.h"
#include "HxTls.h"
#include "HxTlsIdentity.h"
#include "ServerIdentity.h"
#include "Signals.h"
#include "Stowbox.h"
#include "uDM.h"
#include "uUtils.h"

namespace lumora {

std::string HeadlessPassword(hx::TStowbox& settings, const char* environment, TPasswordSource& source) {
  if (environment != nullptr && environment[0] != '\0') {
    source = TPasswordSource::Environment;
    settings.WriteValue(kPasswordKey, hx::Variant(std::string(environment)), false);
    return environment;
  }
  std::string stored = hx::VarToStr(settings.ReadValue(kPasswordKey, hx::Variant(std::string())));
  if (!stored.empty()) {
    source = TPasswordSource::Stored;
    return stored;
  }
  source = TPasswordSource::Generated;
  std::string generated = RandomPassword();
  settings.WriteValue(kPasswordKey, hx::Variant(generated), false);
  return generated;
}

std::string TlsLogLine(hx::ThxTlsMode mode, const std::string& fingerprint) {
  switch (mode) {
    case hx::tlsOff:
      return "Lumora: encryption off: every byte, the teacher's password included, crosses the network in clear";
    case hx::tlsRequired:
      return "Lumora: encryption required; the server's fingerprint is " + hx::FormatFingerprint(fingerprint);
    case hx::tlsOn:
      break;
  }
  return "Lumora: encryption on (plain peers are let in, the teacher only encrypted); the server's fingerprint is " +
         hx::FormatFingerprint(fingerprint);
}

int PrintFingerprint(const TServerArgs& args) {
  const std::string folder = args.dir.empty() ? ProgramFolder() : args.dir;
  try {
    TServerIdentity identity = LoadOrMakeServerIdentity(folder);
    std::printf("%s\n", hx::FormatFingerprint(identity.fingerprint).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: can not use the server's TLS identity: %s\n", e.what());
    return 1;
  }
}

int RunHeadless(const TServerArgs& args) {
  const std::string folder = args.dir.empty() ? ProgramFolder() : args.dir;
  const std::string settingsFile = JoinPath(folder, kSettingsFileName);

  std::string password;
  try {
    // The settings file is only needed at start; it is closed again at once.
    hx::TStowbox settings;
    settings.SetFileName(settingsFile);
    settings.Open(false);
    TPasswordSource source;
    password = HeadlessPassword(settings, std::getenv("LUMORA_PASSWORD"), source);
    settings.Close(false);
    if (source == TPasswordSource::Generated) {
      // Printed once, on standard output rather than in the log.
      std::printf("Lumora: generated the teacher's password: %s (stored in %s)\n", password.c_str(),
                  settingsFile.c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: can not use the settings file %s: %s\n", settingsFile.c_str(), e.what());
    return 1;
  }

  const hx::ThxTlsMode tls = args.tls.value_or(hx::tlsOn);
  std::shared_ptr<const hx::TTlsContext> context;
  std::string fingerprint;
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
  dm->SetTls(tls, context);
  dm->OnLog = WriteLogLine;
  try {
    dm->StartServer(password);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: can not start: %s\n", e.what());
    return 1;
  }
  WriteLogLine("Lumora: message channel on port " + std::to_string(dm->hxNative2->BoundPort()) +
               ", audio channel on port " + std::to_string(dm->hxNative1->BoundPort()));
  WriteLogLine("Lumora: log in as \"" + std::string(kTeacherName) + "\" with the password stored in " +
               settingsFile + "; students from " + JoinPath(folder, kAccountsFileName));
  WriteLogLine(TlsLogLine(tls, fingerprint));

  TStopSignalWatch stopWatch(loop, [&](int signo) {
    WriteLogLine(std::string("Lumora: stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"));
    dm->StopServer();
    loop.Stop();
  });
  loop.Run();
  dm.reset();
  WriteLogLine("Lumora: stopped");
  return 0;
}

}  // namespace lumora
