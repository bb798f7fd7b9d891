/*
 * Implements one simulated student as two requests, one for messages and one for audio, each with
 * its own client engine, and both set up alike by the constructor. Login connects the message
 * channel, reads the identifier, user list, picture and audio key from its reply, and then
 * connects the audio channel to the same peer with that identifier and key and the fingerprint the
 * message server presented. After that, message-channel callbacks feed Picture and ServerMsg,
 * which passes live updates to LiveUpdate, while audio-channel callbacks feed Voice and WideVoice,
 * and all of them write FStats. ServerMsg sets FOnAir, FOnAirSince and FToneIndex on "VOC_OK" for
 * SendDueVoice, and FClosing tells Disconnected whether an ending was the student's own.
 */
#include "SimStudent.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <exception>

#include "Classroom.h"
#include "ClientNative.h"
#include "HxRequest.h"
#include "LiveScreen.h"
#include "WidebandFrame.h"

namespace lmsim {

using hx::Variant;

// One channel: the request and the engine it uses; the request goes first.
struct TSimStudent::TChannel {
  std::unique_ptr<hx::TClientNative> engine = std::make_unique<hx::TClientNative>();
  std::unique_ptr<hx::TRequest> request = std::make_unique<hx::TRequest>();
  // The request receives a raw pointer to the engine through SetClientEngine, so it is reset first
  // and the engine after it.
  ~TChannel() {
    request.reset();
    engine.reset();
  }
};

std::string StudentSource(const std::string& host, size_t index) {
  constexpr size_t kPerBlock = 250;  // 127.2.x.1 to 127.2.x.250
  constexpr size_t kBlocks = 256;
  in_addr address{};
  const bool loopback =
      host == "localhost" || (::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127);
  if (!loopback || index >= kPerBlock * kBlocks) return std::string();
  return "127.2." + std::to_string(index / kPerBlock) + "." + std::to_string(index % kPerBlock + 1);
}

TSimStudent::TSimStudent(std::string name, std::string password, const TServerAddress& server,
                         std::shared_ptr<TSimTrust> trust)
    : FName(std::move(name)),
      FPassword(std::move(password)),
      FServer(server),
      FTrust(trust ? std::move(trust) : std::make_shared<TSimTrust>()),
      FMessage(std::make_unique<TChannel>()),
      FAudio(std::make_unique<TChannel>()) {
  for (TChannel* c : {FMessage.get(), FAudio.get()}) {
    hx::TRequest& r = *c->request;
    r.SetClientEngine(c->engine.get());
    r.SetThreadModel(hx::tmSingleSession);
    r.SetThreadCount(1);
    r.SetTimeOut(10);
    r.SetOptions({hx::doBlockOnRequest});
    r.SetBulkPacketSize(40960);
    r.SetPingInterval(0);
    r.SetMinCompressSize(0);
    r.SetMaxPacketSize(lumora::kChannelMaxPacketSize);
    r.ConnectProp().SetHost(FServer.host);
    r.TlsProp().SetEnabled(!FServer.plain);
    // Both channels report to the same Disconnected, which closes the other one.
    r.OnDisconnected = [this](hx::TSocketRequest*) { Disconnected(); };
  }
  // The message channel's server is checked by the class's trust; the audio
  // channel's must present the same certificate (Login).
  FMessage->request->OnServerCertificate = [this](hx::TSocketRequest*, const std::string& fingerprint,
                                                  bool& accept) {
    // When the trust refuses, FTrustProblem carries the reason, and Login reports it in place of
    // the exception's text.
    accept = FTrust->Check(FServer.host, fingerprint, FTrustProblem);
  };
  // Only the message channel gets its user name and password here; the audio channel's come from
  // the log-in reply in Login.
  FMessage->request->ConnectProp().SetPort(FServer.messagePort);
  FMessage->request->ConnectProp().SetUserName(FName);
  FMessage->request->ConnectProp().SetPassword(FPassword);
  FAudio->request->ConnectProp().SetPort(FServer.audioPort);

  FMessage->request->OnReceiveServerMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& command,
                                                 const Variant& data) { ServerMsg(command, data); };
  FMessage->request->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string&, int32_t,
                                           const std::string& command, const Variant& data, const Variant&) {
    // Of the client messages on the message channel, only pictures are handled; the rest are
    // ignored.
    if (command == lumora::kMsgPic) Picture(data, false);
  };
  FAudio->request->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& sender, int32_t,
                                         const std::string& command, const Variant& data, const Variant&) {
    if (command == lumora::kMsgVoc) Voice(sender, data);
    if (command == lumora::kMsgVocWide) WideVoice(data);
  };
}

