// The class simulator: its command line, accounts, voice marks and order
// check, summary and exit status, and the program itself with a few students
// against the classroom server program started headless on free ports.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <thread>
#include <regex>
#include <stdexcept>

#include "EpollLoop.h"
#include "LiveScreen.h"
#include "SimArgs.h"
#include "SimClass.h"
#include "SimVoice.h"
#include "Stowbox.h"
#include "uDM.h"
#include "HxTlsIdentity.h"
#include "SimTrust.h"
#include "classroom/FakeClassServers.h"
#include "classroom/Participant.h"
#include "classroom/ServerProcess.h"

namespace {

using lmsim::ParseSimArgs;
using lmsim::TSimArgs;

// ---- Command line -----------------------------------------------------------------------------------

TEST(LmSimArgs, ReadsEveryOption) {
  // Both option forms are accepted and can be mixed: "--name value" and "--name=value" (the
  // duration and audio port use the second form), and every option can appear in any order.
  const TSimArgs a = ParseSimArgs({"--host", "10.0.0.5", "--students", "500", "--accounts", "acc.txt",
                                   "--ask-every", "2.5", "--duration=60", "--message-port", "7000",
                                   "--audio-port=7001"});
  EXPECT_EQ(a.host, "10.0.0.5");
  EXPECT_EQ(a.students, 500);
  EXPECT_EQ(a.accountsFile, "acc.txt");
  EXPECT_DOUBLE_EQ(a.askEvery, 2.5);
  EXPECT_DOUBLE_EQ(a.duration, 60);
  EXPECT_EQ(a.messagePort, 7000);
  EXPECT_EQ(a.audioPort, 7001);

  // Encryption is the default; only the bare "--plain" flag turns it off.
  EXPECT_FALSE(a.plain) << "encrypted unless asked";
  EXPECT_TRUE(ParseSimArgs({"--host", "h", "--plain", "--students", "1"}).plain);

  // With neither port given, the parser falls back to 9990 for messages and 9991 for audio. Zero
  // for ask-every and duration stands for the value when the option is absent.
  const TSimArgs d = ParseSimArgs({"--host", "h", "--students", "1"});
  EXPECT_EQ(d.messagePort, 9990);
  EXPECT_EQ(d.audioPort, 9991);
  EXPECT_EQ(d.askEvery, 0);
  EXPECT_EQ(d.duration, 0);
  // "--help" on its own parses without throwing, although host and students are otherwise
  // required.
  EXPECT_TRUE(ParseSimArgs({"--help"}).help);
  EXPECT_FALSE(d.live);

  // Following the live screen, some stalled.
  EXPECT_TRUE(ParseSimArgs({"--host", "h", "--students", "1", "--live"}).live);
  // Giving a stalled count implies "--live", so the flag need not be repeated.
  const TSimArgs stalled = ParseSimArgs({"--host", "h", "--students", "3", "--live-stalled=1"});
  EXPECT_TRUE(stalled.live);
  EXPECT_EQ(stalled.liveStalled, 1);
  // A negative stalled count is a bad command line, reported as std::invalid_argument like every
  // other parse error.
  EXPECT_THROW(ParseSimArgs({"--host", "h", "--students", "3", "--live-stalled", "-1"}), std::invalid_argument);
}

// Each entry must make ParseSimArgs throw std::invalid_argument. The students bounds show the
// accepted range: 0 and 5001 are refused while 500 passed above. The two ports must be given
// together and each must lie in 1..65535.
TEST(LmSimArgs, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                                              // nothing
      {"--students", "3"},                                             // no host
      {"--host", "h"},                                                 // no students
      {"--host", "h", "--students", "0"},                              // too few
      {"--host", "h", "--students", "5001"},                           // too many
      {"--host", "h", "--students", "3x"},                             // not a number
      {"--host", "h", "--students", "-1"},                             // negative
      {"--host", "h", "--students"},                                   // value missing
      {"--host", "", "--students", "2"},                               // empty host
      {"--host", "h", "--students", "2", "--ask-every", "-1"},         // negative seconds
      {"--host", "h", "--students", "2", "--duration", "nan"},         // not a time
      {"--host", "h", "--students", "2", "--message-port", "7000"},    // one port alone
      {"--host", "h", "--students", "2", "--audio-port", "7001"},      // the other alone
      {"--host", "h", "--students", "2", "--message-port", "0", "--audio-port", "1"},      // port 0
      {"--host", "h", "--students", "2", "--message-port", "70000", "--audio-port", "1"},  // too big
      {"--host", "h", "--students", "2", "--teacher"},                 // unknown
  };
  // The arguments are joined with spaces only so that a failing case names itself in the test
  // output.
  for (const auto& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_THROW(ParseSimArgs(args), std::invalid_argument) << line;
  }
}

