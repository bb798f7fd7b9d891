// TSimClass: a class of simulated students on the process's message loop,
// the timer that makes them ask and talk, and the summary of what they saw.
//
// Threads: main thread only (the loop's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LoopTimer.h"
#include "SimArgs.h"
#include "SimStudent.h"

namespace lmsim {

/// The whole class's figures.
struct TClassSummary {
  int students = 0;
  int loggedIn = 0;
  int lost = 0;
  /// "name: reason" for each refused or unreachable student.
  std::vector<std::string> refusals;
  /// Per logged-in student: fewest and most pictures and voice blocks.
  int64_t minPictures = 0, maxPictures = 0;
  int64_t minVoiceBlocks = 0, maxVoiceBlocks = 0;
  int64_t pictureBytes = 0, voiceBytes = 0;
  int64_t badPictures = 0;
  int64_t voiceLost = 0, voiceOutOfOrder = 0;
  /// Wideband frames: in all, lost, out of order, not a frame.
  int64_t wideFrames = 0, wideLost = 0, wideOutOfOrder = 0, badWideFrames = 0;
  double worstGapMillis = 0;
  /// Over every marked voice block of every student; 0 without any.
  double medianDelayMillis = 0, p99DelayMillis = 0, worstDelayMillis = 0;
  int64_t questionsAsked = 0;
  int64_t toneBlocksSent = 0;
  /// The live screen, over the students that follow it and are not
  /// stalled: their number, the stalled ones, frames a second per student
  /// (between its first and last update; fewest and median), the lag over
  /// every update (median and 95th percentile), and the updates that did not
  /// read.
  int liveReceivers = 0, liveStalled = 0;
  double minLiveFps = 0, medianLiveFps = 0;
  double medianLagMillis = 0, p95LagMillis = 0;
  int64_t liveBytes = 0, liveBad = 0, liveMoves = 0;
};

/// Collects the figures of the students.
TClassSummary Summarize(const std::vector<const TStudentStats*>& students,
                        const std::vector<std::string>& names);
/// The summary as the lines lmsim prints.
std::string FormatSummary(const TClassSummary& summary);
/// lmsim's exit status: 1 when a student failed to log in or lost its
/// connection, else 0.
int ExitStatus(const TClassSummary& summary);

class TSimClass {
 public:
  /// askEverySeconds 0: nobody asks.
  TSimClass(const TServerAddress& server, const std::vector<TAccount>& students, double askEverySeconds);
  ~TSimClass();
  TSimClass(const TSimClass&) = delete;
  TSimClass& operator=(const TSimClass&) = delete;

  /// Logs every student in, one after the other (each log-in waits for its
  /// reply, which paces them), then starts the timer. Returns how many got
  /// in.
  int LoginAll();
  /// Ends every connection (not counted as lost).
  void LogoutAll();
  /// Every logged-in student follows the live screen; the first stalled of
  /// them never answer an update.
  void FollowLive(int stalled);

  /// Asked between log-ins; true ends LoginAll early (Ctrl+C).
  std::function<bool()> StopRequested;

  std::vector<std::unique_ptr<TSimStudent>>& Students() { return FStudents; }
  /// What the class trusts; lmsim announces a server trusted on first use.
  TSimTrust& Trust() { return *FTrust; }
  TClassSummary Summary() const;

 private:
  void Tick();

  TServerAddress FServer;
  double FAskEvery;
  std::shared_ptr<TSimTrust> FTrust;
  std::vector<std::unique_ptr<TSimStudent>> FStudents;
  std::vector<int64_t> FNextAsk;
  hx::TLoopTimer FTimer;
};

}  // namespace lmsim
