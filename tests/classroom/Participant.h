// A participant of a class played with our request component: a message
// request and an audio request set up as the console sets up its two, which
// record what they receive. The test thread runs the requests' message loop;
// Pump processes it while waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classroom.h"
#include "ClassroomClient.h"
#include "ClientNative.h"
#include "HxRequest.h"
#include "MainLoop.h"
#include "ServerProcess.h"

namespace lumora::test {

using hx::Variant;

/// Processes the main thread's messages until cond holds or the bound passes.
inline bool Pump(const std::function<bool()>& cond, int millis = kWaitMillis) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!hx::ProcessMainThreadMessages(std::chrono::milliseconds(5)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// One participant: a message request and an audio request, configured like
/// the console's, recording what they receive.
struct Participant {
  struct Msg {
    std::string sender, command;
    Variant data;
  };

  /// host: where both channels connect ("::1" or "[::1]" for IPv6).
  Participant(const std::string& name, const std::string& password, const Ports& ports,
              const std::string& host = "127.0.0.1") {
    for (auto* pair : {&message, &audio}) {
      pair->request->SetClientEngine(pair->engine.get());
      pair->request->SetThreadModel(hx::tmSingleSession);
      pair->request->SetThreadCount(1);
      pair->request->SetTimeOut(5);
      pair->request->SetOptions({hx::doBlockOnRequest});
      pair->request->SetBulkPacketSize(40960);
      pair->request->ConnectProp().SetHost(host);
    }
    // Encrypted, with the server's fingerprint pinned, when the server
    // encrypts; plain when it does not.
    for (auto* pair : {&message, &audio}) {
      pair->request->TlsProp().SetEnabled(!ports.fingerprint.empty());
      pair->request->TlsProp().SetFingerprint(ports.fingerprint);
    }
    message->ConnectProp().SetPort(ports.message);
    message->ConnectProp().SetUserName(name);
    message->ConnectProp().SetPassword(password);
    audio->ConnectProp().SetPort(ports.audio);
    message->OnReceiveServerMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& command,
                                         const Variant& data) { serverMsgs.push_back({"", command, data}); };
    message->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& sender, int32_t,
                                   const std::string& command, const Variant& data,
                                   const Variant&) {
      // The console's notice that it reads wideband frames is kept apart:
      // the user messages are what a classic participant acts on.
      (command == "WIDEBAND" ? notices : userMsgs).push_back({sender, command, data});
    };
    audio->OnReceiveMsg = [this](hx::TSocketRequest*, hx::THXThread*, const std::string& sender, int32_t,
                                 const std::string& command, const Variant& data,
                                 const Variant&) { voice.push_back({sender, command, data}); };
  }

  /// The console's log-in: the message channel, then the audio channel with
  /// the run identifier and the audio key from the reply.
  void Login() {
    message->Connect(true);
    uid = message->LoginParams().GetValue(kParamUID, Variant("")).AsString();
    pic = message->LoginParams().GetValue(kParamPIC, Variant());
    users = message->LoginParams().GetValue(kParamUSERS, Variant("")).AsString();
    key = message->LoginParams().GetValue(kParamAudioKey, Variant("")).AsString();
    message->LoginParams().Clear();
    audio->ConnectProp().SetUserName(uid);
    audio->ConnectProp().SetPassword(key);
    audio->Connect(true);
  }

  /// Waits for a server message with this command; removes it and earlier ones.
  std::optional<Msg> ServerMsg(const std::string& command) {
    std::optional<Msg> found;
    Pump([&] {
      while (!serverMsgs.empty()) {
        Msg m = serverMsgs.front();
        serverMsgs.erase(serverMsgs.begin());
        if (m.command == command) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  struct Pair {
    std::unique_ptr<hx::TClientNative> engine = std::make_unique<hx::TClientNative>();
    std::unique_ptr<hx::TRequest> request = std::make_unique<hx::TRequest>();
    hx::TRequest* operator->() { return request.get(); }
    ~Pair() {
      request.reset();
      engine.reset();
    }
  };
  Pair message, audio;
  std::string uid, users, key;
  Variant pic;
  std::vector<Msg> serverMsgs, userMsgs, voice;
  /// "WIDEBAND" notices on the message channel.
  std::vector<Msg> notices;
};

}  // namespace lumora::test
