// A class server played by two fake servers (FakeMessageChannel.h), the
// message channel answering log-ins with the classroom's reply and the audio
// channel taking any log-in, speaking TLS with a test identity or plain, and
// each behind a recording proxy that keeps every byte someone on the network
// would see. The console's and the student program's encrypted log-ins are
// tested against it until the server program speaks TLS.
#pragma once

#include <memory>
#include <string>

#include "FakeServer.h"
#include "ServerProcess.h"
#include "classroom/FakeMessageChannel.h"
#include "support/RecordingProxy.h"
#include "support/TlsTestServer.h"

namespace lumora::test {

struct TFakeClassServers {
  /// tls: speak TLS with identity which (0: the class server's, 1: another).
  explicit TFakeClassServers(bool tls = true, int which = 0) {
    testing_client::FakeBehaviour messageBehaviour = MessageChannel([](hx::ThxParams& p) { ClassReply(p, true); });
    testing_client::FakeBehaviour audioBehaviour;
    if (tls) {
      messageBehaviour.Tls = TestServerContext(which);
      audioBehaviour.Tls = TestServerContext(which);
    }
    message = std::make_unique<testing_client::FakeServer>(messageBehaviour);
    audio = std::make_unique<testing_client::FakeServer>(audioBehaviour);
    messageProxy = std::make_unique<TRecordingProxy>(message->Port());
    audioProxy = std::make_unique<TRecordingProxy>(audio->Port());
  }

  /// Where the clients connect: the proxies.
  Ports ProxyPorts() const { return Ports{messageProxy->Port(), audioProxy->Port(), {}}; }
  /// Someone on the network saw text on either channel.
  bool SeenOnTheWire(const std::string& text) { return messageProxy->Saw(text) || audioProxy->Saw(text); }
  /// The log-in the message channel received (decrypted), if any.
  std::unique_ptr<hx::TmList> Login() {
    for (size_t i = 0; i < message->ConnectionCount(); ++i)
      if (auto login = LoginOf(*message->Connection(i))) return login;
    return nullptr;
  }

  // The proxies go first: they relay to the servers.
  std::unique_ptr<testing_client::FakeServer> message, audio;
  std::unique_ptr<TRecordingProxy> messageProxy, audioProxy;
  ~TFakeClassServers() {
    messageProxy.reset();
    audioProxy.reset();
  }
};

}  // namespace lumora::test
