#include "uDM.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Classroom.h"
#include "HxException.h"
#include "HxList.h"
#include "HxParams.h"
#include "HxPeerAddress.h"
#include "HxUserBase.h"
#include "LiveScreen.h"
#include "LoginRules.h"
#include "Questions.h"
#include "RunIdentifier.h"
#include "VoiceRole.h"
#include "uUtils.h"

namespace lumora {

using hx::THalvexBase;
using hx::ThxParams;
using hx::ThxUser;
using hx::Variant;

namespace {

// The settings both classroom servers share; only the port and the events differ.
void Configure(hx::THalvex& server, hx::THalvexNative& engine, uint16_t port) {
  server.SetEngine(&engine);
  hx::ThxConnectProp& connect = server.ConnectProp();
  connect.SetPort(port);
  connect.SetThreadModel(hx::tmSingleThread);
  connect.SetThreadCount(3);
  // The engine refuses beyond the classroom's limits before the log-in
  // handler runs; the handler applies them exactly (UserLimits.h).
  connect.SetMaxUsers(EngineMaxUsers(TUserLimits{}));
  connect.SetIdleTimeout(0);
  connect.SetResetIdleTimeOnPing(true);
  server.SetExpectedMaxUsers(50);
  server.SetGraceTime(10);
  // A user's worker goes back as its connection ends, so that the thread
  // count follows the connections instead of waiting for a sweep.
  server.SetOptions(hx::THxServerOptions{hx::soSyncLogin, hx::soCollectThreadOnDisconnect});
  server.SetSweepOption(hx::swoConnect);
  hx::THxPacketOptions& packets = server.PacketOptions();
  packets.SetSegmentPacketSize(40960);
  packets.SetCompress(false);
  packets.SetUseSegmentPacket(true);
  packets.SetMaxPacket(static_cast<uint32_t>(kMaxPacket));
  server.DBProp().SetUseDB(false);
  server.LockProp().SetLockByUserName(false);
  server.LockProp().SetUnLockAllOnDisconnect(true);
  server.UnBoundOptions().SetEnabled(false);
}

// The names of the "USERS" log-in parameter, each followed by CR LF, up to a
// bound far above any class the limits admit (names are at most
// kMaxUserNameBytes): the reply stays small whatever is logged in.
std::string BoundedUserList(const std::vector<std::string>& names) {
  constexpr size_t kMaxUserListBytes = 1u << 20;
  std::string text;
  for (const std::string& name : names) {
    if (text.size() + name.size() + 2 > kMaxUserListBytes) break;
    text += name;
    text += "\r\n";
  }
  return text;
}

std::shared_ptr<ThxUser> SharedUser(ThxUser* user) {
  try {
    return user->shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
}

}  // namespace

// ---- Creation and destruction ------------------------------------------------------------

Tdm::Tdm(std::string folder, TUserCountView* view)
    : hxAudio(std::make_unique<hx::THalvex>()),
      hxNative1(std::make_unique<hx::THalvexNative>()),
      hx(std::make_unique<hx::THalvex>()),
      hxNative2(std::make_unique<hx::THalvexNative>()),
      FFolder(std::move(folder)),
      FUID(NewRunIdentifier()),
      FLive([this](const TLiveRelay::TReceiver& receiver, const std::shared_ptr<TLiveUpdate>& update) {
        SendLiveUpdate(*std::static_pointer_cast<ThxUser>(receiver), *update);
      }),
      FView(view) {
  Configure(*hxAudio, *hxNative1, kAudioPort);
  Configure(*hx, *hxNative2, kMessagePort);
  using namespace std::placeholders;
  hxAudio->OnUserLogin = std::bind(&Tdm::hxAudioUserLogin, this, _1, _2, _3, _4, _5, _6, _7, _8);
  hx->OnUserLogin = std::bind(&Tdm::hxUserLogin, this, _1, _2, _3, _4, _5, _6, _7, _8);
  hx->OnClientMsg = std::bind(&Tdm::hxClientMsg, this, _1, _2, _3, _4, _5, _6);
  hx->OnDisconnect = std::bind(&Tdm::hxDisconnect, this, _1, _2);
  hx->OnAcceptRelay = std::bind(&Tdm::hxAcceptRelay, this, _1, _2, _3, _4, _5);
  hxAudio->OnAcceptRelay = std::bind(&Tdm::hxAudioAcceptRelay, this, _1, _2, _3, _4, _5);
  hxAudio->OnDisconnect = std::bind(&Tdm::hxAudioDisconnect, this, _1, _2);
  hxAudio->OnRelayMessage = std::bind(&Tdm::hxAudioRelayMessage, this, _1, _2, _3);
  FLiveTimer.SetInterval(std::chrono::milliseconds(200));
  FLiveTimer.OnTimer = [this](hx::TLoopTimer*) { FLive.Tick(); };
  for (hx::THalvex* server : {hxAudio.get(), hx.get()}) {
    server->OnSlowConsumer = [this](hx::THalvexBase* Sender, ThxUser* aUser, const std::string& aAddress,
                                    size_t aPending, const std::string& aReason) {
      const char* channel = Sender == this->hx.get() ? "message" : "audio";
      Log(std::string("cut: ") + (aUser ? LogSafe(aUser->FUserInfo.UserName()) : std::string("?")) + " from " +
          aAddress + " on the " + channel + " channel, " + std::to_string(aPending) + " bytes waiting (" + aReason +
          ")");
    };
    server->OnConnectionRefused = [this](hx::THalvexBase* Sender, const std::string& aAddress, size_t aRefused,
                                         const std::string& aReason) {
      const char* channel = Sender == this->hx.get() ? "message" : "audio";
      Log("connections refused: " + std::to_string(aRefused) + " from " + aAddress + " on the " + channel +
          " channel (" + aReason + ")");
    };
  }
}

Tdm::~Tdm() {
  // Deactivation ends every connection; the disconnect handler ignores those
  // ends because the server is no longer Active.
  try {
    StopServer();
  } catch (...) {
  }
  FAnnouncer.reset();  // its thread logs through this module
  hx.reset();
  hxNative2.reset();
  hxAudio.reset();
  hxNative1.reset();
}

void Tdm::SetView(TUserCountView* view) {
  std::lock_guard<std::mutex> lock(FViewLock);
  FView = view;
}

// ---- Start and stop ----------------------------------------------------------------------------

void Tdm::SetTls(hx::ThxTlsMode mode, std::shared_ptr<const hx::TTlsContext> context) {
  FTlsMode = mode;
  FTlsContext = std::move(context);
}

void Tdm::StartServer(const std::string& password) {
  if (FTlsMode != hx::tlsOff && !FTlsContext)
    throw hx::Exception("Encryption is switched on, but the server has no certificate");
  for (hx::THalvex* server : {hx.get(), hxAudio.get()}) {
    server->TlsProp().SetMode(FTlsMode);
    server->TlsProp().SetContext(FTlsContext);
  }
  std::vector<std::string> lines;
  const std::string accountsFile = JoinPath(FFolder, kAccountsFileName);
  const bool found = LoadAccountsFile(accountsFile, lines);
  if (found) {
    // Lines that cannot be anybody's account are named now and not used.
    std::vector<TAccountProblem> problems;
    lines = ReviewAccounts(lines, problems);
    for (const TAccountProblem& p : problems)
      Log("accounts: line " + std::to_string(p.line) + " of " + accountsFile + " is not used: " + LogSafe(p.problem));
  }
  TUserLimits limits;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    if (found) FAccounts = std::move(lines);
    FPassword = password;
    limits = FLimits;
  }
  for (hx::THalvex* server : {hx.get(), hxAudio.get()}) server->ConnectProp().SetMaxUsers(EngineMaxUsers(limits));
  hx->SetActive(true);
  try {
    hxAudio->SetActive(true);
  } catch (...) {
    hx->SetActive(false);
    throw;
  }
  FLiveTimer.SetEnabled(true);
  if (FDiscovery.announce) {
    // Announced once both channels listen, with the ports they got.
    if (!FAnnouncer) {
      FAnnouncer = MakeClassAnnouncer();
      FAnnouncer->OnLog = [this](const std::string& line) { Log(line); };
    }
    TClassAnnouncement announcement;
    announcement.name = FitClassName(FDiscovery.className);
    announcement.messagePort = hxNative2->BoundPort();
    announcement.audioPort = hxNative1->BoundPort();
    announcement.tls = FTlsMode == hx::tlsOff ? "off" : FTlsMode == hx::tlsRequired ? "required" : "on";
    announcement.fingerprint = FTlsMode == hx::tlsOff ? std::string() : FDiscovery.fingerprint;
    FAnnouncer->Announce(announcement);
  }
}

void Tdm::SetUserLimits(const TUserLimits& limits) {
  std::lock_guard<std::mutex> lock(FStateLock);
  FLimits = limits;
}

TUserLimits Tdm::UserLimits() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FLimits;
}

