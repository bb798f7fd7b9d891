// The server program without a window: the built program is started with
// --headless on free ports, serves a class, logs one line per event, and stops
// cleanly on SIGTERM or SIGINT; a taken port ends it with one error line. Also
// the command line and where the headless password comes from.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <deque>
#include <functional>
#include <regex>

#include "ClassroomClient.h"
#include "ClassroomHarness.h"
#include "ServerProcess.h"
#include "Headless.h"
#include "HxReader.h"
#include "HxTlsIdentity.h"
#include "ServerArgs.h"
#include "Stowbox.h"
#include "support/TlsLoopback.h"
#include "uUtils.h"

namespace lumora::test {
namespace {

// ---- The command line ---------------------------------------------------------------------

TEST(ServerArgs, OptionsAndRefusals) {
  // An empty argument list must give the defaults pinned below: not headless, no folder, message
  // port 9990, audio port 9991, and a throttle that bans for 300 seconds after 10 failures within
  // 120 seconds. Any change to a default in ParseServerArgs or LoginThrottleSettings has to be
  // mirrored here.
  TServerArgs none = ParseServerArgs({});
  EXPECT_FALSE(none.headless);
  EXPECT_EQ(none.dir, "");
  EXPECT_EQ(none.messagePort, 9990u);
  EXPECT_EQ(none.audioPort, 9991u);
  TLoginThrottleSettings throttle = LoginThrottleSettings(none);
  EXPECT_EQ(throttle.failures, 10u);
  EXPECT_EQ(throttle.window, std::chrono::seconds(120));
  EXPECT_EQ(throttle.ban, std::chrono::seconds(300));

  // Both the separate-value form ("--dir /srv/class") and the joined form ("--audio-port=65535")
  // are accepted. The port values 0 and 65535 both lie inside the accepted range, while 65536 and
  // -1 are refused further down.
  TServerArgs all = ParseServerArgs({"--headless", "--dir", "/srv/class", "--message-port", "0", "--audio-port=65535"});
  EXPECT_TRUE(all.headless);
  EXPECT_EQ(all.dir, "/srv/class");
  EXPECT_EQ(all.messagePort, 0u);
  EXPECT_EQ(all.audioPort, 65535u);

  // A failure count of 0 passes the parser, and window and ban are plain seconds, so
  // "--login-window=30" becomes std::chrono::seconds(30).
  throttle = LoginThrottleSettings(ParseServerArgs({"--login-failures", "0", "--login-window=30", "--login-ban", "5"}));
  EXPECT_EQ(throttle.failures, 0u);
  EXPECT_EQ(throttle.window, std::chrono::seconds(30));
  EXPECT_EQ(throttle.ban, std::chrono::seconds(5));

  // The user limits default to 1000 users in all and 64 per address. --max-per-address accepts 0,
  // whereas --max-users refuses 0, as the refused list shows.
  TUserLimits users = UserLimitsOf(none);
  EXPECT_EQ(users.maxUsers, 1000u);
  EXPECT_EQ(users.maxPerAddress, 64u);
  users = UserLimitsOf(ParseServerArgs({"--max-users", "30", "--max-per-address=0"}));
  EXPECT_EQ(users.maxUsers, 30u);
  EXPECT_EQ(users.maxPerAddress, 0u);

  // Without --tls the mode stays an empty optional rather than tlsOff, so "not given" can still be
  // told apart from "off".
  EXPECT_FALSE(none.tls.has_value());
  EXPECT_FALSE(none.fingerprint);
  // Each name parses to its mode, and TlsModeName turns the mode back into the same text, so the
  // two stay inverse. Matching is case-sensitive, because "--tls=ON" is among the refused cases.
  for (const auto& [text, mode] : {std::pair{"off", hx::tlsOff}, std::pair{"on", hx::tlsOn},
                                   std::pair{"required", hx::tlsRequired}}) {
    EXPECT_EQ(ParseServerArgs({"--tls", text}).tls, mode) << text;
    EXPECT_EQ(std::string(TlsModeName(mode)), text);
  }
  EXPECT_TRUE(ParseServerArgs({"--fingerprint"}).fingerprint);

  // Every entry must throw std::invalid_argument. The cases cover unknown words, options missing
  // their value, an empty "--dir=", flags given a value, ports above 65535, negative or with
  // trailing letters, a login window of 2000000, and --max-users of 0 or 10001.
  const std::vector<std::vector<std::string>> refused = {
      {"--tls", "yes"}, {"--tls"}, {"--tls=ON"}, {"--fingerprint=1"},
      {"--message-port", "65536"}, {"--audio-port", "-1"},  {"--audio-port", "12ab"}, {"--message-port"},
      {"--dir"},                   {"--dir="},              {"--verbose"},          {"--headless=yes"},
      {"--login-failures", "x"},   {"--login-ban", "-5"},   {"--login-window", "2000000"}, {"--login-ban"},
      {"--max-users", "0"},        {"--max-users", "10001"}, {"--max-per-address", "x"}, {"--max-per-address"},
  };
  // Streaming args[0] puts the failing case's first argument into the failure message.
  for (const auto& args : refused) EXPECT_THROW(ParseServerArgs(args), std::invalid_argument) << args[0];
}

TEST(ServerArgs, ServiceAndDiscoveryOptions) {
  const TServerArgs none = ParseServerArgs({});
  EXPECT_TRUE(none.announce);
  EXPECT_FALSE(none.className.has_value());
  EXPECT_EQ(none.passwordFile, "");
  EXPECT_FALSE(none.version);

  // A class name may hold spaces and UTF-8 bytes. The test accepts 63 bytes and refuses 64, and
  // also refuses an empty name and a name containing a tab or a newline.
  const TServerArgs all = ParseServerArgs(
      {"--no-announce", "--class-name", "Room 101 \xC3\xA9", "--password-file=/var/lib/lumora/pw", "--version"});
  EXPECT_FALSE(all.announce);
  EXPECT_EQ(all.className, "Room 101 \xC3\xA9");
  EXPECT_EQ(all.passwordFile, "/var/lib/lumora/pw");
  EXPECT_TRUE(all.version);
  EXPECT_EQ(ParseServerArgs({"--class-name", std::string(63, 'x')}).className, std::string(63, 'x'));

  const std::vector<std::vector<std::string>> refused = {
      {"--class-name"},           {"--class-name", ""},  {"--class-name", std::string(64, 'x')},
      {"--class-name", "a\tb"},   {"--class-name=a\nb"}, {"--password-file"},
      {"--password-file="},       {"--no-announce=1"},   {"--version=2"},
  };
  for (const auto& args : refused) EXPECT_THROW(ParseServerArgs(args), std::invalid_argument) << args[0];
}

// ---- Where the password comes from --------------------------------------------------------

TEST(HeadlessPassword, EnvironmentThenStoredThenGenerated) {
  // The settings file lives in a scratch folder and holds no password at first, which the first
  // call below relies on to reach the generating branch.
  ScratchDir dir;
  hx::TStowbox v;
  v.SetFileName(dir.File("lumora.vfg"));
  v.Open(false);
  TPasswordSource source;

  // Traced order: with no variable and nothing stored, a password of at least 12 characters is
  // generated and written under "password". An empty variable then falls through to that stored
  // value. A non-empty variable wins and is stored, so the next call without it reads "from-env"
  // back as Stored.
  const std::string generated = HeadlessPassword(v, nullptr, source);
  EXPECT_EQ(source, TPasswordSource::Generated);
  EXPECT_GE(generated.size(), 12u);
  EXPECT_EQ(hx::VarToStr(v.ReadValue("password", hx::Variant())), generated);

  EXPECT_EQ(HeadlessPassword(v, "", source), generated);  // an empty variable counts as unset
  EXPECT_EQ(source, TPasswordSource::Stored);

  EXPECT_EQ(HeadlessPassword(v, "from-env", source), "from-env");
  EXPECT_EQ(source, TPasswordSource::Environment);
  EXPECT_EQ(HeadlessPassword(v, nullptr, source), "from-env");  // and it was stored
  EXPECT_EQ(source, TPasswordSource::Stored);
}

// A service takes its password from a systemd credential or a password file
// before anything stored; a missing password file is made with a new one.
TEST(HeadlessPassword, CredentialThenPasswordFileWhichIsMadeWhenMissing) {
  ScratchDir dir;
  hx::TStowbox v;
  v.SetFileName(dir.File("lumora.vfg"));
  v.Open(false);
  // A password stored in the settings must lose to a password file. Because the file is missing,
  // the first call generates a new password into it with mode 0600 and leaves "stored" untouched
  // in the settings.
  v.WriteValue("password", hx::Variant(std::string("stored")), false);
  TPasswordSource source;

  TPasswordSources sources;
  sources.passwordFile = dir.File("teacher-password");
  const std::string made = HeadlessPassword(v, sources, source);
  EXPECT_EQ(source, TPasswordSource::GeneratedIntoFile);
  EXPECT_GE(made.size(), 12u);
  EXPECT_NE(made, "stored");
  struct stat st {};
  ASSERT_EQ(::stat(sources.passwordFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadSecretFile(sources.passwordFile), made);
  EXPECT_EQ(hx::VarToStr(v.ReadValue("password", hx::Variant())), "stored");  // the file is the password's place

  // The second call finds the file it made and reports File, so a restart keeps the same password.
  EXPECT_EQ(HeadlessPassword(v, sources, source), made);  // read back, not made anew
  EXPECT_EQ(source, TPasswordSource::File);

  // The credential holds CRLF and a second line, and only the first line without its line ending
  // becomes the password. Emptying the credential afterwards makes the call fall back to the
  // file's password.
  dir.Write("credential", "from-credential\r\nsecond line\n");
  sources.credential = dir.File("credential");
  EXPECT_EQ(HeadlessPassword(v, sources, source), "from-credential");
  EXPECT_EQ(source, TPasswordSource::Credential);
  dir.Write("credential", "");  // an empty credential counts as none
  EXPECT_EQ(HeadlessPassword(v, sources, source), made);

  // The credential is empty at this point, so this shows the environment variable winning over the
  // password file.
  sources.environment = "from-env";
  EXPECT_EQ(HeadlessPassword(v, sources, source), "from-env");
  EXPECT_EQ(source, TPasswordSource::Environment);

  // A password file without a password, or one too long to be one, is an
  // error rather than a way in.
  TPasswordSources broken;
  // A file whose first line is empty, or 5000 bytes with no line break, throws runtime_error
  // instead of giving an empty or oversized password.
  broken.passwordFile = dir.File("empty");
  dir.Write("empty", "\nsecond\n");
  EXPECT_THROW(HeadlessPassword(v, broken, source), std::runtime_error);
  dir.Write("empty", std::string(5000, 'x'));
  EXPECT_THROW(HeadlessPassword(v, broken, source), std::runtime_error);
  // A new password is never written through a link someone left in its place.
  broken.passwordFile = dir.File("link");
  // The link points at a file that does not exist. The call must throw, and the target must still
  // be missing afterwards, so generating a password never follows the link.
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), broken.passwordFile.c_str()), 0);
  EXPECT_THROW(HeadlessPassword(v, broken, source), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
}

// The password file decides who may teach: the server reads it only as its
// own, and says which file it refused and why.
TEST(HeadlessPassword, APasswordFileThatIsNotTheServersOwnIsRefusedByName) {
  // Each case first writes "secret" with mode 0600 and reads it successfully, so a later refusal
  // comes only from the spoil step. The error text must contain both the file's path and the
  // reason in why.
  struct Case {
    const char* what;
    const char* why;
    bool needsRoot;
    std::function<void(ScratchDir& dir, const std::string& file)> spoil;
  };
  const Case cases[] = {
      {"a link to a file that holds a password", "symbolic link", false,
       [](ScratchDir& dir, const std::string& file) {
         dir.Write("elsewhere", "linked\n");
         ASSERT_EQ(::unlink(file.c_str()), 0);
         ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), file.c_str()), 0);
       }},
      {"a file its group can write", "can be written by others", false,
       [](ScratchDir&, const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0620), 0); }},
      {"a file everybody can write", "can be written by others", false,
       [](ScratchDir&, const std::string& file) { ASSERT_EQ(::chmod(file.c_str(), 0602), 0); }},
      {"another user's file", "belongs to the user 65534", true,
       [](ScratchDir&, const std::string& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Changing a file's owner needs root, so that case is skipped when the test runs unprivileged.
    if (c.needsRoot && ::geteuid() != 0) continue;
    ScratchDir dir;
    const std::string file = dir.File("teacher-password");
    dir.Write("teacher-password", "secret\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(ReadSecretFile(file), "secret");
    c.spoil(dir, file);
    // ADD_FAILURE is reached only if ReadSecretFile returns normally. An exception of another type
    // escapes the catch and fails the test.
    try {
      ReadSecretFile(file);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // A folder everybody can write: a password file is neither read there nor
  // made there.
  ScratchDir dir;
  dir.Write("teacher-password", "secret\n");
  // Mode 01777 makes the folder writable by everybody. Reading is refused even though the file
  // itself is 0600, and writing must fail with a message naming the folder and leave no file
  // behind.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
  EXPECT_THROW(ReadSecretFile(dir.File("teacher-password")), std::runtime_error);
  try {
    WriteSecretFile(dir.File("new-password"), "made");
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("The folder " + dir.Path() + " can be written by everybody"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("new-password")));
  ::chmod(dir.Path().c_str(), 0700);
}

// JOURNAL_STREAM holds "device:inode". The test builds the value for its own standard output, the
// same value with the inode plus one, and a non-numeric string; only the exact match counts. The
// original variable is saved first and restored at the end, so later tests see the environment
// unchanged.
TEST(HeadlessPassword, StandardOutputIsTheJournalOnlyWhenJournalStreamNamesIt) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const char* before = std::getenv("JOURNAL_STREAM");
  const std::string saved = before != nullptr ? before : "";
  for (const auto& [value, expected] : {std::pair{mine, true}, std::pair{other, false}, std::pair{std::string("x"), false}}) {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(StandardOutputIsJournal(), expected) << value;
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StandardOutputIsJournal());
  // The variable is restored only if it was set before; otherwise it stays unset as the loop left
  // it.
  if (before != nullptr) ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
}

// ---- The program ------------------------------------------------------------------------------

TEST(HeadlessProgram, ServesAClassLogsEachEventAndStopsOnSigterm) {
  // The "ann=pw" line gives the server a student account. The teacher's password reaches it only
  // through LUMORA_PASSWORD.
  ScratchDir dir;
  dir.Write("usernames.txt", "ann=pw\n");
  Program p(FreePorts(dir, "off"), {"LUMORA_PASSWORD=classpw"});
  // A message port of 0 means the program never reported listening, and its standard error then
  // shows why.
  Ports ports = WaitListening(p);
  ASSERT_NE(ports.message, 0) << p.Err();

  ClassroomClient teacher(ports.message);
  ASSERT_TRUE(teacher.Login("admin", "classpw"));
  ClassroomClient ann(ports.message);
  ASSERT_TRUE(ann.Login("ann", "pw"));
  ClassroomClient bad(ports.message);
  EXPECT_FALSE(bad.Login("bob", "guess"));
  // A log-in on the audio channel with an empty password is refused there and logged as "audio
  // refused".
  ClassroomClient audio(ports.audio);
  EXPECT_FALSE(audio.Login("admin", ""));
  // Kick-banning ann must close her connection and produce the ban, kick and logout lines that are
  // waited for below.
  teacher.ClientMsg("@KICKBAN", hx::Variant("ann"));
  ASSERT_TRUE(ann.WaitClosed());

  EXPECT_TRUE(p.WaitForLine(std::regex(R"(login: admin from 127\.0\.0\.1 \(teacher\)$)"))) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(login: ann from 127\.0\.0\.1$)"))) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(refused: bob from 127\.0\.0\.1 \(wrong name or password\)$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(audio refused: admin from 127\.0\.0\.1$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(ban: 127\.0\.0\.1 \(ann\)$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(kick: ann from 127\.0\.0\.1$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(logout: ann from 127\.0\.0\.1$)")));

  // SIGTERM must lead to exit code 0, a "stopping on SIGTERM" line, then "stopped", and the
  // teacher's connection closed.
  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex("stopping on SIGTERM")));
  EXPECT_TRUE(p.WaitForLine(std::regex("stopped$")));
  EXPECT_TRUE(teacher.WaitClosed());
  // One line per event, each with its time stamp; the password is never logged.
  for (const std::string& line : p.ErrLines())
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"))) << line;
  EXPECT_EQ(p.Err().find("classpw"), std::string::npos);
  EXPECT_EQ(p.Out(), "");

  // The password from the environment was stored.
  hx::TStowbox v;
  v.SetFileName(dir.File("lumora.vfg"));
  v.Open(false);
  EXPECT_EQ(hx::VarToStr(v.ReadValue("password", hx::Variant())), "classpw");
}

