/*
 * Gives the connect and TLS property objects getters and setters that each copy one field under
 * the object's own mutex, so any thread may read or write them. The Get and Put helpers hold the
 * lock only for that one copy; two calls in a row, such as Host then Port, may see another
 * thread's change between them. Each Assign reads every field of the source under the source's
 * lock, then writes them under its own lock.
 */
#include "HxClientProps.h"

namespace hx {

namespace {
// Returns a copy made while m is held, so the caller never reads a string or vector while another
// thread replaces it.
template <typename T>
T Get(std::mutex& m, const T& field) {
  std::lock_guard lock(m);
  return field;
}
// Replaces the field while m is held. A reader on another thread sees either the old value or the
// new one.
template <typename T>
void Put(std::mutex& m, T& field, const T& value) {
  std::lock_guard lock(m);
  field = value;
}
}  // namespace

std::string ThxClientConnectProp::Host() const { return Get(lock_, host_); }
void ThxClientConnectProp::SetHost(const std::string& value) { Put(lock_, host_, value); }
uint32_t ThxClientConnectProp::Port() const { return Get(lock_, port_); }
void ThxClientConnectProp::SetPort(uint32_t value) { Put(lock_, port_, value); }
std::string ThxClientConnectProp::AppName() const { return Get(lock_, app_name_); }
void ThxClientConnectProp::SetAppName(const std::string& value) { Put(lock_, app_name_, value); }
std::string ThxClientConnectProp::DatabaseName() const { return Get(lock_, database_name_); }
void ThxClientConnectProp::SetDatabaseName(const std::string& value) { Put(lock_, database_name_, value); }
std::string ThxClientConnectProp::UserName() const { return Get(lock_, user_name_); }
void ThxClientConnectProp::SetUserName(const std::string& value) { Put(lock_, user_name_, value); }
std::string ThxClientConnectProp::Password() const { return Get(lock_, password_); }
void ThxClientConnectProp::SetPassword(const std::string& value) { Put(lock_, password_, value); }
std::vector<std::string> ThxClientConnectProp::Params() const { return Get(lock_, params_); }
void ThxClientConnectProp::SetParams(const std::vector<std::string>& lines) { Put(lock_, params_, lines); }
std::string ThxClientConnectProp::Banner() const { return Get(lock_, banner_); }
void ThxClientConnectProp::SetBanner(const std::string& value) { Put(lock_, banner_, value); }
std::string ThxClientConnectProp::Group() const { return Get(lock_, group_); }
void ThxClientConnectProp::SetGroup(const std::string& value) { Put(lock_, group_, value); }
std::string ThxClientConnectProp::LocalAddress() const { return Get(lock_, local_address_); }
void ThxClientConnectProp::SetLocalAddress(const std::string& value) { Put(lock_, local_address_, value); }

// Joins the lines under one hold of the lock, so it never mixes two versions of params_. For
// example, {"a", "b"} gives "a\r\nb\r\n". With no lines the result is the empty string.
std::string ThxClientConnectProp::ParamsText() const {
  std::lock_guard lock(lock_);
  std::string text;
  for (const std::string& line : params_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void ThxClientConnectProp::Assign(const ThxClientConnectProp& source) {
  if (&source == this) return;
  // Take a copy of the source first: never hold both locks at once.
  std::string host, appName, databaseName, userName, password, group, localAddress;
  std::vector<std::string> params;
  uint32_t port;
  {
    std::lock_guard lock(source.lock_);
    host = source.host_;
    port = source.port_;
    appName = source.app_name_;
    databaseName = source.database_name_;
    userName = source.user_name_;
    password = source.password_;
    group = source.group_;
    localAddress = source.local_address_;
    params = source.params_;
  }
  // Every copied field changes under one hold of lock_, so no getter sees a partly copied value.
  // banner_ keeps its value.
  std::lock_guard lock(lock_);
  port_ = port;
  user_name_ = std::move(userName);
  database_name_ = std::move(databaseName);
  password_ = std::move(password);
  host_ = std::move(host);
  app_name_ = std::move(appName);
  group_ = std::move(group);
  local_address_ = std::move(localAddress);
  params_ = std::move(params);
}

bool ThxClientTlsProp::Enabled() const { return Get(lock_, enabled_); }
void ThxClientTlsProp::SetEnabled(bool value) { Put(lock_, enabled_, value); }
std::string ThxClientTlsProp::Fingerprint() const { return Get(lock_, fingerprint_); }
void ThxClientTlsProp::SetFingerprint(const std::string& value) { Put(lock_, fingerprint_, value); }

// Follows the same two-step copy as the connect property's Assign, so this object's lock and the
// source's lock are never held together.
void ThxClientTlsProp::Assign(const ThxClientTlsProp& source) {
  if (&source == this) return;
  bool enabled;
  std::string fingerprint;
  {
    std::lock_guard lock(source.lock_);
    enabled = source.enabled_;
    fingerprint = source.fingerprint_;
  }
  std::lock_guard lock(lock_);
  enabled_ = enabled;
  fingerprint_ = std::move(fingerprint);
}

}  // namespace hx
