// Tdm: the classroom server's data module. It holds the two server
// components (messages "hx" on 9990, voice "hxAudio" on 9991) and carries out
// the classroom's policy in their events: who may log in on each channel, what
// a log-in reply carries, who is the teacher, which student holds the
// microphone, the teacher's commands, questions, and the "LOGIN"/"LOGOUT"
// notices. Everything else on the wire (framing, relays, the audio relay) is
// the middleware's, as configured here.
//
// The data module knows nothing of widgets: it reaches its window through
// TUserCountView, the user-count display and the lock around it.
//
// Threads:
//   - Construction, destruction, StartServer and StopServer run on the main
//     thread (the thread of the message loop).
//   - Log-ins run on the main thread (soSyncLogin); client messages on each
//     user's own worker (tmSingleThread); a disconnect on whichever thread
//     closed the connection.
// Locks (taken in this order, never the other way round):
//   FViewLock    guards FView, so the window can detach before it frees its lock
//   CountLock    the window's lock around reading the count and showing it
//   FStateLock   guards the classroom state below. It is never held while a
//                middleware operation runs, because sending or disconnecting
//                can raise an event of this module on the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioKeys.h"
#include "BanList.h"
#include "ClassDiscovery.h"
#include "HalvexBase.h"
#include "HalvexNative.h"
#include "HxVariant.h"
#include "LiveRelay.h"
#include "LoginThrottle.h"
#include "LoopTimer.h"
#include "QuestionGate.h"
#include "RelayRules.h"
#include "UserLimits.h"

namespace hx {
class ThxParams;
class TmList;
}

namespace lumora {

/// What the data module needs of its window.
class TUserCountView {
 public:
  virtual ~TUserCountView() = default;
  /// The window's lock around the count display (FCountLock).
  virtual std::mutex& CountLock() = 0;
  /// Shows the number of logged-in users. Called with CountLock held, on any
  /// thread; a window hands the widget update to its main thread.
  virtual void ShowUserCount(int count) = 0;
};

class Tdm {
 public:
  /// Creates the components with the classroom's settings (both inactive)
  /// and a new run identifier. folder holds the accounts file. Main thread.
  explicit Tdm(std::string folder, TUserCountView* view = nullptr);
  /// Stops and frees both components, then the classroom state. Main thread.
  ~Tdm();
  Tdm(const Tdm&) = delete;
  Tdm& operator=(const Tdm&) = delete;

  // The components, in the order they are declared on the data module. The
  // ports are 9990 and 9991; a caller may change them before StartServer
  // (0 lets the system pick; the engines' BoundPort() then tells).
  std::unique_ptr<hx::THalvex> hxAudio;
  std::unique_ptr<hx::THalvexNative> hxNative1;
  std::unique_ptr<hx::THalvex> hx;
  std::unique_ptr<hx::THalvexNative> hxNative2;

  /// Encryption of both channels from the next StartServer: the mode and the
  /// server's TLS context (made from its identity; not needed for tlsOff).
  /// Under tlsOn and tlsRequired the teacher is let in over an encrypted
  /// connection only. Main thread.
  void SetTls(hx::ThxTlsMode mode, std::shared_ptr<const hx::TTlsContext> context);
  hx::ThxTlsMode TlsMode() const { return FTlsMode; }

  /// Loads the accounts file when it exists, takes the password, then
  /// activates the message server and the audio server. Raises what the
  /// activation or the accounts file raises; when the audio server cannot
  /// start, the message server is stopped again, so the module is never left
  /// half started. Main thread.
  void StartServer(const std::string& password);
  /// Deactivates the message server, then the audio server. Main thread.
  void StopServer();

  /// Announcing the class on the local network (ClassDiscovery.h) while the
  /// servers run: from the next StartServer on, under className (empty: the
  /// host name), with the ports then listened on, the encryption and the
  /// server's fingerprint. Off until set. Main thread.
  struct TDiscoverySettings {
    bool announce = false;
    std::string className;
    std::string fingerprint;
  };
  void SetDiscovery(TDiscoverySettings settings);
  /// The name the class is announced under now (empty while it is not).
  std::string AnnouncedName() const;

