// A blocking loopback client for the classroom tests, built from the wire
// library: it logs in, sends client messages and user messages to all, and
// collects the server messages and replies that arrive, in order.
//
// When the server's main thread is the test's own thread (the window tests),
// pass a pump that processes that thread's events; the client calls it while
// it waits, so the server can answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Loopback.h"
#include "HxList.h"
#include "HxParams.h"
#include "HxReader.h"
#include "HxStream.h"
#include "HxVariant.h"

namespace lumora::test {

/// Generous bound for anything the server should do "at once".
constexpr int kWaitMillis = 10000;
/// How long to listen for something that must not arrive.
constexpr int kQuietMillis = 300;

struct TServerMsg {
  std::string command;
  hx::Variant data;
};

class ClassroomClient {
 public:
  explicit ClassroomClient(uint16_t port, std::function<void()> pump = {}) : pump_(std::move(pump)) {
    fd_ = hx::test::ConnectLoopback(port);
    reader_.OnPacket = [this](void*, std::unique_ptr<hx::TgStream>& packet) { Sort(*packet); };
  }
  /// Connected from another loopback address (another peer to the server);
  /// an IPv6 source ("::1", or one added to the loopback device) connects to
  /// ::1 instead.
  ClassroomClient(uint16_t port, const char* source) {
    fd_ = std::string(source).find(':') != std::string::npos ? hx::test::ConnectLoopback6From(port, source)
                                                              : hx::test::ConnectLoopbackFrom(port, source);
    reader_.OnPacket = [this](void*, std::unique_ptr<hx::TgStream>& packet) { Sort(*packet); };
  }
  ~ClassroomClient() { Close(); }
  ClassroomClient(const ClassroomClient&) = delete;
  ClassroomClient& operator=(const ClassroomClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Logs in; true when the reply's RESULT is 1. The reply parameters ("DATA")
  /// go to params when given.
  bool Login(const std::string& name, const std::string& password, hx::ThxParams* params = nullptr) {
    std::unique_ptr<hx::TmList> reply = LoginReply(name, password);
    if (!reply) return false;
    if (params) params->LoadFromList("DATA", *reply);
    return reply->GetByteByName("RESULT", 0) == 1;
  }

  /// Logs in and returns the whole reply ("RESULT", "ERRCODE", "MSG",
  /// "DATA"); null when none came.
  std::unique_ptr<hx::TmList> LoginReply(const std::string& name, const std::string& password) {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddString("TYPE", "LOGIN");
    request.AddString("USERNAME", name);
    request.AddString("PASSWORD", password);
    Send(request);
    return NextReply();
  }

  /// The names of "USERLIST", in the server's order; nothing when no
  /// reply came.
  std::optional<std::string> UserList() {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddString("TYPE", "USERLIST");
    Send(request);
    std::unique_ptr<hx::TmList> reply = NextReply();
    if (!reply) return std::nullopt;
    return reply->GetStringByName("DATA", "");
  }

  /// A client message without a reply (the console's SendClientMsg).
  void ClientMsg(const std::string& command, const hx::Variant& data) {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddString("TYPE", "CLIENTMSG");
    request.AddString("COMMAND", command);
    request.AddVariant("DATA", data);
    request.AddByte("NORESULT", 1);
    Send(request);
  }

  /// A client message that waits for its reply; returns "MSGRLT", or nothing
  /// when no reply came.
  std::optional<bool> ClientMsgWait(const std::string& command, const hx::Variant& data) {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddString("TYPE", "CLIENTMSG");
    request.AddString("COMMAND", command);
    request.AddVariant("DATA", data);
    Send(request);
    std::unique_ptr<hx::TmList> reply = NextReply();
    if (!reply) return std::nullopt;
    return reply->GetByteByName("MSGRLT", 0) != 0;
  }

  /// A user message to every other user of the channel, no reply.
  void BroadcastMsg(const std::string& command, const hx::Variant& data) {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddByte("NORESULT", 1);
    request.AddString("COMMAND", command);
    request.AddString("TYPE", "BROADCAST");
    request.AddString("USERS", "");
    request.AddVariant("DATA", data);
    Send(request);
  }

  /// A user message that waits for the server's reply to its relay; null
  /// when none came.
  std::unique_ptr<hx::TmList> BroadcastMsgWait(const std::string& command, const hx::Variant& data,
                                               const std::string& users = "") {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddString("COMMAND", command);
    request.AddString("TYPE", "BROADCAST");
    request.AddString("USERS", users);
    request.AddVariant("DATA", data);
    Send(request);
    return NextReply();
  }

  /// A message to one user by name: "WAMSG" (a question) or "WARMSG" (an
  /// answer). The server answers only a refusal (Reply); its identifier is
  /// returned.
  int32_t UserMsgTo(const std::string& type, const std::string& user, const std::string& command,
                    const hx::Variant& data) {
    hx::TmList request;
    request.AddInteger("ID", ++id_);
    request.AddString("TYPE", type);
    request.AddString("USERS", user);
    request.AddString("COMMAND", command);
    request.AddVariant("DATA", data);
    Send(request);
    return id_;
  }
  /// The next reply that arrives, in order; null when none comes in time.
  std::unique_ptr<hx::TmList> Reply(int millis = kWaitMillis) { return NextReply(millis); }

  /// True when no relayed user message arrives within millis.
  bool NoUserMsg(int millis = kQuietMillis) { return !NextUserMsg(millis); }

  /// The next server message, in arrival order; nothing when none arrives in time.
  std::optional<TServerMsg> NextServerMsg(int millis = kWaitMillis) {
    if (!WaitUntil([this] { return !serverMsgs_.empty(); }, millis)) return std::nullopt;
    TServerMsg msg = std::move(serverMsgs_.front());
    serverMsgs_.pop_front();
    return msg;
  }
  /// The next server message with this command; earlier ones are dropped.
  std::optional<TServerMsg> NextServerMsg(const std::string& command, int millis = kWaitMillis) {
    auto until = Clock::now() + std::chrono::milliseconds(millis);
    while (true) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return std::nullopt;
      std::optional<TServerMsg> msg = NextServerMsg(left);
      if (!msg) return std::nullopt;
      if (msg->command == command) return msg;
    }
  }
  /// True when no server message arrives within millis.
  bool NoServerMsg(int millis = kQuietMillis) { return !NextServerMsg(millis); }
  /// True when no server message with this command arrives within millis.
  bool NoServerMsg(const std::string& command, int millis = kQuietMillis) { return !NextServerMsg(command, millis); }

