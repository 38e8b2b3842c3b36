/*
 * Sends desktop notifications over D-Bus to the freedesktop notification service and reports when
 * the user picks a notification's default action. notify makes an asynchronous Notify call; when
 * the reply carries an id, the id is remembered. When the call fails, or no bus is connected, the
 * message goes to the fallback callback instead, and only the first such failure is logged. The
 * constructor subscribes to the ActionInvoked and NotificationClosed signals: a default action on
 * a remembered id emits openRequested, and a close forgets the id.
 */
#include "ui/notification_service.h"

#include "logger.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace ondrel {

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppName = QStringLiteral("Ondrel Cloud");
// The installed icon and desktop entry (ondrel-cloud.desktop) of the program.
const QString kIcon = QStringLiteral("ondrel-cloud");
const QString kDesktopEntry = QStringLiteral("ondrel-cloud");
const QString kDefaultAction = QStringLiteral("default");
// 0 low, 1 normal, 2 critical: low is often kept out of pop-ups.
constexpr uchar kNormalUrgency = 1;
// The service answers at once; one that does not is taken for missing.
constexpr int kReplyTimeoutMs = 5000;

} // namespace

NotificationService::NotificationService(QDBusConnection bus, QObject* parent)
    : QObject(parent), _bus(std::move(bus)) {
    if (!_bus.isConnected())
        return;
    _bus.connect(service, path, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_onActionInvoked(uint, QString)));
    _bus.connect(service, path, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(_onClosed(uint, uint)));
}

void NotificationService::notify(const QString& summary, const QString& body) {
    if (!_bus.isConnected()) {
        _fallBack(summary, body, QStringLiteral("sin bus de sesión"));
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, kInterface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), kDesktopEntry},
                            {QStringLiteral("urgency"), QVariant::fromValue(kNormalUrgency)}};
    // Notify's arguments in order: application name, replaces-id 0 for a new notification, icon,
    // summary, body, action pairs of key and label, hints, and expire timeout -1 for the server's
    // default.
    call << kAppName << uint(0) << kIcon << summary << body
         << QStringList{kDefaultAction, QStringLiteral("Abrir")} << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call, kReplyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, summary, body](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                const QDBusPendingReply<uint> reply = *finished;
                if (reply.isError())
                    _fallBack(summary, body, reply.error().message());
                else
                    _shown.insert(reply.value());
            });
}

void NotificationService::_fallBack(const QString& summary, const QString& body,
                                    const QString& why) {
    // std::exchange sets the flag and returns its old value, so the missing-service line is logged
    // only on the first failure, while each failure still reaches the fallback.
    if (!std::exchange(_toldMissing, true))
        AppLog::log(QStringLiteral("notificaciones: sin servicio de notificaciones (%1)").arg(why));
    if (fallback)
        fallback(summary, body);
}

void NotificationService::_onActionInvoked(uint id, const QString& action) {
    if (_shown.contains(id) && action == kDefaultAction)
        Q_EMIT openRequested();
}

void NotificationService::_onClosed(uint id, uint) {
    _shown.remove(id);
}

} // namespace ondrel