void Tdm::SetDiscovery(TDiscoverySettings settings) { FDiscovery = std::move(settings); }

std::string Tdm::AnnouncedName() const { return FAnnouncer ? FAnnouncer->AnnouncedName() : std::string(); }

void Tdm::StopServer() {
  if (FAnnouncer) FAnnouncer->Withdraw();
  hx->SetActive(false);
  hxAudio->SetActive(false);
  // Every connection has ended: no key or tie has anybody left to stand for,
  // and nobody feeds or watches the live screen.
  FLiveTimer.SetEnabled(false);
  FAudioKeys.Clear();
  FBans.ForgetSeen();
  FLive.Clear();
}

// ---- Log-ins --------------------------------------------------------------------------------------

void Tdm::hxAudioUserLogin(THalvexBase*, ThxUser* aUser, const std::string& aUserName,
                           const std::string& aPassword, ThxParams*, ThxParams*, bool&, bool& aAccept) {
  const std::string address = aUser->FUserInfo.Address();
  aAccept = aUserName == FUID;
  if (!aAccept) {
    Log("audio refused: " + LogSafe(aUserName) + " from " + address);
    return;
  }
  // The connection is tied to the message-channel user whose key it
  // presents, or, without a key, to the only user at its address.
  std::shared_ptr<ThxUser> self = SharedUser(aUser);
  if (!self) {
    aAccept = false;
    return;
  }
  const TAudioKeys::TBinding binding = FAudioKeys.Bind(self, aPassword, address, hx->SnapshotUsers());
  // The tied user was seen from this connection's address too: a ban of it
  // takes that address.
  if (binding.user) FBans.Seen(binding.user, aUser->FUserInfo.AddressKey());
  switch (binding.tie) {
    case TAudioKeys::TTie::Key:
      break;
    case TAudioKeys::TTie::Address:
      Log("audio: " + address + " without a key, tied to " + LogSafe(binding.user->FUserInfo.UserName()) +
          " by its address");
      break;
    case TAudioKeys::TTie::Untied:
      Log("audio: " + address + " without a key, tied to nobody (not exactly one user at the address)");
      break;
    case TAudioKeys::TTie::Refused:
      aAccept = false;
      Log("audio refused: " + address + " (a spent, unknown or foreign audio key)");
      break;
  }
  if (!aAccept) return;
  // The audio channel admits as many as the message channel: the teacher's
  // connection always, the others within the limits.
  const std::shared_ptr<ThxUser> teacher = Teacher();
  const bool forTeacher = teacher && binding.user == teacher;
  auto tiedTo = [this](ThxUser* audio) { return FAudioKeys.TiedUser(audio); };
  if (!Admit(hxAudio.get(), aUser, nullptr, forTeacher, tiedTo, "audio refused: " + address)) {
    aAccept = false;
    FAudioKeys.Unbind(aUser);
  }
}

