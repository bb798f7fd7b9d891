// Drives the classroom server's data module with sequences of packets from
// several connections on both channels: log-ins under the teacher's name,
// accounts, names in use and malformed names, second log-ins on a logged-in
// connection, the teacher's commands, questions, relays, user lists and raw
// bytes, and connections that come and go. After every step it checks what
// must always hold:
//   - a user's name is the name of its accepted log-in, or empty before one:
//     no refused log-in renames anybody, and a logged-in connection is never
//     logged in a second time;
//   - the server's user list is exactly the connections that are logged in,
//     and no two of them share a name (letter case aside);
//   - only the teacher carries the teacher's name, the teacher is a user who
//     logged in as the teacher with the server password, and the teacher, the
//     microphone holder and every audio tie point at users still logged in.
// The engines have no sockets (NullEngine.h) and everything runs on the
// calling thread; a fresh data module serves every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Classroom.h"
#include "HxList.h"
#include "HxParams.h"
#include "NullEngine.h"
#include "WidebandFrame.h"
#include "uDM.h"

namespace {

using fuzzing::TNullConnection;
using fuzzing::TNullEngine;
using hx::Variant;

constexpr const char* kServerPassword = "secret";
constexpr size_t kMaxMessageSlots = 6;
constexpr size_t kMaxAudioSlots = 4;
constexpr size_t kMaxSteps = 64;

// What every input starts from: a folder with an accounts file, made once.
const std::string& Folder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/fuzz_class_logins.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) ::abort();
    std::ofstream(std::string(made) + "/usernames.txt") << "carl=pw1\nann=\nADMIN=pw2\n";
    return std::string(made);
  }();
  return folder;
}

