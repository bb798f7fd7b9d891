/*
 * Gives each of a request's lock settings a getter and a setter that take the object's own mutex,
 * so any thread may read or write them; Assign copies every setting but LockID from another
 * instance.
 */
#include "ClientServerLock.h"

namespace hx {

int32_t TServerLock::Timeout() const {
  std::lock_guard lock(lock_);
  return timeout_;
}
void TServerLock::SetTimeout(int32_t value) {
  std::lock_guard lock(lock_);
  timeout_ = value;
}
int32_t TServerLock::Interval() const {
  std::lock_guard lock(lock_);
  return interval_;
}
void TServerLock::SetInterval(int32_t value) {
  std::lock_guard lock(lock_);
  interval_ = value;
}
bool TServerLock::AutoRepeat() const {
  std::lock_guard lock(lock_);
  return auto_repeat_;
}
void TServerLock::SetAutoRepeat(bool value) {
  std::lock_guard lock(lock_);
  auto_repeat_ = value;
}
std::string TServerLock::LockName() const {
  std::lock_guard lock(lock_);
  return lock_name_;
}
void TServerLock::SetLockName(const std::string& value) {
  std::lock_guard lock(lock_);
  lock_name_ = value;
}
std::string TServerLock::LockID() const {
  std::lock_guard lock(lock_);
  return lock_id_;
}
void TServerLock::SetLockID(const std::string& value) {
  std::lock_guard lock(lock_);
  lock_id_ = value;
}

void TServerLock::Assign(const TServerLock& source) {
  if (&source == this) return;
  // Read the source first: never hold both locks at once.
  const int32_t timeout = source.Timeout();
  const int32_t interval = source.Interval();
  const bool autoRepeat = source.AutoRepeat();
  const std::string lockName = source.LockName();
  // The source's four values are each read under a separate lock, so a source changed meanwhile
  // can give a mix of old and new values; this object's own values change together under one lock.
  std::lock_guard lock(lock_);
  timeout_ = timeout;
  interval_ = interval;
  auto_repeat_ = autoRepeat;
  lock_name_ = lockName;
}

}  // namespace hx