void Tdm::hxAudioDisconnect(THalvexBase*, ThxUser* aUser) { FAudioKeys.Unbind(aUser); }

void Tdm::hxAudioRelayMessage(THalvexBase*, ThxUser* aUser, Variant& aExtra) {
  // The relay rules let only the teacher and the microphone holder through:
  // whoever is not the teacher now is marked as the speaker, so that no
  // voice that may not point is ever taken for the teacher's.
  const bool teacher = RoleOf(FAudioKeys.TiedUser(aUser).get()) == TSenderRole::Teacher;
  aExtra = MakeVoiceRole(teacher ? TVoiceRole::Teacher : TVoiceRole::Speaker);
}

void Tdm::hxUserLogin(THalvexBase* Sender, ThxUser* aUser, const std::string& aUserName,
                      const std::string& aPassword, ThxParams*, ThxParams* AParams, bool&, bool& aAccept) {
  const std::string address = aUser->FUserInfo.Address();
  // Bans and the student count take an IPv6 peer by its /64 outside the
  // server's own /64 and by its address inside it; guesses at the teacher's
  // password count every IPv6 peer by its /64 (HxPeerAddress.h).
  const std::string key = aUser->FUserInfo.AddressKey();
  const std::string prefix = hx::AddressPrefixKey(address);
  const std::string who = LogSafe(aUserName) + " from " + address;
  const bool teacherName = IsTeacherName(aUserName);

  // 1. A banned name, or an address a banned user was seen from, is refused
  // without a word to anyone. The teacher's name goes on to its own checks:
  // the teacher's address may be one a banned student was seen from (a
  // terminal server, the server's own machine), and only the teacher's
  // password gets in under it (step 2).
  const std::optional<TBanEntry> ban = FBans.Refusing(aUserName, key);
  std::string password;
  std::optional<std::string> account;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    password = FPassword;
    account = FindAccount(FAccounts, aUserName);
  }
  if (ban && !teacherName) {
    aAccept = false;
    const bool byAddress = std::any_of(ban->addresses.begin(), ban->addresses.end(),
                                       [&](const std::string& banned) { return hx::SameNameAscii(banned, key); });
    Log("refused: " + who + (byAddress ? " (banned address)" : " (banned name)"));
    return;
  }
  // Too many wrong passwords are refused with the ordinary refusal and no
  // notice; each count's refusal was logged once when it started.
  if (teacherName) {
    const bool ownMachine = !address.empty() && address == aUser->FUserInfo.LocalAddress();
    if (FLoginThrottle.TeacherGate(prefix, address, ownMachine) != TLoginThrottle::TTeacherGate::Check) {
      aAccept = false;
      return;
    }
  } else if (FLoginThrottle.Banned(key)) {
    aAccept = false;
    return;
  }

  // A name that breaks a rule of the class's names is refused, saying which
  // rule; it is no guess at a password.
  if (std::optional<std::string> problem = UserNameProblem(aUserName)) {
    aAccept = false;
    aUser->RefuseLogin(kBadUserNameCode, *problem);
    LogRefusal("message " + key, "refused: " + who + " (" + *problem + ")");
    return;
  }

  // The teacher's password crosses the network only encrypted: over a plain
  // connection the teacher's name is refused unless encryption is off. So a
  // console that somebody set to plain never sends it, and nobody can use a
  // plain connection to try passwords for it.
  if (teacherName && FTlsMode != hx::tlsOff && !aUser->IsEncrypted()) {
    aAccept = false;
    Log("refused: " + who + " (the teacher logs in over an encrypted connection only)");
    return;
  }

  // 2. The teacher is "admin" (in any letter case) with the server password;
  // everybody else is checked against the accounts. A name that no line
  // lists has the empty password. The teacher's name is nobody else's: with
  // a wrong password it is refused, so that a teacher who mistypes is not
  // let in as a student and no student ever carries it.
  const bool teacher = teacherName && ConstantTimeEquals(aPassword, password);
  aAccept = teacher || (!teacherName && ConstantTimeEquals(account.value_or(std::string()), aPassword));
  if (ban && !teacher) aAccept = false;  // banned, but let through to be counted as a guess

  // 3. The reply parameters, the teacher and the count display.
  if (aAccept) {
    // Names are unique among the logged-in users. A log-in whose password
    // proves the name (the teacher's; an account with a password) replaces
    // an older connection under it, so that somebody whose computer went
    // away gets back in at once; a name with the empty password proves
    // nothing, so it is refused while in use and nobody can throw a
    // classmate out by typing its name.
    std::shared_ptr<ThxUser> older;
    for (const std::shared_ptr<ThxUser>& user : Sender->SnapshotUsers())
      if (user.get() != aUser && !user->IsClosed() && SameUserName(user->FUserInfo.UserName(), aUserName))
        older = user;
    const bool proven = teacher || !account.value_or(std::string()).empty();
    if (older && !proven) {
      aAccept = false;
      aUser->RefuseLogin(kNameInUseCode, kNameInUseText);
      LogRefusal("message " + key, "refused: " + who + " (the name is in use)");
      return;
    }
    auto itself = [](ThxUser* user) { return SharedUser(user); };
    if (!Admit(Sender, aUser, older.get(), teacher, itself, "refused: " + who)) {
      aAccept = false;
      return;
    }
    if (older) {
      // The older connection ends as a kicked one does: on the message
      // channel only, so that a student program still running there takes
      // itself out of the class instead of logging in again (and replacing
      // this one in turn); its audio connection speaks for nobody from now
      // on. Its log-out is announced before this log-in.
      Log("replaced: " + LogSafe(older->FUserInfo.UserName()) + " from " + older->FUserInfo.Address() +
          " by a new log-in from " + address);
      older->Disconnect();
    }

    std::vector<std::string> names;
    Sender->GetUserList(names, false, false);
    Variant picture;
    std::shared_ptr<ThxUser> self = SharedUser(aUser);
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      picture = FPicture;
      if (teacher) FTeacher = self;
    }
    AParams->AddValue(kParamUID, Variant(FUID));
    AParams->AddValue(kParamPIC, picture);
    AParams->AddValue(kParamUSERS, Variant(BoundedUserList(names)));
    if (self) AParams->AddValue(kParamAudioKey, Variant(FAudioKeys.Issue(self, address)));
    if (self) FBans.Seen(self, key);
    if (teacher) FLoginThrottle.TeacherAccepted(address);
    ShowCount(Sender, 1);  // the new user is not counted yet
    Log("login: " + who + (teacher ? " (teacher)" : ""));
    // Successful log-ins are announced to those already there.
    Sender->SendServerMsgToAll(std::string(kMsgLogin), Variant(aUserName));
  } else {
    // A refused attempt is not announced: a name nobody logged in under
    // would stay in every list, since no "LOGOUT" ever follows it.
    Log("refused: " + who + " (wrong name or password)");
    const TLoginThrottleSettings limits = FLoginThrottle.Settings();
    if (teacherName) {
      const TLoginThrottle::TTeacherCount count = FLoginThrottle.TeacherRefused(prefix);
      if (count.keyRefused)
        Log("throttled: the teacher's name from " + prefix + " refused for " + std::to_string(limits.ban.count()) +
            " s after " + std::to_string(limits.failures) + " wrong passwords within " +
            std::to_string(limits.window.count()) + " s");
      if (count.boundReached)
        Log("throttled: the teacher's name refused from all but known addresses after " +
            std::to_string(limits.teacherGuesses) + " wrong passwords within " +
            std::to_string(limits.teacherWindow.count()) + " s");
    } else if (FLoginThrottle.Refused(key)) {
      Log("throttled: " + key + " refused for " + std::to_string(limits.ban.count()) + " s after " +
          std::to_string(limits.failures) + " refused log-ins within " + std::to_string(limits.window.count()) +
          " s");
    }
  }
}