TSimStudent::~TSimStudent() {
  // FClosing is set and the hooks are cleared before Logout, so its disconnects neither count as
  // lost nor call back into the owner.
  FClosing = true;
  OnPicture = nullptr;
  OnVoice = nullptr;
  OnServerMsg = nullptr;
  OnLost = nullptr;
  Logout();
  FMessage.reset();
  FAudio.reset();
}

void TSimStudent::SetSource(const std::string& address) {
  FSource = address;
  // Applied to both requests; it takes effect on their next connect.
  for (TChannel* c : {FMessage.get(), FAudio.get()}) c->request->ConnectProp().SetLocalAddress(address);
}

bool TSimStudent::Login() {
  // FClosing is reset so that a later unexpected disconnect counts as lost, and a previous refusal
  // is cleared.
  FClosing = false;
  FStats.refusal.clear();
  hx::TRequest& message = *FMessage->request;
  hx::TRequest& audio = *FAudio->request;
  FTrustProblem.clear();
  try {
    // Cleared before connecting, so the reply values read below come from this log-in only.
    message.LoginParams().Clear();
    message.Connect(true);
  } catch (const std::exception& e) {
    FStats.refusal = std::string("message channel: ") + (FTrustProblem.empty() ? e.what() : FTrustProblem);
    // A refusal's code and the server's words, on the same line.
    std::string reply = message.LastError();
    // The server's reply is added only when it starts with "ErrorCode:" and the trust raised no
    // problem; its line breaks become spaces so the refusal stays on one line.
    if (FTrustProblem.empty() && reply.rfind("ErrorCode:", 0) == 0) {
      for (char& c : reply)
        if (c == '\r' || c == '\n') c = ' ';
      FStats.refusal += " (" + reply + ")";
    }
    return false;
  }
  if (!message.Connected()) {
    FStats.refusal = "message channel: not connected";
    return false;
  }
  // Missing values read as empty strings, and a missing picture reads as null.
  FUID = hx::VarToStr(message.LoginParams().GetValue(std::string(lumora::kParamUID), Variant(std::string())));
  FUsers = hx::VarToStr(message.LoginParams().GetValue(std::string(lumora::kParamUSERS), Variant(std::string())));
  const Variant picture = message.LoginParams().GetValue(std::string(lumora::kParamPIC), Variant::Null());
  // The audio key ties the audio connection to this student, so that its
  // voice is relayed while it holds the microphone; without one (an older
  // server) the password stays empty.
  const std::string key =
      hx::VarToStr(message.LoginParams().GetValue(std::string(lumora::kParamAudioKey), Variant(std::string())));
  message.LoginParams().Clear();
  // The same machine as the message channel, at the address it reached.
  const std::shared_ptr<hx::TClientSocket> socket = FMessage->engine->Socket();
  // The message socket's peer address, so that the audio channel reaches the same machine; when it
  // is empty, the configured host is used.
  const std::string address = socket ? socket->PeerAddress() : std::string();
  audio.ConnectProp().SetHost(address.empty() ? FServer.host : address);
  audio.ConnectProp().SetUserName(FUID);
  audio.ConnectProp().SetPassword(key);
  // The audio channel must present the certificate the message server presented.
  audio.TlsProp().SetFingerprint(message.ServerFingerprint());
  try {
    audio.Connect(true);
  } catch (const std::exception& e) {
    FStats.refusal = std::string("audio channel: ") + e.what();
    // FClosing is set before disconnecting, so the message channel's ending is not counted as
    // lost; loggedIn stays false.
    FClosing = true;
    FMessage->request->Disconnect();
    return false;
  }
  if (!audio.Connected()) {
    FStats.refusal = "audio channel: not connected";
    FClosing = true;
    FMessage->request->Disconnect();
    return false;
  }
  // loggedIn becomes true only once both channels are connected; a picture in the log-in reply is
  // then counted through Picture.
  FStats.loggedIn = true;
  if (!picture.IsEmptyOrNull()) Picture(picture, true);
  return true;
}

