// Enumerations of the server component: its options, the sweep trigger and the
// settings of unframed ("unbound") streams. Each is one byte on the wire of a
// stored form; a set of options is a bit set in one byte.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "HxThreadTypes.h"

namespace hx {

enum THxServerOption : uint8_t {
  soDebugMode,                  // exceptions outside commands leave the packet handler
  soStreaming,                  // SendServerMsgToAll goes through the server message queue
  soSyncLogin,                  // packets of users not yet logged in run on the main thread
  soBroadcastQueue,             // each server-wide message is distributed by a thread of its own
  soThreadClose,                // stored only
  soNoUserList,                 // the component keeps no user list
  soCollectThreadOnDisconnect,  // a user hands back its worker when its connection is released
};

/// A set of THxServerOption (one bit per option).
class THxServerOptions {
 public:
  constexpr THxServerOptions() = default;
  constexpr explicit THxServerOptions(uint8_t bits) : bits_(bits) {}
  constexpr THxServerOptions(std::initializer_list<THxServerOption> options) {
    for (THxServerOption o : options) bits_ = static_cast<uint8_t>(bits_ | Bit(o));
  }
  constexpr bool Contains(THxServerOption o) const { return (bits_ & Bit(o)) != 0; }
  constexpr THxServerOptions& Include(THxServerOption o) {
    bits_ = static_cast<uint8_t>(bits_ | Bit(o));
    return *this;
  }
  constexpr THxServerOptions& Exclude(THxServerOption o) {
    bits_ = static_cast<uint8_t>(bits_ & ~Bit(o));
    return *this;
  }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool operator==(const THxServerOptions&) const = default;

 private:
  static constexpr uint8_t Bit(THxServerOption o) { return static_cast<uint8_t>(1u << o); }
  uint8_t bits_ = 0;
};

enum THxSweepOption : uint8_t { swoConnect, swoDisconnect, swoCustom };

enum ThxUnBoundEnd : uint8_t { ubeEOF, ubeIntSize, ubeStringSize };

enum ThxUnBoundEOFOption : uint8_t { ubfNull, ubfCRLF, ubfCR, ubfCustom };

/// Life states of the server component (FState).
enum class THxServerState : uint8_t {
  Active = 0,
  Starting = 1,
  Stopping = 2,
  Inactive = 3,
  Destroying = 4,
};

}  // namespace hx