bool Tdm::Admit(THalvexBase* server, ThxUser* aUser, const ThxUser* replaced, bool teacher,
                const std::function<std::shared_ptr<ThxUser>(ThxUser*)>& tiedTo, const std::string& refusal) {
  const std::shared_ptr<ThxUser> teacherNow = Teacher();
  std::vector<TPresentUser> present;
  for (const std::shared_ptr<ThxUser>& user : server->SnapshotUsers()) {
    if (user.get() == aUser || user.get() == replaced || user->IsClosed()) continue;
    const std::shared_ptr<ThxUser> standsFor = tiedTo(user.get());
    present.push_back({user->FUserInfo.AddressKey(), teacherNow && standsFor == teacherNow});
  }
  const TUserLimits limits = UserLimits();
  const std::string key = aUser->FUserInfo.AddressKey();
  // Each channel's refusals are paced apart.
  const std::string paceKey = (server == hx.get() ? "message " : "audio ") + key;
  switch (CheckUserLimits(limits, present, key, teacher)) {
    case TLimitVerdict::Admitted:
      return true;
    case TLimitVerdict::ClassFull:
      aUser->RefuseLogin(kClassFullCode, kClassFullText);
      LogRefusal(paceKey, refusal + " (the class is full: " + std::to_string(limits.maxUsers) + " students)");
      return false;
    case TLimitVerdict::AddressFull:
      aUser->RefuseLogin(kAddressFullCode, kAddressFullText);
      LogRefusal(paceKey, refusal + " (" + std::to_string(limits.maxPerAddress) + " users from " + key + " already)");
      return false;
  }
  return false;
}

