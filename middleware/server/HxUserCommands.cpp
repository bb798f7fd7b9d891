// The command table: what each request "TYPE" does and answers. Every
// handler runs inside ThxUser::Dispatch, holding the user's request lock. The
// service commands (locks, unique identifiers, business objects, plug-ins)
// are in HxUserServices.cpp.
#include "HxUserCommands.h"

#include <cassert>
#include <string>
#include <utility>

#include "HalvexBase.h"
#include "HxBrcast.h"
#include "HxParams.h"
#include "HxLocalTime.h"
#include "HxUserBase.h"

namespace hx {

namespace {

// "The maximum number of users has been exceeded." in Korean, as the bytes of
// code page 949 that peers display.
const std::string kMaxUsersText =
    "\xC3\xD6\xB4\xEB\xBB\xE7\xBF\xEB\xC0\xDA\xC7\xD1\xB5\xB5\xB0\xA1\x20"
    "\xC3\xCA\xB0\xFA\xB5\xC7\xBE\xFA\xBD\xC0\xB4\xCF\xB4\xD9\x2E";
const std::string kRefusedText = "Can not connect to server. Check username and password";

// Splits text into lines at CR LF, LF or CR.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

ThxUserCommands::ThxUserCommands(ThxUser& user) : FUser(user), FServer(*user.FServer) {}

void ThxUserCommands::Run(const std::string& type, TmList& request) {
  assert(InsideRequest());
  using TRun = void (*)(ThxUserCommands&, TmList&);
  static const std::pair<const char*, TRun> kCommands[] = {
      {"LOGIN", [](ThxUserCommands& c, TmList& r) { c.Login(r); }},
      {"BROADCAST", [](ThxUserCommands& c, TmList& r) { c.Broadcast(r); }},
      {"USERLIST", [](ThxUserCommands& c, TmList& r) { c.UserList(r); }},
      {"SERVICE", [](ThxUserCommands&, TmList&) {}},  // keeps the connection busy; nothing to answer
      {"CLIENTMSG", [](ThxUserCommands& c, TmList& r) { c.ClientMsg(r); }},
      {"LOCK", [](ThxUserCommands& c, TmList& r) { c.Lock(r, false); }},
      {"UNLOCK", [](ThxUserCommands& c, TmList& r) { c.Lock(r, true); }},
      {"CHKLOCK", [](ThxUserCommands& c, TmList& r) { c.CheckLock(r); }},
      {"BOEXEC", [](ThxUserCommands& c, TmList& r) { c.BOExec(r); }},
      {"SVRTIME", [](ThxUserCommands& c, TmList& r) { c.ServerTime(r); }},
      {"PLUGIN", [](ThxUserCommands& c, TmList& r) { c.Plugin(r); }},
      {"WAMSG", [](ThxUserCommands& c, TmList& r) { c.WaMsg(r, false); }},
      {"WARMSG", [](ThxUserCommands& c, TmList& r) { c.WaMsg(r, true); }},
      {"UNIQUEID", [](ThxUserCommands& c, TmList& r) { c.UniqueID(r); }},
  };
  for (const auto& [name, run] : kCommands) {
    if (SameNameAscii(type, name)) {
      run(*this, request);
      return;
    }
  }
  FUser.SendResult(false, "Internal Error: Invalid command error-" + type, 99105);
}

void ThxUserCommands::Login(TmList& request) {
  // A connection logs in once. A LOGIN from a user who is logged in already
  // is refused before anything of it is read: the user keeps its name, its
  // rights and its place in every list, and stays connected.
  if (FUser.LoggedIn()) {
    FUser.SendResult(false, kRefusedText, 11420);
    return;
  }
  ThxConnectProp& connect = FServer.ConnectProp();
  if (connect.MaxUsers() > 0 && FServer.GetUserCount(true) >= static_cast<int>(connect.MaxUsers())) {
    FUser.SendResult(false, kMaxUsersText, 11410);
    return;
  }
  // What the log-in names reaches the user only once it is accepted, so that
  // a refused log-in leaves the user's identity as it was.
  const std::string userName = request.GetStringByName("USERNAME", "");
  const std::string password = request.GetStringByName("PASSWORD", "");
  const std::string group = request.GetStringByName("GROUP", "");
  const std::string appName = request.GetStringByName("APPNAME", "");
  const std::string databaseName = request.GetStringByName("DATABASENAME", "");
  const std::string lockID = request.GetStringByName("LOCKID", "");
  std::vector<std::string> params = SplitLines(request.GetStringByName("PARAMS", ""));

  bool accept = true;
  ThxParams replyParams;
  ThxParams clientParams;
  clientParams.LoadFromList("DATA", request);
  TmList& reply = FUser.ReplyList();
  reply.Clear();

  const std::string requiredApp = connect.AppName();
  FUser.TakeLoginRefusal();  // a handler's refusal belongs to this log-in alone
  if (!requiredApp.empty() && requiredApp != appName) {
    accept = false;
  } else {
    accept = FUser.RaiseUserLogin(userName, password, &clientParams, &replyParams);
  }
  if (!accept) {
    const auto [code, text] = FUser.TakeLoginRefusal();
    if (code != 0) {
      FUser.SendResult(false, text, code);
    } else {
      FUser.SendResult(false, kRefusedText, 11420);
    }
    return;
  }

  const std::string oldName = FUser.FUserInfo.UserName();
  const std::string oldPassword = FUser.FUserInfo.Password();
  const std::string oldGroup = FUser.FUserInfo.Group();
  std::vector<std::string> oldParams = FUser.Params();
  const std::string oldDatabase = FUser.DatabaseName(), oldApp = FUser.AppName(), oldLockID = FUser.LockID();
  FUser.FUserInfo.SetUserName(userName);
  FUser.FUserInfo.SetPassword(password);
  FUser.FUserInfo.SetGroup(group);
  FUser.SetLoginInfo(databaseName, appName, lockID, std::move(params));
  FUser.SetLoggedIn(true);
  if (FServer.OnSelectDataProvider) {
    THxDataProvider* provider = FUser.DataProvider();
    FServer.OnSelectDataProvider(&FServer, &FUser, provider);
    FUser.SetDataProvider(provider);
  }
  // The data services would connect the user's database here when UseDB is
  // set; none is built into this engine, so there is nothing to connect.

  bool loggedIn = FUser.LoggedIn();
  bool silentDisconnect = false;
  if (FServer.OnAfterConnect) {
    FServer.OnAfterConnect(&FServer, &FUser, loggedIn, silentDisconnect);
    FUser.SetLoggedIn(loggedIn);
  }
  if (!FUser.LoggedIn()) {
    FUser.FUserInfo.SetUserName(oldName);
    FUser.FUserInfo.SetPassword(oldPassword);
    FUser.FUserInfo.SetGroup(oldGroup);
    FUser.SetLoginInfo(oldDatabase, oldApp, oldLockID, std::move(oldParams));
    FUser.SendResult(false, kRefusedText, 11420);
    return;
  }

  FUser.ReplyHeader(reply, true);
  reply.AddString("BANNER", connect.Banner());
  reply.AddString("DATEFORMAT", ShortDateFormat());
  if (replyParams.Count() > 0) replyParams.SaveToList("DATA", reply);
  FUser.SendList(reply);

  if (silentDisconnect) {
    FUser.SetLoggedIn(false);  // not listed; ProcessPacket disconnects after the reply
  } else {
    FServer.AddUser(FUser.shared_from_this());
    // A connection that ended while the log-in ran was released as a user
    // that never logged in; it must not stay listed.
    if (FUser.Released()) FServer.RemoveUser(&FUser);
  }
  reply.Clear();
}

void ThxUserCommands::Broadcast(TmList& request) {
  // Receivers trust "SENDER": it is the relaying user's own log-in name,
  // whatever the client put there.
  request.AddString("SENDER", FUser.FUserInfo.UserName());
  FUser.Broadcaster().RelayUserMessage(FUser, request);
}

void ThxUserCommands::UserList(TmList&) {
  std::vector<std::string> names;
  FServer.GetUserList(names, false, false);
  std::string text;
  for (const std::string& name : names) text += name + "\r\n";
  TmList& reply = FUser.ReplyList();
  FUser.ReplyHeader(reply, true);
  reply.AddString("DATA", text);
  FUser.SendList(reply);
}

void ThxUserCommands::ClientMsg(TmList& request) {
  Variant result = Variant::Null();
  bool bResult = false;
  TmList& reply = FUser.ReplyList();
  reply.Clear();
  const Variant params = request.GetVariantByName("DATA", Variant::Null());
  const bool noResult = request.GetByteByName("NORESULT", 0) != 0;
  const std::string command = request.GetStringByName("COMMAND", "");
  FUser.RaiseClientMsg(command, params, result, bResult);
  if (noResult) return;
  FUser.ReplyHeader(reply, true);
  reply.AddByte("MSGRLT", bResult ? 1 : 0);
  if (!result.IsNull()) reply.AddVariant("DATA", result);
  if (!FUser.SendList(reply)) FUser.SendResult(false, "Max packet limit exceeded", 99103);
}

void ThxUserCommands::ServerTime(TmList&) {
  TmList& reply = FUser.ReplyList();
  FUser.ReplyHeader(reply, true);
  reply.AddDateTime("DATA", NowAsOleDate());
  FUser.SendList(reply);
}

void ThxUserCommands::WaMsg(TmList& request, bool answer) {
  if (!FUser.BeginUse()) return;
  struct EndUseAtExit {
    ThxUser& user;
    ~EndUseAtExit() { user.EndUse(); }
  } endUse{FUser};
  if (FUser.IsClosed()) return;
  // The target trusts "SENDER" as the asker: it is the asker's log-in name.
  if (!answer) request.AddString("SENDER", FUser.FUserInfo.UserName());
  // A message to one user is a relay too: the application's rules decide
  // whether this user may send it, and to whom, as for "BROADCAST".
  TRelayReceivers receivers;
  if (FServer.OnAcceptRelay) {
    bool accept = true;
    FServer.OnAcceptRelay(&FServer, &FUser, request, receivers, accept);
    if (!accept) {
      FUser.SendResult(false, kRelayRefusedText, kRelayRefusedCode);
      return;
    }
  }
  const std::string name = request.GetStringByName("USERS", "");
  std::shared_ptr<ThxUser> target = name.empty() ? nullptr : FServer.FindUser(name, true, nullptr);
  // A user the rules rule out is answered like an absent one.
  if (!target || (answer && target->IsClosed()) || (receivers && !receivers(*target))) {
    FUser.SendResult(false, "Invalid username", 0);
    return;
  }
  if (answer) request.AddByte("RESULT", 1);
  target->SendList(request);
}

}  // namespace hx
