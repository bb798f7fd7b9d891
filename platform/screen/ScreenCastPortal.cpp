// The screen-cast portal over QtDBus.
#include "ScreenCastPortal.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QVariantMap>

#include <atomic>

namespace hx {

namespace {

// The portal's well-known bus name and object path; every method call below goes to this object,
// and request and session objects live under its path.
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kObjectPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
// The standard properties interface, used by Info's GetAll to read the ScreenCast interface's
// version and offers in one call.
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// A method call's own reply comes at once; only the Response waits for the user.
constexpr int kCallTimeoutMs = 25000;

std::string ToStd(const QString& text) { return text.toUtf8().toStdString(); }

// A handle in the results: a string in some portal versions, an object path
// in others.
QString PathOf(const QVariant& value) {
  // Some portal versions send the handle as an object path and others as a string. A missing or
  // differently typed value falls through to toString, and an absent value gives an empty string,
  // which callers read as no handle.
  if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

/// The portal refused the method call itself (it did not even start the
/// request), as opposed to a request that ended badly.
class EPortalRefused : public EScreenCapture {
 public:
  using EScreenCapture::EScreenCapture;
};

}  // namespace

/// Receives a request's Response and the session's Closed signal. QtDBus
/// delivers signals to slots, hence the QObject.
class TPortalReceiver : public QObject {
  Q_OBJECT
 public:
  // Stays false until a Response arrives; Request uses it both to skip waiting and to detect a
  // timeout.
  bool answered = false;
  // Starts at 2, the failure code, so a receiver that heard nothing never reads as success.
  uint code = 2;
  QVariantMap results;
  // Set only while Request is waiting, so a Response that arrives outside a wait quits no loop.
  QEventLoop* loop = nullptr;
  // Set by the constructor; runs when the portal's session emits Closed.
  std::function<void()> closed;

 public slots:
  void Response(uint response, const QVariantMap& values) {
    answered = true;
    code = response;
    results = values;
    if (loop) loop->quit();
  }
  void Closed(const QVariantMap&) {
    if (closed) closed();
  }
};

// One per TScreenCastPortal. The bus starts as an unconnected placeholder that the constructor
// replaces.
struct TScreenCastPortal::TImpl {
  QDBusConnection bus{QString()};
  QString connectionName;  // set when we opened the connection ourselves
  // Bounds each request's wait for its Response in Request.
  std::chrono::milliseconds answerLimit{};
  // Filled by the first successful Info() and reused afterwards.
  std::optional<TPortalInfo> info;
  // Object path of the open session; empty means none is open, which SessionOpen, CloseSession and
  // OpenPipeWireRemote test.
  QString session;
  // Lives as long as the TImpl, so the Closed subscription stays valid between calls.
  TPortalReceiver sessionReceiver;

  QString NewToken() {
    // One counter shared by every instance, so tokens within the process never repeat even when
    // the random part does. A token looks like "lumora_3_" followed by eight hex digits.
    static std::atomic<uint32_t> counter{0};
    return QStringLiteral("lumora_%1_%2").arg(++counter).arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
  }