TEST(HeadlessProgram, GeneratedPasswordIsPrintedOnceStoredAndWorks) {
  ScratchDir dir;
  std::string password;
  {
    Program p(FreePorts(dir, "off"), {});
    ASSERT_NE(WaitListening(p).message, 0) << p.Err();
    EXPECT_EQ(p.Stop(SIGINT), 0);
    std::smatch m;
    const std::string out = p.Out();
    // The generated password goes to standard output only. The regex captures the run of non-space
    // characters after the colon, and that same text must not appear in the log.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(generated the teacher's password: (\S+) )"))) << out;
    password = m[1].str();
    EXPECT_EQ(p.Err().find(password), std::string::npos);  // not in the log
  }
  // The settings file holds the password, so it must be readable by its owner only (0600).
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("lumora.vfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The second start uses the same folder and therefore the stored password. An empty password is
  // refused, and standard output stays empty since no password was made.
  Program again(FreePorts(dir, "off"), {});
  Ports ports = WaitListening(again);
  ASSERT_NE(ports.message, 0) << again.Err();
  ClassroomClient empty(ports.message);
  EXPECT_FALSE(empty.Login("admin", ""));  // no account line lets a mistyped teacher in
  ClassroomClient teacher(ports.message);
  EXPECT_TRUE(teacher.Login("admin", password));
  EXPECT_EQ(again.Stop(SIGTERM), 0);
  EXPECT_EQ(again.Out(), "");  // printed only when it was made
}

// Encryption on, as by default: the server's identity is made at the first
// start (both files private), its fingerprint is logged in groups and is what
// --fingerprint prints; a plain student gets in, a plain teacher does not.
TEST(HeadlessProgram, TheFingerprintIsLoggedPrintedAndTheTeacherNotLetInPlain) {
  ScratchDir dir;
  // In "on" mode, the key and certificate are made in the folder at the first start.
  Program p(FreePorts(dir, "on"), {"LUMORA_PASSWORD=classpw"});
  Ports ports = WaitListening(p);
  ASSERT_NE(ports.message, 0) << p.Err();
  std::vector<std::string> groups;
  // The fingerprint is logged as 16 groups of four hex digits, and groups[1] captures the whole
  // run of groups.
  ASSERT_TRUE(p.WaitForLine(std::regex(R"(encryption on .* fingerprint is ((?:[0-9A-F]{4} ){15}[0-9A-F]{4})$)"),
                            &groups))
      << p.Err();
  for (const char* file : {"lumora-key.pem", "lumora-cert.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600) << file;
  }
  // Over a plain connection the teacher is refused with the reason in the log, while the student
  // ann still gets in with an empty password.
  ClassroomClient teacher(ports.message);
  EXPECT_FALSE(teacher.Login("admin", "classpw"));
  ClassroomClient ann(ports.message);
  EXPECT_TRUE(ann.Login("ann", ""));
  EXPECT_TRUE(p.WaitForLine(
      std::regex(R"(refused: admin from 127\.0\.0\.1 \(the teacher logs in over an encrypted connection only\)$)")))
      << p.Err();
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  // The log must never contain PEM private key text.
  EXPECT_EQ(p.Err().find("PRIVATE KEY"), std::string::npos);

  // "--fingerprint" prints exactly the grouped text from the log plus a newline, then exits 0.
  Program print({"--fingerprint", "--dir", dir.Path()}, {});
  EXPECT_EQ(print.Wait(), 0) << print.Err();
  EXPECT_EQ(print.Out(), groups[1] + "\n");
}

/// A client on the wire inside TLS, as far as a log-in goes: the handshake,
/// the server's fingerprint, and the log-in request with its reply.
class TlsWireClient {
 public:
  // Members are initialised in declaration order, so fd_ holds the connected socket before
  // session_ is built on it. reader_ gets its handler in the body, before any bytes are fed.
  explicit TlsWireClient(uint16_t port) : fd_(hx::test::ConnectLoopback(port)), session_(fd_) {
    // Each complete packet the reader decodes is queued, and Login reads the first one.
    reader_.OnPacket = [this](void*, std::unique_ptr<hx::TgStream>& packet) { packets_.push_back(std::move(packet)); };
  }
  // The destructor closes the socket, and copying is deleted so two objects never close the same
  // descriptor.
  ~TlsWireClient() { ::close(fd_); }
  TlsWireClient(const TlsWireClient&) = delete;
  TlsWireClient& operator=(const TlsWireClient&) = delete;

  // The handshake is bounded by kWaitMillis, and Fingerprint is only meaningful after it succeeds.
  bool Handshake() { return session_.Handshake(kWaitMillis); }
  std::string Fingerprint() { return session_.Channel().PeerFingerprint(); }

  /// True when the reply's RESULT is 1.
  bool Login(const std::string& name, const std::string& password) {
    // The request carries ID 1, TYPE LOGIN and both credentials. It is serialised to a packet and
    // sent through the session, which encrypts it.
    hx::TmList request;
    request.AddInteger("ID", 1);
    request.AddString("TYPE", "LOGIN");
    request.AddString("USERNAME", name);
    request.AddString("PASSWORD", password);
    hx::TgStream packet;
    request.SaveToStream(packet);
    if (!session_.Send(packet.Memory(), static_cast<size_t>(packet.Size()))) return false;
    // The deadline is fixed once, and each pass polls only for the time left. Received ciphertext
    // is decrypted into plain and fed to the reader, which may complete a packet. A timeout, a
    // closed socket, or a session that closes without any queued packet returns false.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMillis);
    while (packets_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      std::vector<uint8_t> plain;
      const bool open = session_.Receive(buffer, static_cast<size_t>(n), plain);
      if (!plain.empty()) reader_.Feed(plain.data(), static_cast<int64_t>(plain.size()));
      if (!open && packets_.empty()) return false;
    }
    hx::TmList reply;
    // Only the first queued packet is read. A RESULT of 1 means the log-in succeeded, and a
    // missing RESULT counts as 0.
    return reply.LoadFromStream(*packets_.front()) && reply.GetByteByName("RESULT", 0) == 1;
  }

 private:
  // fd_ must stay declared before session_, because session_ is constructed from it.
  int fd_;
  hx::test::TlsClientSession session_;
  hx::TByteReader reader_;
  std::deque<std::unique_ptr<hx::TgStream>> packets_;
};

// Encryption on: the teacher's console speaks TLS on the port the plain
// students use, sees the fingerprint the log shows, and logs in.
TEST(HeadlessProgram, UnderOnATeacherOverTlsLogsInBesideAPlainStudent) {
  ScratchDir dir;
  Program p(FreePorts(dir, "on"), {"LUMORA_PASSWORD=classpw"});
  Ports ports = WaitListening(p);
  ASSERT_NE(ports.message, 0) << p.Err();
  std::vector<std::string> groups;
  ASSERT_TRUE(p.WaitForLine(std::regex(R"(fingerprint is ((?:[0-9A-F]{4} ){15}[0-9A-F]{4})$)"), &groups)) << p.Err();

  // The TLS teacher uses the same message port as the plain student below, so one port serves both
  // kinds of connection in "on" mode.
  TlsWireClient teacher(ports.message);
  ASSERT_TRUE(teacher.Handshake());
  // The peer fingerprint seen in the handshake equals the logged groups once NormalizeFingerprint
  // has been applied to them.
  EXPECT_EQ(teacher.Fingerprint(), hx::NormalizeFingerprint(groups[1]));
  EXPECT_TRUE(teacher.Login("admin", "classpw"));
  ClassroomClient ann(ports.message);
  EXPECT_TRUE(ann.Login("ann", ""));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(login: admin from 127\.0\.0\.1 \(teacher\)$)"))) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(login: ann from 127\.0\.0\.1$)"))) << p.Err();
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

