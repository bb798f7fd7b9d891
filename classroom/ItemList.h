// TItemList: a list of text lines shown by a control (a user list, a question
// log), looked up without regard to letter case. The console and the student
// program keep their user lists through it, following the server's "LOGIN"
// and "LOGOUT" notices with FollowUserNotice; each window supplies the
// control.
#pragma once

#include <string>
#include <string_view>

namespace hx {
class Variant;
}  // namespace hx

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

/// Follows the server's notice command (compared exactly) with its payload
/// in the user list users: "LOGIN" adds the name unless users holds it
/// already, "LOGOUT" removes the first item equal to it, both without regard
/// to letter case. A payload that is not a name (see ReadText), or an empty
/// name, changes nothing. True when command is one of the two notices.
bool FollowUserNotice(TItemList& users, std::string_view command, const hx::Variant& payload);

}  // namespace lumora