  // The path the portal gives the request made with token.
  QString RequestPath(const QString& token) const {
    // The unique bus name with its leading colon dropped and dots made underscores: ":1.42"
    // becomes "1_42", giving .../request/1_42/<token>.
    QString sender = bus.baseService().mid(1);
    sender.replace(QChar('.'), QChar('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  }

  // Calls a ScreenCast method that answers with a Response and waits for it;
  // the results on success. what names the step for the messages.
  QVariantMap Request(const QString& method, QVariantList args, QVariantMap options, const std::string& what) {
    const QString token = NewToken();
    options.insert(QStringLiteral("handle_token"), token);
    QString path = RequestPath(token);
    // Local receiver: every exit below unsubscribes it before it is destroyed.
    TPortalReceiver receiver;
    auto subscribe = [&](const QString& at, bool on) {
      if (on)
        bus.connect(kService, at, kRequest, QStringLiteral("Response"), &receiver, SLOT(Response(uint, QVariantMap)));
      else
        bus.disconnect(kService, at, kRequest, QStringLiteral("Response"), &receiver,
                       SLOT(Response(uint, QVariantMap)));
    };
    subscribe(path, true);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kObjectPath, kScreenCast, method);
    // Options go last, after the method's other arguments.
    args.append(options);
    call.setArguments(args);
    // Blocks only until the method's own reply arrives; the outcome comes later in Response.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      subscribe(path, false);
      throw EPortalRefused("The screen cannot be shared: the desktop's screen-cast portal refused to " + what + " (" +
                           ToStd(reply.errorMessage()) + ").");
    }
    // Portals older than the handle_token option choose the path themselves.
    const QString handle = PathOf(reply.arguments().value(0));
    // Resubscribing moves the listener to the path the portal actually chose.
    if (!handle.isEmpty() && handle != path) {
      subscribe(path, false);
      path = handle;
      subscribe(path, true);
    }
    // If the Response is already in, no wait. Otherwise the local loop runs until Response or the
    // timer quits it, whichever comes first. The timer is bound to the loop, so it cannot fire
    // after the loop is gone.
    if (!receiver.answered) {
      QEventLoop loop;
      receiver.loop = &loop;
      QTimer::singleShot(answerLimit, &loop, &QEventLoop::quit);
      loop.exec();
      receiver.loop = nullptr;
    }
    subscribe(path, false);
    // A Close without waiting for a reply; the timeout message reports the limit in whole seconds.
    if (!receiver.answered) {
      // Withdraw the request, so that a dialog still up goes away.
      bus.call(QDBusMessage::createMethodCall(kService, path, kRequest, QStringLiteral("Close")), QDBus::NoBlock);
      throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal did not answer within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(answerLimit).count()) +
                           " s when asked to " + what + ".");
    }
    // The user's cancel gets its own exception type, so callers can tell it from a failure.
    if (receiver.code == portal::kResponseCancelled)
      throw EScreenCaptureCancelled("The screen was not shared: the request to share it was cancelled.");
    if (receiver.code != portal::kResponseSuccess)
      throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal could not " + what +
                           " (it answered " + std::to_string(receiver.code) + ").");
    // Only a success code returns results to the caller.
    return receiver.results;
  }

  // Keyed by the session path, so it must be turned off before that path is cleared or replaced.
  void WatchSession(bool on) {
    if (on)
      bus.connect(kService, session, kSession, QStringLiteral("Closed"), &sessionReceiver, SLOT(Closed(QVariantMap)));
    else
      bus.disconnect(kService, session, kSession, QStringLiteral("Closed"), &sessionReceiver,
                     SLOT(Closed(QVariantMap)));
  }

  // Does nothing when no session is open. Turning the watch off before Close means a Closed signal
  // sent in answer to our own Close does not reach OnClosed.
  void CloseSession() {
    if (session.isEmpty()) return;
    WatchSession(false);
    // Not waited for: the portal ends the session whether or not we listen.
    bus.call(QDBusMessage::createMethodCall(kService, session, kSession, QStringLiteral("Close")), QDBus::NoBlock);
    session.clear();
  }
};

// With an empty address the shared session bus is used. Otherwise a private connection is opened
// under a name unique in the process, and the destructor disconnects it by that name.
TScreenCastPortal::TScreenCastPortal(const std::string& busAddress, std::chrono::milliseconds answerLimit)
    : FImpl(std::make_unique<TImpl>()) {
  TImpl& p = *FImpl;
  p.answerLimit = answerLimit;
  if (busAddress.empty()) {
    p.bus = QDBusConnection::sessionBus();
  } else {
    static std::atomic<uint32_t> counter{0};
    p.connectionName = QStringLiteral("lumora-portal-%1").arg(++counter);
    p.bus = QDBusConnection::connectToBus(QString::fromStdString(busAddress), p.connectionName);
  }
  if (!p.bus.isConnected()) {
    const std::string why = ToStd(p.bus.lastError().message());
    // A failed private connection still holds its name, so the name is released before throwing.
    if (!p.connectionName.isEmpty()) QDBusConnection::disconnectFromBus(p.connectionName);
    throw EScreenCapture("The screen cannot be shared: the desktop's session bus cannot be reached" +
                         (why.empty() ? std::string() : " (" + why + ")") + ".");
  }
  // The lambda captures this, and FImpl owns the receiver, so the lambda never outlives the
  // object. The session is cleared first, so SessionOpen is already false when OnClosed runs.
  p.sessionReceiver.closed = [this] {
    FImpl->WatchSession(false);
    FImpl->session.clear();
    if (OnClosed) OnClosed();
  };
}