// ---- Client messages ---------------------------------------------------------------------------

void Tdm::hxClientMsg(THalvexBase* Sender, ThxUser* aUser, const std::string& aCommand, const Variant& aParams,
                      Variant&, bool& bResult) {
  bResult = true;

  // The teacher's commands; from anybody else they fall through to the common
  // list below, which ignores them.
  if (IsTeacher(aUser)) {
    if (hx::SameNameAscii(aCommand, kMsgVPict)) {
      std::lock_guard<std::mutex> lock(FStateLock);
      FPicture = aParams;
      return;
    }
    if (hx::SameNameAscii(aCommand, kMsgLive)) {
      LiveFrame(aUser, aParams);
      return;
    }
    if (hx::SameNameAscii(aCommand, kMsgSetVoice)) {
      std::optional<TSetVoice> request = ReadSetVoice(aParams);
      if (!request) {
        bResult = false;  // not [name, flag]: nothing changes
        return;
      }
      if (!request->userName.empty()) {
        // The previous speaker, if any, is not told.
        std::shared_ptr<ThxUser> user = Sender->FindUser(request->userName, true, nullptr);
        {
          std::lock_guard<std::mutex> lock(FStateLock);
          FSpeaker = user;
        }
        if (user) {
          user->SendServerMsg(std::string(kMsgVocOk), request->flag);
        } else {
          bResult = false;
        }
      } else {
        std::shared_ptr<ThxUser> speaker;
        {
          std::lock_guard<std::mutex> lock(FStateLock);
          speaker = FSpeaker.lock();
          FSpeaker.reset();
        }
        if (speaker) speaker->SendServerMsg(std::string(kMsgVocOk), Variant(false));
      }
      return;
    }
    if (BanCommand(Sender, aUser, aCommand, aParams, bResult)) return;
  }

  // The commands of every user, the teacher included.
  if (hx::SameNameAscii(aCommand, kMsgVocEnd)) {
    std::shared_ptr<ThxUser> teacher;
    {
      std::lock_guard<std::mutex> lock(FStateLock);
      std::shared_ptr<ThxUser> speaker = FSpeaker.lock();
      if (!speaker || speaker.get() != aUser) return;  // only the speaker gives the microphone back
      FSpeaker.reset();
      teacher = FTeacher.lock();
    }
    if (teacher) teacher->SendServerMsg(std::string(kMsgVocEnd), Variant(std::string()));
    return;
  }
  if (hx::SameNameAscii(aCommand, kMsgLiveAck)) {
    LiveAck(aUser, aParams);
    return;
  }
  if (hx::SameNameAscii(aCommand, kMsgQuestion)) {
    if (!AdmitQuestion(*aUser, QuestionLength(aParams))) return;
    std::shared_ptr<ThxUser> teacher = Teacher();
    if (teacher)
      teacher->SendServerMsg(std::string(kMsgQuestion), MakeQuestionForward(aUser->FUserInfo.UserName(), aParams));
    return;
  }
}

