#include "realtime/realtime_service.h"

#include "api/errors.h"
#include "platform/coroutines.h"
#include "platform/defaults.h"

#include <QPointer>
#include <QUrl>

#include <exception>

namespace ondrel {

namespace {

// The port of encrypted web traffic: a socket there is opened encrypted ("wss").
constexpr int tlsPort = 443;

// Closes a connection nobody uses any more, then lets it go.
QCoro::Task<> closeAndDrop(QPointer<ReverbClient> client) {
    if (!client)
        co_return;
    auto closing = client->disconnect();
    co_await std::move(closing);
    if (client)
        client->deleteLater();
}

} // namespace

RealtimeService::RealtimeService(QObject* parent)
    : QObject(parent), _browsing(_session, *this), _locks(_session, *this, _browsing),
      _presence(_session, *this, _browsing, _locks),
      _key(QString::fromLatin1(defaults::realtimeKey)) {
    // A new listing keeps the lock state of the records it replaces, and is shown once
    // its files' channels are watched.
    _browsing.setLockTracking({[this](const QList<FileRef>& fresh) { _presence.takeOver(fresh); },
                               [this] { return _presence.refreshSubscriptions(); }});
    // A lock this user takes or gives back changes the copy's write permission as
    // another user's lock does.
    QObject::connect(&_locks, &EditLocks::lockChanged, &_presence, &PresenceChannels::guardFile);

    QObject::connect(&_browsing, &BrowsingModel::changed, this, &RealtimeService::changed);
    QObject::connect(&_locks, &EditLocks::changed, this, &RealtimeService::changed);
    QObject::connect(&_presence, &PresenceChannels::changed, this, &RealtimeService::changed);
    const auto keep = [this](const QString& text) { _notifications.append(text); };
    QObject::connect(&_locks, &EditLocks::notified, this, keep);
    QObject::connect(&_presence, &PresenceChannels::notified, this, keep);
}

RealtimeService::~RealtimeService() = default;

void RealtimeService::setTiming(Timing timing) {
    _timing = timing;
    _locks.setTiming(timing.locks);
}

void RealtimeService::_markDisconnected() {
    if (!_connected)
        return;
    _connected = false;
    Q_EMIT changed();
}

QCoro::Task<> RealtimeService::connect(std::shared_ptr<ApiClient> api, qint64 userId) {
    _session.api = api;
    _session.userId = userId;

    // The server's realtime settings; a value of the wrong type fails here, before the
    // current connection is touched.
    const RealtimeSettings settings = api->realtimeSettings().value_or(RealtimeSettings{});
    const QString host = settings.host.value_or(QUrl(api->baseUrl()).host());
    const int port = int(settings.port.value_or(defaults::realtimePort));
    if (settings.key)
        _key = *settings.key;
    // A server reached over https gets an encrypted socket too, whatever its port and
    // whatever scheme it announces: the session must not travel in clear beside an encrypted
    // REST connection.
    const bool restEncrypted =
        QUrl(api->baseUrl()).scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;
    const QString scheme =
        restEncrypted ? QStringLiteral("wss")
                      : settings.scheme.value_or(port == tlsPort ? QStringLiteral("wss")
                                                                 : QStringLiteral("ws"));
    const bool announcedInClear =
        restEncrypted && settings.scheme &&
        settings.scheme->compare(QStringLiteral("wss"), Qt::CaseInsensitive) != 0;

    // One connection at a time: the earlier client is closed, and the files in view are
    // subscribed again on the new one below.
    if (ReverbClient* previous = _session.reverb)
        startDetached(closeAndDrop(previous),
                      QStringLiteral("realtime: cierre de la conexión anterior"));
    _presence.forgetSubscriptions();
    auto* client = new ReverbClient(api->token().value_or(QString()), api->baseUrl(), host, _key,
                                    port, scheme, _timing.reverb, this);
    _session.reverb = client;
    QObject::connect(client, &ReverbClient::connectionChanged, this,
                     [this, client](bool up) { _onConnectionChanged(client, up); });
    QObject::connect(
        client, &ReverbClient::channelRestored, this,
        [this, client](const QString& channel) { _onChannelRestored(client, channel); });
    _markDisconnected();

    QPointer<RealtimeService> self(this);
    _connecting = client;
    std::exception_ptr failure;
    try {
        auto connecting = client->connect();
        co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception(); // reaches the caller below, unless superseded
    }
    if (!self)
        co_return;
    if (_connecting == client)
        _connecting = nullptr;
    if (_session.reverb != client)
        co_return; // a later connect took over: its outcome is the one that counts
    if (failure && announcedInClear) {
        // Said plainly: the server's own settings ask for what is not done.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            throw NetworkError(
                QStringLiteral("El servidor ofrece la conexión en tiempo real sin cifrar (%1), y "
                               "con https solo se usa cifrada (wss): no se pudo abrir en %2:%3 "
                               "(%4)")
                    .arg(*settings.scheme, host)
                    .arg(port)
                    .arg(errorText(e)));
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    _connected = client->isLive();
    Q_EMIT changed();
    if (!_browsing.files().isEmpty()) {
        auto refreshing = _presence.refreshSubscriptions();
        co_await std::move(refreshing);
        if (!self)
            co_return;
        Q_EMIT changed();
    }
}

void RealtimeService::_onConnectionChanged(ReverbClient* client, bool up) {
    if (client != _session.reverb || _disposed)
        return;
    if (!up) {
        _markDisconnected();
        return;
    }
    if (_connecting == client)
        return; // connect() carries on from here
    _connected = true;
    Q_EMIT changed();
    startDetached(_presence.catchUp(client), QStringLiteral("realtime: vuelta de la conexión"));
}

void RealtimeService::_onChannelRestored(ReverbClient* client, const QString& channel) {
    if (client != _session.reverb || _disposed)
        return;
    _presence.channelRestored(client, channel);
}

void RealtimeService::dispose() {
    _disposed = true;
    _locks.stop();
    if (_session.reverb)
        startDetached(_session.reverb->disconnect(), QStringLiteral("realtime: cierre"));
    QObject::disconnect(this, &RealtimeService::changed, nullptr, nullptr);
}

QCoro::Task<> RealtimeService::signOut() {
    QPointer<RealtimeService> self(this);
    // The locks this user holds go back to the server, so that others can take them now
    // rather than when they expire.
    auto givingBack = _locks.giveAllBack();
    co_await std::move(givingBack);
    if (!self)
        co_return;

    // The connection and its channels belong to the user who leaves.
    _connecting = nullptr;
    if (ReverbClient* client = _session.reverb) {
        _session.reverb = nullptr;
        QObject::disconnect(client, nullptr, this, nullptr);
        auto closing = closeAndDrop(client);
        co_await std::move(closing);
        if (!self)
            co_return;
    }
    _presence.endSession();
    _session.api.reset();
    _session.userId = 0;
    _connected = false;
    Q_EMIT changed();
}

} // namespace ondrel