TScreenCastPortal::~TScreenCastPortal() {
  FImpl->CloseSession();
  if (!FImpl->connectionName.isEmpty()) {
    // The stored connection is dropped before the named connection is disconnected.
    FImpl->bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(FImpl->connectionName);
  }
}

// Failure is not cached: a later call asks the bus again.
const TPortalInfo& TScreenCastPortal::Info() {
  TImpl& p = *FImpl;
  if (p.info) return *p.info;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kObjectPath, kProperties, QStringLiteral("GetAll"));
  call.setArguments({kScreenCast});
  const QDBusMessage reply = p.bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage)
    throw EScreenCapture("The screen cannot be shared: the desktop offers no screen-cast portal (" +
                         ToStd(reply.errorMessage()) +
                         "). Install xdg-desktop-portal and the portal of the desktop (xdg-desktop-portal-gnome, "
                         "-kde or -wlr).");
  // Properties the portal omits read as 0. SourceTypes 0 or a Version below 2 then make Start
  // refuse.
  const QVariantMap values = qdbus_cast<QVariantMap>(reply.arguments().value(0));
  TPortalInfo info;
  info.Version = values.value(QStringLiteral("version")).toUInt();
  info.SourceTypes = values.value(QStringLiteral("AvailableSourceTypes")).toUInt();
  info.CursorModes = values.value(QStringLiteral("AvailableCursorModes")).toUInt();
  p.info = info;
  return *p.info;
}

