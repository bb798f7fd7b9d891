// Every event the request component raises, with its parameters in the
// component's documented order. Sender is the request. Parameters a handler
// may change are references.
//
// Threads: with tmSingleSession the message events run on the thread that
// read the packet (the main thread, or a thread in a blocking request) with
// aThread null; with the other thread models they run on a worker, which is
// passed as aThread. OnServerCertificate and OnConnected run on the
// connecting thread, OnDisconnected on the thread that ended the connection,
// OnPingTimeout on the main thread, OnPong where the pong was processed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HxReader.h"
#include "HxVariant.h"

namespace hx {

class TSocketRequest;
class THXThread;
class TMemoryStream;

/// OnConnected, OnDisconnected, OnPingTimeout.
using TRequestNotifyEvent = std::function<void(TSocketRequest* Sender)>;

/// A message from another user ("BROADCAST").
using TOnReceiveMsg =
    std::function<void(TSocketRequest* Sender, THXThread* aThread, const std::string& aSender, int32_t aCounter,
                       const std::string& aCmd, const Variant& aClientData, const Variant& aServerData)>;

/// A question from another user ("WAMSG"); aResult (Null at first) is sent
/// back as the answer.
using TOnReceiveWaitMsg = std::function<void(TSocketRequest* Sender, THXThread* aThread, const std::string& aSender,
                                             const std::string& aCmd, const Variant& aData, Variant& aResult)>;

/// A message from the server ("SERVERMSG").
using TOnReceiveServerMsg = std::function<void(TSocketRequest* Sender, THXThread* aThread,
                                               const std::string& aCommand, const Variant& aData)>;

/// A request failed. Setting aHandled suppresses the error box.
using TOnError = std::function<void(TSocketRequest* Sender, bool isTimeOut, int32_t aErrorCode,
                                    const std::string& aErrorMsg, bool& aHandled)>;

/// A TLS connection's handshake is done: aFingerprint is the SHA-256 of the
/// server's certificate (64 upper-case hex digits). aAccept comes in true
/// when it equals TlsProp's Fingerprint, else false; the connection goes on
/// to the log-in only when the handler leaves it true. Nothing has been sent
/// to the server yet.
using TOnServerCertificate =
    std::function<void(TSocketRequest* Sender, const std::string& aFingerprint, bool& aAccept)>;

/// A pong arrived with the server's version.
using TOnPongEvent = std::function<void(TSocketRequest* Sender, int32_t aVersion)>;

/// A custom stream from the server ("@CUSTOM"), positioned at its start. A
/// handler that moves the stream out of aStream keeps it; otherwise it is
/// freed when the handler returns.
using THxReceiveCustomStream =
    std::function<void(TSocketRequest* Sender, const std::string& aCmd, std::unique_ptr<TMemoryStream>& aStream)>;

// THxOnProgress (aCur, aTotal: bytes of the packet arriving and its length)
// comes from the packet reader (HxReader.h); TOnListSTream, the stream hooks,
// from the component base (HxStreamBase.h).

}  // namespace hx
