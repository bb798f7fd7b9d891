// The peer of the client tests that run against our own server engine: a
// small server program, started by the tests as a process of its own, as a
// real server would be. It listens on 127.0.0.1 on a port the system picks,
// prints "PORT <n>", and then takes one command per line on standard input,
// answering each with one line on standard output:
//   msg <command> <text>   a server message to every logged-in user -> OK
//   kick <name>            closes that user's connection           -> OK / NONE
//   users                  the logged-in users                     -> USERS a,b
// It ends when standard input closes.
//
// Behaviour: log-ins with the password "wrong" are refused; accepted ones get
// "UID" in their reply parameters. Client messages are answered with their
// own data and "MSGRLT" true for the command "yes" ("slow" takes 3 s). Relays carry "DATAEX" =
// "extra". Pongs carry the version 3.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EpollLoop.h"
#include "HalvexBase.h"
#include "HalvexNative.h"
#include "HxParams.h"
#include "HxUserBase.h"

namespace {

constexpr const char* kUid = "89ABCDEF0123456789ABCDEF01234567";

void Reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  hx::EpollLoop loop;
  hx::THalvexNative engine;
  hx::THalvex server;
  server.SetEngine(&engine);
  server.ConnectProp().SetPort(0);
  server.ConnectProp().SetThreadModel(hx::tmSingleThread);
  server.ConnectProp().SetBanner("real banner");
  server.DBProp().SetUseDB(false);
  server.OnUserLogin = [](hx::THalvexBase*, hx::ThxUser*, const std::string&, const std::string& password,
                          hx::ThxParams*, hx::ThxParams* replyParams, bool& useDB, bool& accept) {
    useDB = false;
    accept = password != "wrong";
    if (accept && replyParams != nullptr) replyParams->AddValue("UID", hx::Variant(kUid));
  };
  server.OnClientMsg = [](hx::THalvexBase*, hx::ThxUser*, const std::string& command, const hx::Variant& params,
                          hx::Variant& result, bool& ok) {
    // "slow" keeps the request busy long enough to end its connection meanwhile.
    if (command == "slow") std::this_thread::sleep_for(std::chrono::seconds(3));
    result = params;
    ok = command == "yes";
  };
  server.OnRelayMessage = [](hx::THalvexBase*, hx::ThxUser*, hx::Variant& extra) { extra = hx::Variant("extra"); };
  server.OnGetVersionInfo = [](hx::THalvexBase*, hx::ThxUser*, int32_t& version) { version = 3; };
  server.SetActive(true);
  Reply("PORT " + std::to_string(engine.BoundPort()));

  std::string pending;
  hx::WatchId input = 0;
  input = loop.Watch(STDIN_FILENO, hx::weRead, [&](int fd, unsigned) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      loop.Unwatch(input);
      loop.Stop();
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string verb;
      line >> verb;
      if (verb == "msg") {
        std::string command, text;
        line >> command;
        std::getline(line >> std::ws, text);
        server.SendServerMsgToAll(command, hx::Variant(text));
        Reply("OK");
      } else if (verb == "kick") {
        std::string name;
        line >> name;
        auto user = server.FindUser(name, true, nullptr);
        if (user) user->Disconnect();
        Reply(user ? "OK" : "NONE");
      } else if (verb == "users") {
        std::vector<std::string> names;
        server.GetUserList(names, false, false);
        std::string joined;
        for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
        Reply("USERS " + joined);
      } else {
        Reply("UNKNOWN");
      }
    }
  });
  loop.Run();
  server.SetActive(false);
  return 0;
}
