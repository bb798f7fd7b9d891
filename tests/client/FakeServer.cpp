/*
 * Runs a loopback TCP server for client tests. The constructor binds a port the system picks and
 * starts an accept thread, which wraps each socket in a FakeConn with its own reader thread. Each
 * reader records the raw bytes, decrypts them when a TLS context is set, splits the stream into
 * length-prefixed packets, stores them and hands each to FakeServer::Handle, which answers from
 * the shared FakeBehaviour. Tests read the recorded state and wait on each connection's condition
 * variable, which every change under lock_ notifies, while all socket writes go through
 * write_lock_ so that concurrent senders never interleave bytes.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "HxPacket.h"
#include "HxParams.h"
#include "HxStream.h"
#include "HxTls.h"
#include "MainLoop.h"

namespace testing_client {

namespace {

// Copies the packet into a memory stream and rewinds it before loading; a load that reports
// failure or throws yields null, so callers simply drop undecodable packets.
std::unique_ptr<hx::TmList> Decode(const std::vector<uint8_t>& packet) {
  auto list = std::make_unique<hx::TmList>();
  hx::TMemoryStream stream;
  stream.WriteBuffer(packet.data(), static_cast<int64_t>(packet.size()));
  stream.SetPosition(0);
  try {
    if (!list->LoadFromStream(stream)) return nullptr;
  } catch (...) {
    return nullptr;
  }
  return list;
}

std::vector<uint8_t> Encode(const hx::TmList& list) {
  hx::TMemoryStream stream;
  list.SaveToStream(stream);
  return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

// Copies every item of source to the end of target (an item that target
// already holds is replaced).
void CopyItems(const hx::TmList& source, hx::TmList& target) {
  for (int i = 0; i < source.Count(); ++i) {
    const hx::TRefInfo& item = source.Items(i);
    target.DeleteByName(item.Name);
    hx::TRefInfo copy;
    copy.Name = item.Name;
    copy.Id = item.Id;
    copy.Text = item.Text;
    copy.ItemType = item.ItemType;
    copy.Size = item.Size;
    copy.Reference = item.Reference;
    // Duplicates the bytes into a fresh malloc block, so the copied item holds its own data rather
    // than pointing into the source list.
    if (item.Size > 0 && item.Bytes() != nullptr) {
      auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(item.Size)));
      std::memcpy(block, item.Bytes(), static_cast<size_t>(item.Size));
      copy.Data = hx::TItemData(block);
    }
    target.Append(std::move(copy));
  }
}

}  // namespace

std::unique_ptr<hx::TmList> Reply(int32_t id, bool result) {
  auto list = std::make_unique<hx::TmList>();
  list->AddInteger("ID", id);
  list->AddByte("RESULT", result ? 1 : 0);
  return list;
}

// Checks pred before each step, so a predicate that already holds returns at once. When
// ProcessMainThreadMessages returns false it sleeps 1 ms to avoid spinning, and because the
// deadline is checked only between steps, a step may overrun it slightly.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!hx::ProcessMainThreadMessages(std::chrono::milliseconds(5))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// ---- FakeConn -------------------------------------------------------------------------

FakeConn::FakeConn(FakeServer* server, int fd) : server_(server), fd_(fd) {
  // The session is made per connection from the server's shared context; tls_ stays null on a
  // plain server, and that is how SendBytes and Run pick the plain path.
  if (server_->behaviour_.Tls) tls_ = std::make_unique<hx::TTlsChannel>(server_->behaviour_.Tls);
}

// Close shuts the socket down so that the blocked recv in Run returns, Join waits for the reader,
// and only then is the descriptor closed, so Run never reads a closed or reused descriptor.
FakeConn::~FakeConn() {
  Close();
  Join();
  ::close(fd_);
}

void FakeConn::Join() {
  if (!thread_.joinable()) return;
  // The last reference may be dropped on the connection's own thread, for instance from a handler;
  // a thread joining itself throws, so it is detached instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void FakeConn::SendBytes(const void* data, size_t size) {
  std::lock_guard lock(write_lock_);
  const auto* p = static_cast<const uint8_t*>(data);
  // Encrypts and takes the records out under tls_lock_, then writes them while write_lock_ is
  // still held, so records from concurrent senders reach the socket in the order the session made
  // them; a failed Send writes nothing.
  if (tls_) {
    std::vector<uint8_t> cipher;
    {
      std::lock_guard session(tls_lock_);
      if (!tls_->Send(p, size)) return;
      tls_->TakeOutgoing(cipher);
    }
    SendRaw(cipher.data(), cipher.size());
    return;
  }
  SendRaw(p, size);
}

void FakeConn::SendUnencrypted(const void* data, size_t size) {
  std::lock_guard lock(write_lock_);
  SendRaw(static_cast<const uint8_t*>(data), size);
}

// Loops because send may write only part of the buffer. EINTR retries, any other error gives up,
// and a closed connection stops the loop; MSG_NOSIGNAL keeps a write to a vanished peer from
// raising SIGPIPE.
void FakeConn::SendRaw(const uint8_t* p, size_t size) {
  while (size > 0 && !closed_.load()) {
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void FakeConn::SendList(const hx::TmList& list) {
  std::vector<uint8_t> bytes = Encode(list);
  SendBytes(bytes.data(), bytes.size());
}

void FakeConn::Close() {
  // The exchange makes the shutdown happen once, even when Close races with Run. Shutdown keeps
  // fd_ valid until the destructor, and notifying under lock_ means a WaitClosed that has just
  // checked closed_ cannot miss the wakeup.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard lock(lock_);
  changed_.notify_all();
}

std::vector<std::vector<uint8_t>> FakeConn::Packets() {
  std::lock_guard lock(lock_);
  return packets_;
}

bool FakeConn::WaitPackets(size_t count, int timeoutMs) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return packets_.size() >= count; });
}

bool FakeConn::WaitClosed(int timeoutMs) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_.load(); });
}

// Decodes a snapshot from Packets, so no lock is held meanwhile; packets that fail to decode are
// skipped, so indices need not match Packets().
std::vector<std::unique_ptr<hx::TmList>> FakeConn::Lists() {
  std::vector<std::unique_ptr<hx::TmList>> lists;
  for (const auto& packet : Packets()) {
    if (auto list = Decode(packet)) lists.push_back(std::move(list));
  }
  return lists;
}

std::string FakeConn::UserName() {
  std::lock_guard lock(lock_);
  return user_name_;
}

std::vector<uint8_t> FakeConn::RawBytes() {
  std::lock_guard lock(lock_);
  return raw_;
}

bool FakeConn::HandshakeDone() {
  std::lock_guard lock(lock_);
  return handshake_done_;
}

std::string FakeConn::TlsError() {
  std::lock_guard lock(lock_);
  return tls_error_;
}

void FakeConn::Run() {
  std::vector<uint8_t> pending;
  uint8_t buffer[65536];
  // The loop ends on end of file, a receive error, a TLS failure, a bad length field or Close.
  while (!closed_.load()) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(lock_);
      // raw_ keeps the bytes exactly as they arrived, before any decryption.
      raw_.insert(raw_.end(), buffer, buffer + n);
    }
    if (tls_) {
      // The handshake's flights go out in order with the records SendBytes
      // makes: both are taken out of the session under the write lock.
      std::vector<uint8_t> plain, cipher;
      bool ok;
      bool done;
      std::string error;
      {
        std::lock_guard write(write_lock_);
        {
          std::lock_guard session(tls_lock_);
          ok = tls_->Receive(buffer, static_cast<size_t>(n), plain);
          tls_->TakeOutgoing(cipher);
          done = tls_->HandshakeDone();
          error = tls_->Error();
        }
        SendRaw(cipher.data(), cipher.size());
      }
      {
        std::lock_guard lock(lock_);
        // The handshake state and error are republished after every read and waiters are woken, so
        // a test can wait for the handshake to finish or fail.
        handshake_done_ = done;
        tls_error_ = error;
        changed_.notify_all();
      }
      // A failed session closes only after its error has been published and any outgoing bytes
      // have been sent.
      if (!ok) {
        Close();
        break;
      }
      pending.insert(pending.end(), plain.begin(), plain.end());
    } else {
      pending.insert(pending.end(), buffer, buffer + n);
    }
    // Frames are a 4-byte length in host byte order that counts itself. For example, 10 buffered
    // bytes starting with length 6 yield one 6-byte packet, and the remaining 4 bytes are then
    // read as the next length.
    while (pending.size() >= 4) {
      uint32_t length;
      std::memcpy(&length, pending.data(), 4);
      // A length below 4 could never advance the buffer, and one above 64 MiB is refused. Either
      // case closes the connection; the break leaves only this inner loop, and the outer loop then
      // ends because closed_ is set.
      if (length < 4 || length > 64u * 1024 * 1024) {
        pending.clear();
        Close();
        break;
      }
      if (pending.size() < length) break;
      std::vector<uint8_t> packet(pending.begin(), pending.begin() + length);
      pending.erase(pending.begin(), pending.begin() + length);
      {
        std::lock_guard lock(lock_);
        // The packet is recorded before Handle runs, so a test waiting for it may see it before
        // its reply is sent.
        packets_.push_back(packet);
        changed_.notify_all();
      }
      // Handle runs on this reader thread with no lock held, so it may take the lock_ of this or
      // any other connection.
      server_->Handle(*this, packet);
    }
  }
  // Marks the connection closed on every exit path, including when the client closed first, so
  // WaitClosed also sees a close from the client.
  closed_.store(true);
  std::lock_guard lock(lock_);
  changed_.notify_all();
}

// ---- FakeServer ------------------------------------------------------------------------

FakeServer::FakeServer(FakeBehaviour behaviour) : behaviour_(std::move(behaviour)) {
  // Binding port 0 on the loopback address lets the system choose a free port, which getsockname
  // reads back into port_.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, after port_ is known.
  accept_thread_ = std::thread([this] { Accept(); });
}

FakeServer::~FakeServer() {
  // Stops accepting first, so no connection is added while conns_ is swapped out. All connections
  // are then closed before any is joined, so their reader threads wind down together.
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::shared_ptr<FakeConn>> conns;
  {
    std::lock_guard lock(lock_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
  for (auto& c : conns) c->Join();
  conns.clear();
}

void FakeServer::Accept() {
  while (!stopping_.load()) {
    // The 50 ms poll lets the loop notice stopping_ without depending on accept returning.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The connection is put into conns_ before its thread starts, so it is already a relay target
    // when its first packet arrives.
    auto conn = std::make_shared<FakeConn>(this, fd);
    {
      std::lock_guard lock(lock_);
      conns_.push_back(conn);
      changed_.notify_all();
    }
    FakeConn* raw = conn.get();
    // The thread captures a raw pointer; the shared_ptr in conns_, or in the destructor's local
    // copy, keeps the object alive until it is joined.
    raw->thread_ = std::thread([raw] { raw->Run(); });
  }
}

std::shared_ptr<FakeConn> FakeServer::Connection(size_t index, int timeoutMs) {
  std::unique_lock lock(lock_);
  // Waits until at least index+1 connections have been accepted (index 0 waits for the first);
  // Accept's notify wakes it.
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return conns_.size() > index; })) {
    return nullptr;
  }
  return conns_[index];
}

size_t FakeServer::ConnectionCount() {
  std::lock_guard lock(lock_);
  return conns_.size();
}

std::shared_ptr<FakeConn> FakeServer::FindUser(const std::string& name) {
  std::lock_guard lock(lock_);
  for (auto& c : conns_) {
    // Closed connections are skipped; the first open match in accept order wins.
    if (!c->Closed() && c->UserName() == name) return c;
  }
  return nullptr;
}

// Pings are handled first and never reach Custom. Then the Custom hook runs, then the built-in
// answers by TYPE; anything unmatched, including relay types when Relay is off, gets a failure
// reply with 99105.
void FakeServer::Handle(FakeConn& conn, const std::vector<uint8_t>& packet) {
  if (hx::IsPingPacket(packet.data(), packet.size())) {
    if (behaviour_.AnswerPings) {
      hx::TMemoryStream pong;
      hx::BuildPongPacket(pong, behaviour_.PongVersion);
      conn.SendBytes(pong.Memory(), static_cast<size_t>(pong.Size()));
    }
    return;
  }
  std::unique_ptr<hx::TmList> request = Decode(packet);
  if (!request) return;
  if (behaviour_.Custom && behaviour_.Custom(conn, *request)) return;
  const std::string type = request->GetStringByName("TYPE", "");
  const int32_t id = request->GetIntegerByName("ID", 0);
  if (type == "LOGIN") {
    // The failure reply is sent before the close, so the client receives the reason before it sees
    // its connection end.
    if (request->GetStringByName("PASSWORD", "") == behaviour_.RefusedPassword) {
      auto reply = Reply(id, false);
      reply->AddString("MSG", "Can not connect to server. Check username and password");
      reply->AddInteger("ERRCODE", 11420);
      conn.SendList(*reply);
      conn.Close();
      return;
    }
    {
      // Taken under the connection's lock_ because UserName and FindUser read it from other
      // threads.
      std::lock_guard lock(conn.lock_);
      conn.user_name_ = request->GetStringByName("USERNAME", "");
    }
    auto reply = Reply(id, true);
    reply->AddString("BANNER", behaviour_.Banner);
    reply->AddString("DATEFORMAT", behaviour_.DateFormat);
    if (!behaviour_.Uid.empty()) {
      hx::ThxParams params;
      params.AddValue("UID", hx::Variant(behaviour_.Uid));
      params.SaveToList("DATA", *reply);
    }
    conn.SendList(*reply);
    return;
  }
  if (type == "CLIENTMSG") {
    // Requests flagged NORESULT get no reply at all.
    if (request->GetByteByName("NORESULT", 0) != 0) return;
    auto reply = Reply(id, true);
    // MSGRLT is 1 only for the command yes, and the request's DATA, when present, is echoed back.
    reply->AddByte("MSGRLT", request->GetStringByName("COMMAND", "") == "yes" ? 1 : 0);
    hx::Variant data = request->GetVariantByName("DATA", hx::Variant::Null());
    if (!data.IsNull()) reply->AddVariant("DATA", data);
    conn.SendList(*reply);
    return;
  }
  if (type == "BROADCAST" && behaviour_.Relay) {
    // counter_ is atomic, so broadcasts handled at once on different connections get distinct
    // numbers; the sender's reply and every relayed copy carry the same value.
    const int32_t counter = ++counter_;
    std::vector<std::shared_ptr<FakeConn>> conns;
    {
      std::lock_guard lock(lock_);
      conns = conns_;
    }
    const std::string users = request->GetStringByName("USERS", "");
    for (auto& other : conns) {
      if (other.get() == &conn || other->Closed() || other->UserName().empty()) continue;
      // USERS is read as a comma-separated list by wrapping both sides in commas: with USERS
      // a,bob, ",bob," is found in ",a,bob," but ",bo," is not; an empty USERS relays to every
      // eligible connection.
      if (!users.empty() && ("," + users + ",").find("," + other->UserName() + ",") == std::string::npos) continue;
      hx::TmList relayed;
      CopyItems(*request, relayed);
      relayed.AddInteger("COUNTER", counter);
      relayed.AddVariant("DATAEX", hx::Variant("relayed"));
      other->SendList(relayed);
    }
    if (request->GetByteByName("NORESULT", 0) == 0) {
      auto reply = Reply(id, true);
      reply->AddInteger("COUNTER", counter);
      conn.SendList(*reply);
    }
    return;
  }
  if ((type == "WAMSG" || type == "WARMSG") && behaviour_.Relay) {
    // Here USERS names a single user among open connections; no match gives a failure reply with
    // error code 0.
    auto target = FindUser(request->GetStringByName("USERS", ""));
    if (!target) {
      auto reply = Reply(id, false);
      reply->AddString("MSG", "Invalid username");
      reply->AddInteger("ERRCODE", 0);
      conn.SendList(*reply);
      return;
    }
    if (type == "WAMSG") {
      // WAMSG forwards the received bytes unchanged, WARMSG forwards the re-encoded request with
      // RESULT 1 added; neither sends a reply to the sender.
      target->SendBytes(packet.data(), packet.size());
    } else {
      request->AddByte("RESULT", 1);
      target->SendList(*request);
    }
    return;
  }
  auto reply = Reply(id, false);
  reply->AddString("MSG", "Internal Error: Invalid command error-" + type);
  reply->AddInteger("ERRCODE", 99105);
  conn.SendList(*reply);
}

}  // namespace testing_client
