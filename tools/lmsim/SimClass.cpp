/*
 * Builds a class of simulated students, drives them from one loop timer, and reduces their figures
 * to one class summary. The constructor creates each student with the class's shared trust and an
 * index-based source address; LoginAll logs them in one after another, spreads each student's
 * first question over one period and enables the timer; Tick then sends due tone blocks and due
 * questions for every connected student. Summary gathers each student's stats and name, Summarize
 * totals them, FormatSummary turns the totals into printed lines, and ExitStatus turns them into 0
 * or 1. FNextAsk is filled only by LoginAll.
 */
#include "SimClass.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

namespace lmsim {

namespace {

// The class's timer: voice blocks are 100 ms apart, so it ticks faster than
// that to keep the tone's rhythm.
constexpr std::chrono::milliseconds kTick{20};

// Picks the element at index floor(fraction × size), clamped to the last index, with nth_element.
// This reorders values but keeps their contents, so a second call on the same vector is still
// correct. Example: 10 values at 0.99 gives 9.9, so index 9, the largest; at 0.5 it gives index 5,
// the upper of the two middle values and not their mean. An empty vector gives 0.
double Percentile(std::vector<float>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

}  // namespace

TClassSummary Summarize(const std::vector<const TStudentStats*>& students, const std::vector<std::string>& names) {
  TClassSummary s;
  s.students = static_cast<int>(students.size());
  std::vector<float> delays;
  bool first = true;
  for (size_t i = 0; i < students.size(); ++i) {
    const TStudentStats& st = *students[i];
    // A refusal is recorded even though the student never logged in; "?" stands in when names is
    // shorter than students.
    if (!st.refusal.empty()) s.refusals.push_back((i < names.size() ? names[i] : "?") + ": " + st.refusal);
    if (!st.loggedIn) continue;
    ++s.loggedIn;
    if (st.lost) ++s.lost;
    // The minima and maxima start from the first logged-in student, so the zero defaults never
    // become the minimum; with nobody logged in they stay 0.
    if (first) {
      s.minPictures = s.maxPictures = st.pictures;
      s.minVoiceBlocks = s.maxVoiceBlocks = st.voiceBlocks;
      first = false;
    }
    s.minPictures = std::min(s.minPictures, st.pictures);
    s.maxPictures = std::max(s.maxPictures, st.pictures);
    s.minVoiceBlocks = std::min(s.minVoiceBlocks, st.voiceBlocks);
    s.maxVoiceBlocks = std::max(s.maxVoiceBlocks, st.voiceBlocks);
    s.pictureBytes += st.pictureBytes;
    s.voiceBytes += st.voiceBytes;
    s.badPictures += st.badPictures;
    s.voiceLost += st.voiceLost;
    s.voiceOutOfOrder += st.voiceOutOfOrder;
    s.wideFrames += st.wideFrames;
    s.wideLost += st.wideLost;
    s.wideOutOfOrder += st.wideOutOfOrder;
    s.badWideFrames += st.badWideFrames;
    s.worstGapMillis = std::max(s.worstGapMillis, st.worstGapMillis);
    s.questionsAsked += st.questionsAsked;
    s.toneBlocksSent += st.toneBlocksSent;
    // Delays are pooled over every student, so the median and p99 are taken over all marked
    // blocks, not over per-student averages.
    delays.insert(delays.end(), st.delaysMillis.begin(), st.delaysMillis.end());
  }
  if (!delays.empty()) {
    s.worstDelayMillis = *std::max_element(delays.begin(), delays.end());
    s.medianDelayMillis = Percentile(delays, 0.5);
    s.p99DelayMillis = Percentile(delays, 0.99);
  }
  std::vector<float> rates, lags;
  for (const TStudentStats* st : students) {
    // A second pass over logged-in students that follow the live screen; stalled ones are only
    // counted and add nothing to rates, bytes or lag.
    if (!st->loggedIn || !st->liveFollowing) continue;
    if (st->liveStalled) {
      ++s.liveStalled;
      continue;
    }
    ++s.liveReceivers;
    s.liveBytes += st->liveBytes;
    s.liveBad += st->liveBad;
    s.liveMoves += st->liveMoves;
    const double seconds = static_cast<double>(st->liveLastNanos - st->liveFirstNanos) / 1e9;
    // The rate counts the intervals between the first and last update: 11 frames over 2 s gives 10
    // / 2 = 5 per second. A receiver with fewer than two frames or a zero span adds 0, which pulls
    // the minimum and median down.
    rates.push_back(st->liveFrames >= 2 && seconds > 0 ? static_cast<float>((st->liveFrames - 1) / seconds) : 0.0f);
    lags.insert(lags.end(), st->liveLagMillis.begin(), st->liveLagMillis.end());
  }
  if (!rates.empty()) {
    s.minLiveFps = *std::min_element(rates.begin(), rates.end());
    s.medianLiveFps = Percentile(rates, 0.5);
  }
  if (!lags.empty()) {
    s.medianLagMillis = Percentile(lags, 0.5);
    s.p95LagMillis = Percentile(lags, 0.95);
  }
  return s;
}

std::string FormatSummary(const TClassSummary& s) {
  std::ostringstream out;
  char line[256];
  std::snprintf(line, sizeof line, "students: %d, logged in: %d, refused or unreachable: %zu, lost connection: %d\n",
                s.students, s.loggedIn, s.refusals.size(), s.lost);
  out << line;
  std::snprintf(line, sizeof line, "pictures per student: %lld to %lld (%lld bytes in all, %lld undecodable)\n",
                static_cast<long long>(s.minPictures), static_cast<long long>(s.maxPictures),
                static_cast<long long>(s.pictureBytes), static_cast<long long>(s.badPictures));
  out << line;
  std::snprintf(line, sizeof line,
                "voice blocks per student: %lld to %lld (%lld bytes in all), lost: %lld, out of order: %lld, "
                "worst gap: %.0f ms\n",
                static_cast<long long>(s.minVoiceBlocks), static_cast<long long>(s.maxVoiceBlocks),
                static_cast<long long>(s.voiceBytes), static_cast<long long>(s.voiceLost),
                static_cast<long long>(s.voiceOutOfOrder), s.worstGapMillis);
  out << line;
  // This line is printed only when some wideband payload arrived, well-formed or not.
  if (s.wideFrames > 0 || s.badWideFrames > 0) {
    std::snprintf(line, sizeof line, "wideband frames: %lld in all, lost: %lld, out of order: %lld, malformed: %lld\n",
                  static_cast<long long>(s.wideFrames), static_cast<long long>(s.wideLost),
                  static_cast<long long>(s.wideOutOfOrder), static_cast<long long>(s.badWideFrames));
    out << line;
  }
  // The delay line depends on the worst delay alone, so it is left out when no marked block
  // arrived.
  if (s.worstDelayMillis > 0) {
    std::snprintf(line, sizeof line, "marked voice delay: median %.1f ms, p99 %.1f ms, worst %.1f ms\n",
                  s.medianDelayMillis, s.p99DelayMillis, s.worstDelayMillis);
    out << line;
  }
  // Stalled followers alone are enough to print this line.
  if (s.liveReceivers + s.liveStalled > 0) {
    std::snprintf(line, sizeof line,
                  "live screen: %d receivers (%d more stalled), frames a second per receiver: fewest %.1f, median "
                  "%.1f; lag: median %.0f ms, p95 %.0f ms; %lld bytes, %lld unreadable, %lld moves\n",
                  s.liveReceivers, s.liveStalled, s.minLiveFps, s.medianLiveFps, s.medianLagMillis, s.p95LagMillis,
                  static_cast<long long>(s.liveBytes), static_cast<long long>(s.liveBad),
                  static_cast<long long>(s.liveMoves));
    out << line;
  }
  std::snprintf(line, sizeof line, "questions asked: %lld, tone blocks sent: %lld\n",
                static_cast<long long>(s.questionsAsked), static_cast<long long>(s.toneBlocksSent));
  out << line;
  for (const std::string& refusal : s.refusals) out << "refused: " << refusal << "\n";
  return out.str();
}

// A student that LoginAll never tried, because StopRequested ended it early, also counts as not
// logged in.
int ExitStatus(const TClassSummary& s) { return s.loggedIn < s.students || s.lost > 0 ? 1 : 0; }

TSimClass::TSimClass(const TServerAddress& server, const std::vector<TAccount>& students, double askEverySeconds)
    : FServer(server), FAskEvery(askEverySeconds), FTrust(std::make_shared<TSimTrust>()) {
  for (const TAccount& a : students) {
    FStudents.push_back(std::make_unique<TSimStudent>(a.name, a.password, FServer, FTrust));
    FStudents.back()->SetSource(StudentSource(FServer.host, FStudents.size() - 1));
  }
  // The interval is set here, but the timer stays off until LoginAll.
  FTimer.SetInterval(kTick);
  FTimer.OnTimer = [this](hx::TLoopTimer*) { Tick(); };
}

TSimClass::~TSimClass() {
  // The timer goes off before the students are destroyed, so no Tick reaches a student being torn
  // down; each student's destructor logs it out.
  FTimer.SetEnabled(false);
  FStudents.clear();
}

int TSimClass::LoginAll() {
  int in = 0;
  for (auto& student : FStudents) {
    // Checked before each log-in; once it is true, the remaining students are not tried, yet the
    // timer below still starts.
    if (StopRequested && StopRequested()) break;
    if (student->Login()) ++in;
  }
  // The first questions are spread over one period, so that the class does
  // not ask all at once.
  const int64_t now = MonotonicNanos();
  // The period in nanoseconds: askEvery 30 s gives 3e10, and each student's first question falls
  // at now plus a random offset in [0, 3e10).
  const auto period = static_cast<int64_t>(FAskEvery * 1e9);
  std::mt19937_64 random(std::random_device{}());
  FNextAsk.assign(FStudents.size(), 0);
  for (int64_t& next : FNextAsk)
    next = period > 0 ? now + static_cast<int64_t>(random() % static_cast<uint64_t>(period)) : 0;
  FTimer.SetEnabled(true);
  return in;
}

void TSimClass::LogoutAll() {
  // Disabled first, so that no tone block or question goes to a student while it closes.
  FTimer.SetEnabled(false);
  for (auto& student : FStudents) student->Logout();
}

// The stalled count runs over logged-in students in order: with student 0 refused and stalled 3,
// students 1, 2 and 3 stall. Students that are not logged in take no stalled slot.
void TSimClass::FollowLive(int stalled) {
  int made = 0;
  for (auto& student : FStudents) {
    if (!student->Stats().loggedIn) continue;
    student->FollowLive(made < stalled);
    ++made;
  }
}

TClassSummary TSimClass::Summary() const {
  // The pointers refer into the students' own stats and are used at once by Summarize.
  std::vector<const TStudentStats*> stats;
  std::vector<std::string> names;
  for (const auto& student : FStudents) {
    stats.push_back(&student->Stats());
    names.push_back(student->Name());
  }
  return Summarize(stats, names);
}

void TSimClass::Tick() {
  const int64_t now = MonotonicNanos();
  const auto period = static_cast<int64_t>(FAskEvery * 1e9);
  for (size_t i = 0; i < FStudents.size(); ++i) {
    TSimStudent& student = *FStudents[i];
    // Refused and lost students are skipped.
    if (!student.Connected()) continue;
    student.SendDueVoice(now);
    if (period > 0 && i < FNextAsk.size() && now >= FNextAsk[i]) {
      // The next question is scheduled from now, not from the previous due time, so a late tick
      // delays later questions instead of bunching them.
      FNextAsk[i] = now + period;
      // Questions are numbered from questionsAsked + 1, which Ask raises only when the message
      // channel is connected.
      student.Ask("Question " + std::to_string(student.Stats().questionsAsked + 1) + " from " + student.Name());
    }
  }
}

}  // namespace lmsim
