// TServerLock: the lock identity a request sends when it logs in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace hx {

/// Lock settings of a request. Only LockID has an effect: when not empty it is
/// sent at log-in as "LOCKID". Safe to read and write from any thread.
class TServerLock {
 public:
  TServerLock() = default;
  TServerLock(const TServerLock&) = delete;
  TServerLock& operator=(const TServerLock&) = delete;

  int32_t Timeout() const;
  void SetTimeout(int32_t value);
  int32_t Interval() const;
  void SetInterval(int32_t value);
  bool AutoRepeat() const;
  void SetAutoRepeat(bool value);
  std::string LockName() const;
  void SetLockName(const std::string& value);
  std::string LockID() const;
  void SetLockID(const std::string& value);

  /// Copies Timeout, Interval, AutoRepeat and LockName (not LockID).
  void Assign(const TServerLock& source);

 private:
  mutable std::mutex lock_;
  int32_t timeout_ = 0;
  int32_t interval_ = 15;
  bool auto_repeat_ = false;
  std::string lock_name_;
  std::string lock_id_;
};

}  // namespace hx
