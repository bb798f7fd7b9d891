// TSimStudent: one simulated student, set up as a student program sets up
// its two requests (messages and audio, tmSingleSession, so that every event
// runs on the main thread of the process's message loop). It logs in, counts
// the pictures and voice blocks it receives, checks the order of marked
// voice blocks (see SimVoice.h), asks questions when told to, and while it
// holds the microphone sends the test tone at the real rate. Told to, it
// follows the live screen as a light receiver: each "LIVE" update is checked
// (its layout, not its pixels: two hundred students in one process measure
// the server, not the tile decoder), counted, timed and answered.
//
// Threads: everything runs on the main thread; many students share one loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HxVariant.h"
#include "SimTrust.h"
#include "SimVoice.h"

namespace hx {
class TClientNative;
class TRequest;
}  // namespace hx

namespace lmsim {

/// Where the class is, and how it is reached.
struct TServerAddress {
  std::string host = "127.0.0.1";
  uint16_t messagePort = 9990;
  uint16_t audioPort = 9991;
  /// Both channels in plain Halvex, for a server without TLS; otherwise both
  /// are encrypted and the server checked (TSimTrust).
  bool plain = false;
};

/// The address the index-th simulated student connects from when the class
/// server runs on this machine (host is an IPv4 loopback address or
/// "localhost"): 127.2.x.y, one of its own for each of the first 64000
/// students, as the students of a real class have, so that the server's
/// limits per address apply as they would. Empty for another host: the
/// system chooses, and every student comes from this machine's address.
std::string StudentSource(const std::string& host, size_t index);

/// What one student saw.
struct TStudentStats {
  bool loggedIn = false;
  /// Why the log-in failed (empty when it did not).
  std::string refusal;
  /// The connection ended without the student ending it.
  bool lost = false;
  /// Pictures decoded (from the log-in reply and from "PIC" messages) and
  /// their inflated bytes; payloads that did not decode.
  int64_t pictures = 0;
  int64_t pictureBytes = 0;
  int64_t badPictures = 0;
  /// Voice blocks received (teacher's and other students'), their sample
  /// bytes, and the marked blocks' findings.
  int64_t voiceBlocks = 0;
  int64_t voiceBytes = 0;
  int64_t voiceLost = 0;
  int64_t voiceOutOfOrder = 0;
  /// Wideband frames ("WVOC") received, their Opus bytes, and what their
  /// sequence numbers say: frames lost and out of order. Payloads that are
  /// no frame are counted apart.
  int64_t wideFrames = 0;
  int64_t wideBytes = 0;
  int64_t wideLost = 0;
  int64_t wideOutOfOrder = 0;
  int64_t badWideFrames = 0;
  /// The longest time between two voice blocks, milliseconds.
  double worstGapMillis = 0;
  /// The delay of each marked block from its sender, milliseconds.
  std::vector<float> delaysMillis;
  int64_t questionsAsked = 0;
  int64_t toneBlocksSent = 0;
  /// The live screen: whether the student follows it and never answers an
  /// update (stalled); updates with tiles received, their bytes, updates that
  /// did not read, when the first and last came (monotonic nanoseconds), and
  /// each one's lag from the console's capture to its arrival, milliseconds
  /// (meaningful with the console on this machine: one monotonic clock).
  bool liveFollowing = false;
  bool liveStalled = false;
  int64_t liveFrames = 0;
  int64_t liveBytes = 0;
  int64_t liveBad = 0;
  int64_t liveMoves = 0;  // updates that moved pixels (a scroll)
  int64_t liveFirstNanos = 0, liveLastNanos = 0;
  std::vector<float> liveLagMillis;
};

class TSimStudent {
 public:
  /// trust: shared by the class; null: one of the student's own.
  TSimStudent(std::string name, std::string password, const TServerAddress& server,
              std::shared_ptr<TSimTrust> trust = nullptr);
  /// Disconnects both channels (not counted as lost).
  ~TSimStudent();
  TSimStudent(const TSimStudent&) = delete;
  TSimStudent& operator=(const TSimStudent&) = delete;

  /// Both channels connect from address (numeric; empty: the system
  /// chooses) from the next Login on.
  void SetSource(const std::string& address);
  const std::string& Source() const { return FSource; }

  /// Logs in to the message channel, then to the audio channel with the run
  /// identifier from the reply. False with Stats().refusal set when either
  /// is refused or cannot be reached. Blocks while processing the loop.
  bool Login();
  /// Ends both connections (not counted as lost).
  void Logout();
  bool Connected() const;

  /// Asks the server for the live screen ("@LIVEACK" 0). A stalled student
  /// never answers an update, as a machine that froze: the server holds
  /// everything else back for it.
  void FollowLive(bool stalled);

  /// Sends a "QUESTION" with this text.
  void Ask(const std::string& text);
  /// Gives the microphone back: "VOC_END", and the tone stops.
  void GiveBackMicrophone();
  /// While the student holds the microphone: sends the tone blocks that are
  /// due by now (one every 100 ms since "VOC_OK" true). Called by the class's
  /// timer.
  void SendDueVoice(int64_t nowNanos);
  bool OnAir() const { return FOnAir; }

  const std::string& Name() const { return FName; }
  const std::string& UID() const { return FUID; }
  const TStudentStats& Stats() const { return FStats; }
  /// The names in the log-in reply's "USERS".
  const std::string& UsersAtLogin() const { return FUsers; }

  // ---- Hooks for tests and benchmarks (main thread) -----------------------------
  /// A decoded picture's BMP bytes; fromLogin for the log-in reply's "PIC".
  std::function<void(TSimStudent&, const std::vector<uint8_t>& bmp, bool fromLogin)> OnPicture;
  /// Every received voice block's samples and the sender's name.
  std::function<void(TSimStudent&, const std::string& sender, const std::vector<uint8_t>& samples)> OnVoice;
  /// A server message ("VOC_OK", "LOGIN", ...).
  std::function<void(TSimStudent&, const std::string& command, const hx::Variant& data)> OnServerMsg;
  /// The connection ended without the student ending it.
  std::function<void(TSimStudent&)> OnLost;

 private:
  struct TChannel;
  void Picture(const hx::Variant& payload, bool fromLogin);
  void Voice(const std::string& sender, const hx::Variant& payload);
  /// A wideband frame: counted and its order checked, not played.
  void WideVoice(const hx::Variant& payload);
  void ServerMsg(const std::string& command, const hx::Variant& data);
  void LiveUpdate(const hx::Variant& data);
  void Disconnected();

  std::string FName;
  std::string FPassword;
  std::string FUID;
  std::string FUsers;
  std::string FSource;
  TServerAddress FServer;
  std::shared_ptr<TSimTrust> FTrust;
  /// Why the last check of the message channel's server refused it.
  std::string FTrustProblem;
  std::unique_ptr<TChannel> FMessage;
  std::unique_ptr<TChannel> FAudio;
  TStudentStats FStats;
  TSequenceCheck FSequence;
  TSequenceCheck FWideSequence;
  int64_t FLastVoiceNanos = 0;
  bool FClosing = false;
  bool FOnAir = false;
  int64_t FOnAirSince = 0;
  uint32_t FToneIndex = 0;
};

}  // namespace lmsim
