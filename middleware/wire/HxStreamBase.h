// Base classes of the middleware's non-visual components. THXStreamBase adds
// the packet hooks through which an application may transform message bodies
// (for example encipher them) on their way out and back.
#pragma once

#include <functional>
#include <memory>

namespace hx {

class TMemoryStream;

/// Packet hook: called with the item block of a list packet. aStream may be
/// replaced by another stream (the old one is then freed by its unique_ptr);
/// the send hook sets IsCrypt when it transformed the body.
using TOnListSTream =
    std::function<void(std::unique_ptr<TMemoryStream>& aStream, bool IsCompress, bool& IsCrypt)>;

/// Base of every middleware component.
class THXBase {
 public:
  THXBase() = default;
  THXBase(const THXBase&) = delete;
  THXBase& operator=(const THXBase&) = delete;
  virtual ~THXBase();
};

/// A component whose lists carry the send and receive hooks. Lists created for
/// the component (or given it through TmList::AssignHooks) copy both events.
class THXStreamBase : public THXBase {
 public:
  /// Called with the item block before it is compressed.
  TOnListSTream OnSendStream;
  /// Called with the expanded body of a received packet whose IsCrypt flag is set.
  TOnListSTream OnReceiveStream;
};

}  // namespace hx
