// The command table of ThxUser: what each request "TYPE" does and answers.
// Every handler runs inside Dispatch, holding the user's request lock. The
// service commands (locks, unique identifiers, business objects, plug-ins)
// are in HxUserServices.cpp.
#include <string>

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

void ThxUser::DoLogin(TmList& request) {
  ThxConnectProp& connect = FServer->ConnectProp();
  if (connect.MaxUsers() > 0 && FServer->GetUserCount(true) >= static_cast<int>(connect.MaxUsers())) {
    SendResult(false, kMaxUsersText, 11410);
    return;
  }
  const std::string userName = request.GetStringByName("USERNAME", "");
  const std::string password = request.GetStringByName("PASSWORD", "");
  FUserInfo.SetUserName(userName);
  FUserInfo.SetPassword(password);
  FUserInfo.SetGroup(request.GetStringByName("GROUP", ""));
  const std::string appName = request.GetStringByName("APPNAME", "");
  {
    std::lock_guard<std::mutex> lock(FInfoLock);
    FDatabaseName = request.GetStringByName("DATABASENAME", "");
    FAppName = appName;
    FLockID = request.GetStringByName("LOCKID", "");
    FParams = SplitLines(request.GetStringByName("PARAMS", ""));
  }

  bool accept = true;
  ThxParams replyParams;
  ThxParams clientParams;
  clientParams.LoadFromList("DATA", request);
  FReplyList.Clear();

  const std::string requiredApp = connect.AppName();
  if (!requiredApp.empty() && requiredApp != appName) {
    accept = false;
  } else if (FOnUserLogin) {
    bool useDB = FUseDB;
    FOnUserLogin(FServer, this, userName, password, &clientParams, &replyParams, useDB, accept);
    if (FUseDB) FUseDB = useDB;  // a handler may switch the data services off, never on
  }
  if (!accept) {
    SendResult(false, kRefusedText, 11420);
    return;
  }

  FLoggedIn = true;
  THxDataProvider* provider = FDataProvider;
  if (FServer->OnSelectDataProvider) {
    FServer->OnSelectDataProvider(FServer, this, provider);
    FDataProvider = provider;
  }
  // The data services would connect the user's database here when FUseDB is
  // set; none is built into this engine, so there is nothing to connect.

  bool loggedIn = FLoggedIn;
  bool silentDisconnect = false;
  if (FServer->OnAfterConnect) {
    FServer->OnAfterConnect(FServer, this, loggedIn, silentDisconnect);
    FLoggedIn = loggedIn;
  }
  if (!FLoggedIn) {
    SendResult(false, kRefusedText, 11420);
    return;
  }

  ReplyHeader(FReplyList, true);
  FReplyList.AddString("BANNER", connect.Banner());
  FReplyList.AddString("DATEFORMAT", ShortDateFormat());
  if (replyParams.Count() > 0) replyParams.SaveToList("DATA", FReplyList);
  SendList(FReplyList);

  if (silentDisconnect) {
    FLoggedIn = false;  // not listed; ProcessPacket disconnects after the reply
  } else {
    FServer->AddUser(shared_from_this());
    // A connection that ended while the log-in ran was released as a user
    // that never logged in; it must not stay listed.
    if (FReleased) FServer->RemoveUser(this);
  }
  FReplyList.Clear();
}

void ThxUser::DoBroadcast(TmList& request) {
  // Receivers trust "SENDER": it is the relaying user's own log-in name,
  // whatever the client put there.
  request.AddString("SENDER", FUserInfo.UserName());
  FBroadcaster->RelayUserMessage(*this, request);
}

void ThxUser::DoUserList(TmList&) {
  std::vector<std::string> names;
  FServer->GetUserList(names, false, false);
  std::string text;
  for (const std::string& name : names) text += name + "\r\n";
  ReplyHeader(FReplyList, true);
  FReplyList.AddString("DATA", text);
  SendList(FReplyList);
}

void ThxUser::DoClientMsg(TmList& request) {
  Variant result = Variant::Null();
  bool bResult = false;
  FReplyList.Clear();
  const Variant params = request.GetVariantByName("DATA", Variant::Null());
  FNoResult = request.GetByteByName("NORESULT", 0) != 0;
  const std::string command = request.GetStringByName("COMMAND", "");
  if (FOnClientMsg) FOnClientMsg(FServer, this, command, params, result, bResult);
  if (FNoResult) return;
  ReplyHeader(FReplyList, true);
  FReplyList.AddByte("MSGRLT", bResult ? 1 : 0);
  if (!result.IsNull()) FReplyList.AddVariant("DATA", result);
  if (!SendList(FReplyList)) SendResult(false, "Max packet limit exceeded", 99103);
}

void ThxUser::DoSvrTime(TmList&) {
  ReplyHeader(FReplyList, true);
  FReplyList.AddDateTime("DATA", NowAsOleDate());
  SendList(FReplyList);
}

void ThxUser::DoWaMsg(TmList& request, bool answer) {
  if (!BeginUse()) return;
  struct EndUseAtExit {
    ThxUser* user;
    ~EndUseAtExit() { user->EndUse(); }
  } endUse{this};
  if (IsClosed()) return;
  const std::string name = request.GetStringByName("USERS", "");
  std::shared_ptr<ThxUser> target = name.empty() ? nullptr : FServer->FindUser(name, true, nullptr);
  if (!target || (answer && target->IsClosed())) {
    SendResult(false, "Invalid username", 0);
    return;
  }
  if (answer) {
    request.AddByte("RESULT", 1);
  } else {
    // The target trusts "SENDER" as the asker: it is the asker's log-in name.
    request.AddString("SENDER", FUserInfo.UserName());
  }
  target->SendList(request);
}

}  // namespace hx
