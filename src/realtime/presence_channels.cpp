#include "realtime/presence_channels.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/system_commands.h"
#include "realtime/reverb_client.h"

#include <tuple>

namespace ondrel {

PresenceChannels::PresenceChannels(const RealtimeSession& session, const SyncHooks& hooks,
                                   const BrowsingModel& browsing, EditLocks& locks)
    : _session(session), _hooks(hooks), _browsing(browsing), _locks(locks) {}

FileRef PresenceChannels::_currentEntry(const QString& uuid) const {
    if (FileRef listed = _browsing.fileInView(uuid))
        return listed;
    return _locks.heldRecord(uuid);
}

bool PresenceChannels::lockedByOther(const QString& uuid) const {
    const FileRef entry = _currentEntry(uuid);
    return entry && entry->lockState() == FileLockState::Lock::LockedByOther;
}

void PresenceChannels::takeOver(const QList<FileRef>& fresh) {
    for (const FileRef& entry : fresh) {
        const FileRef earlier = _currentEntry(entry->uuid);
        if (!earlier || earlier == entry)
            continue;
        entry->locked = earlier->locked;
        entry->lockedBy = earlier->lockedBy;
        entry->ownedByMe = earlier->ownedByMe;
        entry->localPath = earlier->localPath;
        _locks.replaceRecord(earlier, entry);
    }
}

void PresenceChannels::forgetSubscriptions() {
    _subscribed.clear();
}

void PresenceChannels::endSession() {
    forgetSubscriptions();
    _guardQueue.clear();
}

QCoro::Task<std::optional<LockStatus>> PresenceChannels::_readLock(FileRef file) {
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        co_return std::nullopt;
    try {
        auto reading = api->lockStatus(file->id);
        co_return co_await std::move(reading);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("realtime: no se pudo leer el bloqueo de \"%1\": %2")
                        .arg(file->name, errorText(e)));
    }
    co_return std::nullopt;
}

QCoro::Task<> PresenceChannels::refreshSubscriptions() {
    const QPointer<ReverbClient> client = _session.reverb;
    if (!client)
        co_return;
    QPointer<PresenceChannels> self(this);
    // A newer connection has its own refresh; this one stops.
    const auto superseded = [&] { return !client || _session.reverb != client.data(); };

    QSet<QString> wanted;
    for (const FileRef& file : _browsing.files())
        wanted.insert(file->uuid);
    const QSet<QString> subscribed = _subscribed;
    for (const QString& uuid : subscribed) {
        if (wanted.contains(uuid))
            continue;
        const QString channel = presenceChannel(uuid);
        try {
            if (client) {
                auto leaving = client->unsubscribe(channel);
                co_await std::move(leaving);
            }
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("realtime: no se pudo dejar el canal %1: %2")
                            .arg(channel, errorText(e)));
        }
        if (!self)
            co_return;
        _subscribed.remove(uuid);
    }

    const QList<FileRef> entries = _browsing.files();
    for (const FileRef& listed : entries) {
        if (_subscribed.contains(listed->uuid))
            continue;
        if (superseded())
            co_return;
        const QString uuid = listed->uuid;
        auto reading = _readLock(listed);
        const std::optional<LockStatus> status = co_await std::move(reading);
        if (!self)
            co_return;
        if (status) {
            FileRef entry = _currentEntry(uuid);
            if (!entry)
                entry = listed;
            entry->applyStatus(*status);
            // A lock taken before the file came into view guards the copy just as the
            // event would have.
            guardFile(entry);
        }
        if (superseded())
            co_return;
        // The handler acts on whichever record is current for the uuid when the event
        // comes (a reload replaces the records), falling back to the one listed now.
        const QString channel = presenceChannel(uuid);
        ReverbClient::Handler handler = [this, uuid, bound = std::weak_ptr<FileLockState>(listed)](
                                            const QString& event, const json::bj::object& data) {
            FileRef entry = _currentEntry(uuid);
            if (!entry)
                entry = bound.lock();
            if (entry)
                _onEvent(entry, event, data);
        };
        try {
            auto subscribing = client->subscribe(channel, handler);
            co_await std::move(subscribing);
            if (!self)
                co_return;
            if (_session.reverb == client.data())
                _subscribed.insert(uuid);
        } catch (const std::exception& e) {
            // Not subscribed: the next refresh tries again, lock state included.
            AppLog::log(QStringLiteral("realtime: no se pudo suscribir el canal %1: %2")
                            .arg(channel, errorText(e)));
        }
        if (!self)
            co_return;
    }
}