// Encryption required: a plain student is closed before it logs in, and a
// second one within the minute adds no line; the teacher over TLS gets in.
TEST(HeadlessProgram, RequiredRefusesAPlainStudentWithOneLogLine) {
  ScratchDir dir;
  Program p(FreePorts(dir, "required"), {"LUMORA_PASSWORD=classpw"});
  Ports ports = WaitListening(p);
  ASSERT_NE(ports.message, 0) << p.Err();
  // Both plain attempts are closed without a log-in. The count below expects a single refusal line
  // for the two attempts together.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClassroomClient ann(ports.message);
    EXPECT_FALSE(ann.Login("ann", "")) << attempt;
    EXPECT_TRUE(ann.WaitClosed()) << attempt;
  }
  TlsWireClient teacher(ports.message);
  ASSERT_TRUE(teacher.Handshake());
  EXPECT_TRUE(teacher.Login("admin", "classpw"));
  ASSERT_TRUE(p.WaitForLine(std::regex(R"(login: admin from 127\.0\.0\.1 \(teacher\)$)"))) << p.Err();
  const std::regex refused(
      R"(connections refused: 1 from 127\.0\.0\.1 on the message channel \(plain connection while encryption is required\)$)");
  int lines = 0;
  // Each standard error line matching the refusal is counted once, so a second line for the second
  // attempt would make the count 2.
  for (const std::string& line : p.ErrLines()) lines += std::regex_search(line, refused) ? 1 : 0;
  EXPECT_EQ(lines, 1) << p.Err();
  EXPECT_EQ(p.Err().find("login: ann"), std::string::npos);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

