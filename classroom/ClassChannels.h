// The two ends of a class hold the same components: an engine and a request
// for the message channel and for the voice channel, and a capture and a
// playback device in the classroom's sound format. TClassChannels owns them,
// sets them up and logs in to both channels; the console's and the student
// program's data modules derive from it, so the components keep their names
// there (dm.r, dm.wIn), and each program keeps its own texts and reactions
// to what a log-in came to.
//
// Both channels are encrypted (TLS) unless the caller joins in plain. The
// message channel's server is checked against the pins (ServerPins.h) before
// anything is sent: a server pinned for no one yet ends the join with its
// fingerprint, so that the program can ask the user; another certificate
// than the pinned one ends it with a message that names both; on a computer
// with system-wide pins, a certificate that is none of them ends it with a
// message and no question. The audio channel must present the same
// certificate as the message channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ClientNative.h"
#include "HxParams.h"
#include "HxRequest.h"
#include "HxVariant.h"
#include "LoginRules.h"
#include "ServerPins.h"
#include "WaveDevice.h"

namespace lumora {

/// The server's error code of a failed request, as the request keeps it at
/// the start of its LastError ("ErrorCode: 11420,  MessageCode:..."); nothing
/// when lastError does not start that way (no reply, or no error reply).
std::optional<int32_t> ReplyErrorCode(const std::string& lastError);

/// The parameters of the message channel's log-in reply.
struct TLoginReply {
  /// "UID": the run identifier, the audio channel's user name.
  std::string uid;
  /// "USERS": the names logged in before, each followed by CR LF.
  std::string users;
  /// "PIC": the last picture (a byte array), or null before the first.
  hx::Variant picture = hx::Variant::Null();
  /// "AUDIOKEY": the audio channel's password; empty from a server that
  /// hands out no keys.
  std::string audioKey;
};

/// Reads the log-in reply's parameters into reply: "UID" and "USERS" must be
/// strings, "PIC" null or a byte array (missing counts as null), "AUDIOKEY"
/// missing or a string. False with the problem described in a sentence for
/// any other shape.
bool ReadLoginReply(const hx::ThxParams& params, TLoginReply& reply, std::string& problem);

/// What a log-in to both channels came to.
enum class TJoinOutcome {
  /// Both channels are logged in.
  Joined,
  /// Another log-in of these channels is in progress; nothing was done.
  Busy,
  /// The message channel could not be opened, or its log-in got no answer.
  Unreachable,
  /// The server refused the message channel's log-in (errorCode says why).
  Refused,
  /// The log-in reply's parameters have the wrong shape; both channels are
  /// closed.
  BadReply,
  /// The message channel logged in but the audio channel did not; both
  /// channels are closed.
  AudioFailed,
  /// No pin for the host yet, and no system-wide pins: the message channel's
  /// server presented the certificate of fingerprint and was closed before
  /// anything was sent. The program asks the user, pins it on Trust
  /// (Pins().Pin) and joins again.
  UnknownServer,
  /// The server cannot be trusted: its certificate is not the pinned one, or
  /// none of the system-wide pins on a computer that has them, the audio
  /// channel presented another certificate than the message channel, or the
  /// pins cannot be read. error says which (with the fingerprints and how to
  /// go on); both channels are closed. Nobody is asked.
  Untrusted,
  /// The TLS handshake of the message channel failed or did not finish in
  /// time (a server that does not speak TLS, or something in between); error
  /// says why. Nothing was sent in plain.
  HandshakeFailed,
};

struct TJoinResult {
  TJoinOutcome outcome = TJoinOutcome::Unreachable;
  /// Why it failed: the request's exception text, or a sentence about the
  /// reply's shape. Empty once joined, and when the message channel ended
  /// during its log-in without raising.
  std::string error;
  /// Refused: the server's "ERRCODE" (kLoginRefusedCode for a wrong name or
  /// password).
  int32_t errorCode = 0;
  /// UnknownServer and Untrusted: the fingerprint the server presented (64
  /// upper-case hex digits; hx::FormatFingerprint groups it for people).
  std::string fingerprint;
  /// Joined: the reply's parameters (the audio key is not kept here).
  std::string uid;
  std::string users;
  hx::Variant picture = hx::Variant::Null();
};

class TClassChannels {
 public:
  /// Both requests bound to their engines and set up for their ports
  /// (SetUpChannel), both devices taken from devices in the classroom's sound
  /// format (SetUpVoiceDevice). program ("LmAdmin", "lmstudent") is named in
  /// the message about a changed certificate. The pins have no user file
  /// until the data module gives them one. Main thread.
  TClassChannels(hx::TWaveDevices devices, std::string program);
  TClassChannels(const TClassChannels&) = delete;
  TClassChannels& operator=(const TClassChannels&) = delete;

