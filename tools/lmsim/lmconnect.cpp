// lmconnect: stores a console log-in ("CONNECT": [host, "admin", password])
// in a console settings folder, so that the console's log-in dialog opens
// filled in. The password is read from standard input, never from the
// command line. Used by scripts/demo.
//
//   lmconnect DIR HOST < password
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string>

#include "Classroom.h"
#include "HxVariant.h"
#include "Stowbox.h"
#include "uDM.h"

namespace {

constexpr size_t kMaxPassword = 4096;

std::string ReadPassword() {
  std::string text;
  char block[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > kMaxPassword) throw std::runtime_error("the password on standard input is too long");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: lmconnect DIR HOST < password\n"
                 "Stores the console's last log-in (HOST, \"admin\", the password) in DIR/"
              << lmadmin::kSettingsFileName << ".\n";
    return 2;
  }
  try {
    const std::string dir = argv[1];
    const std::string host = argv[2];
    const std::string password = ReadPassword();
    hx::TStowbox store;
    store.SetFileName(dir + "/" + lmadmin::kSettingsFileName);
    store.Open(false);
    store.WriteValue(lmadmin::kConnectKey,
                     hx::Variant::ArrayOf({hx::Variant(host), hx::Variant(std::string(lumora::kTeacherName)),
                                           hx::Variant(password)}),
                     false);
    store.Close(false);
  } catch (const std::exception& e) {
    std::cerr << "lmconnect: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
