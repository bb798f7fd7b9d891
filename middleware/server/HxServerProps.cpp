/*
 * Implements the property accessors that need more than an atomic store. Text values and the TLS
 * context are read and written under a per-object mutex. Validation throws before anything is
 * stored. Component setters also ask the owning server to watch the new component. SetEOFOption
 * fixes the active marker from the option at call time, copying CustomEOF for ubfCustom.
 */
#include "HxServerProps.h"

#include <utility>

#include "HalvexBase.h"
#include "HxException.h"
#include "HxLockBase.h"
#include "HxServerComponent.h"

namespace hx {

void ThxConnectProp::SetThreadCount(uint32_t value) {
  // Checked against ThreadModel as it stands at this call; on the exception FThreadCount keeps its
  // old value.
  if (value == 0 && FThreadModel.load() == tmThreadPooling)
    throw Exception("Halvex: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)");
  FThreadCount = value;
}

std::string ThxConnectProp::Banner() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FBanner;
}

void ThxConnectProp::SetBanner(const std::string& value) {
  std::lock_guard<std::mutex> lock(FTextLock);
  FBanner = value;
}

std::string ThxConnectProp::AppName() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FAppName;
}

void ThxConnectProp::SetAppName(const std::string& value) {
  std::lock_guard<std::mutex> lock(FTextLock);
  FAppName = value;
}

void ThxLockProp::SetLocker(THxLockBase* value) {
  FLocker = value;
  // The server is asked only when both it and the component are set; storing nullptr just clears
  // the reference.
  if (FServer && value) FServer->WatchComponent(value);
}

void ThxDBProp::SetDataprovider(THxDataProvider* value) {
  FDataprovider = value;
  if (FServer && value) FServer->WatchComponent(value);
}

void ThxUnBoundOptions::SetEOFOption(ThxUnBoundEOFOption value) {
  std::lock_guard<std::mutex> lock(FTextLock);
  FEOFOption = value;
  switch (value) {
    // std::string(1, '\0') yields a one-byte marker, whereas a "" literal would give an empty
    // string.
    case ubfNull: FEOFMarker = std::string(1, '\0'); break;
    case ubfCRLF: FEOFMarker = "\r\n"; break;
    case ubfCR: FEOFMarker = "\r"; break;
    case ubfCustom: FEOFMarker = FCustomEOF; break;
  }
}

std::string ThxUnBoundOptions::CustomEOF() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FCustomEOF;
}

void ThxUnBoundOptions::SetCustomEOF(const std::string& value) {
  // Trimming removes spaces and control characters at both ends.
  size_t first = 0, last = value.size();
  while (first < last && static_cast<unsigned char>(value[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(value[last - 1]) <= ' ') --last;
  // Example: "  \t" trims to nothing and throws, while " END " passes and is stored untrimmed,
  // spaces included.
  if (first == last) throw Exception("CustomEOF can not be blank");
  std::lock_guard<std::mutex> lock(FTextLock);
  FCustomEOF = value;
}

std::string ThxUnBoundOptions::EOFMarker() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FEOFMarker;
}

std::shared_ptr<const TTlsContext> ThxTlsProp::Context() const {
  std::lock_guard<std::mutex> lock(FContextLock);
  return FContext;
}

void ThxTlsProp::SetContext(std::shared_ptr<const TTlsContext> value) {
  std::lock_guard<std::mutex> lock(FContextLock);
  FContext = std::move(value);
}

}  // namespace hx