// ---- Kicks and bans ---------------------------------------------------------------------------------

namespace {

std::string Joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) text += (text.empty() ? "" : ", ") + address;
  return text;
}

}  // namespace

bool Tdm::BanCommand(THalvexBase* Sender, ThxUser* aUser, const std::string& aCommand, const Variant& aParams,
                     bool& bResult) {
  const bool kick = hx::SameNameAscii(aCommand, kMsgKick);
  const bool kickBan = hx::SameNameAscii(aCommand, kMsgKickBan);
  if (kick || kickBan) {
    std::optional<std::string> name = ReadText(aParams);
    std::shared_ptr<ThxUser> user = name ? Sender->FindUser(*name, true, nullptr) : nullptr;
    if (!user) return true;
    const std::string address = user->FUserInfo.Address();
    if (kickBan) {
      // The name and every address the user was seen from, this one included.
      std::optional<TBanEntry> ban = FBans.Ban(user.get(), *name, user->FUserInfo.AddressKey());
      if (ban)
        Log("ban: " + Joined(ban->addresses) + " (" + LogSafe(*name) + ")");
      else
        Log("ban refused: " + LogSafe(*name) + " (the ban list holds " + std::to_string(kMaxBans) + " bans)");
    }
    Log("kick: " + LogSafe(*name) + " from " + address);
    user->Disconnect();
    return true;
  }
  if (hx::SameNameAscii(aCommand, kMsgUnban)) {
    std::optional<uint32_t> number = ReadUnban(aParams);
    std::optional<TBanEntry> lifted = number ? FBans.Lift(*number) : std::nullopt;
    if (lifted)
      Log("ban lifted: " + Joined(lifted->addresses) + " (" + LogSafe(lifted->name) + ")");
    else
      bResult = false;
    // The list as it is now answers either way: the console shows it.
    aUser->SendServerMsg(std::string(kMsgBanList), MakeBanList(FBans.List()));
    return true;
  }
  if (hx::SameNameAscii(aCommand, kMsgBans)) {
    aUser->SendServerMsg(std::string(kMsgBanList), MakeBanList(FBans.List()));
    return true;
  }
  return false;
}

// ---- Disconnect ---------------------------------------------------------------------------------------

void Tdm::hxDisconnect(THalvexBase* Sender, ThxUser* aUser) {
  // Ends that come from starting or stopping the server are not reported.
  if (!Sender->IsActiveState()) return;

  const std::string name = aUser->FUserInfo.UserName();
  FAudioKeys.Revoke(aUser);
  FBans.Forget(aUser);
  FLive.Leave(SharedUser(aUser));
  // A speaker who leaves gives the microphone back, as if it had sent
  // "VOC_END", so that the teacher's console frees its buttons.
  std::shared_ptr<ThxUser> tellTeacher;
  bool endLive = false;
  {
    std::lock_guard<std::mutex> lock(FStateLock);
    std::shared_ptr<ThxUser> teacher = FTeacher.lock();
    if (!teacher || teacher.get() == aUser) {
      // The teacher who leaves ends the live screen it fed.
      if (teacher) endLive = true;
      FTeacher.reset();
      teacher.reset();
    }
    std::shared_ptr<ThxUser> speaker = FSpeaker.lock();
    if (speaker && speaker.get() == aUser) {
      FSpeaker.reset();
      tellTeacher = teacher;
    }
  }
  if (endLive) FLive.End();
  ShowCount(Sender, 0);
  if (tellTeacher) tellTeacher->SendServerMsg(std::string(kMsgVocEnd), Variant(std::string()));
  Sender->SendServerMsgToAll(std::string(kMsgLogout), Variant(name));
  Log("logout: " + LogSafe(name) + " from " + aUser->FUserInfo.Address());
}

