/*
 * Keeps issued audio keys in a list and audio-to-user ties in a map keyed by the audio
 * connection's pointer, both under FLock. Entries hold weak pointers, so an entry whose user
 * object has gone is treated as dead by every lookup. Issue and Revoke maintain the keys, Bind
 * spends one or falls back to the address, and TiedUser answers from the ties that Bind recorded.
 */
#include "AudioKeys.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "HxUserBase.h"
#include "RunIdentifier.h"
#include "uUtils.h"

namespace lumora {

using hx::ThxUser;

bool TAudioKeys::LooksLikeKey(std::string_view text) {
  return text.size() == kAudioKeyDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string TAudioKeys::Issue(const std::shared_ptr<ThxUser>& user, const std::string& address) {
  // 16 random bytes become 32 hex digits. Each snprintf writes two digits and a terminator that
  // the next call overwrites, and the last terminator lands in text[32].
  uint8_t bytes[kAudioKeyDigits / 2];
  RandomBytes(bytes, sizeof bytes);
  char text[kAudioKeyDigits + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
  std::string key(text, kAudioKeyDigits);

  std::lock_guard<std::mutex> lock(FLock);
  // Keys of users who have gone are dropped on the way.
  std::erase_if(FKeys, [&](const TKey& entry) {
    std::shared_ptr<ThxUser> owner = entry.user.lock();
    return !owner || owner == user;
  });
  FKeys.push_back(TKey{key, user, address, false});
  return key;
}

void TAudioKeys::Revoke(const ThxUser* user) {
  std::lock_guard<std::mutex> lock(FLock);
  std::erase_if(FKeys, [&](const TKey& entry) {
    std::shared_ptr<ThxUser> owner = entry.user.lock();
    return !owner || owner.get() == user;
  });
}

TAudioKeys::TBinding TAudioKeys::Bind(const std::shared_ptr<ThxUser>& audio, const std::string& password,
                                      const std::string& address,
                                      const std::vector<std::shared_ptr<ThxUser>>& users) {
  TBinding binding;
  if (LooksLikeKey(password)) {
    std::lock_guard<std::mutex> lock(FLock);
    // Every key is compared, whatever matched before, so that the time taken
    // does not tell how close a guess came or which entry it was.
    TKey* match = nullptr;
    for (TKey& entry : FKeys)
      if (ConstantTimeEquals(entry.key, password)) match = &entry;
    std::shared_ptr<ThxUser> owner = match ? match->user.lock() : nullptr;
    // match is dereferenced only when owner is set, and owner is set only from a match. A spent
    // key stays in the list until its user's next Issue or Revoke.
    if (!owner || match->spent || match->address != address || owner->IsClosed()) {
      binding.tie = TTie::Refused;
      return binding;
    }
    match->spent = true;
    binding.tie = TTie::Key;
    binding.user = owner;
    FTies[audio.get()] = TAudioTie{audio, owner};
    return binding;
  }

  std::shared_ptr<ThxUser> only;
  size_t atAddress = 0;
  // Users are scanned before the lock is taken, so IsClosed and the address are read outside it.
  // Example: two students behind one router share an address, so atAddress is 2 and each of their
  // audio connections stays untied.
  for (const std::shared_ptr<ThxUser>& user : users) {
    if (user->IsClosed() || user->FUserInfo.Address() != address) continue;
    ++atAddress;
    only = user;
  }
  std::lock_guard<std::mutex> lock(FLock);
  if (atAddress == 1) {
    binding.tie = TTie::Address;
    binding.user = only;
    FTies[audio.get()] = TAudioTie{audio, only};
  } else {
    binding.tie = TTie::Untied;
    // An earlier tie under the same pointer is removed so that TiedUser does not report it.
    FTies.erase(audio.get());
  }
  return binding;
}

std::shared_ptr<ThxUser> TAudioKeys::TiedUser(const ThxUser* audio) const {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FTies.find(audio);
  if (it == FTies.end()) return nullptr;
  // The entry may belong to an earlier object at the same address.
  std::shared_ptr<ThxUser> self = it->second.audio.lock();
  if (!self || self.get() != audio) return nullptr;
  std::shared_ptr<ThxUser> user = it->second.user.lock();
  // A closed user counts as gone even while its object still lives.
  return user && !user->IsClosed() ? user : nullptr;
}

void TAudioKeys::Unbind(const ThxUser* audio) {
  std::lock_guard<std::mutex> lock(FLock);
  FTies.erase(audio);
}

void TAudioKeys::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FKeys.clear();
  FTies.clear();
}

}  // namespace lumora