void TSimStudent::Logout() {
  // Set first, so that the Disconnected callbacks these calls cause are ignored.
  FClosing = true;
  FOnAir = false;
  FMessage->request->Disconnect();
  FAudio->request->Disconnect();
}

bool TSimStudent::Connected() const {
  return FMessage->request->Connected() && FAudio->request->Connected();
}

void TSimStudent::Ask(const std::string& text) {
  if (!FMessage->request->Connected()) return;
  FMessage->request->SendClientMsg(std::string(lumora::kMsgQuestion), Variant(text));
  ++FStats.questionsAsked;
}

void TSimStudent::GiveBackMicrophone() {
  FOnAir = false;
  if (FMessage->request->Connected())
    FMessage->request->SendClientMsg(std::string(lumora::kMsgVocEnd), Variant(std::string()));
}

void TSimStudent::SendDueVoice(int64_t nowNanos) {
  if (!FOnAir || !FAudio->request->Connected()) return;
  // The blocks due since the microphone came, so that a late timer catches
  // up instead of slowing the tone down.
  const int64_t due = (nowNanos - FOnAirSince) / (int64_t{kVoiceBlockMillis} * 1000000) + 1;
  // FOnAir and the connection are checked again before every block.
  while (FOnAir && static_cast<int64_t>(FToneIndex) < due && FAudio->request->Connected()) {
    FAudio->request->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice(ToneBlock(FToneIndex)), "");
    ++FToneIndex;
    ++FStats.toneBlocksSent;
  }
}

void TSimStudent::Picture(const Variant& payload, bool fromLogin) {
  std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(payload);
  // An undecodable payload counts in badPictures and does not call the hook.
  if (!bmp) {
    ++FStats.badPictures;
    return;
  }
  ++FStats.pictures;
  FStats.pictureBytes += static_cast<int64_t>(bmp->size());
  if (OnPicture) OnPicture(*this, *bmp, fromLogin);
}

void TSimStudent::Voice(const std::string& sender, const Variant& payload) {
  std::vector<uint8_t> samples;
  // The teacher's layout is tried first, then the student's; a payload that is neither is not
  // counted at all.
  if (std::optional<lumora::TTeacherVoice> teacher = lumora::ReadTeacherVoice(payload)) {
    samples = std::move(teacher->samples);
  } else if (std::optional<std::vector<uint8_t>> student = lumora::ReadStudentVoice(payload)) {
    samples = std::move(*student);
  } else {
    return;  // not a voice block
  }
  const int64_t now = MonotonicNanos();
  // The first block only sets the baseline; gaps are measured between consecutive blocks from any
  // sender.
  if (FLastVoiceNanos != 0) {
    const double gap = static_cast<double>(now - FLastVoiceNanos) / 1e6;
    if (gap > FStats.worstGapMillis) FStats.worstGapMillis = gap;
  }
  FLastVoiceNanos = now;
  ++FStats.voiceBlocks;
  FStats.voiceBytes += static_cast<int64_t>(samples.size());
  // Only marked blocks feed the sequence check and the delay, which compares the sender's stamp
  // with this process's monotonic clock.
  if (std::optional<TMarkedBlock> marked = ReadMarkedBlock(samples)) {
    FSequence.Take(marked->sequence);
    FStats.voiceLost = FSequence.Lost();
    FStats.voiceOutOfOrder = FSequence.OutOfOrder();
    FStats.delaysMillis.push_back(static_cast<float>(static_cast<double>(now - marked->sentNanos) / 1e6));
  }
  if (OnVoice) OnVoice(*this, sender, samples);
}

