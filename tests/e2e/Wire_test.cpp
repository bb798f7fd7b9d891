// What someone on the classroom network sees of a class run with the default
// settings: the server program (encryption on), the console's and the
// student program's data modules as the programs run them (encrypted, asking
// to trust the server on first contact), every byte of both channels passing
// through recording proxies. Neither password, nor an audio key, nor the run
// identifier crosses in clear; a plain peer beside them shows that the
// proxies do see what crosses in clear.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EpollLoop.h"
#include "HxParams.h"
#include "HxTlsIdentity.h"
#include "StudentDM.h"
#include "classroom/ClassroomClient.h"
#include "classroom/Participant.h"
#include "classroom/ScratchDir.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "student/StudentTestView.h"
#include "support/RecordingProxy.h"
#include "uDM.h"

namespace lumora::test {
namespace {

constexpr const char* kTeacherSecret = "teacher-Secret-7f3";
constexpr const char* kStudentSecret = "student-Secret-2b9";
constexpr const char* kPlainSecret = "plain-Secret-41c";

/// Aims a data module's channels at ports as the program would aim them at
/// a server it has never met: encrypted, no pin yet, no system-wide pins.
void AimAsTheProgram(TClassChannels& channels, const Ports& ports) {
  channels.r->ConnectProp().SetPort(ports.message);
  channels.rAudio->ConnectProp().SetPort(ports.audio);
  channels.Pins().SetSystemFile(std::string());
}

TEST(Wire, NoSecretOfAnEncryptedLogInCrossesInClear) {
  hx::EpollLoop loop;
  ScratchDir dir;
  dir.Write("usernames.txt", std::string("ann=") + kStudentSecret + "\nbob=" + kPlainSecret + "\n");
  auto server = std::make_unique<Program>(FreePorts(dir),
                                          std::vector<std::string>{std::string("LUMORA_PASSWORD=") + kTeacherSecret});
  const Ports ports = WaitListening(*server);
  ASSERT_NE(ports.message, 0) << server->Err();
  ASSERT_EQ(ports.fingerprint.size(), 64u) << "the default is encrypted: " << server->Err();
  TRecordingProxy messageProxy(ports.message), audioProxy(ports.audio);
  const Ports wire{messageProxy.Port(), audioProxy.Port(), {}};
  auto seen = [&](const std::string& text) { return messageProxy.Saw(text) || audioProxy.Saw(text); };

  // The console: asks once, is told to trust, logs in on both channels.
  ScratchDir consoleSettings;
  lmadmin::test::TTestView consoleView;
  auto console = std::make_unique<lmadmin::Tdm>(&consoleView, consoleSettings.Path(), TestWaveDevices());
  AimAsTheProgram(*console, wire);
  consoleView.trust = true;
  consoleView.answer = lmadmin::TLoginData{"127.0.0.1", "admin", kTeacherSecret};
  ASSERT_TRUE(console->Login()) << (consoleView.errors.empty() ? "" : consoleView.errors.back());
  ASSERT_EQ(consoleView.trustQuestions.size(), 1u);
  EXPECT_EQ(consoleView.trustQuestions[0].second, hx::FormatFingerprint(ports.fingerprint))
      << "the question shows the fingerprint the server logged";

  // The student program, likewise.
  ScratchDir studentSettings;
  lmstudent::test::TTestView studentView;
  auto student = std::make_unique<lmstudent::TStudentDM>(&studentView, studentSettings.Path(), TestWaveDevices());
  AimAsTheProgram(*student, wire);
  studentView.trust = true;
  studentView.answer = lmstudent::TLoginData{"127.0.0.1", "ann", kStudentSecret};
  ASSERT_TRUE(student->Login()) << (studentView.refusals.empty() ? "" : studentView.refusals.back());
  EXPECT_FALSE(student->NotEncrypted());

  // Something of the class crossed: a question from the student to the teacher.
  ASSERT_TRUE(student->Ask("why is the sky blue?"));
  ASSERT_TRUE(Pump([&] { return consoleView.log.Count() > 0; }));

  for (const std::string& secret : {std::string(kTeacherSecret), std::string(kStudentSecret), console->UID(),
                                    std::string("why is the sky blue?")})
    EXPECT_FALSE(seen(secret)) << "in clear on the wire: " << secret;
  EXPECT_GT(messageProxy.Bytes().size(), 1000u) << "the proxy saw the encrypted traffic";

  // A peer that speaks the plain protocol, through the same proxy: its
  // password is there for anyone to read, which is why ours encrypt.
  ClassroomClient plain(wire.message);
  hx::ThxParams params;
  ASSERT_TRUE(plain.Login("bob", kPlainSecret, &params));
  EXPECT_TRUE(Pump([&] { return seen(kPlainSecret); }));
  const std::string bobsKey = hx::VarToStr(params.GetValue("AUDIOKEY", hx::Variant(std::string())));
  EXPECT_TRUE(seen(bobsKey)) << "a plain peer's own key crosses in clear, and only its own";

  student.reset();
  console.reset();
  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
}

}  // namespace
}  // namespace lumora::test
