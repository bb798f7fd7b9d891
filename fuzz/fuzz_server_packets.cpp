// Feeds arbitrary bytes to a logged-in server user as if they came from its
// connection: the reader, packet parsing, the command table and relays must
// answer bad input with error replies or a closed connection, never a crash,
// a hang or an unbounded allocation. The engine is a stand-in without
// sockets (NullEngine.h) that discards what is sent; the thread model runs
// everything on the calling thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "HalvexBase.h"
#include "HxList.h"
#include "HxParams.h"
#include "HxUserBase.h"
#include "NullEngine.h"

namespace {

using fuzzing::Feed;
using fuzzing::TNullConnection;
using fuzzing::TNullEngine;

struct Fixture {
  Fixture() {
    server.SetEngine(&engine);
    server.ConnectProp().SetThreadModel(hx::tmSingleSession);
    server.PacketOptions().SetMaxPacket(1 << 16);
    server.DBProp().SetUseDB(false);
    server.OnClientMsg = [](hx::THalvexBase*, hx::ThxUser*, const std::string&, const hx::Variant& params,
                            hx::Variant& result, bool& ok) {
      result = params;
      ok = true;
    };
    server.OnRelayMessage = [](hx::THalvexBase*, hx::ThxUser*, hx::Variant& extra) { extra = hx::Variant(1); };
    // Relays decided on what the message says, as the classroom decides
    // them: refused by command, narrowed by the payload's type tag.
    server.OnAcceptRelay = [](hx::THalvexBase*, hx::ThxUser*, const hx::TmList& message,
                              hx::TRelayReceivers& receivers, bool& accept) {
      accept = !hx::SameNameAscii(message.GetStringByName("COMMAND", ""), "PIC");
      if (message.VariantTagByName("DATA").value_or(0) & 1)
        receivers = [](const hx::ThxUser& receiver) { return receiver.FUserInfo.UserName() == "peer"; };
    };
    server.SetActive(true);
    // A second user, so that relays and questions have someone to reach.
    peer = Connect();
    Feed(*peer, LoginPacket("peer"));

    std::string login = LoginPacket("fuzz");
    loginBytes.assign(login.begin(), login.end());
  }
  std::shared_ptr<hx::ThxUser> Connect() {
    auto user = server.CreateUser(std::make_shared<TNullConnection>());
    server.ConnectUser(user);
    return user;
  }
  static std::string LoginPacket(const std::string& name) {
    hx::TmList list;
    list.AddInteger("ID", 1);
    list.AddString("TYPE", "LOGIN");
    list.AddString("USERNAME", name);
    hx::ThxParams params;
    params.AddValue("P", hx::Variant(name));
    params.SaveToList("DATA", list);
    hx::TgStream packet;
    list.SaveToStream(packet);
    return std::string(reinterpret_cast<const char*>(packet.Memory()), static_cast<size_t>(packet.Size()));
  }

  TNullEngine engine;
  hx::THalvex server;
  std::shared_ptr<hx::ThxUser> peer;
  std::string loginBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  std::shared_ptr<hx::ThxUser> user = fixture->Connect();
  // The first byte chooses whether the input arrives after a log-in.
  if (size > 0 && (data[0] & 1)) Feed(*user, fixture->loginBytes);
  if (size > 1) user->DataReceived(data + 1, static_cast<int64_t>(size - 1));
  user->Disconnect();
  return 0;
}
