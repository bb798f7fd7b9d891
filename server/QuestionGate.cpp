/*
 * Decides whether a student's question passes, keyed by the student's name lower-cased byte by
 * byte. Each student's entry holds its pace, its unreported refusals, and when it was last seen
 * and logged, all under one lock.
 */
#include "QuestionGate.h"

#include <algorithm>
#include <cctype>

namespace lumora {

namespace {

// Entries of students not heard from for this long are let go once the table
// grows, so that it holds about the students of the last minute.
constexpr size_t kPruneAbove = 256;

std::string Folded(const std::string& name) {
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

TQuestionGate::TDecision TQuestionGate::Admit(const std::string& student, std::optional<size_t> length,
                                              Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  // Pruning starts only above 256 entries and drops those idle for at least the longer of the pace
  // window and kLogInterval.
  if (FStudents.size() > kPruneAbove) {
    const Clock::duration idle = std::max<Clock::duration>(FWindow, kLogInterval);
    std::erase_if(FStudents, [&](const auto& item) { return now - item.second.seen >= idle; });
  }
  auto [it, added] = FStudents.try_emplace(Folded(student), TStudent{TQuestionPace(FPerWindow, FWindow), {}, {}, now});
  TStudent& s = it->second;
  s.seen = now;

  TDecision decision;
  // Both text checks come before the pace check, so a refused text uses none of the student's
  // allowance.
  if (!length) {
    decision.verdict = TVerdict::NotText;
    ++s.dropped.notText;
  } else if (*length > FMaxChars) {
    decision.verdict = TVerdict::TooLong;
    ++s.dropped.tooLong;
  } else if (!s.pace.Take(now)) {
    decision.verdict = TVerdict::TooMany;
    ++s.dropped.tooMany;
  } else {
    return decision;
  }
  // Refusals at 0, 10, 30 and 61 s report one refusal at 0 s and three at 61 s.
  if (!s.logged || now - *s.logged >= kLogInterval) {
    decision.report = s.dropped;
    s.dropped = TDropped{};
    s.logged = now;
  }
  return decision;
}

size_t TQuestionGate::Size() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FStudents.size();
}

}  // namespace lumora