TEST(LmSimArgs, AccountsComeFirstThenGeneratedNames) {
  lumora::test::ScratchDir dir;
  // One line of this file exercises each rule. The CRLF ending is trimmed ("a1", not "a1\r"), a
  // line with no '=' is skipped, and an empty name is skipped. The split is at the first '=', so
  // "bob=b=2" gives password "b=2". Two accounts remain.
  dir.Write("acc.txt", "ann=a1\r\nno equals sign\n=nameless\nbob=b=2\n");
  const std::vector<lmsim::TAccount> accounts = lmsim::LoadAccounts(dir.File("acc.txt"));
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[1].password, "b=2");
  // ClassList puts the listed accounts first and fills the rest with generated names. Those names
  // carry the student's 1-based position padded to three digits, so index 2 becomes "student003",
  // with an empty password. Asking for fewer students than there are accounts truncates the list.
  const std::vector<lmsim::TAccount> list = lmsim::ClassList(accounts, 4);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "ann");
  EXPECT_EQ(list[0].password, "a1");
  EXPECT_EQ(list[2].name, "student003");
  EXPECT_EQ(list[2].password, "");
  EXPECT_EQ(lmsim::ClassList(accounts, 1).size(), 1u);
  // An unreadable accounts file is a std::runtime_error, unlike the std::invalid_argument of a bad
  // command line.
  EXPECT_THROW(lmsim::LoadAccounts(dir.File("missing.txt")), std::runtime_error);
}

// ---- Voice marks and the order check -----------------------------------------------------------------

TEST(LmSimVoice, AMarkedBlockCarriesItsNumberAndTime) {
  // The sequence number and the send time are written into a block of exactly kVoiceBlockBytes and
  // must read back unchanged.
  const std::vector<uint8_t> block = lmsim::MakeMarkedBlock(0x01020304, 0x1122334455667788);
  ASSERT_EQ(block.size(), static_cast<size_t>(lmsim::kVoiceBlockBytes));
  const auto read = lmsim::ReadMarkedBlock(block);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sequence, 0x01020304u);
  EXPECT_EQ(read->sentNanos, 0x1122334455667788);
  // A plain tone block carries no mark, so reading one yields nothing instead of a bogus sequence.
  EXPECT_FALSE(lmsim::ReadMarkedBlock(lmsim::ToneBlock(0)));
  // A block that starts like a marked header but stops after six bytes is refused rather than read
  // past its end.
  EXPECT_FALSE(lmsim::ReadMarkedBlock({'L', 'M', 'S', 'Q', 0, 0}));  // header cut short
  // The tone runs on across blocks: the next block starts where this one ends.
  const auto a = lmsim::ToneBlock(0, 720), b0 = lmsim::ToneBlock(0), b1 = lmsim::ToneBlock(1);
  EXPECT_TRUE(std::equal(b0.begin(), b0.end(), a.begin()));
  EXPECT_TRUE(std::equal(b1.begin(), b1.end(), a.begin() + 360));
}

