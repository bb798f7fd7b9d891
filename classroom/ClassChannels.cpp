/*
 * Implements the two-channel log-in. JoinClass connects the message request r, checks its reply
 * with ReadLoginReply, then connects rAudio to the same peer address with the reply's run
 * identifier and audio key. Trust is decided inside r's OnServerCertificate callback, which
 * records the presented fingerprint in FPresented and accepts only a Trusted verdict from
 * FHostPins; JoinClass reads FPresented afterwards to classify a failed connect. FJoining turns
 * away joins that start while another join is still running. ReleaseChannels stops the devices,
 * then disconnects the requests and frees them before their engines.
 */
#include "ClassChannels.h"

#include <charconv>
#include <exception>
#include <string_view>

#include "ChannelSetup.h"
#include "Classroom.h"
#include "HxTlsIdentity.h"

namespace lumora {

namespace {

// Sets a flag for a scope, also when a step raises.
struct TFlagScope {
  bool& flag;
  // Setting the flag in the constructor and clearing it in the destructor means an exception or
  // any early return still resets FJoining, so later joins do not keep returning Busy.
  explicit TFlagScope(bool& f) : flag(f) { flag = true; }
  ~TFlagScope() { flag = false; }
};

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

std::optional<int32_t> ReplyErrorCode(const std::string& lastError) {
  constexpr std::string_view kPrefix = "ErrorCode: ";
  // With position 0, compare never throws; a string shorter than the prefix just compares unequal,
  // so empty or short input yields nothing.
  if (lastError.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  const char* first = lastError.data() + kPrefix.size();
  const char* last = lastError.data() + lastError.size();
  int32_t code = 0;
  auto [end, error] = std::from_chars(first, last, code);
  // The digits must be followed by a comma: "ErrorCode: 11420,  ..." gives 11420, while
  // "ErrorCode: 11420" or "ErrorCode: x," gives nothing. The end == last test also keeps *end from
  // reading past the data.
  if (error != std::errc() || end == first || end == last || *end != ',') return std::nullopt;
  return code;
}

bool ReadLoginReply(const hx::ThxParams& params, TLoginReply& reply, std::string& problem) {
  const hx::ThxParam* uid = params.Find(kParamUID);
  if (uid == nullptr || !uid->Value.IsString()) {
    problem = Quoted(kParamUID) + " is not a string";
    return false;
  }
  const hx::ThxParam* users = params.Find(kParamUSERS);
  if (users == nullptr || !users->Value.IsString()) {
    problem = Quoted(kParamUSERS) + " is not a string";
    return false;
  }
  const hx::ThxParam* picture = params.Find(kParamPIC);
  // A missing PIC and a PIC that is present but null are both accepted; the missing one becomes
  // Variant::Null below.
  if (picture != nullptr && !picture->Value.IsNull() && !picture->Value.IsByteArray()) {
    problem = Quoted(kParamPIC) + " is neither null nor a byte array";
    return false;
  }
  const hx::ThxParam* audioKey = params.Find(kParamAudioKey);
  if (audioKey != nullptr && !audioKey->Value.IsString()) {
    problem = Quoted(kParamAudioKey) + " is not a string";
    return false;
  }
  // Reached only when every check passed, so a false return leaves reply as the caller passed it.
  reply.uid = uid->Value.AsString();
  reply.users = users->Value.AsString();
  reply.picture = picture != nullptr ? picture->Value : hx::Variant::Null();
  reply.audioKey = audioKey != nullptr ? audioKey->Value.AsString() : std::string();
  return true;
}

TClassChannels::TClassChannels(hx::TWaveDevices devices, std::string program)
    : ClientNative1(std::make_unique<hx::TClientNative>()),
      ClientNative2(std::make_unique<hx::TClientNative>()),
      r(std::make_unique<hx::TRequest>()),
      rAudio(std::make_unique<hx::TRequest>()),
      wOut(std::move(devices.out)),
      wIn(std::move(devices.in)),
      wOutWide(std::move(devices.wideOut)),
      FProgram(std::move(program)) {
  // Both requests get the same settings; only their engine and port differ.
  SetUpChannel(*r, *ClientNative1, kMessagePort);
  SetUpChannel(*rAudio, *ClientNative2, kAudioPort);
  SetUpVoiceDevice(*wIn);
  SetUpVoiceDevice(*wOut);
  // The message channel's server is accepted by the pins' verdict alone;
  // what it presented is kept for the question and the messages.
  r->OnServerCertificate = [this](hx::TSocketRequest*, const std::string& fingerprint, bool& accept) {
    FPresented = fingerprint;
    // With FHostPins empty this accepts nothing. FPresented is written before the verdict, so
    // JoinClass can still report the fingerprint after a refused connect has thrown.
    accept = FHostPins && FHostPins->Verdict(fingerprint) == TPinVerdict::Trusted;
  };
}

TJoinResult TClassChannels::JoinClass(const std::string& host, const std::string& user,
                                      const std::string& password, bool plain) {
  TJoinResult result;
  // A join started while this one is still running returns here, without touching the channels the
  // running join is using.
  if (FJoining) {
    result.outcome = TJoinOutcome::Busy;
    return result;
  }
  TFlagScope joining(FJoining);
  // Closing first means no earlier connection is reused, and the pins and FPresented set below
  // belong to this join only.
  CloseChannels();
  plain = plain || FForcePlain;

  // 0. The pins that decide which certificate the message channel's server
  // must present.
  FHostPins.reset();
  if (!plain) {
    try {
      // A failure to read the pins becomes Untrusted rather than a join without checks.
      FHostPins = FPins.ForHost(host);
    } catch (const std::exception& e) {
      result.outcome = TJoinOutcome::Untrusted;
      result.error = e.what();
      return result;
    }
  }
  const std::optional<TServerPin> pin = FHostPins ? FHostPins->pin : std::nullopt;
  r->TlsProp().SetEnabled(!plain);
  r->TlsProp().SetFingerprint(pin ? pin->fingerprint : std::string());
  rAudio->TlsProp().SetEnabled(!plain);
  // rAudio's fingerprint stays empty until r has connected; it is then set from r's server.
  rAudio->TlsProp().SetFingerprint(std::string());
  // Cleared so that a fingerprint from an earlier attempt is never judged as this server's.
  FPresented.clear();

  // 1. The message channel.
  r->LoginParams().Clear();
  r->ConnectProp().SetHost(host);
  r->ConnectProp().SetUserName(user);
  r->ConnectProp().SetPassword(password);
  try {
    r->Connect(true);
  } catch (const std::exception& e) {
    // The parameters of a failed log-in are dropped at once, so nothing from them outlives this
    // attempt.
    r->LoginParams().Clear();
    result.error = e.what();
    // A server that was not accepted: nothing was sent to it.
    const TPinVerdict verdict = FHostPins && !FPresented.empty() ? FHostPins->Verdict(FPresented)
                                                                 : TPinVerdict::Trusted;
    if (!plain && verdict != TPinVerdict::Trusted) {
      result.fingerprint = FPresented;
      result.outcome = TJoinOutcome::Untrusted;
      switch (verdict) {
        case TPinVerdict::Mismatch:
          result.error = PinMismatchText(host, *pin, FPresented, FProgram, FPins.SystemFile());
          break;
        case TPinVerdict::NotPinned:
          // A lab that pins its servers never asks about another.
          result.error = NotPinnedText(host, FPresented, FPins.SystemFile());
          break;
        case TPinVerdict::Unknown:
          result.outcome = TJoinOutcome::UnknownServer;
          result.error = "The class server at " + host + " is not known on this computer yet.";
          break;
        case TPinVerdict::Trusted:
          break;
      }
      return result;
    }
    const hx::TClientEngine::TOpenFailure failure = ClientNative1->LastOpenFailure();
    // A TLS failure is told apart from plain unreachability by the engine's open-failure code, not
    // by the exception text.
    if (failure.code == hx::TSocketRequest::kTlsErrorCode) {
      result.outcome = TJoinOutcome::HandshakeFailed;
      result.error = "The encrypted connection to the class server at " + host + " could not be set up. " +
                     failure.reason + ".";
      return result;
    }
    // Only a reply that refused the log-in leaves an error code behind.
    if (std::optional<int32_t> code = ReplyErrorCode(r->LastError())) {
      result.outcome = TJoinOutcome::Refused;
      result.errorCode = *code;
    } else {
      result.outcome = TJoinOutcome::Unreachable;
    }
    return result;
  }
  // Connect can return without raising yet leave r unconnected; that counts as Unreachable with an
  // empty error.
  if (!r->Connected()) {
    r->LoginParams().Clear();
    result.outcome = TJoinOutcome::Unreachable;
    return result;
  }

  // 2. The reply's parameters, checked before anything is taken from them.
  TLoginReply reply;
  std::string problem;
  const bool readable = ReadLoginReply(r->LoginParams(), reply, problem);
  // Cleared whether or not the reply was readable, so the audio key and picture are not left in
  // r's parameters.
  r->LoginParams().Clear();
  if (!readable) {
    // r is already logged in at this point, so it has to be closed too.
    CloseChannels();
    result.outcome = TJoinOutcome::BadReply;
    result.error = "The log-in reply of the class server at " + host + " cannot be used: " + problem + ".";
    return result;
  }

  // 3. The audio channel, with the run identifier as user name and the
  // audio key, if the server handed one out, as password.
  // With TLS it must be the message channel's server: the same certificate.
  // Both channels reach the same machine: the audio channel goes to the
  // address the message channel connected to, not to whichever of the host's
  // addresses (IPv6 or IPv4) would be tried first now.
  const std::shared_ptr<hx::TClientSocket> socket = ClientNative1->Socket();
  // With no socket or an empty peer address, the audio channel falls back to the host name.
  const std::string address = socket ? socket->PeerAddress() : std::string();
  rAudio->ConnectProp().SetHost(address.empty() ? host : address);
  rAudio->ConnectProp().SetUserName(reply.uid);
  rAudio->ConnectProp().SetPassword(reply.audioKey);
  // Setting rAudio's fingerprint to the one r's server presented makes a different certificate on
  // the audio channel fail its connect with kCertificateRefusedErrorCode, which is checked below.
  rAudio->TlsProp().SetFingerprint(plain ? std::string() : r->ServerFingerprint());
  try {
    rAudio->Connect(true);
  } catch (const std::exception& e) {
    // Closed before the failure is classified, so the message channel never stays open after a
    // failed audio log-in.
    CloseChannels();
    if (!plain && ClientNative2->LastOpenFailure().code == hx::TSocketRequest::kCertificateRefusedErrorCode) {
      result.outcome = TJoinOutcome::Untrusted;
      result.fingerprint = rAudio->ServerFingerprint();
      result.error = "The audio channel of the class server at " + host +
                     " presented a different certificate from its message channel, so both channels were "
                     "closed.\nMessage channel: " + hx::FormatFingerprint(r->ServerFingerprint()) +
                     "\nAudio channel:   " + hx::FormatFingerprint(result.fingerprint) +
                     "\nSomeone may be intercepting the connection.";
      return result;
    }
    result.outcome = TJoinOutcome::AudioFailed;
    result.error = e.what();
    return result;
  }
  // Both channels are checked again, since the message channel may have dropped while the audio
  // connect waited.
  if (!rAudio->Connected() || !r->Connected()) {
    CloseChannels();
    result.outcome = TJoinOutcome::AudioFailed;
    result.error = "The connection to the class server at " + host + " ended during the log-in.";
    return result;
  }

  result.outcome = TJoinOutcome::Joined;
  result.uid = std::move(reply.uid);
  result.users = std::move(reply.users);
  result.picture = std::move(reply.picture);
  return result;
}

void TClassChannels::CloseChannels() {
  r->Disconnect();
  rAudio->Disconnect();
}

void TClassChannels::SetDeviceErrorHandler(
    const std::function<void(hx::TunavclWaveDevice*, const std::string&)>& handler) {
  wIn->onError = handler;
  wOut->onError = handler;
  // wOutWide is optional; a wideband device set after this call does not get the handler.
  if (wOutWide) wOutWide->onError = handler;
}

void TClassChannels::ReleaseChannels() {
  wIn->setActive(false);
  wOut->setActive(false);
  if (wOutWide) wOutWide->setActive(false);
  r->Disconnect();
  rAudio->Disconnect();
  // Each request was given its engine's address in SetUpChannel, so the requests are freed before
  // the engines.
  r.reset();
  rAudio.reset();
  ClientNative1.reset();
  ClientNative2.reset();
}

}  // namespace lumora
