#include "realtime/presence_channels.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/system_commands.h"
#include "realtime/reverb_client.h"

#include <QTimer>

#include <algorithm>
#include <tuple>

namespace ondrel {

PresenceChannels::PresenceChannels(const RealtimeSession& session, const SyncHooks& hooks,
                                   const BrowsingModel& browsing, EditLocks& locks)
    : _session(session), _hooks(hooks), _browsing(browsing), _locks(locks) {}

FileRef PresenceChannels::_currentEntry(const QString& uuid) const {
    if (FileRef listed = _inView(uuid))
        return listed;
    return _locks.heldRecord(uuid);
}

bool PresenceChannels::lockedByOther(const QString& uuid) const {
    const FileRef entry = _currentEntry(uuid);
    return entry && entry->heldByOther();
}

void PresenceChannels::takeOver(const QList<FileRef>& fresh) {
    for (const FileRef& entry : fresh) {
        const FileRef earlier = _currentEntry(entry->uuid);
        if (!earlier) {
            // On a live connection its lock state is read once it is to be shown.
            entry->lockPending = _session.reverb != nullptr;
            continue;
        }
        if (earlier == entry)
            continue;
        entry->locked = earlier->locked;
        entry->lockPending = earlier->lockPending;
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
    QPointer<PresenceChannels> self(this);
    try {
        auto reading = api->lockStatus(file->id);
        co_return co_await std::move(reading);
    } catch (const std::exception& e) {
        // A read that outlived the session (signed out, program ending) is nobody's news.
        if (self)
            AppLog::log(QStringLiteral("realtime: no se pudo leer el bloqueo de \"%1\": %2")
                            .arg(file->name, errorText(e)));
    }
    co_return std::nullopt;
}

QCoro::Task<> PresenceChannels::refreshSubscriptions() {
    _failed.clear();
    _schedulePump();
    auto settling =
        SignalWait(this, &PresenceChannels::idle, std::nullopt, [this] { return !busy(); });
    co_await std::move(settling);
}

void PresenceChannels::setOnScreen(QStringList onScreen, QStringList nearby) {
    if (onScreen == _onScreen && nearby == _nearby)
        return;
    _onScreen = std::move(onScreen);
    _nearby = std::move(nearby);
    _schedulePump();
}

FileRef PresenceChannels::_inView(const QString& uuid) const {
    const QList<FileRef>& files = _browsing.files();
    if (_indexed != _browsing.listingGeneration()) {
        _index.clear();
        _index.reserve(files.size());
        for (const FileRef& file : files)
            _index.insert(file->uuid, file);
        _indexed = _browsing.listingGeneration();
    }
    return _index.value(uuid);
}

QList<FileRef> PresenceChannels::_wanted() const {
    const QList<FileRef>& files = _browsing.files();
    QList<FileRef> wanted;
    QSet<QString> taken;
    const auto take = [&](const FileRef& file) {
        if (file && !taken.contains(file->uuid)) {
            taken.insert(file->uuid);
            wanted.append(file);
        }
    };
    for (const QString& uuid : _onScreen)
        take(_inView(uuid));
    for (const QString& uuid : _nearby)
        take(_inView(uuid));
    if (files.size() <= windowFrom) {
        for (const FileRef& file : files)
            take(file);
    } else if (wanted.isEmpty()) {
        // Nobody said what is on screen: the first rows, as a list shows them.
        for (qsizetype i = 0; i < std::min<qsizetype>(files.size(), windowFrom / 4); ++i)
            take(files.at(i));
    }
    return wanted;
}

void PresenceChannels::_schedulePump() {
    if (_pumpScheduled)
        return;
    _pumpScheduled = true;
    QTimer::singleShot(0, this, &PresenceChannels::_pump);
}

void PresenceChannels::_scheduleChanged() {
    if (_changeScheduled)
        return;
    _changeScheduled = true;
    QTimer::singleShot(0, this, [this] {
        _changeScheduled = false;
        Q_EMIT changed();
    });
}

void PresenceChannels::_pump() {
    _pumpScheduled = false;
    const QPointer<ReverbClient> client = _session.reverb;
    const QList<FileRef> wanted = client ? _wanted() : QList<FileRef>();
    if (client) {
        // Channels of files gone from view, or (in a big folder) gone far from the screen.
        QSet<QString> keep;
        for (const FileRef& file : wanted)
            keep.insert(file->uuid);
        const QSet<QString> subscribed = _subscribed;
        for (const QString& uuid : subscribed) {
            if (keep.contains(uuid))
                continue;
            _subscribed.remove(uuid);
            startDetached(client->unsubscribe(presenceChannel(uuid)),
                          QStringLiteral("realtime: salida del canal de %1").arg(uuid));
            // What it showed is no longer live; it is read again when it comes near.
            if (const FileRef listed = _inView(uuid); listed && !listed->ownedByMe) {
                listed->lockPending = true;
                _scheduleChanged();
            }
        }
        for (const FileRef& file : wanted) {
            if (_inFlight.size() >= inFlight)
                break;
            const QString& uuid = file->uuid;
            if (_subscribed.contains(uuid) || _inFlight.contains(uuid) || _failed.contains(uuid))
                continue;
            _inFlight.insert(uuid);
            startDetached(_watch(file, client),
                          QStringLiteral("realtime: canal de \"%1\"").arg(file->name));
        }
    }
    if (!busy())
        Q_EMIT idle();
}

QCoro::Task<> PresenceChannels::_watch(FileRef listed, QPointer<ReverbClient> client) {
    QPointer<PresenceChannels> self(this);
    const QString uuid = listed->uuid;
    // A newer connection has its own subscriptions; this one stops.
    const auto superseded = [this, client] { return !client || _session.reverb != client.data(); };
    const auto done = [this, uuid](bool failed) {
        _inFlight.remove(uuid);
        if (failed)
            _failed.insert(uuid);
        _schedulePump();
    };

    auto reading = _readLock(listed);
    const std::optional<LockStatus> status = co_await std::move(reading);
    if (!self)
        co_return;
    if (status) {
        FileRef entry = _currentEntry(uuid);
        if (!entry)
            entry = listed;
        entry->applyStatus(*status);
        _scheduleChanged();
        // A lock taken before the file came into view guards the copy just as the
        // event would have.
        guardFile(entry);
    }
    if (superseded()) {
        done(false);
        co_return;
    }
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
    bool failed = false;
    try {
        auto subscribing = client->subscribe(channel, handler);
        co_await std::move(subscribing);
        if (!self)
            co_return;
        if (!superseded())
            _subscribed.insert(uuid);
    } catch (const std::exception& e) {
        // Not subscribed: the next refresh tries again, lock state included.
        AppLog::log(QStringLiteral("realtime: no se pudo suscribir el canal %1: %2")
                        .arg(channel, errorText(e)));
        failed = true;
    }
    if (!self)
        co_return;
    done(failed && !superseded());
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
        const bool readOnly = file->heldByOther() || _hooks.keptReadOnly(file->uuid);
        auto changing = platform::setOwnerWritable(*path, !readOnly);
        co_await std::move(changing);
        if (!self)
            co_return;
    }
    _guarding = false;
}

} // namespace ondrel
