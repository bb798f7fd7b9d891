#include "ItemList.h"

#include <algorithm>
#include <cctype>

#include "Classroom.h"

namespace lumora {

namespace {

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

}  // namespace lumora