  // ---- Event handlers (assigned to the components at construction) ---------
  void hxAudioUserLogin(hx::THalvexBase* Sender, hx::ThxUser* aUser, const std::string& aUserName,
                        const std::string& aPassword, hx::ThxParams* aClientParams, hx::ThxParams* AParams,
                        bool& aUseDB, bool& aAccept);
  void hxUserLogin(hx::THalvexBase* Sender, hx::ThxUser* aUser, const std::string& aUserName,
                   const std::string& aPassword, hx::ThxParams* aClientParams, hx::ThxParams* AParams,
                   bool& aUseDB, bool& aAccept);
  void hxClientMsg(hx::THalvexBase* Sender, hx::ThxUser* aUser, const std::string& aCommand,
                   const hx::Variant& aParams, hx::Variant& aResult, bool& bResult);
  void hxDisconnect(hx::THalvexBase* Sender, hx::ThxUser* aUser);
  /// Who may relay what (RelayRules.h), on each channel's sender's worker.
  void hxAcceptRelay(hx::THalvexBase* Sender, hx::ThxUser* aUser, const hx::TmList& aMessage,
                     hx::TRelayReceivers& aReceivers, bool& aAccept);
  void hxAudioAcceptRelay(hx::THalvexBase* Sender, hx::ThxUser* aUser, const hx::TmList& aMessage,
                          hx::TRelayReceivers& aReceivers, bool& aAccept);
  /// An audio connection ended: its tie goes.
  void hxAudioDisconnect(hx::THalvexBase* Sender, hx::ThxUser* aUser);
  /// Marks a relayed voice message with its sender's role ("DATAEX",
  /// VoiceRole.h), on the sender's worker.
  void hxAudioRelayMessage(hx::THalvexBase* Sender, hx::ThxUser* aUser, hx::Variant& aExtra);

  /// One line for each log-in, refusal, log-out, kick, ban and lift (no time stamp,
  /// no line end). Assign before StartServer; called on any thread.
  std::function<void(const std::string& line)> OnLog;

  /// Replaces the window; null detaches it. Waits for a display update that
  /// is running. Any thread.
  void SetView(TUserCountView* view);

  // ---- Observers -------------------------------------------------------------
  /// The run identifier (32 upper-case hex digits), fixed for the module's life.
  const std::string& UID() const { return FUID; }
  const std::string& Folder() const { return FFolder; }
  /// The picture handed out as "PIC" (null before the first "@VPICT").
  hx::Variant Picture() const;
  /// Every address of every ban, oldest ban first.
  std::vector<std::string> BanList() const;
  /// The teacher's bans, and where each logged-in user was seen from.
  TBanList& Bans() { return FBans; }
  std::vector<std::string> Accounts() const;
  /// Refused log-ins from one address that make the message channel refuse
  /// it for a while (defaults: 10 within 120 s, refused for 300 s), and the
  /// bound on guesses at the teacher's password (LoginThrottle.h).
  void SetLoginThrottle(const TLoginThrottleSettings& settings) { FLoginThrottle.SetSettings(settings); }
  TLoginThrottle& LoginThrottle() { return FLoginThrottle; }
  /// How many users the class admits (UserLimits.h), from the next
  /// StartServer on. Main thread.
  void SetUserLimits(const TUserLimits& limits);
  TUserLimits UserLimits() const;
  /// The teacher and the speaker, or null.
  std::shared_ptr<hx::ThxUser> Teacher() const;
  std::shared_ptr<hx::ThxUser> Speaker() const;
  /// The keys and ties of the audio channel.
  TAudioKeys& AudioKeys() { return FAudioKeys; }
  /// The live screen: the teacher's tiles and the students' pacing.
  TLiveRelay& Live() { return FLive; }

