// Feeds arbitrary bytes to the container component as a file: opens it, lists
// and reads every key, checks it, then writes to it. Bad input may only raise
// the middleware's exceptions. A file that the check calls sound must take the
// writes, keep every other value unchanged and stay sound.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "HxException.h"
#include "HxStream.h"
#include "HxVariant.h"
#include "Stowbox.h"

namespace {

// One scratch file per fuzzing process, in memory-backed /dev/shm when there is
// one. The name is never freed, so the exit handler can still use it.
const std::string& ScratchFile() {
  static const std::string* path = [] {
    auto* name = new std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz_stowbox-XXXXXX"
                                                                : "/tmp/fuzz_stowbox-XXXXXX");
    int fd = mkstemp(name->data());
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { unlink(ScratchFile().c_str()); });
    return name;
  }();
  return *path;
}

void WriteScratch(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(ScratchFile().c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::map<std::string, std::string> ReadAll(hx::TStowbox& store) {
  std::map<std::string, std::string> values;
  for (const hx::TStowboxEntry& entry : store.Entries()) {
    hx::TMemoryStream stored;
    try {
      if (!store.ReadStream(entry.Key, stored)) std::abort();  // a listed key must be found
    } catch (const hx::EStowboxDamaged&) {
      throw;
    } catch (const hx::Exception&) {
      continue;  // an unreadable value (bad compressed data)
    }
    try {
      stored.SetPosition(0);
      (void)hx::LoadVariant(stored);
    } catch (const hx::Exception&) {
    }
    values[entry.Key].assign(reinterpret_cast<const char*>(stored.Memory()), static_cast<size_t>(stored.Size()));
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteScratch(data, size);
  hx::TStowbox store;
  store.SetFileName(ScratchFile());
  store.SetAutoCreate(false);
  store.SetAutoFlush(false);
  try {
    store.Open(false);
  } catch (const hx::Exception&) {
    return 0;
  }

  std::map<std::string, std::string> before;
  bool sound = false;
  try {
    before = ReadAll(store);
    sound = store.Check().empty();
  } catch (const hx::Exception&) {
    // Damage found by the walk; writes below must still fail cleanly.
  }

  if (!sound) {
    try {
      store.WriteValue("fuzz", std::string(300, 'f'), false);
    } catch (const hx::Exception&) {
    }
    try {
      if (!before.empty()) store.WriteValue(before.begin()->first, std::string(500, 'g'), false);
    } catch (const hx::Exception&) {
    }
    return 0;
  }

  // A sound file: growing the first key moves entries, a new key appends.
  std::string grown = before.empty() ? std::string("fuzz-first") : before.begin()->first;
  store.WriteValue(grown, std::string(700, 'g'), false);
  store.WriteValue("fuzz-new", std::string(50, 'n'), true);
  std::map<std::string, std::string> after = ReadAll(store);
  for (const auto& [key, value] : before) {
    if (key == grown) continue;
    auto it = after.find(key);
    if (it == after.end() || it->second != value) std::abort();
  }
  if (!store.Check().empty()) std::abort();
  return 0;
}