/// Reads the input a byte at a time; zeros once it is used up.
class TInput {
 public:
  TInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&table)[N]) {
    return table[Byte() % N];
  }
  std::string Bytes(size_t most) {
    size_t n = std::min<size_t>(Byte() % (most + 1), size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char* const kAddresses[] = {"127.0.0.1", "127.0.0.2", "::1", "fe80::1", "2001:db8::5", "2001:db8::6"};
const char* const kPasswords[] = {kServerPassword, "wrong", "", "pw1", "pw2", "SECRET"};
const std::string kNames[] = {"admin", "Admin", "ADMIN", "ann",       "ANN",         "bob",
                              "carl",  "",      "ann,bob", "a\r\nb", std::string(70, 'x'), "\x01"};
const char* const kCommands[] = {"QUESTION", "@SETVOICE", "@KICK",  "@KICKBAN", "VOC_END",
                                 "@LIVEACK", "@VPICT",    "@BANS", "@UNBAN",   "question"};
const char* const kRelayed[] = {"QUESTION", "PIC", "VOC", "WVOC", "WIDEBAND", "LIVE"};

/// One connection of the test and what its answers said.
struct TSlot {
  std::shared_ptr<hx::ThxUser> user;
  std::shared_ptr<TNullConnection> connection;
  size_t read = 0;  // packets of connection->sent already looked at
  /// The name of its accepted log-in, once there was one.
  std::optional<std::string> acceptedName;
  bool asTeacher = false;
  std::string audioKey;

  bool Open() const { return connection && !connection->closed; }
};

std::string Packet(hx::TmList& list) {
  hx::TgStream packet;
  list.SaveToStream(packet);
  return std::string(reinterpret_cast<const char*>(packet.Memory()), static_cast<size_t>(packet.Size()));
}

/// The answer to the request numbered id among what slot was sent since last
/// looked, or nothing.
std::unique_ptr<hx::TmList> Answer(TSlot& slot, int32_t id) {
  std::unique_ptr<hx::TmList> found;
  for (; slot.read < slot.connection->sent.size(); ++slot.read) {
    const hx::TSharedPacket& bytes = slot.connection->sent[slot.read];
    hx::TgStream stream;
    stream.Write(bytes->data(), static_cast<int64_t>(bytes->size()));
    auto list = std::make_unique<hx::TmList>();
    if (!list->LoadFromStream(stream)) continue;
    if (list->Find("RESULT") >= 0 && list->GetIntegerByName("ID", -1) == id) found = std::move(list);
  }
  return found;
}

bool SameName(const std::string& a, const std::string& b) { return hx::SameNameAscii(a, b); }

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken: %s\n", what);
  ::abort();
}

class TClass {
 public:
  TClass() : dm(Folder()) {
    dm.hx->SetEngine(&messageEngine);
    dm.hxAudio->SetEngine(&audioEngine);
    for (hx::THalvex* server : {dm.hx.get(), dm.hxAudio.get()}) server->ConnectProp().SetThreadModel(hx::tmSingleSession);
    dm.StartServer(kServerPassword);
  }
  ~TClass() {
    // Packets sent while the servers stop are not looked at.
    for (TSlot& slot : message) slot.connection->keep = false;
    dm.StopServer();
  }

  void Step(TInput& in, int32_t id) {
    switch (in.Byte() % 10) {
      case 0:
        if (message.size() < kMaxMessageSlots) message.push_back(Connect(*dm.hx, in.Pick(kAddresses)));
        break;
      case 1:
        if (audio.size() < kMaxAudioSlots) audio.push_back(Connect(*dm.hxAudio, in.Pick(kAddresses)));
        break;
      case 2:
        if (TSlot* slot = Choose(message, in)) slot->user->Disconnect();
        break;
      case 3:
        if (TSlot* slot = Choose(message, in)) Login(*slot, in, id);
        break;
      case 4:
        if (TSlot* slot = Choose(message, in)) Send(*slot, ClientMsg(in, id));
        break;
      case 5:
        if (TSlot* slot = Choose(message, in)) Send(*slot, Relay(in, id));
        break;
      case 6:
        if (TSlot* slot = Choose(message, in)) Send(*slot, Simple(in.Byte() & 1 ? "USERLIST" : "SVRTIME", id));
        break;
      case 7:
        if (TSlot* slot = Choose(message, in)) Send(*slot, UserToUser(in, id));
        break;
      case 8:
        if (TSlot* slot = Choose(audio, in)) AudioStep(*slot, in, id);
        break;
      case 9:
        if (TSlot* slot = Choose(message, in)) fuzzing::Feed(*slot->user, in.Bytes(48));
        break;
    }
    Check();
  }

 private:
  TSlot Connect(hx::THalvex& server, const std::string& address) {
    TSlot slot;
    slot.connection = std::make_shared<TNullConnection>(address, &server == dm.hx.get());
    slot.user = server.CreateUser(slot.connection);
    server.ConnectUser(slot.user);
    return slot;
  }

  TSlot* Choose(std::vector<TSlot>& slots, TInput& in) {
    if (slots.empty()) return nullptr;
    TSlot& slot = slots[in.Byte() % slots.size()];
    return slot.Open() ? &slot : nullptr;
  }

  std::string Name(TInput& in) {
    const uint8_t choice = in.Byte();
    if (choice < 16) return in.Bytes(80);  // anything at all
    return kNames[choice % std::size(kNames)];
  }

  static void Send(TSlot& slot, const std::string& packet) { fuzzing::Feed(*slot.user, packet); }

  static std::string Simple(const char* type, int32_t id) {
    hx::TmList list;
    list.AddInteger("ID", id);
    list.AddString("TYPE", type);
    return Packet(list);
  }

  void Login(TSlot& slot, TInput& in, int32_t id) {
    const std::string name = Name(in);
    const std::string password = in.Pick(kPasswords);
    const bool wasLoggedIn = slot.user->LoggedIn();
    std::vector<std::string> before;
    for (const TSlot& s : message) before.push_back(s.user->FUserInfo.UserName());

    hx::TmList list;
    list.AddInteger("ID", id);
    list.AddString("TYPE", "LOGIN");
    list.AddString("USERNAME", name);
    list.AddString("PASSWORD", password);
    Send(slot, Packet(list));

    std::unique_ptr<hx::TmList> answer = Answer(slot, id);
    const bool accepted = answer && answer->GetByteByName("RESULT", 0) != 0;
    if (!accepted) {
      for (size_t i = 0; i < message.size(); ++i)
        Require(message[i].user->FUserInfo.UserName() == before[i], "a refused log-in renamed a user");
      return;
    }
    Require(!wasLoggedIn, "a logged-in connection logged in again");
    slot.acceptedName = name;
    slot.asTeacher = SameName(name, kTeacherNameText()) && password == kServerPassword;
    hx::ThxParams params;
    params.LoadFromList("DATA", *answer);
    slot.audioKey = hx::VarToStr(params.GetValue(std::string(lumora::kParamAudioKey), Variant(std::string())));
  }

  static std::string kTeacherNameText() { return std::string(lumora::kTeacherName); }

  Variant Payload(TInput& in, const std::string& command) {
    switch (in.Byte() % 5) {
      case 0:
        return Variant(Name(in));
      case 1:
        return in.Byte() & 1 ? lumora::MakeSetVoiceGive(Name(in)) : lumora::MakeSetVoiceTakeBack();
      case 2:
        return Variant(static_cast<int32_t>(in.Byte()));
      case 3: {
        const std::string bytes = in.Bytes(64);
        return Variant::ByteArray(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      }
      default:
        return command == "QUESTION" ? Variant(std::string(3000, 'q')) : Variant::Null();
    }
  }

  std::string ClientMsg(TInput& in, int32_t id) {
    const std::string command = in.Byte() < 16 ? in.Bytes(16) : std::string(in.Pick(kCommands));
    hx::TmList list;
    list.AddInteger("ID", id);
    list.AddString("TYPE", "CLIENTMSG");
    list.AddString("COMMAND", command);
    list.AddVariant("DATA", Payload(in, command));
    if (in.Byte() & 1) list.AddByte("NORESULT", 1);
    return Packet(list);
  }

  std::string Relay(TInput& in, int32_t id) {
    const std::string command = in.Pick(kRelayed);
    hx::TmList list;
    list.AddInteger("ID", id);
    list.AddString("TYPE", "BROADCAST");
    list.AddString("COMMAND", command);
    list.AddString("SENDER", Name(in));
    if (in.Byte() & 1) list.AddString("USERS", Name(in));
    list.AddVariant("DATA", Payload(in, command));
    return Packet(list);
  }

  std::string UserToUser(TInput& in, int32_t id) {
    hx::TmList list;
    list.AddInteger("ID", id);
    list.AddString("TYPE", in.Byte() & 1 ? "WAMSG" : "WARMSG");
    list.AddString("USERS", Name(in));
    list.AddString("COMMAND", in.Pick(kRelayed));
    list.AddVariant("DATA", Payload(in, "QUESTION"));
    return Packet(list);
  }

  void AudioStep(TSlot& slot, TInput& in, int32_t id) {
    hx::TmList list;
    list.AddInteger("ID", id);
    if (!slot.user->LoggedIn()) {
      // The run identifier with a key of one of the message slots, or not.
      std::string key;
      if (!message.empty() && (in.Byte() & 1)) key = message[in.Byte() % message.size()].audioKey;
      list.AddString("TYPE", "LOGIN");
      list.AddString("USERNAME", in.Byte() & 3 ? dm.UID() : Name(in));
      list.AddString("PASSWORD", key);
    } else {
      const bool wideband = in.Byte() & 1;
      list.AddString("TYPE", "BROADCAST");
      list.AddString("COMMAND", wideband ? std::string(lumora::kMsgVocWide) : std::string(lumora::kMsgVoc));
      const std::string bytes = in.Bytes(32);
      std::vector<uint8_t> frame(bytes.begin(), bytes.end());
      if (wideband && frame.size() >= 2) frame[0] = lumora::kWidebandVersion;
      list.AddVariant("DATA", in.Byte() & 1 ? lumora::MakeTeacherVoice(frame, 1, 2)
                                            : Variant::ByteArray(frame.data(), frame.size()));
    }
    Send(slot, Packet(list));
  }

  /// What must hold after every step.
  void Check() {
    std::multiset<std::string> expected;
    for (TSlot& slot : message) {
      const std::string name = slot.user->FUserInfo.UserName();
      Require(name == slot.acceptedName.value_or(std::string()),
              "a user's name is not the name of its accepted log-in");
      if (slot.Open() && slot.acceptedName) {
        Require(slot.user->LoggedIn(), "a connection that logged in and is open is not logged in");
        expected.insert(name);
      }
      if (slot.user->LoggedIn() && slot.Open() && SameName(name, kTeacherNameText()))
        Require(slot.asTeacher, "somebody other than the teacher carries the teacher's name");
    }
    std::vector<std::string> listed;
    dm.hx->GetUserList(listed, false, false);
    Require(std::multiset<std::string>(listed.begin(), listed.end()) == expected,
            "the user list differs from the logged-in connections");
    for (size_t i = 0; i < listed.size(); ++i)
      for (size_t j = i + 1; j < listed.size(); ++j)
        Require(!SameName(listed[i], listed[j]), "two logged-in users share a name");
    Require(dm.hx->GetUserCount(true) == static_cast<int>(listed.size()), "the user count differs from the list");

    auto loggedIn = [&](const std::shared_ptr<hx::ThxUser>& user) {
      for (TSlot& slot : message)
        if (slot.user == user) return slot.Open() && slot.user->LoggedIn();
      return false;
    };
    if (std::shared_ptr<hx::ThxUser> teacher = dm.Teacher()) {
      Require(loggedIn(teacher), "the teacher is not a logged-in user");
      for (TSlot& slot : message)
        if (slot.user == teacher) Require(slot.asTeacher, "the teacher did not log in as the teacher");
    }
    if (std::shared_ptr<hx::ThxUser> speaker = dm.Speaker())
      Require(loggedIn(speaker), "the microphone holder is not a logged-in user");
    for (TSlot& slot : audio)
      if (std::shared_ptr<hx::ThxUser> tied = dm.AudioKeys().TiedUser(slot.user.get()))
        Require(loggedIn(tied), "an audio connection is tied to a user who is not logged in");
  }

 public:
  TNullEngine messageEngine;
  TNullEngine audioEngine;
  lumora::Tdm dm;
  std::vector<TSlot> message;
  std::vector<TSlot> audio;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TInput in(data, size);
  TClass c;
  for (int32_t step = 1; step <= static_cast<int32_t>(kMaxSteps) && !in.Empty(); ++step) c.Step(in, step);
  return 0;
}
