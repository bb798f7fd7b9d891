// Finding the class on the local network without typing an address: the
// server announces its class with DNS-SD (multicast DNS, as printers and
// shared folders announce themselves), and the log-in dialogs of the student
// program and the console list the classes they find.
//
// One service of type "_lumora._tcp" per class. The instance name is the
// class's name (the teacher chooses it; by default the server's host name),
// its port the message channel's, and its TXT record holds:
//
//   txtvers=1         the record's version
//   audio=9991        the audio channel's port
//   tls=on            the encryption mode (on, required or off)
//   fp=3F2A9C01...    the SHA-256 fingerprint of the server's certificate,
//                     64 hex digits (absent when the server does not encrypt)
//
// A name is not proof: anybody on the network can announce a class of any
// name. Where the computer has system-wide pins (/etc/lumora/known_servers,
// or the lab's defaults file), only classes whose fingerprint is one of them
// are kept and listed, and an announcement with another fingerprint is
// dropped before it is kept (TFoundClassTable), so that made-up classes can
// neither crowd the real one out of the list nor change the host it is
// joined at; everywhere else, the first connection shows the fingerprint to
// compare (ServerPins.h).
//
// The backend is Avahi's client library (AvahiDiscovery.cpp), which talks to
// the avahi-daemon over the system D-Bus. Without a reachable daemon the
// announcer says so once and does nothing, and the browser finds nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumora {

/// The DNS-SD service type of a class.
constexpr const char* kClassServiceType = "_lumora._tcp";

/// What a server announces.
struct TClassAnnouncement {
  /// The instance name: at most 63 bytes of UTF-8.
  std::string name;
  uint16_t messagePort = 0;
  uint16_t audioPort = 0;
  /// "on", "required" or "off".
  std::string tls;
  /// 64 hex digits; empty when the server does not encrypt.
  std::string fingerprint;
};

/// The TXT record's strings for an announcement.
std::vector<std::string> AnnouncementTxt(const TClassAnnouncement& announcement);

/// A class found on the network.
struct TFoundClass {
  std::string name;
  /// The host name it announced ("teacher-pc.local").
  std::string host;
  /// Its IPv6 and IPv4 addresses, as text; a link-local IPv6 one with its
  /// interface ("fe80::1%eth0").
  std::vector<std::string> addresses;
  uint16_t port = 0;
  uint16_t audioPort = 0;
  std::string tls;
  /// 64 upper-case hex digits; empty when none (or an unreadable one) was
  /// announced.
  std::string fingerprint;
};

/// Reads the TXT strings into found (audio port, encryption, fingerprint).
/// Unknown keys are ignored; a value that cannot be read leaves its field as
/// it was.
void ReadAnnouncementTxt(const std::vector<std::string>& txt, TFoundClass& found);

/// Which announced classes are kept: every one without a value (the computer
/// has no system-wide pins), else only those whose announced fingerprint is
/// in the set (an empty set keeps none: the pins could not be read).
using TPinFilter = std::optional<std::set<std::string>>;

/// What a class browser has found, whatever backend finds it: names
/// announced and not yet resolved (pending, at most kMaxPending at once),
/// and the classes resolved and kept (at most kMaxClasses, each with at most
/// kMaxAddresses addresses). Anybody can announce, so every part is bounded;
/// and with a pin filter an announcement whose fingerprint does not pass is
/// dropped before it is kept or changes a kept class, so announcements made
/// up by the hundred neither take the real class's place nor give it another
/// host. Not thread-safe: the backend's one thread uses it.
class TFoundClassTable {
 public:
  static constexpr size_t kMaxClasses = 256;
  static constexpr size_t kMaxPending = 1024;
  static constexpr size_t kMaxAddresses = 16;

  /// Where one name is announced (the backend's interface and protocol).
  using TInstance = std::pair<int, int>;

