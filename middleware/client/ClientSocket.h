// TClientSocket: the event-driven TCP client socket the client engine is built
// on. It connects without blocking and reports connect, read, disconnect and
// error events on the main thread through the process's message loop; bytes
// are sent and received with non-blocking calls from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hx {

namespace client_socket_detail {
struct Core;
}

/// Socket events. OnConnect, OnRead and OnError run on the main thread;
/// OnDisconnect runs on the thread that ended the connection (Close, or the
/// main thread when the peer closed it).
using TSocketNotifyEvent = std::function<void()>;
/// An error of the connection; errorCode is the system's error number. The
/// socket closes itself after the event.
using TSocketErrorEvent = std::function<void(int& errorCode)>;

/// One TCP client connection at a time, over IPv6 or IPv4: a host's
/// addresses are tried in the order the system prefers them until one
/// connects.
///
/// Threads: Open runs on any thread but needs the process's message loop (it
/// raises hx::Exception without one); events are delivered as said above.
/// Close, Active, ReceiveBuf, SendBuf, the waits and EnableReadEvents are safe
/// from any thread. Set the events, Address, Host and Port before Open.
///
/// The descriptor stays open while a call on another thread is using it: Close
/// shuts the connection down at once (waking such a call) and the descriptor
/// is closed when the last user lets go.
class TClientSocket {
 public:
  TClientSocket();
  /// Closes the connection without raising events.
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnDisconnect;
  TSocketNotifyEvent OnRead;
  TSocketErrorEvent OnError;

  /// Numeric IPv4 or IPv6 address to connect to (an IPv6 one may come in
  /// brackets); wins over Host when set.
  std::string Address;
  /// Host name (or numeric address) to look up, IPv6 and IPv4, when Address
  /// is empty.
  std::string Host;
  uint32_t Port = 0;
  /// Numeric IPv4 or IPv6 address (an IPv6 one may come in brackets) the
  /// connection is made from; empty: the system chooses. When set, only the
  /// host's addresses of the same family are tried, and one that cannot be
  /// bound fails like a connect.
  std::string LocalAddress;

  /// Starts connecting: OnConnect follows on success, OnError on failure
  /// (refused, unreachable, unknown host). Does nothing when already open.
  void Open();
  /// Ends the connection. OnDisconnect is raised on the calling thread when
  /// it had connected; a connect in progress is abandoned silently.
  void Close();

  /// Connected and not closed.
  bool Active() const;
  /// Open was called and the connect has not finished yet.
  bool Connecting() const;
  /// The numeric address connected to ("127.0.0.1", "::1", a link-local one
  /// with its interface's number, "fe80::1%2"), which Host takes back; empty
  /// while not connected.
  std::string PeerAddress() const;

  /// Receives up to count bytes. Returns the count (> 0), 0 at the end of
  /// the connection, or -1 when nothing is there (or on an error, which is
  /// reported through OnError on the main thread).
  int64_t ReceiveBuf(void* buffer, int64_t count);
  /// Sends up to count bytes without blocking. Returns how many were taken
  /// (possibly 0 when the send buffer is full), or -1 when the connection is
  /// gone (an error is reported through OnError on the main thread).
  int64_t SendBuf(const void* buffer, int64_t count);
  /// Waits up to milliseconds until bytes (or the end of the connection) can
  /// be read. False on time-out or when the socket is closed.
  bool WaitReadable(int milliseconds);
  /// Waits up to milliseconds until bytes can be sent.
  bool WaitWritable(int milliseconds);
  /// Switches the read events off and on (OnRead is not raised while off).
  void EnableReadEvents(bool enabled);

 private:
  std::shared_ptr<client_socket_detail::Core> core_;
};

}  // namespace hx
