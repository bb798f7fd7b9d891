// The server program against a peer that abuses TLS itself rather than the
// class's messages: it logs in as a student, then sends KeyUpdate messages
// that ask the server for new keys of its own, each followed by one byte of a
// packet that never ends, and never reads. Each asks the server for an answer
// that can only wait; the server must stop answering after a little and cut
// the peer as it cuts any peer that takes nothing, instead of growing. The
// server's resident memory before and at the cut is printed for the record
// (in a sanitizer build it mostly shows the memory the sanitizer holds back
// after it was freed).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "classroom/ClassroomClient.h"
#include "classroom/ScratchDir.h"
#include "classroom/ServerProcess.h"
#include "support/KeyUpdatePeer.h"

namespace lumora::test {
namespace {

/// A number from /proc/PID/status ("VmRSS:" in KiB, "Threads:"); 0 when
/// unknown.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

TEST(HostileTls, KeyUpdatesFromAPeerThatNeverReadsAreCutNotAnsweredWithoutEnd) {
  ScratchDir dir;
  Ports ports;
  std::unique_ptr<Program> server = StartClassServer(FreePorts(dir, "on"), ports);
  ASSERT_NE(ports.message, 0) << server->Err();

  hx::test::KeyUpdateClient mallory(ports.message);
  ASSERT_TRUE(mallory.Login("mallory", "")) << server->Err();
  const long before = StatusField(server->Pid(), "VmRSS:");
  const long threadsBefore = StatusField(server->Pid(), "Threads:");

  // A list packet of 2 000 000 bytes announced, then its bytes one by one.
  std::vector<uint8_t> packet(4096, 0);
  const uint32_t length = 2000000;
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(length >> (8 * i));
  const std::regex cut(R"(cut: mallory from 127\.0\.0\.1 on the message channel, (\d+) bytes waiting \(nothing taken)");
  std::vector<std::string> groups;
  long atCut = 0, threadsAtCut = 0;
  // The stall timeout is 30 s; before it starts, the system's socket buffers
  // take some megabytes of answers.
  const hx::test::KeyUpdateFlood flood = mallory.Flood(
      packet,
      [&] {
        atCut = StatusField(server->Pid(), "VmRSS:");
        threadsAtCut = StatusField(server->Pid(), "Threads:");
        return server->WaitForLine(cut, &groups, 1);
      },
      180000);
  std::printf("server resident memory: %ld KiB after the log-in, %ld KiB at the cut (threads %ld, %ld), after %zu "
              "key updates\n",
              before, atCut, threadsBefore, threadsAtCut, flood.keyUpdates);
  ASSERT_TRUE(flood.stopped || server->WaitForLine(cut, &groups))
      << flood.keyUpdates << " key updates and no cut\n"
      << server->Err();
  EXPECT_LE(std::stoul(groups[1]), 256u * 1024) << "bytes waiting for the peer";

  // The server goes on serving.
  ClassroomClient ann(ports.message);
  EXPECT_TRUE(ann.Login("ann", "")) << server->Err();
}

}  // namespace
}  // namespace lumora::test