void TSimStudent::FollowLive(bool stalled) {
  FStats.liveFollowing = true;
  FStats.liveStalled = stalled;
  // The flags are set even without a connection, but the request for the screen goes out only when
  // both channels are connected.
  if (Connected()) FMessage->request->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(0));
}

void TSimStudent::LiveUpdate(const Variant& data) {
  // Updates are ignored until FollowLive.
  if (!FStats.liveFollowing) return;
  std::string problem;
  std::optional<lumora::TLiveFrame> frame;
  // A payload that is not a byte array counts as unreadable.
  if (data.IsByteArray()) {
    const hx::ByteView bytes = data.Bytes();
    frame = lumora::ReadLiveFrame(bytes.data(), bytes.size(), problem);
  }
  if (!frame) {
    ++FStats.liveBad;
    // A student that is not stalled still answers an unreadable update, with 0 as in FollowLive.
    if (!FStats.liveStalled)
      FMessage->request->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(0));
    return;
  }
  const lumora::TLiveHeader& h = frame->header;
  // Updates of other kinds are neither counted nor answered.
  if (h.kind != lumora::kLiveKindFrame) return;
  // A frame that moves pixels (a scroll) changes the screen even without
  // tiles.
  if (!frame->tiles.empty() || frame->move) {
    if (frame->move) ++FStats.liveMoves;
    const int64_t now = MonotonicNanos();
    if (FStats.liveFrames == 0) FStats.liveFirstNanos = now;
    FStats.liveLastNanos = now;
    ++FStats.liveFrames;
    FStats.liveBytes += static_cast<int64_t>(data.Bytes().size());
    // Lag example: now 5,000,000,000 ns gives 5,000,000 µs; with a capture at 4,980,000 µs the lag
    // is 20,000 µs, which is 20 ms. A capture time of 0 adds no lag.
    if (h.captureMicros > 0)
      FStats.liveLagMillis.push_back(
          static_cast<float>(static_cast<double>(now / 1000 - static_cast<int64_t>(h.captureMicros)) / 1000.0));
  }
  // Every readable frame, with or without tiles, is answered with its own sequence, except by a
  // stalled student.
  if (!FStats.liveStalled)
    FMessage->request->SendClientMsg(std::string(lumora::kMsgLiveAck), lumora::MakeLiveSequence(h.sequence));
}

void TSimStudent::WideVoice(const Variant& payload) {
  std::optional<lumora::TWidebandFrame> frame = lumora::ReadWidebandFrame(payload);
  if (!frame) {
    ++FStats.badWideFrames;
    return;
  }
  ++FStats.wideFrames;
  FStats.wideBytes += static_cast<int64_t>(frame->opus.size());
  // A sequence check of its own, apart from the one for marked narrowband blocks.
  FWideSequence.Take(frame->sequence);
  FStats.wideLost = FWideSequence.Lost();
  FStats.wideOutOfOrder = FWideSequence.OutOfOrder();
}

void TSimStudent::ServerMsg(const std::string& command, const Variant& data) {
  if (command == lumora::kMsgLiveUpdate) LiveUpdate(data);
  if (command == lumora::kMsgVocOk) {
    bool on = false;
    try {
      on = data.AsBoolean();
    } catch (const std::exception&) {
      on = false;  // a payload that is no Boolean does not put the student on the air
    }
    // A repeated true while already on air does not restart the tone; any false stops it.
    if (on && !FOnAir) {
      FOnAir = true;
      FOnAirSince = MonotonicNanos();
      FToneIndex = 0;
    } else if (!on) {
      FOnAir = false;
    }
  }
  // The hook sees every server message after the student's own handling.
  if (OnServerMsg) OnServerMsg(*this, command, data);
}

void TSimStudent::Disconnected() {
  // The first ending sets FClosing, so the other channel's ending is ignored: lost is set and
  // OnLost is called once per connection.
  if (FClosing) return;
  // One end loses the student: the other channel is closed too, once.
  FClosing = true;
  FOnAir = false;
  FStats.lost = true;
  FMessage->request->Disconnect();
  FAudio->request->Disconnect();
  if (OnLost) OnLost(*this);
}

}  // namespace lmsim
