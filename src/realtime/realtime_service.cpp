// RealtimeService: the object itself, the connection, notifications and the end of it.
// Browsing, presence and editing live in their own files.
#include "realtime/realtime_service.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/defaults.h"

#include <QTimer>
#include <QUrl>

#include <exception>

namespace ondrel {

namespace bj = json::bj;

std::shared_ptr<FileLockState> FileLockState::fromRemote(const RemoteFile& remote) {
    auto file = std::make_shared<FileLockState>();
    file->id = remote.id;
    file->uuid = remote.uuid;
    file->name = remote.name;
    file->size = remote.size;
    file->mimeType = remote.mimeType;
    file->folderKnown = remote.folderKnown;
    file->folderId = remote.folderId;
    return file;
}

FileLockState::Lock FileLockState::lockState() const {
    if (!locked)
        return Lock::Available;
    return ownedByMe ? Lock::EditedByMe : Lock::LockedByOther;
}

RealtimeService::RealtimeService(QObject* parent)
    : QObject(parent), _host(QString::fromLatin1(defaults::realtimeHost)),
      _port(defaults::realtimePort), _key(QString::fromLatin1(defaults::realtimeKey)) {}

RealtimeService::~RealtimeService() = default;

void RealtimeService::_notify(QString text) {
    _notifications.append(std::move(text));
    Q_EMIT changed();
}

QCoro::Task<> RealtimeService::connect(std::shared_ptr<ApiClient> api, qint64 userId) {
    _api = api;
    _userId = userId;

    // The server's realtime settings; a value of the wrong type fails here, before the
    // current connection is touched.
    const RealtimeSettings settings = api->realtimeSettings().value_or(RealtimeSettings{});
    const std::optional<QString>& host = settings.host;
    const std::optional<qint64>& port = settings.port;
    const std::optional<QString>& key = settings.key;
    const std::optional<QString>& scheme = settings.scheme;
    _host = host.value_or(QUrl(api->baseUrl()).host());
    _port = int(port.value_or(defaults::realtimePort));
    if (key)
        _key = *key;
    // A server reached over https gets an encrypted socket too, whatever its port.
    const bool restEncrypted =
        QUrl(api->baseUrl()).scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;
    const QString chosenScheme = scheme.value_or(
        restEncrypted || _port == 443 ? QStringLiteral("wss") : QStringLiteral("ws"));

    // One connection at a time: the earlier client is closed, and the files in view are
    // subscribed again on the new one below.
    if (ReverbClient* previous = _reverb) {
        previous->disconnect().then([previous = QPointer<ReverbClient>(previous)] {
            if (previous)
                previous->deleteLater();
        });
    }
    _subscribed.clear();
    auto* client = new ReverbClient(api->token().value_or(QString()), api->baseUrl(), _host, _key,
                                    _port, chosenScheme, _timing.reverb, this);
    _reverb = client;
    QObject::connect(client, &ReverbClient::connectionChanged, this,
                     [this, client](bool up) { _onConnectionChanged(client, up); });
    QObject::connect(
        client, &ReverbClient::channelRestored, this,
        [this, client](const QString& channel) { _onChannelRestored(client, channel); });
    if (connected) {
        connected = false;
        Q_EMIT changed();
    }

    QPointer<RealtimeService> self(this);
    _connecting = client;
    std::exception_ptr failure;
    try {
        co_await client->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (_connecting == client)
        _connecting = nullptr;
    if (_reverb != client)
        co_return; // a later connect took over: its outcome is the one that counts
    if (failure)
        std::rethrow_exception(failure);
    connected = client->isLive();
    Q_EMIT changed();
    if (!files.isEmpty()) {
        co_await _refreshSubscriptions();
        if (!self)
            co_return;
        Q_EMIT changed();
    }
}

void RealtimeService::_onConnectionChanged(ReverbClient* client, bool up) {
    if (client != _reverb || _disposed)
        return;
    if (!up) {
        if (connected) {
            connected = false;
            Q_EMIT changed();
        }
        return;
    }
    if (_connecting == client)
        return; // connect() carries on from here
    connected = true;
    Q_EMIT changed();
    _afterReconnect(client);
}

QCoro::Task<> RealtimeService::_afterReconnect(QPointer<ReverbClient> client) {
    // The channels are subscribed again; what happened while we were away was not heard,
    // so the lock state of every file in view is read again.
    QPointer<RealtimeService> self(this);
    const QList<FileRef> entries = files;
    for (const FileRef& listed : entries) {
        if (!_subscribed.contains(listed->uuid))
            continue;
        co_await _rereadLock(listed, client);
        if (!self || !client || _reverb != client.data())
            co_return;
    }
    co_await _refreshSubscriptions();
    if (!self)
        co_return;
    Q_EMIT changed();
}

void RealtimeService::_onChannelRestored(ReverbClient* client, const QString& channel) {
    if (client != _reverb || _disposed)
        return;
    for (const FileRef& listed : files)
        if (presenceChannel(listed->uuid) == channel)
            _rereadLock(listed, client);
}

QCoro::Task<> RealtimeService::_rereadLock(FileRef listed, QPointer<ReverbClient> client) {
    QPointer<RealtimeService> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    LockStatus status;
    try {
        status = co_await api->lockStatus(listed->id);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("realtime: no se pudo leer el bloqueo de \"%1\": %2")
                        .arg(listed->name, errorText(e)));
        co_return;
    }
    if (!self || !client || _reverb != client.data())
        co_return;
    FileRef entry = _currentEntry(listed->uuid);
    if (!entry)
        entry = listed;
    if (entry->ownedByMe && status.ownedByMe)
        co_return; // still ours, as "Tú"
    const auto before = std::make_tuple(entry->locked, entry->lockedBy, entry->ownedByMe);
    _applyStatus(*entry, status);
    if (before != std::make_tuple(entry->locked, entry->lockedBy, entry->ownedByMe)) {
        Q_EMIT changed();
        _guardFile(entry);
    }
}

void RealtimeService::dispose() {
    _disposed = true;
    _stopTimer(_renewTimer);
    _stopTimer(_closeCheckTimer);
    if (_reverb)
        _reverb->disconnect();
    QObject::disconnect(this, &RealtimeService::changed, nullptr, nullptr);
}

QCoro::Task<> RealtimeService::signOut() {
    QPointer<RealtimeService> self(this);
    _stopTimer(_renewTimer);
    _stopTimer(_closeCheckTimer);

    // The locks this user holds go back to the server, so that others can take them now
    // rather than when they expire. A release that fails is left to expire.
    const auto held = std::exchange(_openFiles, {});
    if (const std::shared_ptr<ApiClient> api = _api) {
        for (const auto& [name, file] : held) {
            if (!file->ownedByMe)
                continue;
            try {
                co_await api->releaseLock(file->id);
            } catch (const std::exception&) {
            }
            if (!self)
                co_return;
            file->locked = false;
            file->ownedByMe = false;
            file->lockedBy.reset();
        }
    }

    // The connection and its channels belong to the user who leaves.
    _connecting = nullptr;
    if (ReverbClient* client = _reverb) {
        _reverb = nullptr;
        QObject::disconnect(client, nullptr, this, nullptr);
        QPointer<ReverbClient> closing(client);
        co_await client->disconnect();
        if (closing)
            closing->deleteLater();
        if (!self)
            co_return;
    }
    _subscribed.clear();
    _guardQueue.clear();
    _api.reset();
    _userId = 0;
    connected = false;
    Q_EMIT changed();
}

FileRef RealtimeService::_currentEntry(const QString& uuid) const {
    for (const FileRef& file : files)
        if (file->uuid == uuid)
            return file;
    for (const auto& [name, file] : _openFiles)
        if (file->uuid == uuid)
            return file;
    return nullptr;
}

FileRef RealtimeService::_openFile(const QString& name) const {
    for (const auto& [key, file] : _openFiles)
        if (key == name)
            return file;
    return nullptr;
}

void RealtimeService::_rememberOpenFile(const FileRef& file) {
    for (auto& [key, held] : _openFiles) {
        if (key == file->name) {
            held = file;
            return;
        }
    }
    _openFiles.emplace_back(file->name, file);
}

void RealtimeService::_forgetOpenFile(const QString& name) {
    std::erase_if(_openFiles, [&](const auto& entry) { return entry.first == name; });
}

} // namespace ondrel
