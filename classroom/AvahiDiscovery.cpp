// The DNS-SD backend of ClassDiscovery.h on Avahi's client library. Each
// announcer and browser runs an Avahi threaded poll: one thread of its own
// on which Avahi's callbacks run; calls from other threads take the poll's
// lock. The client is made with AVAHI_CLIENT_NO_FAIL, so that a daemon that
// is not running yet (or restarts) is waited for instead of ending the
// announcement for good.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <mutex>
#include <utility>

#include "ClassDiscovery.h"
#include "MainLoop.h"

namespace lumora {

namespace {

// Avahi's client state as a sentence for the log.
std::string ClientProblem(AvahiClient* client) {
  const int error = client != nullptr ? avahi_client_errno(client) : AVAHI_ERR_NO_DAEMON;
  return avahi_strerror(error);
}

// ---- The announcer -------------------------------------------------------------------------------

class TAvahiAnnouncer final : public TClassAnnouncer {
 public:
  ~TAvahiAnnouncer() override {
    if (FPoll == nullptr) return;
    // Stopping joins the poll's thread; no callback runs after it.
    avahi_threaded_poll_stop(FPoll);
    if (FClient != nullptr) avahi_client_free(FClient);  // frees the group too
    avahi_threaded_poll_free(FPoll);
  }

  void Announce(const TClassAnnouncement& announcement) override {
    std::lock_guard<std::mutex> calls(FCallLock);
    if (FPoll == nullptr) {
      FPoll = avahi_threaded_poll_new();
      if (FPoll == nullptr) {
        LogOnce("Avahi's event loop could not be made");
        return;
      }
      FWanted = announcement;
      FHaveWanted = true;
      FName = announcement.name;
      // The first state is reported from within avahi_client_new, on this
      // thread; the poll's thread does not run yet.
      int error = 0;
      FClient = avahi_client_new(avahi_threaded_poll_get(FPoll), AVAHI_CLIENT_NO_FAIL, &ClientEvent, this, &error);
      if (FClient == nullptr) {
        LogOnce(avahi_strerror(error));
        return;
      }
      avahi_threaded_poll_start(FPoll);
      return;
    }
    if (FClient == nullptr) return;
    avahi_threaded_poll_lock(FPoll);
    FWanted = announcement;
    FHaveWanted = true;
    FName = announcement.name;
    if (avahi_client_get_state(FClient) == AVAHI_CLIENT_S_RUNNING) Register(FClient);
    avahi_threaded_poll_unlock(FPoll);
  }

  void Withdraw() override {
    std::lock_guard<std::mutex> calls(FCallLock);
    if (FPoll == nullptr || FClient == nullptr) return;
    avahi_threaded_poll_lock(FPoll);
    FHaveWanted = false;
    if (FGroup != nullptr) avahi_entry_group_reset(FGroup);
    SetAnnounced(std::string());
    avahi_threaded_poll_unlock(FPoll);
  }

  std::string AnnouncedName() const override {
    std::lock_guard<std::mutex> lock(FNameLock);
    return FAnnounced;
  }

 private:
  static void ClientEvent(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<TAvahiAnnouncer*>(self)->OnClient(client, state);
  }
  static void GroupEvent(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<TAvahiAnnouncer*>(self)->OnGroup(group, state);
  }

  // The poll's thread (or the constructing call, for the first state).
  void OnClient(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        FLoggedProblem = false;
        if (FHaveWanted) Register(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host's own name is being settled; announce again once running.
        if (FGroup != nullptr) avahi_entry_group_reset(FGroup);
        SetAnnounced(std::string());
        break;
      case AVAHI_CLIENT_CONNECTING:
        // The daemon is not there (yet): what was announced went with it.
        DropGroup();
        LogOnce("the Avahi daemon is not running; the class is announced once it starts");
        break;
      case AVAHI_CLIENT_FAILURE:
        DropGroup();
        LogOnce(ClientProblem(client));
        break;
    }
  }

