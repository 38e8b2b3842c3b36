// RealtimeService: one presence channel per file in view, the lock state read when a file
// comes into view, the editing events, and the read-only guard of the local copy.
#include "realtime/realtime_service.h"

#include "api/errors.h"
#include "platform/system_commands.h"

#include <QFileInfo>

namespace ondrel {

namespace bj = json::bj;

QString presenceChannel(const QString& uuid) {
    return QStringLiteral("presence-file.") + uuid;
}

QCoro::Task<> RealtimeService::_refreshSubscriptions() {
    const QPointer<ReverbClient> client = _reverb;
    if (!client)
        co_return;
    QPointer<RealtimeService> self(this);

    QSet<QString> wanted;
    for (const FileRef& file : files)
        wanted.insert(file->uuid);
    const QSet<QString> subscribed = _subscribed;
    for (const QString& uuid : subscribed) {
        if (wanted.contains(uuid))
            continue;
        const QString channel = presenceChannel(uuid);
        try {
            if (client)
                co_await client->unsubscribe(channel);
        } catch (const std::exception&) {
        }
        if (!self)
            co_return;
        _subscribed.remove(uuid);
    }

    const QList<FileRef> entries = files;
    for (const FileRef& listed : entries) {
        if (_subscribed.contains(listed->uuid))
            continue;
        // A newer connection has its own refresh; this one stops.
        if (!client || _reverb != client.data())
            co_return;
        const QString uuid = listed->uuid;
        if (const std::shared_ptr<ApiClient> api = _api) {
            try {
                const LockStatus status = co_await api->lockStatus(listed->id);
                if (!self)
                    co_return;
                FileRef entry = _currentEntry(uuid);
                if (!entry)
                    entry = listed;
                _applyStatus(*entry, status);
                // A lock taken before the file came into view guards the copy just as
                // the event would have.
                _guardFile(entry);
            } catch (const std::exception&) {
            }
            if (!self)
                co_return;
        }
        if (!client || _reverb != client.data())
            co_return;
        // The handler acts on whichever record is current for the uuid when the event
        // comes (a reload replaces the records), falling back to the one listed now.
        const QString channel = presenceChannel(uuid);
        ReverbClient::Handler handler = [this, uuid, bound = std::weak_ptr<FileLockState>(listed)](
                                            const QString& event, const Object& data) {
            FileRef entry = _currentEntry(uuid);
            if (!entry)
                entry = bound.lock();
            if (entry)
                _onEvent(entry, event, data);
        };
        try {
            co_await client->subscribe(channel, handler);
            if (!self)
                co_return;
            if (_reverb == client.data())
                _subscribed.insert(uuid);
        } catch (const std::exception&) {
            // Not subscribed: the next refresh tries again, lock state included.
        }
        if (!self)
            co_return;
    }
}

void RealtimeService::_applyStatus(FileLockState& file, const LockStatus& status) {
    file.locked = status.locked;
    file.lockedBy = status.lockedBy;
    file.ownedByMe = status.ownedByMe;
}

void RealtimeService::_onEvent(const FileRef& file, const QString& event, const Object& data) {
    if (event == QStringLiteral("FileEditingStarted")) {
        const EditorOfEvent editorOf = EditorOfEvent::parse(data);
        if (editorOf.id && *editorOf.id == _userId)
            return; // our own editing is tracked by acquire/release
        const QString editor = editorOf.name.value_or(QStringLiteral("Otro usuario"));
        file->locked = true;
        file->lockedBy = editor;
        file->ownedByMe = false;
        _notifications.append(QStringLiteral("%1 está editando \"%2\"").arg(editor, file->name));
    } else if (event == QStringLiteral("FileEditingStopped") ||
               event == QStringLiteral("FileLockExpired")) {
        file->locked = false;
        file->lockedBy.reset();
        file->ownedByMe = false;
    } else {
        return;
    }
    Q_EMIT changed();
    _guardFile(file);
}

void RealtimeService::_guardFile(FileRef file) {
    _guardQueue.push_back(std::move(file));
    if (!_guarding)
        _runGuards();
}

QCoro::Task<> RealtimeService::_runGuards() {
    // One chmod at a time, each reading the file's state when it runs: two quick changes
    // can never leave the permission of the earlier one.
    _guarding = true;
    QPointer<RealtimeService> self(this);
    while (!_guardQueue.empty()) {
        const FileRef file = _guardQueue.front();
        _guardQueue.erase(_guardQueue.begin());
        if (!onResolveLocalPath)
            continue;
        std::optional<QString> path;
        try {
            path = onResolveLocalPath(file->uuid);
        } catch (const std::exception&) {
        }
        if (!path || path->isEmpty())
            continue; // copies outside the sync folder are never protected
        const bool lockedByOther = file->locked && !file->ownedByMe;
        const QFileInfo copy(*path);
        if (!copy.exists() || copy.permission(QFile::WriteOwner) != lockedByOther)
            continue; // already as it should be (or nothing there): no command to run
        const QString mode = lockedByOther ? QStringLiteral("u-w") : QStringLiteral("u+w");
        co_await platform::changeMode(mode, *path);
        if (!self)
            co_return;
    }
    _guarding = false;
}

} // namespace ondrel