// The steps run in a fixed order: CreateSession, then SelectSources and Start on that session's
// path.
TPortalSharing TScreenCastPortal::Start(const std::string& restoreToken) {
  TImpl& p = *FImpl;
  const TPortalInfo& info = Info();
  p.CloseSession();

  TPortalSharing sharing;
  // Only what the portal offers: asking for more makes it refuse.
  sharing.SourceTypes = info.SourceTypes & (portal::kSourceMonitor | portal::kSourceWindow);
  if (sharing.SourceTypes == 0)
    throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal offers neither screens nor "
                         "windows to share.");
  // Never without a cursor mode: a portal left to choose draws the cursor
  // into the picture.
  if (info.Version < portal::kVersionCursorModes)
    throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal (version " +
                         std::to_string(info.Version) + ") cannot leave the pointer out of the picture.");
  // Metadata is preferred over hidden, and embedded is never chosen. Offered 3 (hidden and
  // embedded) gives hidden; offered 2 alone is refused.
  if (info.CursorModes & portal::kCursorMetadata)
    sharing.CursorMode = portal::kCursorMetadata;
  else if (info.CursorModes & portal::kCursorHidden)
    sharing.CursorMode = portal::kCursorHidden;
  else
    throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal can only share the screen "
                         "with the pointer drawn into it.");

  QVariantMap created = p.Request(QStringLiteral("CreateSession"), {},
                                  {{QStringLiteral("session_handle_token"), p.NewToken()}}, "open a session");
  // The session path comes from the CreateSession results.
  p.session = PathOf(created.value(QStringLiteral("session_handle")));
  if (p.session.isEmpty())
    throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal opened no session.");
  // Watched before any later step can fail, and unwatched by CloseSession in the catch below.
  p.WatchSession(true);
  try {
    QVariantMap select{{QStringLiteral("types"), QVariant::fromValue<uint>(sharing.SourceTypes)},
                       {QStringLiteral("multiple"), false},
                       {QStringLiteral("cursor_mode"), QVariant::fromValue<uint>(sharing.CursorMode)}};
    const bool restoring = info.Version >= portal::kVersionRestoreTokens && !restoreToken.empty();
    // From version 4 persistence is asked for even without a token, so the Start results may carry
    // a new one.
    if (info.Version >= portal::kVersionRestoreTokens)
      select.insert(QStringLiteral("persist_mode"), QVariant::fromValue<uint>(portal::kPersistUntilRevoked));
    if (restoring) select.insert(QStringLiteral("restore_token"), QString::fromStdString(restoreToken));
    const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(p.session));
    // Only an outright refusal is retried, and only when a token was sent. A timeout or a cancel
    // passes through, and a second refusal propagates.
    try {
      p.Request(QStringLiteral("SelectSources"), {sessionPath}, select, "choose what to share");
    } catch (const EPortalRefused&) {
      // A token the portal cannot read (damaged, or from another desktop)
      // makes it refuse the whole call: ask without it instead.
      if (!restoring) throw;
      select.remove(QStringLiteral("restore_token"));
      p.Request(QStringLiteral("SelectSources"), {sessionPath}, select, "choose what to share");
    }
    // The empty string is the parent-window argument.
    const QVariantMap started =
        p.Request(QStringLiteral("Start"), {sessionPath, QString()}, {}, "start sharing the screen");

    // streams: a(ua{sv}), one (node id, properties) per shared source; the
    // first is ours, as "multiple" was false.
    const QDBusArgument streams = started.value(QStringLiteral("streams")).value<QDBusArgument>();
    // The whole array is read to keep the argument consistent; only the first node id is kept.
    bool found = false;
    streams.beginArray();
    while (!streams.atEnd()) {
      uint node = 0;
      QVariantMap properties;
      streams.beginStructure();
      streams >> node >> properties;
      streams.endStructure();
      if (!found) sharing.NodeId = node;
      found = true;
    }
    streams.endArray();
    if (!found) throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal started no stream.");
    // Empty when the results hold no restore_token.
    sharing.RestoreToken = ToStd(started.value(QStringLiteral("restore_token")).toString());
  } catch (...) {
    p.CloseSession();
    throw;
  }
  return sharing;
}

int TScreenCastPortal::OpenPipeWireRemote() {
  TImpl& p = *FImpl;
  // Works only between a successful Start and the session's end.
  if (p.session.isEmpty()) throw EScreenCapture("The screen cannot be shared: no sharing is open.");
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kObjectPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
  call.setArguments({QVariant::fromValue(QDBusObjectPath(p.session)), QVariantMap()});
  const QDBusMessage reply = p.bus.call(call, QDBus::Block, kCallTimeoutMs);
  // A failed reply and an invalid descriptor both end in the same exception; the error text is
  // appended only when there is one.
  const QDBusUnixFileDescriptor fd =
      reply.type() == QDBusMessage::ReplyMessage ? qdbus_cast<QDBusUnixFileDescriptor>(reply.arguments().value(0))
                                                 : QDBusUnixFileDescriptor();
  if (!fd.isValid())
    throw EScreenCapture("The screen cannot be shared: the desktop's screen-cast portal gave no stream connection" +
                         (reply.errorMessage().isEmpty() ? std::string() : " (" + ToStd(reply.errorMessage()) + ")") +
                         ".");
  // QDBusUnixFileDescriptor closes its own copy.
  const int own = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw EScreenCapture("The screen cannot be shared: the stream connection could not be kept.");
  return own;
}

void TScreenCastPortal::Close() { FImpl->CloseSession(); }

// Becomes false after Close, a failed Start, or the desktop's Closed signal.
bool TScreenCastPortal::SessionOpen() const { return !FImpl->session.isEmpty(); }

}  // namespace hx

#include "ScreenCastPortal.moc"