 private:
  void ShowCount(hx::THalvexBase* server, int extra);
  void Log(const std::string& line);
  /// Logs a log-in refused for its name or the limits, at most once a
  /// minute for each address (paceKey) with the count of those not logged.
  void LogRefusal(const std::string& paceKey, const std::string& line);
  bool IsTeacher(const hx::ThxUser* user) const;
  /// What a message-channel user is to the class (null: Nobody).
  TSenderRole RoleOf(const hx::ThxUser* user) const;
  /// The teacher's "@KICK", "@KICKBAN", "@BANS" and "@UNBAN"; false for
  /// any other command.
  bool BanCommand(hx::THalvexBase* Sender, hx::ThxUser* aUser, const std::string& aCommand,
                  const hx::Variant& aParams, bool& bResult);
  /// The teacher's "@LIVE" and a student's "@LIVEACK" (client messages).
  void LiveFrame(hx::ThxUser* aUser, const hx::Variant& aParams);
  void LiveAck(hx::ThxUser* aUser, const hx::Variant& aParams);
  /// Sends a "LIVE" update to a student; the packet is built once per update.
  void SendLiveUpdate(hx::ThxUser& receiver, TLiveUpdate& update);
  /// Asks the question gate about a question of aUser of length characters
  /// (nothing: not text); a refusal is answered ("QUESTION_REFUSED" for one
  /// too long) and logged as the gate says. True when it may go on.
  bool AdmitQuestion(hx::ThxUser& aUser, std::optional<size_t> length);
  /// Whether the users logged in on server besides aUser (and besides
  /// replaced, a user it replaces) leave room for aUser, the teacher or not
  /// (UserLimits.h); tiedTo tells whom each of server's users stands for
  /// (itself on the message channel). A refusal is logged as refusal and the
  /// reason, and aUser's reply says why; false then. Log-in thread.
  bool Admit(hx::THalvexBase* server, hx::ThxUser* aUser, const hx::ThxUser* replaced, bool teacher,
             const std::function<std::shared_ptr<hx::ThxUser>(hx::ThxUser*)>& tiedTo, const std::string& refusal);
  /// Applies the relay rules to a relay of aUser, who is sender (the tied
  /// message-channel user on the audio channel) to the class.
  void AcceptRelay(TChannel channel, hx::ThxUser* aUser, const std::shared_ptr<hx::ThxUser>& sender,
                   const hx::TmList& aMessage, hx::TRelayReceivers& aReceivers, bool& aAccept);

  const std::string FFolder;
  const std::string FUID;
  TLoginThrottle FLoginThrottle;
  TBanList FBans;
  TAudioKeys FAudioKeys;
  hx::ThxTlsMode FTlsMode = hx::tlsOff;
  std::shared_ptr<const hx::TTlsContext> FTlsContext;
  TRefusalLog FRefusalLog;
  TLoginRefusalLog FLoginRefusals;
  TLiveRelay FLive;
  /// Honours the live screen's deferred start-overs while the servers run
  /// (a still screen sends no frames that would). Main thread.
  hx::TLoopTimer FLiveTimer;
  TQuestionGate FQuestions;
  /// Refused live frames are logged at most once a minute.
  std::mutex FLiveLogLock;
  std::chrono::steady_clock::time_point FLiveLogged{};
  TDiscoverySettings FDiscovery;
  std::unique_ptr<TClassAnnouncer> FAnnouncer;  // main thread

  std::mutex FViewLock;
  TUserCountView* FView = nullptr;

  // The classroom state. Users are held weakly: a user that has gone away is
  // simply no longer there, so no released user object is ever used.
  mutable std::mutex FStateLock;
  std::string FPassword;
  std::weak_ptr<hx::ThxUser> FTeacher;
  std::weak_ptr<hx::ThxUser> FSpeaker;
  hx::Variant FPicture = hx::Variant::Null();
  std::vector<std::string> FAccounts;
  TUserLimits FLimits;
};

}  // namespace lumora