TEST(HeadlessProgram, TakenPortFailsWithOneLine) {
  ScratchDir dir;
  // The busy socket holds its port open, so the server's bind on that message port fails.
  ListeningSocket busy;
  Program p({"--headless", "--dir", dir.Path(), "--message-port", std::to_string(busy.Port()), "--audio-port", "0"},
            {"LUMORA_PASSWORD=pw"});
  // The exit code must be neither 0 nor -1.
  const int code = p.Wait();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  std::vector<std::string> lines = p.ErrLines();
  // Exactly one standard error line is expected, and it names the port and the system's "Address
  // already in use" text.
  ASSERT_EQ(lines.size(), 1u) << p.Err();
  EXPECT_NE(lines[0].find(std::to_string(busy.Port())), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Address already in use"), std::string::npos) << lines[0];
}

TEST(HeadlessProgram, BadArgumentsAndDamagedSettingsEndAtOnce) {
  ScratchDir dir;
  {
    // An argument error exits with 2 before anything starts, while damaged settings exit with 1,
    // so the two failures can be told apart.
    Program p({"--headless", "--message-port", "99999"}, {});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Err().find("port out of range"), std::string::npos) << p.Err();
  }
  // A settings file of 400 'x' bytes is rejected as "Invalid file type" instead of being
  // overwritten.
  dir.Write("lumora.vfg", std::string(400, 'x'));
  Program p(FreePorts(dir, "off"), {});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("Invalid file type"), std::string::npos) << p.Err();
}