  void OnGroup(AvahiEntryGroup*, AvahiEntryGroupState state) {
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        SetAnnounced(FName);
        Log("Lumora: the class \"" + FName + "\" is announced on the local network");
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another class (or anything else) has the name: the next free one.
        char* other = avahi_alternative_service_name(FName.c_str());
        Log("Lumora: the class name \"" + FName + "\" is taken on this network; trying \"" + other + "\"");
        FName = other;
        avahi_free(other);
        if (FClient != nullptr) Register(FClient);
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        Log(std::string("Lumora: the class is not announced on the network: ") +
            avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(FGroup))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  // Publishes FWanted under FName. Poll thread, or with the poll locked.
  void Register(AvahiClient* client) {
    if (FGroup == nullptr) {
      FGroup = avahi_entry_group_new(client, &GroupEvent, this);
      if (FGroup == nullptr) {
        LogOnce(ClientProblem(client));
        return;
      }
    }
    avahi_entry_group_reset(FGroup);
    AvahiStringList* txt = nullptr;
    for (const std::string& entry : AnnouncementTxt(FWanted)) txt = avahi_string_list_add(txt, entry.c_str());
    int result = AVAHI_ERR_COLLISION;
    for (int tries = 0; tries < 20 && result == AVAHI_ERR_COLLISION; ++tries) {
      result = avahi_entry_group_add_service_strlst(FGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiPublishFlags>(0), FName.c_str(),
                                                    kClassServiceType, nullptr, nullptr, FWanted.messagePort, txt);
      if (result == AVAHI_ERR_COLLISION) {
        char* other = avahi_alternative_service_name(FName.c_str());
        FName = other;
        avahi_free(other);
      }
    }
    avahi_string_list_free(txt);
    if (result >= 0) result = avahi_entry_group_commit(FGroup);
    if (result < 0) Log(std::string("Lumora: the class is not announced on the network: ") + avahi_strerror(result));
  }

  void DropGroup() {
    if (FGroup != nullptr) avahi_entry_group_free(FGroup);
    FGroup = nullptr;
    SetAnnounced(std::string());
  }

  void SetAnnounced(const std::string& name) {
    std::lock_guard<std::mutex> lock(FNameLock);
    FAnnounced = name;
  }

  void Log(const std::string& line) {
    if (!OnLog) return;
    try {
      OnLog(line);
    } catch (...) {
    }
  }

  // A server that cannot reach Avahi says so once and runs on.
  void LogOnce(const std::string& why) {
    if (FLoggedProblem) return;
    FLoggedProblem = true;
    Log("Lumora: the class is not announced on the network (" + why + "); the server runs on");
  }

  std::mutex FCallLock;  // one Announce or Withdraw at a time
  AvahiThreadedPoll* FPoll = nullptr;
  AvahiClient* FClient = nullptr;
  // Below: the poll's thread, or a caller holding the poll's lock.
  AvahiEntryGroup* FGroup = nullptr;
  TClassAnnouncement FWanted;
  bool FHaveWanted = false;
  std::string FName;
  bool FLoggedProblem = false;
  mutable std::mutex FNameLock;  // guards FAnnounced
  std::string FAnnounced;
};

// ---- The browser ---------------------------------------------------------------------------------

class TAvahiBrowser final : public TClassBrowser {
 public:
  TAvahiBrowser() : FAlive(std::make_shared<int>(0)) {}

  ~TAvahiBrowser() override {
    FAlive.reset();  // posted reports find nobody
    if (FPoll == nullptr) return;
    avahi_threaded_poll_stop(FPoll);
    if (FClient != nullptr) avahi_client_free(FClient);  // frees the browser and the resolvers
    avahi_threaded_poll_free(FPoll);
  }

  void Start() override {
    if (FPoll != nullptr) return;
    FPoll = avahi_threaded_poll_new();
    if (FPoll == nullptr) {
      Problem("Avahi's event loop could not be made");
      return;
    }
    int error = 0;
    FClient = avahi_client_new(avahi_threaded_poll_get(FPoll), AVAHI_CLIENT_NO_FAIL, &ClientEvent, this, &error);
    if (FClient == nullptr) {
      Problem(std::string("classes on the network cannot be found: ") + avahi_strerror(error));
      return;
    }
    avahi_threaded_poll_start(FPoll);
  }

  void SetPinFilter(TPinFilter filter) override {
    // Before Start no other thread runs; after it, the poll's lock keeps its
    // thread out while the table changes.
    const bool running = FPoll != nullptr && FClient != nullptr;
    if (running) avahi_threaded_poll_lock(FPoll);
    if (FTable.SetFilter(std::move(filter))) Report();
    if (running) avahi_threaded_poll_unlock(FPoll);
  }

  std::vector<TFoundClass> Found() const override { return FFound; }

 private:
  static void ClientEvent(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<TAvahiBrowser*>(self)->OnClient(client, state);
  }
  static void BrowseEvent(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* self) {
    static_cast<TAvahiBrowser*>(self)->OnBrowse(interface, protocol, event, name, type, domain);
  }
  static void ResolveEvent(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                           AvahiResolverEvent event, const char* name, const char*, const char* domain,
                           const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* self) {
    auto* browser = static_cast<TAvahiBrowser*>(self);
    if (event == AVAHI_RESOLVER_FOUND) browser->OnResolved(interface, name, domain, host, address, port, txt);
    browser->FTable.ResolveEnded(Key(name, domain));
    avahi_service_resolver_free(resolver);
  }

