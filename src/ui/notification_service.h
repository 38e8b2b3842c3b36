#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace ondrel {

// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), which every Linux desktop offers
// with or without a tray: the program's icon and desktop entry, normal urgency, and an
// "Abrir" action that brings the window back. Where the bus has no such service the
// notification goes to `fallback` (the tray's balloon) instead. Calls never wait.
class NotificationService : public QObject {
    Q_OBJECT
public:
    explicit NotificationService(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 QObject* parent = nullptr);

    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");

    void notify(const QString& summary, const QString& body);

    // Shows a notification some other way (the tray) when the service is missing.
    std::function<void(QString summary, QString body)> fallback;

Q_SIGNALS:
    // The person clicked one of this program's notifications (its default action).
    void openRequested();

private Q_SLOTS:
    void _onActionInvoked(uint id, const QString& action);
    void _onClosed(uint id, uint reason);

private:
    void _fallBack(const QString& summary, const QString& body, const QString& why);

    QDBusConnection _bus;
    // The notifications this program sent that are still on screen.
    QSet<uint> _shown;
    bool _toldMissing = false;
};

} // namespace ondrel
