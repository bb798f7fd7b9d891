/*
 * Guards the service name with its own mutex, apart from the request lock, and gives BeginRequest
 * and EndRequest empty defaults.
 */
#include "HxPlugins.h"

namespace hx {

std::string THxServerPlugin::ServiceName() const {
  std::lock_guard<std::mutex> lock(FNameLock);
  return FServiceName;
}

void THxServerPlugin::SetServiceName(const std::string& value) {
  std::lock_guard<std::mutex> lock(FNameLock);
  FServiceName = value;
}

void THxServerPlugin::BeginRequest(ThxUser*) {}

void THxServerPlugin::EndRequest(ThxUser*) {}

}  // namespace hx