  // The poll's thread (or Start, for the first state).
  void OnClient(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (FBrowser == nullptr) {
          FBrowser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kClassServiceType,
                                               nullptr, static_cast<AvahiLookupFlags>(0), &BrowseEvent, this);
          if (FBrowser == nullptr) {
            Problem(std::string("classes on the network cannot be found: ") + ClientProblem(client));
            return;
          }
        }
        Problem(std::string());
        break;
      case AVAHI_CLIENT_CONNECTING:
      case AVAHI_CLIENT_FAILURE:
        // Whatever was found went with the daemon.
        if (FBrowser != nullptr) avahi_service_browser_free(FBrowser);
        FBrowser = nullptr;
        FTable.Clear();
        Report();
        Problem(state == AVAHI_CLIENT_CONNECTING
                    ? std::string("classes on the network cannot be found: the Avahi daemon is not running")
                    : "classes on the network cannot be found: " + ClientProblem(client));
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        break;
    }
  }

  void OnBrowse(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                const char* type, const char* domain) {
    if (event == AVAHI_BROWSER_FAILURE) {
      Problem("classes on the network cannot be found: " + ClientProblem(FClient));
      return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    const std::string key = Key(name, domain);
    const TFoundClassTable::TInstance instance{interface, protocol};
    if (event == AVAHI_BROWSER_REMOVE) {
      if (FTable.Removed(key, instance)) Report();
      return;
    }
    // Anybody on the network can announce: the table bounds the names that
    // wait, and keeps only what passes the pins.
    if (!FTable.Announced(key, name != nullptr ? name : "", instance)) return;
    // Both kinds of address: one resolution for each.
    int started = 0;
    for (AvahiProtocol wanted : {AVAHI_PROTO_INET6, AVAHI_PROTO_INET})
      if (avahi_service_resolver_new(FClient, interface, protocol, name, type, domain, wanted,
                                     static_cast<AvahiLookupFlags>(0), &ResolveEvent, this) != nullptr) {
        FTable.ResolveStarted(key);
        ++started;
      }
    // None started (the daemon refused): the name waits for nothing.
    if (started == 0) FTable.ResolveEnded(key);
  }

  void OnResolved(AvahiIfIndex interface, const char* name, const char* domain, const char* host,
                  const AvahiAddress* address, uint16_t port, AvahiStringList* txt) {
    std::vector<std::string> strings;
    for (AvahiStringList* s = txt; s != nullptr; s = avahi_string_list_get_next(s))
      strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(s)),
                           avahi_string_list_get_size(s));
    std::string shown;
    if (address != nullptr) {
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      shown = text;
      // A link-local IPv6 address means nothing without its interface.
      if (address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xFE &&
          (address->data.ipv6.address[1] & 0xC0) == 0x80) {
        char ifname[IF_NAMESIZE] = {};
        if (::if_indextoname(static_cast<unsigned>(interface), ifname) != nullptr) shown += std::string("%") + ifname;
      }
    }
    if (FTable.Resolved(Key(name, domain), host != nullptr ? host : "", port, strings, shown)) Report();
  }

  static std::string Key(const char* name, const char* domain) {
    return std::string(name != nullptr ? name : "") + "\n" + (domain != nullptr ? domain : "");
  }

  // Hands the classes found to the main thread. Poll thread, or with the
  // poll locked.
  void Report() {
    std::weak_ptr<int> alive = FAlive;
    hx::PostToMainThread([this, alive, found = FTable.Found()] {
      if (alive.expired()) return;
      FFound = found;
      if (OnChanged) OnChanged(FFound);
    });
  }

  void Problem(const std::string& text) {
    std::weak_ptr<int> alive = FAlive;
    hx::PostToMainThread([this, alive, text] {
      if (alive.expired() || text == FProblem) return;
      FProblem = text;
      if (OnProblem) OnProblem(text);
    });
  }

  // Main thread.
  std::shared_ptr<int> FAlive;  // expires when the browser goes
  AvahiThreadedPoll* FPoll = nullptr;
  AvahiClient* FClient = nullptr;
  std::vector<TFoundClass> FFound;
  std::string FProblem;
  // The poll's thread, or the main thread with the poll locked.
  AvahiServiceBrowser* FBrowser = nullptr;
  TFoundClassTable FTable;
};

}  // namespace

std::unique_ptr<TClassAnnouncer> MakeClassAnnouncer() { return std::make_unique<TAvahiAnnouncer>(); }

std::unique_ptr<TClassBrowser> MakeClassBrowser() { return std::make_unique<TAvahiBrowser>(); }

}  // namespace lumora
