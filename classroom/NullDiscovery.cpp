// The discovery backend of a build without Avahi's client library: nothing is
// announced or found, and each says so once.
#include "ClassDiscovery.h"
#include "MainLoop.h"

namespace lumora {

namespace {

constexpr const char* kNotBuilt = "this build of Lumora has no DNS-SD (it was built without Avahi)";

class TNullAnnouncer final : public TClassAnnouncer {
 public:
  void Announce(const TClassAnnouncement&) override {
    if (FSaid || !OnLog) return;
    FSaid = true;
    OnLog(std::string("Lumora: the class is not announced on the network (") + kNotBuilt + "); the server runs on");
  }
  void Withdraw() override {}
  std::string AnnouncedName() const override { return std::string(); }

 private:
  bool FSaid = false;
};

class TNullBrowser final : public TClassBrowser {
 public:
  void Start() override {
    if (OnProblem) OnProblem(std::string("classes on the network cannot be found: ") + kNotBuilt);
  }
  void SetPinFilter(TPinFilter) override {}
  std::vector<TFoundClass> Found() const override { return {}; }
};

}  // namespace

std::unique_ptr<TClassAnnouncer> MakeClassAnnouncer() { return std::make_unique<TNullAnnouncer>(); }

std::unique_ptr<TClassBrowser> MakeClassBrowser() { return std::make_unique<TNullBrowser>(); }

}  // namespace lumora