  /// Keeps only classes that pass filter from now on; kept ones that do not
  /// are dropped. True when the classes kept changed.
  bool SetFilter(TPinFilter filter);
  /// name (key: name and domain) was announced on instance; true when the
  /// backend should resolve it (false: too many names wait already).
  bool Announced(const std::string& key, const std::string& name, TInstance instance);
  /// The backend started a resolution of key; each ends with ResolveEnded.
  void ResolveStarted(const std::string& key);
  /// A resolution of key found host, port, the TXT strings and address
  /// (empty: none); true when the classes kept changed.
  bool Resolved(const std::string& key, const std::string& host, uint16_t port, const std::vector<std::string>& txt,
                const std::string& address);
  /// A resolution of key ended (found or failed): a name none of whose
  /// resolutions was kept is dropped once none is left.
  void ResolveEnded(const std::string& key);
  /// key was withdrawn on instance; true when a kept class went with it.
  bool Removed(const std::string& key, TInstance instance);
  /// Forgets everything (the daemon went).
  void Clear();

  /// The classes kept, in the order of their keys.
  std::vector<TFoundClass> Found() const;
  size_t PendingCount() const { return FEntries.size() - FKept; }

 private:
  struct TEntry {
    TFoundClass found;
    std::set<TInstance> instances;
    int resolving = 0;
    bool kept = false;
  };
  bool Passes(const std::string& fingerprint) const;
  void Erase(std::map<std::string, TEntry>::iterator it);

  TPinFilter FFilter;
  std::map<std::string, TEntry> FEntries;
  size_t FKept = 0;
};

/// The classes to offer, sorted by name: all of found when systemPins is
/// empty, else only those whose fingerprint is one of systemPins.
std::vector<TFoundClass> ListedClasses(const std::vector<TFoundClass>& found, const std::set<std::string>& systemPins);

/// What to type into a log-in dialog's host field for a class: its host
/// name, or its first address when it announced none.
std::string HostToJoin(const TFoundClass& found);

/// The server's host name, for the default class name (empty when unknown).
std::string LocalHostName();

/// The longest class name in bytes: a DNS-SD instance name is one DNS label.
constexpr size_t kMaxClassNameBytes = 63;

/// name as a class can be announced under: control characters dropped, cut
/// to kMaxClassNameBytes on a character's boundary; the host name when
/// nothing is left.
std::string FitClassName(const std::string& name);

/// Announces one class while it exists. Safe from any thread.
class TClassAnnouncer {
 public:
  virtual ~TClassAnnouncer() = default;
  /// One line for each change worth logging (announced, renamed after a
  /// clash of names, the daemon not reachable: said once). Called on the
  /// backend's own thread; set before Announce.
  std::function<void(const std::string& line)> OnLog;
  /// Announces the class (replacing what this announcer announced before).
  virtual void Announce(const TClassAnnouncement& announcement) = 0;
  /// Takes the announcement back.
  virtual void Withdraw() = 0;
  /// The name the class is announced under right now (it differs from the
  /// asked one after a clash); empty while not announced.
  virtual std::string AnnouncedName() const = 0;
};

/// Watches the network for classes.
class TClassBrowser {
 public:
  virtual ~TClassBrowser() = default;
  /// All classes found, after every change; on the main thread (the
  /// message loop's; PostToMainThread).
  std::function<void(const std::vector<TFoundClass>& found)> OnChanged;
  /// Why nothing can be found (the daemon is not reachable), or empty; on
  /// the main thread.
  std::function<void(const std::string& problem)> OnProblem;
  /// Starts watching. Main thread; the message loop must run.
  virtual void Start() = 0;
  /// Keeps only the classes that pass filter (TFoundClassTable), from now
  /// on and among those found already. Main thread, before or after Start.
  virtual void SetPinFilter(TPinFilter filter) = 0;
  /// The classes found so far. Main thread.
  virtual std::vector<TFoundClass> Found() const = 0;
};

/// The backends: Avahi's where it was built in, else ones that announce and
/// find nothing (and say so once).
std::unique_ptr<TClassAnnouncer> MakeClassAnnouncer();
std::unique_ptr<TClassBrowser> MakeClassBrowser();

}  // namespace lumora
