/*
 * Gives TItemList its case-insensitive lookup and a way to fill it from text, and keeps a user
 * list in step with the server's LOGIN and LOGOUT notices through the subclass's Count, Get, Add
 * and Delete.
 */
#include "ItemList.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "Classroom.h"

namespace lumora {

namespace {

// Compares byte by byte with std::tolower, casting to unsigned char as tolower requires. Example:
// "anna" and "ANNA" match. Bytes of multibyte UTF-8 letters must match exactly.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int TItemList::IndexOf(const std::string& text) const {
  for (int i = 0, n = Count(); i < n; ++i)
    if (SameTextIgnoringCase(Get(i), text)) return i;
  return -1;
}

void TItemList::SetText(const std::string& text) {
  Clear();
  for (const std::string& line : SplitUserList(text)) Add(line);
}

bool FollowUserNotice(TItemList& users, std::string_view command, const hx::Variant& payload) {
  const bool login = command == kMsgLogin;
  if (!login && command != kMsgLogout) return false;
  std::optional<std::string> name = ReadText(payload);
  // Returns true for a notice even when its payload is ignored, so the caller still treats the
  // command as handled.
  if (!name || name->empty()) return true;
  const int index = users.IndexOf(*name);
  // Adding only when the name is absent keeps a repeated LOGIN from listing a user twice.
  if (login && index < 0) users.Add(*name);
  if (!login && index >= 0) users.Delete(index);
  return true;
}

}  // namespace lumora