  /// The next relayed user message (TYPE "BROADCAST", or "WAMSG" and
  /// "WARMSG" to this user by name): command, sender, data, and what the
  /// server added ("DATAEX").
  struct TUserMsg {
    std::string command;
    std::string sender;
    hx::Variant data;
    hx::Variant dataEx = hx::Variant::Null();
    std::string type = "BROADCAST";
  };
  std::optional<TUserMsg> NextUserMsg(int millis = kWaitMillis) {
    if (!WaitUntil([this] { return !userMsgs_.empty(); }, millis)) return std::nullopt;
    TUserMsg msg = std::move(userMsgs_.front());
    userMsgs_.pop_front();
    return msg;
  }

  /// True when the server closes the connection within millis.
  bool WaitClosed(int millis = kWaitMillis) {
    return WaitUntil([this] { return closed_; }, millis);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Send(hx::TmList& list) {
    hx::TgStream packet;
    list.SaveToStream(packet);
    const uint8_t* p = packet.Memory();
    size_t size = static_cast<size_t>(packet.Size());
    while (size > 0) {
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  std::unique_ptr<hx::TmList> NextReply(int millis = kWaitMillis) {
    if (!WaitUntil([this] { return !replies_.empty(); }, millis)) return nullptr;
    std::unique_ptr<hx::TmList> reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  // Files one received packet under server messages, user messages or replies.
  void Sort(hx::TgStream& packet) {
    auto list = std::make_unique<hx::TmList>();
    if (!list->LoadFromStream(packet)) return;  // a pong or a broken packet
    const std::string type = list->GetStringByName("TYPE", "");
    if (type == "SERVERMSG") {
      serverMsgs_.push_back({list->GetStringByName("COMMAND", ""), list->GetVariantByName("DATA", hx::Variant::Null())});
    } else if (type == "BROADCAST" || type == "WAMSG" || type == "WARMSG") {
      userMsgs_.push_back({list->GetStringByName("COMMAND", ""), list->GetStringByName("SENDER", ""),
                           list->GetVariantByName("DATA", hx::Variant::Null()),
                           list->GetVariantByName("DATAEX", hx::Variant::Null()), type});
    } else {
      replies_.push_back(std::move(list));
    }
  }

  // Reads (and pumps) until cond holds, the connection ends, or millis pass.
  template <typename Cond>
  bool WaitUntil(Cond cond, int millis) {
    auto until = Clock::now() + std::chrono::milliseconds(millis);
    while (!cond()) {
      if (Clock::now() >= until) return false;
      if (pump_) pump_();
      if (closed_ || fd_ < 0) {
        if (!pump_) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, pump_ ? 5 : 50) <= 0) continue;
      uint8_t buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      reader_.Feed(buffer, n);
    }
    return true;
  }

  int fd_ = -1;
  int32_t id_ = 0;
  bool closed_ = false;
  std::function<void()> pump_;
  hx::TByteReader reader_;
  std::deque<TServerMsg> serverMsgs_;
  std::deque<TUserMsg> userMsgs_;
  std::deque<std::unique_ptr<hx::TmList>> replies_;
};

/// A socket listening on 127.0.0.1 on a port the system picks: a port that
/// is taken.
class ListeningSocket {
 public:
  ListeningSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen");
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningSocket() { ::close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lumora::test
