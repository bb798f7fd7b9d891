// The server side of ClientRoundTrip_bench: our server engine as a process of
// its own, answering every client message with its data. Prints "PORT <n>"
// and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "EpollLoop.h"
#include "HalvexBase.h"
#include "HalvexNative.h"

int main() {
  hx::EpollLoop loop;
  hx::THalvexNative engine;
  hx::THalvex server;
  server.SetEngine(&engine);
  server.ConnectProp().SetPort(0);
  server.ConnectProp().SetThreadModel(hx::tmSingleThread);
  server.DBProp().SetUseDB(false);
  server.OnUserLogin = [](hx::THalvexBase*, hx::ThxUser*, const std::string&, const std::string&, hx::ThxParams*,
                          hx::ThxParams*, bool& useDB, bool& accept) {
    useDB = false;
    accept = true;
  };
  server.OnClientMsg = [](hx::THalvexBase*, hx::ThxUser*, const std::string&, const hx::Variant& params,
                          hx::Variant& result, bool& ok) {
    result = params;
    ok = true;
  };
  server.SetActive(true);
  std::printf("PORT %u\n", static_cast<unsigned>(engine.BoundPort()));
  std::fflush(stdout);
  hx::WatchId input = 0;
  input = loop.Watch(STDIN_FILENO, hx::weRead, [&](int fd, unsigned) {
    char buffer[256];
    if (::read(fd, buffer, sizeof buffer) <= 0) {
      loop.Unwatch(input);
      loop.Stop();
    }
  });
  loop.Run();
  server.SetActive(false);
  return 0;
}
