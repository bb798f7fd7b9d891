#include "RelayRules.h"

#include "Classroom.h"
#include "HxList.h"
#include "HxVariantFormat.h"
#include "WidebandFrame.h"

namespace lumora {

namespace {

bool IsText(std::optional<uint32_t> tag) {
  return tag && (*tag == hx::varString || *tag == hx::varOleStr || *tag == hx::varStrArg);
}

TRelayDecision Accept(bool teacherOnly = false) { return TRelayDecision{true, teacherOnly, std::string()}; }
TRelayDecision Refuse(std::string reason) { return TRelayDecision{false, false, std::move(reason)}; }

}  // namespace

TRelayPayload ReadRelayPayload(const hx::TmList& message) {
  TRelayPayload payload;
  payload.tag = message.VariantTagByName("DATA");
  if (payload.tag != hx::varByteArray) return payload;
  // A byte array's encoding: its tag, its byte count, then the bytes.
  const hx::TRefInfo& item = message.Items(message.Find("DATA"));
  constexpr size_t kFlagsAt = hx::kByteArrayHeaderSize + 1;
  const uint8_t* p = item.Bytes();
  if (p == nullptr || item.Size < static_cast<int64_t>(kFlagsAt + 1)) return payload;
  const uint32_t count = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                         static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
  if (count >= 2) payload.frameFlags = p[kFlagsAt];
  return payload;
}

TRelayDecision DecideRelay(TChannel channel, TSenderRole role, std::string_view command,
                           std::optional<uint32_t> dataTag, std::optional<uint8_t> frameFlags) {
  if (channel == TChannel::Message) {
    if (role == TSenderRole::Teacher) return Accept();
    if (!hx::SameNameAscii(command, kMsgQuestion)) return Refuse("a student relays nothing but questions");
    if (!IsText(dataTag)) return Refuse("a question must be text");
    return Accept(true);
  }
  const bool classic = hx::SameNameAscii(command, kMsgVoc);
  const bool wideband = hx::SameNameAscii(command, kMsgVocWide);
  const bool bytes = dataTag && *dataTag == hx::varByteArray;
  switch (role) {
    case TSenderRole::Teacher:
      if (classic) return Accept();
      if (wideband) return bytes ? Accept() : Refuse("a wideband voice frame is a byte array");
      return Refuse("the audio channel relays nothing but voice");
    case TSenderRole::Speaker:
      if (!classic && !wideband) return Refuse("the audio channel relays nothing but voice");
      if (!bytes)
        return Refuse(classic ? "a student's voice is samples alone" : "a wideband voice frame is a byte array");
      // The pointer is the teacher's: a student's frame never carries one.
      if (wideband && (!frameFlags || (*frameFlags & kFlagPointer) != 0))
        return Refuse("a student's wideband frame carries no pointer");
      return Accept();
    case TSenderRole::Student:
      return Refuse("only the teacher and the student who holds the microphone speak");
    case TSenderRole::Nobody:
      break;
  }
  return Refuse("the connection is not tied to a user of the class");
}

bool TRefusalLog::ShouldLog(const std::shared_ptr<hx::ThxUser>& sender, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(FLock);
  // Entries of senders that have gone, or whose minute is over, are dropped
  // once the table grows, so it holds about the senders of the last minute.
  if (FLogged.size() > 256)
    std::erase_if(FLogged, [&](const auto& item) {
      return item.second.user.expired() || now - item.second.logged >= kInterval;
    });
  auto [it, added] = FLogged.try_emplace(sender.get());
  TEntry& entry = it->second;
  // An entry of an earlier object at the same address counts as new.
  if (!added && entry.user.lock() == sender && now - entry.logged < kInterval) return false;
  entry.user = sender;
  entry.logged = now;
  return true;
}

}  // namespace lumora
