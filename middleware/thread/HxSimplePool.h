// A small thread-safe pool of idle objects, first in first out. The server's
// single-thread manager keeps idle works in one for reuse.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace hx {

template <typename T>
class THxSimplePool {
 public:
  /// Called by Clear for each object; it may dispose of the object and clear
  /// the reference. Whatever it leaves in place is freed afterwards.
  using TFreeItemEvent = std::function<void(THxSimplePool& pool, std::unique_ptr<T>& item)>;

  THxSimplePool() = default;
  THxSimplePool(const THxSimplePool&) = delete;
  THxSimplePool& operator=(const THxSimplePool&) = delete;
  ~THxSimplePool() { Clear(); }

  /// Adds the object unless the pool holds limit objects already (limit 0:
  /// no limit). Returns true when the pool took it (object is then empty);
  /// false leaves it with the caller. An object already present is not added
  /// twice.
  bool Push(std::unique_ptr<T>& object, size_t limit) {
    std::lock_guard lock(lock_);
    if (limit > 0 && items_.size() >= limit) return false;
    if (!object) return true;
    bool present = std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item == object; });
    if (!present) items_.push_back(std::move(object));
    return true;
  }

  /// Removes and returns the first object, or null when the pool is empty.
  std::unique_ptr<T> Pop() {
    std::lock_guard lock(lock_);
    if (items_.empty()) return nullptr;
    std::unique_ptr<T> first = std::move(items_.front());
    items_.pop_front();
    return first;
  }

  size_t Count() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }

  /// Disposes of every object and empties the pool.
  void Clear() {
    std::deque<std::unique_ptr<T>> all;
    {
      std::lock_guard lock(lock_);
      all.swap(items_);
    }
    // The objects are disposed of outside the lock: freeing one may wait for
    // a thread that wants to use the pool.
    for (auto& item : all) {
      if (OnFreeItem) OnFreeItem(*this, item);
      item.reset();
    }
  }

  /// Takes every object out of the pool, for the caller to dispose of.
  std::deque<std::unique_ptr<T>> TakeAll() {
    std::lock_guard lock(lock_);
    std::deque<std::unique_ptr<T>> all;
    all.swap(items_);
    return all;
  }

  TFreeItemEvent OnFreeItem;

 private:
  mutable std::mutex lock_;
  std::deque<std::unique_ptr<T>> items_;
};

}  // namespace hx
