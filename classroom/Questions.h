// Students' questions to the teacher: how long one may be, how many a student
// may ask in a while, and the server's answer to one it does not pass on.
//
// A question is text of at most kMaxQuestionChars characters. The server
// passes on at most kQuestionsPerWindow of one student's questions within any
// kQuestionWindow, on every way a question reaches the teacher (the client
// message "QUESTION", a relayed "QUESTION", "WAMSG"); the rest are dropped. A
// question that is too long is never cut: the server answers the asking
// student with the server message "QUESTION_REFUSED", whose payload is an
// integer, the most characters a question may have. The student program
// refuses such a question before sending it, and shows the answer; other
// peers ignore a server message they do not know.
//
// Characters are counted as a person reads them: a UTF-8 sequence or a UTF-16
// surrogate pair is one character, and a byte that begins no valid sequence
// counts as one, so kMaxQuestionChars characters are at most four times as
// many bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "HxVariant.h"

namespace lumora {

/// Server message, server -> the asking student: its question was too long.
constexpr std::string_view kMsgQuestionRefused = "QUESTION_REFUSED";

/// The most characters a question may have.
constexpr size_t kMaxQuestionChars = 2000;
/// The most questions of one student that reach the teacher within any
/// kQuestionWindow.
constexpr int kQuestionsPerWindow = 5;
constexpr std::chrono::seconds kQuestionWindow{10};

/// Characters of UTF-8 text; a byte that begins no valid sequence counts as one.
size_t CountCharacters(std::string_view text);
/// Characters of UTF-16 text; a surrogate pair counts as one, a lone
/// surrogate as one.
size_t CountCharacters(std::u16string_view text);
/// Shortens text to its first maxChars characters (counted as above); true
/// when anything was cut.
bool CutToCharacters(std::string& text, size_t maxChars);

/// The characters of a question payload: a string of any variant string
/// type, or a value that converts to text as ReadText takes it (a number, a
/// Boolean). Nothing for anything else (arrays, byte arrays, Null, Empty).
std::optional<size_t> QuestionLength(const hx::Variant& payload);

/// The "QUESTION_REFUSED" payload: the most characters a question may have.
hx::Variant MakeQuestionRefusal(size_t maxChars = kMaxQuestionChars);
/// The limit a "QUESTION_REFUSED" payload names; nothing when it is not a
/// positive integer.
std::optional<size_t> ReadQuestionRefusal(const hx::Variant& payload);

/// The pace of one sender's questions: at most perWindow within any window.
/// Not thread-safe; the clock is passed in.
class TQuestionPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TQuestionPace(int perWindow = kQuestionsPerWindow, Clock::duration window = kQuestionWindow)
      : FPerWindow(perWindow), FWindow(window) {}

  /// True when a question at now keeps to the pace; it is then counted.
  bool Take(Clock::time_point now);

 private:
  int FPerWindow;
  Clock::duration FWindow;
  // The times of the questions counted within the last window, oldest first;
  // at most FPerWindow.
  std::deque<Clock::time_point> FTaken;
};

}  // namespace lumora
