// TQuestionGate: which of the students' questions reach the teacher. The
// server asks it about every question, whichever way it came (the client
// message "QUESTION", a relayed "QUESTION", "WAMSG"), so that one student
// cannot flood the teacher's connection with questions (twelve of 2 MB in a
// second used to get the teacher cut):
//
//   - text of at most kMaxQuestionChars characters passes (Questions.h);
//   - a longer one is refused (TooLong): the server answers the student with
//     "QUESTION_REFUSED", it is never cut and passed on;
//   - one that is not text is refused (NotText);
//   - of the questions that would pass, at most kQuestionsPerWindow of one
//     student within any kQuestionWindow do; the rest are dropped (TooMany).
//
// Refusals are logged at most once a minute per student: the first at once,
// the later ones counted into the next line that is due.
//
// Students are known by their user names (letter case ignored, as the server
// compares names), so that logging in again does not start a new count.
//
// Safe from any thread (each student's questions come on its own worker):
// one lock guards the table. The clock is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Questions.h"

namespace lumora {

class TQuestionGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLogInterval{60};

  enum class TVerdict { Pass, TooLong, NotText, TooMany };

  /// A student's refused questions since the last line about it.
  struct TDropped {
    uint64_t tooLong = 0;
    uint64_t notText = 0;
    uint64_t tooMany = 0;
    bool operator==(const TDropped&) const = default;
  };

  struct TDecision {
    TVerdict verdict = TVerdict::Pass;
    /// Set when a line about the student's refusals is due now: what was
    /// refused since the last one, this question included.
    std::optional<TDropped> report;
  };

  explicit TQuestionGate(size_t maxChars = kMaxQuestionChars, int perWindow = kQuestionsPerWindow,
                         Clock::duration window = kQuestionWindow)
      : FMaxChars(maxChars), FPerWindow(perWindow), FWindow(window) {}

  /// A question from student of length characters (nothing: not text),
  /// arriving at now.
  TDecision Admit(const std::string& student, std::optional<size_t> length, Clock::time_point now = Clock::now());

  size_t MaxChars() const { return FMaxChars; }
  int PerWindow() const { return FPerWindow; }
  Clock::duration Window() const { return FWindow; }
  /// Students the table holds (tests).
  size_t Size() const;

 private:
  struct TStudent {
    TQuestionPace pace;
    TDropped dropped;
    std::optional<Clock::time_point> logged;
    Clock::time_point seen;
  };

  const size_t FMaxChars;
  const int FPerWindow;
  const Clock::duration FWindow;
  mutable std::mutex FLock;  // guards FStudents
  std::unordered_map<std::string, TStudent> FStudents;
};

}  // namespace lumora