// Each case feeds sequence numbers in arrival order and checks both counters.
TEST(LmSimVoice, TheOrderCheckCountsLostAndLateBlocks) {
  struct Case {
    const char* what;
    std::vector<uint32_t> received;
    int64_t lost, outOfOrder;
  };
  // Traced through the cases: the first number only sets the start, so joining at 40 loses
  // nothing. A jump from 5 to 9 counts 6, 7 and 8 as lost, giving 3. In {0,2,1,3}, the 1 first
  // counts as lost and is then taken back when it arrives late, leaving lost 0 and out of order 1.
  // A repeat counts as out of order. In {0,3,1}, 1 and 2 are lost, 1 comes back, leaving lost 1
  // and out of order 1.
  const Case cases[] = {
      {"in order", {0, 1, 2, 3}, 0, 0},
      {"joins in the middle", {40, 41, 42}, 0, 0},
      {"one lost", {0, 1, 3}, 1, 0},
      {"several lost", {5, 9}, 3, 0},
      {"swapped pair", {0, 2, 1, 3}, 0, 1},
      {"repeated", {0, 1, 1, 2}, 0, 1},
      {"late beyond the gap", {0, 3, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    lmsim::TSequenceCheck check;
    for (uint32_t n : c.received) check.Take(n);
    EXPECT_EQ(check.Lost(), c.lost) << c.what;
    EXPECT_EQ(check.OutOfOrder(), c.outOfOrder) << c.what;
  }
  // A gap of four billion is counted as a single difference: one less than the jump. The result
  // exceeds 32 bits, which is why Lost returns a 64-bit count.
  lmsim::TSequenceCheck huge;  // a wild jump is counted without remembering every number
  huge.Take(0);
  huge.Take(4000000000u);
  EXPECT_EQ(huge.Lost(), 3999999999);
}

// ---- Summary and exit status -------------------------------------------------------------------------

TEST(LmSimSources, EachStudentOfALocalClassHasAnAddressOfItsOwn) {
  const struct {
    const char* host;
    size_t index;
    const char* source;
  } cases[] = {
      {"127.0.0.1", 0, "127.2.0.1"},     {"127.0.0.1", 249, "127.2.0.250"}, {"127.0.0.1", 250, "127.2.1.1"},
      {"localhost", 4999, "127.2.19.250"}, {"127.5.5.5", 1, "127.2.0.2"},   {"127.0.0.1", 64000, ""},
      {"10.0.0.5", 0, ""},               {"::1", 0, ""},                   {"teacher-pc", 0, ""},
  };
  // The host and index are streamed on failure so the mismatched row can be identified.
  for (const auto& c : cases) EXPECT_EQ(lmsim::StudentSource(c.host, c.index), c.source) << c.host << " " << c.index;
}

// Summarize takes the students' stats and their names in the same order.
TEST(LmSimSummary, AddsUpTheStudentsAndFailsOnRefusalsAndLosses) {
  lmsim::TStudentStats ann, bob, carl;
  ann.loggedIn = bob.loggedIn = true;
  ann.pictures = 3;
  ann.pictureBytes = 300;
  bob.pictures = 1;
  bob.pictureBytes = 100;
  ann.voiceBlocks = 50;
  bob.voiceBlocks = 47;
  bob.voiceLost = 3;
  bob.worstGapMillis = 250;
  ann.wideFrames = 250;
  bob.wideFrames = 240;
  bob.wideLost = 10;
  bob.wideOutOfOrder = 2;
  bob.badWideFrames = 1;
  ann.delaysMillis = {1, 2, 3, 4};
  bob.delaysMillis = {5, 100};
  carl.refusal = "message channel: wrong password";
  // Carl never logged in, so his zero pictures and zero voice blocks are left out of the minimums.
  // That is why the minimums are 1 and 47, not 0. Byte and loss counts are sums, the gap and delay
  // figures are maxima over every student, and each refusal is prefixed with its student's name.
  const lmsim::TClassSummary s = lmsim::Summarize({&ann, &bob, &carl}, {"ann", "bob", "carl"});
  EXPECT_EQ(s.students, 3);
  EXPECT_EQ(s.loggedIn, 2);
  EXPECT_EQ(s.minPictures, 1);
  EXPECT_EQ(s.maxPictures, 3);
  EXPECT_EQ(s.pictureBytes, 400);
  EXPECT_EQ(s.minVoiceBlocks, 47);
  EXPECT_EQ(s.voiceLost, 3);
  EXPECT_EQ(s.worstGapMillis, 250);
  EXPECT_EQ(s.worstDelayMillis, 100);
  EXPECT_EQ(s.refusals, std::vector<std::string>{"carl: message channel: wrong password"});
  // One refusal is enough to fail the run.
  EXPECT_EQ(lmsim::ExitStatus(s), 1);
  const std::string text = lmsim::FormatSummary(s);
  EXPECT_NE(text.find("students: 3, logged in: 2, refused or unreachable: 1, lost connection: 0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("pictures per student: 1 to 3"), std::string::npos) << text;
  EXPECT_NE(text.find("lost: 3, out of order: 0, worst gap: 250 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("refused: carl: message channel: wrong password"), std::string::npos) << text;
  // Wideband frames are totalled across students: 250 + 240 = 490.
  EXPECT_NE(text.find("wideband frames: 490 in all, lost: 10, out of order: 2, malformed: 1"), std::string::npos)
      << text;

  // Everybody in and nobody lost: success; one loss: failure.
  const lmsim::TClassSummary good = lmsim::Summarize({&ann, &bob}, {"ann", "bob"});
  EXPECT_EQ(lmsim::ExitStatus(good), 0);
  bob.lost = true;
  EXPECT_EQ(lmsim::ExitStatus(lmsim::Summarize({&ann, &bob}, {"ann", "bob"})), 1);
  // An empty class has nothing to fail, so it succeeds.
  EXPECT_EQ(lmsim::ExitStatus(lmsim::Summarize({}, {})), 0);
}

// Frames a second per receiver is (frames - 1) over the seconds between the first and last update.
// Ann gets 20/1 = 20 and bob 10/1 = 10. The median of the two is 20, so with an even count the
// upper middle value is taken. Lag percentiles pool every follower's samples, {10,20,30,40,500},
// giving a median of 30 and a p95 of 500.
TEST(LmSimSummary, TheLiveScreenCountsFollowersNotStalledStudents) {
  lmsim::TStudentStats ann, bob, carl, dan;
  ann.loggedIn = bob.loggedIn = carl.loggedIn = dan.loggedIn = true;
  // ann: 21 updates over 1 s; bob: 11 over 1 s; carl stalled; dan does not follow.
  ann.liveFollowing = bob.liveFollowing = carl.liveFollowing = true;
  ann.liveFrames = 21;
  ann.liveFirstNanos = 1'000'000'000;
  ann.liveLastNanos = 2'000'000'000;
  bob.liveFrames = 11;
  bob.liveFirstNanos = 5'000'000'000;
  bob.liveLastNanos = 6'000'000'000;
  carl.liveStalled = true;
  carl.liveFrames = 1;
  ann.liveLagMillis = {10, 20, 30};
  bob.liveLagMillis = {40, 500};
  const lmsim::TClassSummary s = lmsim::Summarize({&ann, &bob, &carl, &dan}, {"ann", "bob", "carl", "dan"});
  // Only following students who are not stalled count as receivers. Dan, who does not follow,
  // appears in neither count.
  EXPECT_EQ(s.liveReceivers, 2);
  EXPECT_EQ(s.liveStalled, 1);
  EXPECT_DOUBLE_EQ(s.minLiveFps, 10);
  EXPECT_DOUBLE_EQ(s.medianLiveFps, 20);
  EXPECT_DOUBLE_EQ(s.medianLagMillis, 30);
  EXPECT_DOUBLE_EQ(s.p95LagMillis, 500);
  const std::string text = lmsim::FormatSummary(s);
  EXPECT_NE(text.find("live screen: 2 receivers (1 more stalled), frames a second per receiver: fewest 10.0, "
                      "median 20.0; lag: median 30 ms, p95 500 ms"),
            std::string::npos)
      << text;
  // Without followers the line is left out.
  EXPECT_EQ(lmsim::FormatSummary(lmsim::Summarize({&dan}, {"dan"})).find("live screen"), std::string::npos);
}

// ---- The program -----------------------------------------------------------------------------------------

/// Runs program with args and the file input on its standard input (when
/// given); its exit status and standard output.
std::pair<int, std::string> RunProgram(const char* program, const std::vector<std::string>& args,
                                const std::string& input = "") {
  // The child's standard output goes to a scratch file that is read back after the child exits.
  // Its standard error is discarded. Note that input is the name of a file to open as standard
  // input, not the text to feed it.
  lumora::test::ScratchDir out;
  const std::string outFile = out.File("out.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // The argument strings are copied into store so that argv can hold writable pointers to them,
  // and they stay alive until posix_spawn has run.
  std::vector<std::string> store = {program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A spawn failure is thrown, so the test fails loudly instead of waiting on pid 0.
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error(std::string("spawn ") + program);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The output is read only after waitpid returns, so everything the child wrote is already in the
  // file.
  std::ifstream in(outFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Like a shell, a child killed by a signal reports 128 plus the signal number, keeping it apart
  // from ordinary exit codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// The simulator runs with no standard input redirect.
std::pair<int, std::string> RunLmSim(const std::vector<std::string>& args) { return RunProgram(LMSIM_PROGRAM, args); }

// The password arrives on standard input with a trailing newline. The stored value keeps its inner
// space but drops the newline.
TEST(LmConnect, StoresTheConsolesLogInWithThePasswordFromStandardInput) {
  lumora::test::ScratchDir dir;
  dir.Write("password", "s3cret pass\n");
  ASSERT_EQ(RunProgram(LMCONNECT_PROGRAM, {dir.Path(), "192.0.2.7"}, dir.File("password")).first, 0);
  hx::TStowbox store;
  store.SetFileName(dir.File(lmadmin::kSettingsFileName));
  store.Open(false);
  // The form the console's log-in dialog reads: [host, "admin", password].
  EXPECT_EQ(store.ReadValue(lmadmin::kConnectKey, hx::Variant::Null()),
            hx::Variant::ArrayOf({hx::Variant("192.0.2.7"), hx::Variant("admin"), hx::Variant("s3cret pass")}));
  store.Close(false);
  // Without a host argument the tool exits with status 2.
  EXPECT_EQ(RunProgram(LMCONNECT_PROGRAM, {dir.Path()}).first, 2);  // no host
}

/// A teacher's "@LIVE" frame of a 32 x 16 screen of 16-pixel tiles: the
/// whole of it in one colour (reset), or its first tile in another.
hx::Variant LiveFrame(uint32_t sequence, uint8_t colour) {
  // Sequence 1 sets the reset flag and sends both 16-pixel tiles of the 32-pixel-wide screen,
  // which covers all of it. Every later frame sends tile 0 alone. The capture time is taken from
  // the simulator's own monotonic clock so that receivers can work out the lag on the same clock.
  lumora::TLiveHeader h;
  h.flags = sequence == 1 ? lumora::kLiveFlagReset : 0;
  h.session = 9;
  h.sequence = sequence;
  h.width = 32;
  h.height = 16;
  h.tileSide = 16;
  h.captureMicros = static_cast<uint64_t>(lmsim::MonotonicNanos() / 1000);
  h.tileCount = sequence == 1 ? 2 : 1;
  std::vector<uint8_t> out;
  lumora::WriteLiveHeader(h, out);
  const uint8_t pixel[3] = {colour, colour, colour};
  // Each tile is a Solid record whose one pixel is three bytes of the given colour.
  for (uint32_t i = 0; i < h.tileCount; ++i) lumora::WriteTileRecord(i, lumora::TTileCodec::Solid, pixel, 3, out);
  return hx::Variant::ByteArray(out.data(), out.size());
}

TEST(LmSimLive, FollowersGetEveryUpdateWhileAStalledStudentGetsOnlyTheFirst) {
  hx::EpollLoop loop;
  lumora::test::ScratchDir dir;
  dir.Write("usernames.txt", "");
  lumora::test::Ports ports;
  // A message port of 0 means the server never reported listening, and its error output is shown.
  std::unique_ptr<lumora::test::Program> server = lumora::test::StartClassServer(lumora::test::FreePorts(dir), ports);
  ASSERT_NE(ports.message, 0) << server->Err();
  lumora::test::Participant teacher("admin", lumora::test::kClassPassword, ports);
  teacher.Login();

  // ClassList with no accounts yields student001 to student003, all logged in here.
  lmsim::TSimClass simClass({"127.0.0.1", ports.message, ports.audio, false}, lmsim::ClassList({}, 3), 0);
  ASSERT_EQ(simClass.LoginAll(), 3);
  // With one student stalled, the next lines show that it is index 0. Indices 1 and 2 follow the
  // screen.
  simClass.FollowLive(1);
  auto frames = [&](size_t i) { return simClass.Students()[i]->Stats().liveFrames; };
  // The whole screen, then four changes, each sent once the followers drew
  // the last one.
  constexpr int kFrames = 5;
  // The next frame is not sent until both followers have counted the previous one. That keeps each
  // follower's count equal to the sequence number at every step.
  for (uint32_t sequence = 1; sequence <= kFrames; ++sequence) {
    teacher.message->SendClientMsg(std::string(lumora::kMsgLive), LiveFrame(sequence, static_cast<uint8_t>(sequence)));
    ASSERT_TRUE(lumora::test::Pump([&] { return frames(1) == sequence && frames(2) == sequence; })) << sequence;
  }
  // The stalled student got the screen of its first update and nothing since;
  // the summary counts the followers.
  EXPECT_EQ(frames(0), 1);
  const lmsim::TClassSummary s = simClass.Summary();
  EXPECT_EQ(s.liveReceivers, 2);
  EXPECT_EQ(s.liveStalled, 1);
  EXPECT_EQ(s.liveBad, 0);
  EXPECT_GT(s.minLiveFps, 0);
  EXPECT_GE(s.medianLagMillis, 0);
  // The test logs everyone out before the loop and the server go away.
  simClass.LogoutAll();
}

// The server knows ann with password a1, and the accounts file gives her the same password. The
// other three students are generated names.
TEST(LmSimProgram, AFewStudentsSpendTimeInClassAndReport) {
  lumora::test::ScratchDir dir;
  dir.Write("usernames.txt", "ann=a1\n");
  lumora::test::Program server(lumora::test::FreePorts(dir), {"LUMORA_PASSWORD=classpw"});
  const lumora::test::Ports ports = lumora::test::WaitListening(server);
  ASSERT_NE(ports.message, 0) << server.Err();
  dir.Write("acc.txt", "ann=a1\n");

  const auto [status, out] =
      RunLmSim({"--host", "127.0.0.1", "--students", "4", "--accounts", dir.File("acc.txt"), "--ask-every", "0.5",
                "--duration", "2", "--message-port", std::to_string(ports.message), "--audio-port",
                std::to_string(ports.audio)});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("students: 4, logged in: 4, refused or unreachable: 0, lost connection: 0"), std::string::npos)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(questions asked: (\d+))"))) << out;
  // Four students asking every half second for two seconds must produce at least four questions
  // between them.
  EXPECT_GE(std::stoi(m[1]), 4) << out;  // every student asked at least once in two seconds
  // Each student from a loopback address of its own.
  EXPECT_TRUE(server.WaitForLine(std::regex(R"(login: student004 from 127\.2\.0\.4$)")));
  EXPECT_TRUE(server.WaitForLine(std::regex("login: ann from")));

  // A wrong password for a listed account: refused, reported, exit status 1.
  dir.Write("acc.txt", "ann=wrong\n");
  // Of the two students, ann is refused and student002 logs in, so the summary reads 1 and 1 and
  // the run exits 1.
  const auto [refusedStatus, refusedOut] =
      RunLmSim({"--host", "127.0.0.1", "--students", "2", "--accounts", dir.File("acc.txt"), "--duration", "0.2",
                "--message-port", std::to_string(ports.message), "--audio-port", std::to_string(ports.audio)});
  EXPECT_EQ(refusedStatus, 1) << refusedOut;
  EXPECT_NE(refusedOut.find("logged in: 1, refused or unreachable: 1"), std::string::npos) << refusedOut;
  EXPECT_NE(refusedOut.find("refused: ann: message channel:"), std::string::npos) << refusedOut;

  // A bad command line.
  EXPECT_EQ(RunLmSim({"--host", "127.0.0.1"}).first, 2);
}

// With an empty system-wide list, a host's first certificate is trusted and remembered. Host names
// are compared ignoring case, so "TEACHER" is the same host. A later different fingerprint is
// refused with a message naming the new fingerprint and the remembered one. OnFirstUse fires once
// for that host.
TEST(LmSimTrust, TheFirstCertificateOfAHostIsTrustedWhereNothingIsPinnedSystemWide) {
  lumora::test::ScratchDir dir;
  const std::string a = lumora::test::TestFingerprint(0), b = lumora::test::TestFingerprint(1);
  lmsim::TSimTrust trust(dir.File("system"));
  std::vector<std::string> announced;
  trust.OnFirstUse = [&](const std::string& host, const std::string&) { announced.push_back(host); };
  std::string problem;
  EXPECT_TRUE(trust.Check("teacher", a, problem));
  EXPECT_TRUE(trust.Check("TEACHER", a, problem)) << "the same host";
  EXPECT_FALSE(trust.Check("teacher", b, problem));
  EXPECT_NE(problem.find(hx::FormatFingerprint(b) + ", not " + hx::FormatFingerprint(a)), std::string::npos)
      << problem;
  EXPECT_EQ(announced, std::vector<std::string>{"teacher"});
}

// The system file holds "host fingerprint" lines. A pinned fingerprint is accepted under any host
// name, while any other certificate is refused outright, with a message naming the file. Nothing
// is ever trusted on first use here, so OnFirstUse never fires.
TEST(LmSimTrust, WhereServersArePinnedSystemWideNoOtherIsTrusted) {
  lumora::test::ScratchDir dir;
  const std::string a = lumora::test::TestFingerprint(0), b = lumora::test::TestFingerprint(1);
  dir.Write("system", "lab " + a + "\n");
  lmsim::TSimTrust trust(dir.File("system"));
  std::vector<std::string> announced;
  trust.OnFirstUse = [&](const std::string& host, const std::string&) { announced.push_back(host); };
  std::string problem;
  EXPECT_FALSE(trust.Check("LAB", b, problem)) << "pinned system-wide";
  EXPECT_NE(problem.find(hx::FormatFingerprint(b) + ", not " + hx::FormatFingerprint(a)), std::string::npos)
      << problem;
  EXPECT_TRUE(trust.Check("lab", a, problem));
  // Another name of the pinned server (its address) is the same server; any
  // other certificate is refused, never trusted on first use.
  EXPECT_TRUE(trust.Check("10.0.0.5", a, problem));
  EXPECT_FALSE(trust.Check("teacher", b, problem));
  EXPECT_NE(problem.find("none of the servers pinned in " + dir.File("system")), std::string::npos) << problem;
  EXPECT_FALSE(trust.Check("teacher", b, problem)) << "not even the second time";
  EXPECT_TRUE(announced.empty());
}

// Without "--plain" the students connect encrypted to the fake servers. The banner reports both
// ports and the encryption.
TEST(LmSimProgram, EncryptedStudentsTrustTheServerOnFirstUseAndSaySo) {
  lumora::test::TFakeClassServers servers;
  const auto [status, out] =
      RunLmSim({"--host", "127.0.0.1", "--students", "3", "--duration", "0.3", "--message-port",
                std::to_string(servers.message->Port()), "--audio-port", std::to_string(servers.audio->Port())});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("students: 3, logged in: 3, refused or unreachable: 0"), std::string::npos) << out;
  EXPECT_NE(out.find("(messages " + std::to_string(servers.message->Port()) + ", audio " +
                     std::to_string(servers.audio->Port()) + ", encrypted)"),
            std::string::npos)
      << out;
  const std::string trusted = "lmsim: trusting the class server at 127.0.0.1 on first use; its certificate's "
                              "fingerprint is " + hx::FormatFingerprint(lumora::test::TestFingerprint()) + "\n";
  const size_t at = out.find(trusted);
  EXPECT_NE(at, std::string::npos) << out;
  // Three students connect, but the trust notice must appear exactly once for the class.
  EXPECT_EQ(out.find(trusted, at + 1), std::string::npos) << "said once for the class";
  std::unique_ptr<hx::TmList> login = servers.Login();
  ASSERT_TRUE(login);
  // The first login the fake server saw is from the first generated student.
  EXPECT_EQ(login->GetStringByName("USERNAME", ""), "student001");
}

TEST(LmSimProgram, StudentsWhoLoseTheServerFailTheRun) {
  lumora::test::ScratchDir dir;
  // The server is held by pointer so that the stopper thread can stop it while the simulator is
  // running.
  auto server = std::make_unique<lumora::test::Program>(lumora::test::FreePorts(dir),
                                                        std::vector<std::string>{"LUMORA_PASSWORD=classpw"});
  const lumora::test::Ports ports = lumora::test::WaitListening(*server);
  ASSERT_NE(ports.message, 0) << server->Err();
  // The server goes away one second into a three-second class.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // SIGTERM one second into a three-second class means every student has already logged in and
    // then loses the connection.
    server->Stop(SIGTERM);
  });
  const auto [status, out] = RunLmSim({"--host", "127.0.0.1", "--students", "3", "--duration", "3",
                                       "--message-port", std::to_string(ports.message), "--audio-port",
                                       std::to_string(ports.audio)});
  // The thread is joined before the checks, so it cannot outlive the server it refers to.
  stopper.join();
  EXPECT_EQ(status, 1) << out;
  // All three logged in and all three lost the connection, and any lost connection makes the exit
  // status 1.
  EXPECT_NE(out.find("logged in: 3, refused or unreachable: 0, lost connection: 3"), std::string::npos) << out;
}

}  // namespace
