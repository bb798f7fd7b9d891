// Enumerations and small value types of the request component: its options,
// the screen cursors it shows, and the two platform hooks (error box and busy
// cursor) through which a program with a user interface plugs in.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace hx {

/// One option of the request; bit n of the stored set is the n-th value.
enum TRequestOption : uint8_t {
  doAutoConnect = 0,           // Send connects first when not connected
  doBlockOnRequest = 1,        // SendWait reads the socket itself while it waits
  doCompress = 2,              // the outgoing list's compression switch
  doSilentException = 3,       // connect and log-in failures do not raise
  doUnBound = 4,               // no effect in the request
  doStreaming = 5,             // BroadcastMsg and SendClientMsg go through the outgoing queue
  doBlockClientMsg = 6,        // BroadcastMsg adds "BLOCK" = true
  doShowDlgOnTimeOut = 7,      // error box for requests on a disconnected client and time-outs
  doShowDlgOnFailRequest = 8,  // error box for failed requests and processing errors
};

/// A set of TRequestOption, stored as 16 bits.
class TRequestOptions {
 public:
  constexpr TRequestOptions() = default;
  constexpr explicit TRequestOptions(uint16_t bits) : bits_(bits) {}
  constexpr TRequestOptions(std::initializer_list<TRequestOption> options) {
    for (TRequestOption o : options) bits_ = static_cast<uint16_t>(bits_ | Bit(o));
  }
  constexpr bool Contains(TRequestOption o) const { return (bits_ & Bit(o)) != 0; }
  constexpr TRequestOptions& Include(TRequestOption o) {
    bits_ = static_cast<uint16_t>(bits_ | Bit(o));
    return *this;
  }
  constexpr TRequestOptions& Exclude(TRequestOption o) {
    bits_ = static_cast<uint16_t>(bits_ & ~Bit(o));
    return *this;
  }
  constexpr uint16_t Bits() const { return bits_; }
  constexpr bool operator==(const TRequestOptions&) const = default;

 private:
  static constexpr uint16_t Bit(TRequestOption o) { return static_cast<uint16_t>(1u << o); }
  uint16_t bits_ = 0;
};

/// A screen cursor: the platform's 16-bit signed cursor identifiers.
using TCursor = int16_t;
constexpr TCursor crDefault = 0;
constexpr TCursor crHourGlass = -11;

/// Shows an error text in a message box with the given caption ("Error") and
/// the error icon. Called on the thread that reports the error; a GUI hook
/// hands over to its main thread itself.
using TErrorBoxHook = std::function<void(const std::string& text, const std::string& caption)>;
/// Sets the screen cursor: the request's WaitCursor while it connects or
/// waits, crDefault when it is done. Called on the thread that connects or
/// waits.
using TCursorHook = std::function<void(TCursor cursor)>;

}  // namespace hx
