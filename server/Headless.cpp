#include "Headless.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Classroom.h"
#include "EpollLoop.h"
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

  hx::EpollLoop loop;
  auto dm = std::make_unique<Tdm>(folder);
  dm->hx->ConnectProp().SetPort(args.messagePort);
  dm->hxAudio->ConnectProp().SetPort(args.audioPort);
  dm->SetLoginThrottle(LoginThrottleSettings(args));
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
