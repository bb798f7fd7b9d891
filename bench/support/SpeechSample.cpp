/*
 * Makes a sample of spoken English by running espeak-ng as a child process, which writes
 * kSpeechText to a WAV file in a fresh temporary folder. The file's bytes are read back and the
 * folder is removed before anything is checked, so no file is left behind on any path. ReadWave
 * walks the RIFF chunks, and a "fmt " chunk must come before "data". The samples are then
 * converted to -1..1, resampled to the rate asked for and padded with silence.
 */
#include "SpeechSample.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace lumora::bench {

const char* const kSpeechText =
    "She sells sea shells on the sea shore. Six thin fish swim fast, "
    "and the thief sees the sheep.";

namespace {

// p[3] is cast to uint32_t so that shifting it into the top byte does not pass through a signed
// int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::optional<TWave> ReadWave(const std::vector<uint8_t>& bytes) {
  // "RIFF" size "WAVE", then chunks: id (4), length (4), body (padded to even).
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<int> rate;
  // Chunks start after the 12-byte "RIFF" size "WAVE" header.
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint8_t* chunk = bytes.data() + at;
    const size_t length = Le32(chunk + 4);
    // This is what follows this chunk's 8-byte header; the loop condition keeps it from wrapping
    // below zero.
    const size_t available = bytes.size() - at - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // The body must hold the 16 bytes of format fields and fit in the bytes there are.
      if (length < 16 || length > available) return std::nullopt;
      const uint16_t format = Le16(chunk + 8), channels = Le16(chunk + 10), bits = Le16(chunk + 22);
      if (format != 1 || channels != 1 || bits != 16) return std::nullopt;
      rate = static_cast<int>(Le32(chunk + 12));
      if (*rate <= 0 || *rate > 384000) return std::nullopt;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A data chunk with no earlier fmt chunk has no rate to go with its samples.
      if (!rate) return std::nullopt;
      // A writer that streamed may leave the length unknown (too large):
      // take what is there.
      const size_t body = std::min(length, available) & ~size_t{1};
      // The body was rounded down to even above, so the last sample is whole: a length of 1001
      // with 2000 bytes available gives 1000 bytes, 500 samples.
      TWave wave;
      wave.rate = *rate;
      wave.samples.resize(body / 2);
      for (size_t i = 0; i < wave.samples.size(); ++i)
        wave.samples[i] = static_cast<int16_t>(Le16(chunk + 8 + 2 * i));
      return wave;
    }
    // A chunk after an odd length is padded by one byte, so a length of 5 advances by 14.
    if (length > available) return std::nullopt;
    at += 8 + length + (length & 1);
  }
  // Running out of chunks before a data chunk gives nothing.
  return std::nullopt;
}

std::optional<TSignal> SpeechSample(int rate, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<TSignal> {
    if (error) *error = why;
    return std::nullopt;
  };
  // mkdtemp fills in the XXXXXX in place, so folder holds the real path afterwards.
  char folder[] = "/tmp/lumora-speech-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return fail("no temporary folder");
  const std::string path = std::string(folder) + "/speech.wav";
  std::vector<std::string> args = {"espeak-ng", "-v", "en", "-s", "150", "-w", path, kSpeechText};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's output and messages go to /dev/null so they do not mix with the benchmark's
  // printout.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // It ran only when the spawn succeeded, the child was reaped and it exited with status 0.
  const bool ran = spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A missing file reads as no bytes.
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!ran) return fail("espeak-ng could not be run");
  const std::optional<TWave> wave = ReadWave(bytes);
  if (!wave || wave->samples.empty()) return fail("espeak-ng wrote no 16-bit mono WAV");
  TSignal speech = Resample(FromPcm16(wave->samples), wave->rate, rate);
  // Three tenths of a second: 4800 samples at 16 kHz.
  const size_t pause = static_cast<size_t>(rate) * 3 / 10;
  speech.insert(speech.begin(), pause, 0.0f);
  speech.insert(speech.end(), pause, 0.0f);
  return speech;
}

}  // namespace lumora::bench