  // ---- Components -------------------------------------------------------------
  std::unique_ptr<hx::TClientNative> ClientNative1;
  std::unique_ptr<hx::TClientNative> ClientNative2;
  /// The message channel (kMessagePort) and the voice channel (kAudioPort).
  std::unique_ptr<hx::TRequest> r;
  std::unique_ptr<hx::TRequest> rAudio;
  std::unique_ptr<hx::TunavclWaveOutDevice> wOut;
  std::unique_ptr<hx::TunavclWaveInDevice> wIn;
  /// The wideband voice's playback (TWidebandPlayer sets it up); may be null.
  std::unique_ptr<hx::TunavclWaveOutDevice> wOutWide;

  // ---- The log-in ----------------------------------------------------------------
  /// Logs in to both channels afresh: closes whatever is still open (a
  /// connection left from an earlier log-in is never reused), logs in to the
  /// message channel at host with user and password, reads the reply's
  /// parameters (ReadLoginReply) and clears them from r, then logs in to the
  /// audio channel at host with the run identifier as user name and the
  /// audio key, if any, as password. Whatever fails after the message
  /// channel logged in closes both channels. The requests' ports stay as
  /// they are. While it runs, the connect waits process the main thread's
  /// messages; a JoinClass called from one of them returns Busy. Main thread.
  ///
  /// Both channels are encrypted, and the message channel's server must
  /// present the host's pinned certificate (UnknownServer, Untrusted), unless
  /// plain is set: then both speak plain Halvex and nothing is checked. A
  /// failed handshake never falls back to plain.
  TJoinResult JoinClass(const std::string& host, const std::string& user, const std::string& password,
                        bool plain = false);
  /// A JoinClass is in progress.
  bool Joining() const { return FJoining; }
  /// The message channel's connection is encrypted.
  bool Encrypted() const { return r->Encrypted(); }
  /// The pins the message channel's server is checked against.
  TServerPins& Pins() { return FPins; }
  /// Every join in plain, whatever its caller asks: for test harnesses whose
  /// server does not speak TLS. Neither program sets it.
  void ForcePlain(bool value) { FForcePlain = value; }
  /// Disconnects the message channel, then the audio channel. Main thread.
  void CloseChannels();

 protected:
  ~TClassChannels() = default;

  /// Routes the errors of both devices to handler. Main thread.
  void SetDeviceErrorHandler(const std::function<void(hx::TunavclWaveDevice*, const std::string&)>& handler);

  /// Stops both devices, disconnects both channels and frees the requests
  /// and their engines. A data module calls it first in its destructor,
  /// while the events this raises still find the module whole. Main thread.
  void ReleaseChannels();

 private:
  bool FJoining = false;
  bool FForcePlain = false;
  std::string FProgram;
  TServerPins FPins;
  /// The pins of the running join's host; none for a plain join.
  std::optional<THostPins> FHostPins;
  /// The fingerprint the message channel's server presented in the running
  /// join (its OnServerCertificate).
  std::string FPresented;
};

}  // namespace lumora
