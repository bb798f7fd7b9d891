// A server engine without sockets for the fuzz targets: connections are
// plain objects, every packet a user is sent is kept on its connection (or
// dropped, when nobody reads them), and closing a connection runs the
// disconnect notification at once, as the real engine does. With the
// tmSingleSession thread model everything runs on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HalvexBase.h"
#include "HxUserBase.h"

namespace fuzzing {

class TNullConnection : public hx::THxConnection {
 public:
  explicit TNullConnection(std::string address = "127.0.0.1", bool keep = false)
      : address(std::move(address)), keep(keep) {}
  std::string address;
  /// Keep what is sent, for a target that reads the answers.
  bool keep;
  bool closed = false;
  std::vector<hx::TSharedPacket> sent;
};

class TNullEngine : public hx::THalvexEngine {
 public:
  ~TNullEngine() override { UnbindServer(); }
  bool GetActive() override { return active_; }
  void SetActive(bool value) override { active_ = value; }
  bool SendPacket(hx::ThxUser& user, hx::TSharedPacket packet) override {
    if (user.IsClosed() || Of(user).closed) return false;
    if (Of(user).keep) Of(user).sent.push_back(std::move(packet));
    return true;
  }
  void GetRemoteAddress(hx::ThxUser& user, std::string& address) override { address = Of(user).address; }
  bool IsConnected(hx::ThxUser& user) override { return !user.IsClosed() && !Of(user).closed; }
  void CloseConnection(hx::ThxUser& user) override {
    if (Of(user).closed) return;
    Of(user).closed = true;
    ConnectionClosed(user.shared_from_this());
  }

  /// The user's connection; a released user has let go of it and counts as
  /// closed.
  static TNullConnection& Of(hx::ThxUser& user) {
    static TNullConnection gone("", false);
    gone.closed = true;
    std::shared_ptr<hx::THxConnection> connection = user.Connection();
    return connection ? static_cast<TNullConnection&>(*connection) : gone;
  }

 private:
  bool active_ = false;
};

/// Hands bytes to a user as if its connection had read them.
inline void Feed(hx::ThxUser& user, const std::string& bytes) {
  user.DataReceived(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

}  // namespace fuzzing