QCoro::Task<> PresenceChannels::catchUp(QPointer<ReverbClient> client) {
    // The channels are subscribed again; what happened while we were away was not heard,
    // so the lock state of every file in view is read again.
    QPointer<PresenceChannels> self(this);
    const QList<FileRef> entries = _browsing.files();
    for (const FileRef& listed : entries) {
        if (!_subscribed.contains(listed->uuid))
            continue;
        auto rereading = _rereadLock(listed, client);
        co_await std::move(rereading);
        if (!self || !client || _session.reverb != client.data())
            co_return;
    }
    auto refreshing = refreshSubscriptions();
    co_await std::move(refreshing);
    if (!self)
        co_return;
    Q_EMIT changed();
}

void PresenceChannels::channelRestored(ReverbClient* client, const QString& channel) {
    for (const FileRef& listed : _browsing.files())
        if (presenceChannel(listed->uuid) == channel)
            startDetached(_rereadLock(listed, client),
                          QStringLiteral("realtime: bloqueo de \"%1\"").arg(listed->name));
}

QCoro::Task<> PresenceChannels::_rereadLock(FileRef listed, QPointer<ReverbClient> client) {
    QPointer<PresenceChannels> self(this);
    auto reading = _readLock(listed);
    const std::optional<LockStatus> status = co_await std::move(reading);
    if (!status || !self || !client || _session.reverb != client.data())
        co_return;
    FileRef entry = _currentEntry(listed->uuid);
    if (!entry)
        entry = listed;
    if (entry->ownedByMe && status->ownedByMe)
        co_return; // still ours, as "Tú"
    const auto before = std::make_tuple(entry->locked, entry->lockedBy, entry->ownedByMe);
    entry->applyStatus(*status);
    if (before != std::make_tuple(entry->locked, entry->lockedBy, entry->ownedByMe)) {
        Q_EMIT changed();
        guardFile(entry);
    }
}

void PresenceChannels::_onEvent(const FileRef& file, const QString& event,
                                const json::bj::object& data) {
    if (event == QStringLiteral("FileEditingStarted")) {
        const EditorOfEvent editorOf = EditorOfEvent::parse(data);
        if (editorOf.id && *editorOf.id == _session.userId)
            return; // our own editing is tracked by the edit locks
        const QString editor = editorOf.name.value_or(QStringLiteral("Otro usuario"));
        file->markLockedBy(editor);
        Q_EMIT notified(QStringLiteral("%1 está editando \"%2\"").arg(editor, file->name));
    } else if (event == QStringLiteral("FileEditingStopped") ||
               event == QStringLiteral("FileLockExpired")) {
        file->markAvailable();
    } else {
        return;
    }
    Q_EMIT changed();
    guardFile(file);
}

void PresenceChannels::guardFile(FileRef file) {
    _guardQueue.push_back(std::move(file));
    if (!_guarding)
        startDetached(_runGuards(), QStringLiteral("realtime: protección de copias locales"));
}

QCoro::Task<> PresenceChannels::_runGuards() {
    // One chmod at a time, each reading the file's state when it runs: two quick changes
    // can never leave the permission of the earlier one.
    _guarding = true;
    QPointer<PresenceChannels> self(this);
    while (!_guardQueue.empty()) {
        const FileRef file = _guardQueue.front();
        _guardQueue.erase(_guardQueue.begin());
        if (!_hooks.onResolveLocalPath)
            continue;
        std::optional<QString> path;
        try {
            path = _hooks.onResolveLocalPath(file->uuid);
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("realtime: sin copia local de \"%1\" que proteger: %2")
                            .arg(file->name, errorText(e)));
        }
        if (!path || path->isEmpty())
            continue; // copies outside the sync folder are never protected
        // The lock is one reason to keep the copy read-only; the sync engine may hold
        // another (a folder where the user may not write), and then the copy stays so.
        const bool readOnly = file->lockState() == FileLockState::Lock::LockedByOther ||
                              _hooks.keptReadOnly(file->uuid);
        auto changing = platform::setOwnerWritable(*path, !readOnly);
        co_await std::move(changing);
        if (!self)
            co_return;
    }
    _guarding = false;
}

} // namespace ondrel