// As the service runs it: the password generated into its file, shown
// nowhere else (standard output included), and read from it at the next
// start; a systemd credential wins over the file.
TEST(HeadlessProgram, PasswordFileAndCredentialAsTheServiceUsesThem) {
  ScratchDir dir;
  std::vector<std::string> args = FreePorts(dir, "off");
  // These extra arguments make the program read the password from a file, as a service does, and
  // keep it from announcing the class.
  args.insert(args.end(), {"--password-file", dir.File("teacher-password"), "--no-announce"});
  std::string password;
  {
    Program p(args, {});
    ASSERT_NE(WaitListening(p).message, 0) << p.Err();
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    EXPECT_TRUE(p.WaitForLine(std::regex("generated the teacher's password into .*teacher-password")));
    // ReadSecretFile returns an optional, and value_or("") turns a missing file into the empty
    // string that the next assertion rejects.
    password = ReadSecretFile(dir.File("teacher-password")).value_or("");
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(p.Out(), "");
    EXPECT_EQ(p.Err().find(password), std::string::npos);
  }
  {
    Program p(args, {});
    Ports ports = WaitListening(p);
    ASSERT_NE(ports.message, 0) << p.Err();
    ClassroomClient teacher(ports.message);
    EXPECT_TRUE(teacher.Login("admin", password));
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    EXPECT_EQ(p.Out(), "");
  }
  ::mkdir(dir.File("creds").c_str(), 0700);
  dir.Write("creds/teacher-password", "credential-pw\n");
  Program p(args, {"CREDENTIALS_DIRECTORY=" + dir.File("creds")});
  Ports ports = WaitListening(p);
  ASSERT_NE(ports.message, 0) << p.Err();
  ClassroomClient teacher(ports.message);
  EXPECT_TRUE(teacher.Login("admin", "credential-pw"));
  ClassroomClient old(ports.message);
  EXPECT_FALSE(old.Login("admin", password));
  EXPECT_TRUE(p.WaitForLine(std::regex("credential \"teacher-password\"")));
  EXPECT_EQ(p.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace lumora::test
