// ThxClientConnectProp: where a request connects and who it logs in as.
// ThxClientTlsProp: whether the connection is encrypted, and the server it
// expects.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hx {

class TSocketRequest;

/// Base of the request's property objects: a reference to the owning request
/// (null for a free-standing object).
class THxClientProp {
 public:
  explicit THxClientProp(TSocketRequest* owner = nullptr) : FOwner(owner) {}
  THxClientProp(const THxClientProp&) = delete;
  THxClientProp& operator=(const THxClientProp&) = delete;
  virtual ~THxClientProp() = default;
  TSocketRequest* Owner() const { return FOwner; }

 protected:
  TSocketRequest* FOwner;
};

/// Server address and log-in identity. Safe to read and write from any thread
/// (the outgoing queue reads UserName on its worker).
class ThxClientConnectProp : public THxClientProp {
 public:
  /// The local machine's loopback name.
  static constexpr const char* kDefaultHost = "localhost";
  static constexpr uint32_t kDefaultPort = 8899;

  using THxClientProp::THxClientProp;

  std::string Host() const;
  void SetHost(const std::string& value);
  uint32_t Port() const;
  void SetPort(uint32_t value);
  std::string AppName() const;
  void SetAppName(const std::string& value);
  std::string DatabaseName() const;
  void SetDatabaseName(const std::string& value);
  std::string UserName() const;
  void SetUserName(const std::string& value);
  std::string Password() const;
  void SetPassword(const std::string& value);
  /// Lines sent at log-in as "PARAMS".
  std::vector<std::string> Params() const;
  void SetParams(const std::vector<std::string>& lines);
  /// The lines of Params, each ended by a carriage return and a line feed;
  /// empty when there are none.
  std::string ParamsText() const;
  /// Stored only.
  std::string Banner() const;
  void SetBanner(const std::string& value);
  std::string Group() const;
  void SetGroup(const std::string& value);
  /// The numeric IPv4 or IPv6 address the connection comes from; empty (the
  /// default): the system chooses. Only addresses of the same family as
  /// this one are connected to. Takes effect at the next connect.
  std::string LocalAddress() const;
  void SetLocalAddress(const std::string& value);

  /// Copies Port, UserName, DatabaseName, Password, Host, AppName, Group,
  /// Params and LocalAddress (not Banner).
  void Assign(const ThxClientConnectProp& source);

 private:
  mutable std::mutex lock_;
  std::string host_ = kDefaultHost;
  uint32_t port_ = kDefaultPort;
  std::string app_name_;
  std::string database_name_;
  std::string user_name_;
  std::string password_;
  std::vector<std::string> params_;
  std::string banner_;
  std::string group_;
  std::string local_address_;
};

/// Encryption of the request's connection: TLS 1.3 when Enabled (off by
/// default: the request speaks plain Halvex). A TLS server is known by the
/// SHA-256 fingerprint of its certificate, not by authorities: after the
/// handshake the request accepts the server when its fingerprint equals
/// Fingerprint, and the request's OnServerCertificate may decide otherwise.
/// Without either a TLS connection is refused. Both take effect at the next
/// connect. Safe to read and write from any thread.
class ThxClientTlsProp : public THxClientProp {
 public:
  using THxClientProp::THxClientProp;

  bool Enabled() const;
  void SetEnabled(bool value);
  /// The expected server's fingerprint, written in any notation that
  /// NormalizeFingerprint reads (with or without spaces or colons, either
  /// case); empty: none expected.
  std::string Fingerprint() const;
  void SetFingerprint(const std::string& value);

  /// Copies Enabled and Fingerprint.
  void Assign(const ThxClientTlsProp& source);

 private:
  mutable std::mutex lock_;
  bool enabled_ = false;
  std::string fingerprint_;
};

}  // namespace hx