// ---- The live screen -----------------------------------------------------------------------------

void Tdm::LiveFrame(ThxUser* aUser, const Variant& aParams) {
  std::string problem = "a live frame that is not a byte array";
  if (aParams.IsByteArray()) {
    const hx::ByteView bytes = aParams.Bytes();
    const TLiveRelay::TTaken taken = FLive.TeacherFrame(bytes.data(), bytes.size());
    // The teacher paces its frames by these answers, also for a refused one;
    // a refusal tells it that the map may lack the frame's tiles, so that
    // it sends the whole screen again.
    aUser->SendServerMsg(std::string(kMsgLiveOk),
                         taken.ok ? MakeLiveSequence(taken.sequence) : MakeLiveRefusal(taken.sequence));
    if (taken.ok) return;
    problem = taken.problem;
  } else {
    aUser->SendServerMsg(std::string(kMsgLiveOk), MakeLiveRefusal(0));
  }
  {
    std::lock_guard<std::mutex> lock(FLiveLogLock);
    const auto now = std::chrono::steady_clock::now();
    if (FLiveLogged != std::chrono::steady_clock::time_point{} && now - FLiveLogged < std::chrono::minutes(1)) return;
    FLiveLogged = now;
  }
  Log("live frame refused: " + problem + " (logged once a minute)");
}

void Tdm::LiveAck(ThxUser* aUser, const Variant& aParams) {
  std::optional<uint32_t> sequence = ReadLiveSequence(aParams);
  std::shared_ptr<ThxUser> self = SharedUser(aUser);
  if (!sequence || !self) return;
  FLive.Ack(self, *sequence);
}

void Tdm::SendLiveUpdate(ThxUser& receiver, TLiveUpdate& update) {
  // Receivers that hold the same tiles get the same update: its packet is
  // built once, by the first of them.
  std::call_once(update.once, [&] {
    hx::TmList list(hx.get());
    list.AddString("TYPE", "SERVERMSG");
    list.AddString("COMMAND", std::string(kMsgLiveUpdate));
    list.AddVariant("DATA", Variant::ByteArray(update.payload.data(), update.payload.size()));
    list.AddInteger("ID", 0);
    update.packet = hx::BuildPacket(*hx, list);
  });
  receiver.SendShared(std::static_pointer_cast<const std::vector<uint8_t>>(update.packet));
}

// ---- Relays -----------------------------------------------------------------------------------------

void Tdm::hxAcceptRelay(THalvexBase*, ThxUser* aUser, const hx::TmList& aMessage, hx::TRelayReceivers& aReceivers,
                        bool& aAccept) {
  AcceptRelay(TChannel::Message, aUser, SharedUser(aUser), aMessage, aReceivers, aAccept);
}

void Tdm::hxAudioAcceptRelay(THalvexBase*, ThxUser* aUser, const hx::TmList& aMessage,
                             hx::TRelayReceivers& aReceivers, bool& aAccept) {
  AcceptRelay(TChannel::Audio, aUser, FAudioKeys.TiedUser(aUser), aMessage, aReceivers, aAccept);
}

void Tdm::AcceptRelay(TChannel channel, ThxUser* aUser, const std::shared_ptr<ThxUser>& sender,
                      const hx::TmList& aMessage, hx::TRelayReceivers& aReceivers, bool& aAccept) {
  const std::string command = aMessage.GetStringByName("COMMAND", "");
  const TRelayPayload payload = ReadRelayPayload(aMessage);
  TRelayDecision decision =
      DecideRelay(channel, RoleOf(sender.get()), command, payload.tag, payload.frameFlags);
  // On the audio channel everything goes to everybody else: a message to
  // one user by name ("WAMSG", "WARMSG") has no place there.
  const bool toAll = hx::SameNameAscii(aMessage.GetStringByName("TYPE", ""), "BROADCAST");
  if (channel == TChannel::Audio && decision.accept && !toAll)
    decision = TRelayDecision{false, false, "the audio channel relays voice to everybody else only"};
  aAccept = decision.accept;
  if (decision.accept) {
    if (decision.teacherOnly) {
      // A student's question: bounded and paced like every question.
      Variant question = Variant::Null();
      try {
        question = aMessage.GetVariantByName("DATA", Variant::Null());
      } catch (const std::exception&) {
        question = Variant::Null();  // beyond what a packet may decode to: not text
      }
      if (!AdmitQuestion(*aUser, QuestionLength(question))) {
        aAccept = false;
        return;
      }
      std::weak_ptr<ThxUser> teacher;
      {
        std::lock_guard<std::mutex> lock(FStateLock);
        teacher = FTeacher;
      }
      aReceivers = [teacher](const ThxUser& receiver) {
        std::shared_ptr<ThxUser> t = teacher.lock();
        return t && t.get() == &receiver;
      };
    }
    return;
  }
  std::shared_ptr<ThxUser> self = SharedUser(aUser);
  if (!self || !FRefusalLog.ShouldLog(self)) return;
  const std::string who = sender ? LogSafe(sender->FUserInfo.UserName()) : std::string("a connection of nobody");
  Log("relay refused: " + who + " from " + aUser->FUserInfo.Address() + " on the " +
      (channel == TChannel::Message ? "message" : "audio") + " channel, \"" + LogSafe(command) +
      "\": " + decision.reason + " (logged once a minute)");
}

