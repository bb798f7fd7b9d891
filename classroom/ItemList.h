// TItemList: a list of text lines shown by a control (a user list, a question
// log), looked up without regard to letter case. The console and the student
// program keep their user lists through it; each window supplies the control.
#pragma once

#include <string>

namespace lumora {

/// A list of text lines shown by a control. Main thread.
class TItemList {
 public:
  virtual ~TItemList() = default;
  virtual int Count() const = 0;
  virtual std::string Get(int index) const = 0;
  virtual void Add(const std::string& line) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  /// The first item equal to text without regard to letter case, or -1.
  int IndexOf(const std::string& text) const;
  /// Replaces the items by the lines of text (CR LF, LF or CR end a line).
  void SetText(const std::string& text);
};

}  // namespace lumora
