// Every event that the server component raises, with its parameters in the
// order the component documents them. Parameters that a handler may change
// are references. Handlers run on the thread named at each event in
// HalvexBase.h; an exception a handler raises never reaches the socket code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HxVariant.h"

namespace hx {

class THalvexBase;
class ThxUser;
class ThxParams;
class TmList;
class TMemoryStream;
class THXThread;

// Services that the component refers to: business objects (BOItems.h), data
// providers (HxServerComponent.h), lockers (HxLockBase.h) and plug-ins
// (HxPlugins.h), supplied by the application.
class TBOManager;
class THxDataProvider;
class THxLockBase;
class THxServerPlugin;

using ThxOnUserLogin = std::function<void(THalvexBase* Sender, ThxUser* aUser, const std::string& aUserName,
                                          const std::string& aPassword, ThxParams* aClientParams,
                                          ThxParams* AParams, bool& aUseDB, bool& aAccept)>;
using THxServerEvent = std::function<void(THalvexBase* Sender, ThxUser* aUser)>;
using ThxOnGUIUpdate = std::function<void(THXThread* aThread, const Variant& Value, void* aObject)>;
using ThxOnClientMsg = std::function<void(THalvexBase* Sender, ThxUser* aUser, const std::string& aCommand,
                                          const Variant& aParams, Variant& aResult, bool& bResult)>;
using ThxOnAfterConnect =
    std::function<void(THalvexBase* Sender, ThxUser* aUSer, bool& aAccept, bool& aSilentDisconnect)>;
using ThxOnRelayMessage = std::function<void(THalvexBase* Sender, ThxUser* aUser, Variant& aExtra)>;
/// Who may receive a relay: a receiver for which it returns false is skipped.
using TRelayReceivers = std::function<bool(const ThxUser& aReceiver)>;
/// A user message is about to be relayed: aMessage is the request as it
/// arrived ("TYPE", "COMMAND", "DATA", "USERS", ...; "SENDER" is already the
/// relaying user's name). "TYPE" tells a relay to many ("BROADCAST") from a
/// message to one user by name ("WAMSG", and its answer "WARMSG", whose
/// "SENDER" is the client's own). Clearing aAccept refuses it: it reaches
/// nobody and the sender gets a failed reply (none under "NORESULT" of a
/// "BROADCAST"). Setting aReceivers narrows who gets it: a named receiver it
/// skips stays undelivered and is reported in the reply like an absent one.
using ThxOnAcceptRelay = std::function<void(THalvexBase* Sender, ThxUser* aUser, const TmList& aMessage,
                                            TRelayReceivers& aReceivers, bool& aAccept)>;
/// AUser receives the user found; the handler keeps it alive by handing out a
/// shared reference. The returned Boolean is not used.
using ThxOnFindUser = std::function<bool(THalvexBase* Sender, ThxUser* aSender, const std::string& aName,
                                         std::shared_ptr<ThxUser>& AUser)>;
using ThxOnGetVersionInfo = std::function<void(THalvexBase* Sender, ThxUser* aUser, int32_t& aVersion)>;
using ThxOnNeedPlugin = std::function<void(THalvexBase* Sender, ThxUser* aUser, const std::string& aService,
                                           THxServerPlugin*& aPlugin, bool& aAutoFree)>;
using ThxOnSelectDataProvider =
    std::function<void(THalvexBase* Sender, ThxUser* aUser, THxDataProvider*& aProvider)>;
using ThxOnSelectLocker = std::function<void(THalvexBase* Sender, ThxUser* aUser, THxLockBase*& aLocker)>;
using ThxOnGetLockName =
    std::function<void(THalvexBase* Sender, ThxUser* aUser, std::string& aOwner, std::string& aName)>;
using ThxOnGetUniqueID = std::function<void(THalvexBase* Sender, ThxUser* aUser, const std::string& aID,
                                            int32_t aInc, int64_t& Value)>;
/// aStream holds the custom data; a handler that moves it out owns it.
using THxServerReceiveCustomStream = std::function<void(THalvexBase* Sender, ThxUser* aUser,
                                                        const std::string& aCmd,
                                                        std::unique_ptr<TMemoryStream>& aStream)>;
using THxServerReceiveUnBoundStream =
    std::function<void(THalvexBase* Sender, ThxUser* aUser, std::unique_ptr<TMemoryStream>& aStream)>;
using TOnAccept = std::function<void(ThxUser* aUser, bool& aAccept)>;
/// A connection that does not take its bytes is being cut: aPending bytes
/// were waiting, aReason says which bound it passed. The connection closes
/// right after, as a client error closes it.
using ThxOnSlowConsumer = std::function<void(THalvexBase* Sender, ThxUser* aUser, const std::string& aAddress,
                                             size_t aPending, const std::string& aReason)>;
/// Connections from aAddress were closed because too many connections had
/// not logged in yet: new ones beyond the per-address limit, or, at the
/// total limit, a waiting one closed to make room for a newcomer (aReason
/// says which). Raised at most once a minute per address; aRefused counts
/// the connections closed since the last report, this one included.
using ThxOnConnectionRefused = std::function<void(THalvexBase* Sender, const std::string& aAddress,
                                                  size_t aRefused, const std::string& aReason)>;
using TNotifyEvent = std::function<void(THalvexBase* Sender)>;

}  // namespace hx