// ---- Questions ---------------------------------------------------------------------------------------

bool Tdm::AdmitQuestion(ThxUser& aUser, std::optional<size_t> length) {
  const std::string name = aUser.FUserInfo.UserName();
  const TQuestionGate::TDecision decision = FQuestions.Admit(name, length);
  if (decision.verdict == TQuestionGate::TVerdict::Pass) return true;
  // A question too long is never cut: the student learns that it did not go.
  if (decision.verdict == TQuestionGate::TVerdict::TooLong)
    aUser.SendServerMsg(std::string(kMsgQuestionRefused), MakeQuestionRefusal(FQuestions.MaxChars()));
  if (decision.report) {
    const TQuestionGate::TDropped& d = *decision.report;
    std::string what;
    const auto add = [&what](uint64_t count, const std::string& text) {
      if (count == 0) return;
      if (!what.empty()) what += ", ";
      what += std::to_string(count) + " " + text;
    };
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(FQuestions.Window()).count();
    add(d.tooLong, "longer than " + std::to_string(FQuestions.MaxChars()) + " characters");
    add(d.notText, "not text");
    add(d.tooMany, "beyond " + std::to_string(FQuestions.PerWindow()) + " in " + std::to_string(window) + " s");
    Log("questions refused: " + LogSafe(name) + " from " + aUser.FUserInfo.Address() + ": " + what +
        " (logged once a minute)");
  }
  return false;
}

// ---- Helpers and observers ------------------------------------------------------------------------

void Tdm::ShowCount(THalvexBase* server, int extra) {
  std::lock_guard<std::mutex> viewLock(FViewLock);
  if (FView == nullptr) return;
  std::lock_guard<std::mutex> countLock(FView->CountLock());
  FView->ShowUserCount(server->GetUserCount(true) + extra);
}

void Tdm::LogRefusal(const std::string& paceKey, const std::string& line) {
  uint64_t skipped = 0;
  if (!FLoginRefusals.ShouldLog(paceKey, skipped)) return;
  Log(line + (skipped > 0 ? "; " + std::to_string(skipped) + " more from the address since its last line" : "") +
      " (logged once a minute per address)");
}

void Tdm::Log(const std::string& line) {
  if (!OnLog) return;
  try {
    OnLog(line);
  } catch (...) {
  }
}

bool Tdm::IsTeacher(const ThxUser* user) const {
  std::lock_guard<std::mutex> lock(FStateLock);
  std::shared_ptr<ThxUser> teacher = FTeacher.lock();
  return teacher && teacher.get() == user;
}

TSenderRole Tdm::RoleOf(const ThxUser* user) const {
  if (user == nullptr) return TSenderRole::Nobody;
  std::lock_guard<std::mutex> lock(FStateLock);
  std::shared_ptr<ThxUser> teacher = FTeacher.lock();
  if (teacher && teacher.get() == user) return TSenderRole::Teacher;
  std::shared_ptr<ThxUser> speaker = FSpeaker.lock();
  if (speaker && speaker.get() == user) return TSenderRole::Speaker;
  return TSenderRole::Student;
}

Variant Tdm::Picture() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FPicture;
}

std::vector<std::string> Tdm::BanList() const {
  std::vector<std::string> addresses;
  for (const TBanEntry& ban : FBans.List())
    addresses.insert(addresses.end(), ban.addresses.begin(), ban.addresses.end());
  return addresses;
}

std::vector<std::string> Tdm::Accounts() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FAccounts;
}

std::shared_ptr<ThxUser> Tdm::Teacher() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FTeacher.lock();
}

std::shared_ptr<ThxUser> Tdm::Speaker() const {
  std::lock_guard<std::mutex> lock(FStateLock);
  return FSpeaker.lock();
}

}  // namespace lumora
