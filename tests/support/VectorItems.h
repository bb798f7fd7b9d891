// An item list held in a plain vector: what the recording views of the
// console and the student program give their data modules for the user list
// and the question log, so that a test reads the lines directly.
#pragma once

#include <string>
#include <vector>

#include "ItemList.h"

namespace lumora::test {

class TVectorItems : public lumora::TItemList {
 public:
  int Count() const override { return static_cast<int>(items.size()); }
  std::string Get(int index) const override { return items.at(static_cast<size_t>(index)); }
  void Add(const std::string& line) override { items.push_back(line); }
  void Delete(int index) override { items.erase(items.begin() + index); }
  void Clear() override { items.clear(); }
  std::vector<std::string> items;
};

}  // namespace lumora::test
