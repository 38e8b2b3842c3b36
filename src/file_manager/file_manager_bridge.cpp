/*
 * Connects the file manager's socket server to the running sync engine of the current account
 * session, so that the server's callbacks for the sync root, a path's state and an action are all
 * answered here. `_hook` follows whichever session and engine exist at the moment, and re-wires
 * their signals whenever AppState, SyncState or the session changes, so that path changes, pass
 * ends and lock changes reach subscribers. A path's state comes from the engine's record; for
 * synced and read-only files it is refined by the realtime service's locks. Actions look up server
 * ids from the engine's records and, where a screen is needed, emit signals. Command-line requests
 * wait in `_queued` until an engine is running.
 */
#include "file_manager/file_manager_bridge.h"

#include "api/errors.h"
#include "app_context.h"
#include "file_manager/local_access.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "realtime/realtime_service.h"
#include "session/account_session.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"

namespace ondrel {

using fm::Action;
using fm::PathState;

// The server's callbacks capture `this`. The server is a member, so it never outlives the bridge.
FileManagerBridge::FileManagerBridge(AppContext& context, QObject* parent)
    : QObject(parent), _context(context) {
    // With no running engine there is no root, and the server then answers every path as outside
    // the synced folder.
    _server.syncRoot = [this]() -> std::optional<QString> {
        if (const SyncEngine* engine = _engine())
            return engine->rootDir;
        return std::nullopt;
    };
    _server.stateOf = [this](const QString& relPath) { return _state(relPath); };
    _server.onAction = [this](Action action, QString relPath) {
        return _actLogged(action, std::move(relPath));
    };
    connect(&_context.appState(), &AppState::changed, this, &FileManagerBridge::_hook);
    // A session is made when a screen first asks for it, after the sign-in's change has
    // been told: its engine's start is the first the bridge hears of it.
    connect(&_context.syncState(), &SyncState::changed, this, &FileManagerBridge::_hook);
    // Catches a session or engine that already exists before any change signal arrives.
    _hook();
}

bool FileManagerBridge::listen(QString* error, const QString& path) {
    // An empty path selects the default socket path.
    return _server.listen(path.isEmpty() ? fm::socketPath() : path, error);
}

// An engine that exists but is not running counts as none, so states read notSynced and requests
// stay queued.
SyncEngine* FileManagerBridge::_engine() const {
    AccountSession* session = _context.currentSession();
    SyncEngine* engine = session ? session->engine() : nullptr;
    return engine && engine->isRunning() ? engine : nullptr;
}

// Follows the session and engine of the moment: their changes reach the subscribers.
void FileManagerBridge::_hook() {
    AccountSession* session = _context.currentSession();
    // When the session changes, all of the old session's connections to this bridge are cut.
    // `_hookedSession` is a QPointer, so a session already deleted reads as null and is skipped.
    if (session != _hookedSession) {
        if (_hookedSession)
            _hookedSession->disconnect(this);
        _hookedSession = session;
        if (session)
            connect(session, &AccountSession::engineChanged, this, &FileManagerBridge::_hook);
    }
    SyncEngine* engine = session ? session->engine() : nullptr;
    // Swapping the engine re-wires its signals. The pathless `statesMayHaveChanged` then starts
    // the batched flush, so every path a client was told is checked again against the new engine,
    // or against none.
    if (engine != _hookedEngine) {
        if (_hookedEngine)
            _hookedEngine->disconnect(this);
        _hookedEngine = engine;
        if (engine) {
            connect(engine, &SyncEngine::pathStateChanged, this,
                    [this](const QString& relPath) { _server.statesMayHaveChanged(relPath); });
            // The engine runs once its first pass has begun; queued requests wait for it.
            connect(engine, &SyncEngine::passEnded, this, &FileManagerBridge::_runQueued);
        }
        _server.statesMayHaveChanged();
    }
    // The realtime signal is connected at most once per run, at the first signed-in hook. The flag
    // keeps later hooks from adding duplicate connections.
    if (_context.appState().signedIn() && !_realtimeHooked) {
        // The lock states (the realtime model is made once, kept for the run).
        _realtimeHooked = true;
        connect(&_context.realtimeService(), &RealtimeService::changed, this,
                [this] { _server.statesMayHaveChanged(); });
    }
    // Any change here may have brought a running engine, so waiting requests get another chance to
    // run.
    _runQueued();
}

PathState FileManagerBridge::stateOf(const QString& absolutePath) const {
    const SyncEngine* engine = _engine();
    if (!engine)
        return PathState::notSynced;
    // A path outside the engine's root is notSynced.
    const std::optional<QString> rel = fm::pathInFolder(engine->rootDir, absolutePath);
    return rel ? _state(*rel) : PathState::notSynced;
}

PathState FileManagerBridge::_state(const QString& relPath) const {
    const SyncEngine* engine = _engine();
    if (!engine)
        return PathState::notSynced;
    using Sync = SyncEngine::PathSync;
    // Only the readOnly and synced cases go on to the lock check. All other engine states map
    // directly.
    switch (engine->pathSync(relPath)) {
    case Sync::ignored:
        return PathState::ignored;
    case Sync::error:
        return PathState::error;
    case Sync::syncing:
        return PathState::syncing;
    case Sync::pendingUpload:
    case Sync::unrecorded: // here, not yet on the server
        return PathState::pendingUpload;
    case Sync::readOnly:
    case Sync::synced:
        break;
    }
    // Locks are checked only for paths with a recorded file uuid, so folders skip this, and only
    // while signed in. The held record is checked first, so the user's own lock wins.
    if (const std::optional<QString> uuid = engine->recordedUuid(relPath);
        uuid && _context.appState().signedIn()) {
        const RealtimeService& realtime = _context.realtimeService();
        if (realtime.heldRecord(*uuid))
            return PathState::lockedByMe;
        if (realtime.lockedByOther(*uuid))
            return PathState::lockedByOther;
    }
    // `pathSync` is asked a second time only to tell a read-only file from a synced one.
    return engine->pathSync(relPath) == Sync::readOnly ? PathState::readOnly : PathState::synced;
}

// Finds the file's numeric server record by listing its parent folder and matching the uuid. For
// example, `docs/a.txt` lists the folder recorded for `docs`, while `a.txt` has an empty parent
// and lists the root (`folders(nullopt)`). A missing uuid, folder id or listing entry each throw
// the same StateError.
QCoro::Task<RemoteFile> FileManagerBridge::_remoteFile(QString relPath) {
    const StateError missing(QStringLiteral("%1 no está en el servidor").arg(relPath));
    SyncEngine* engine = _engine();
    const std::optional<QString> uuid = engine ? engine->recordedUuid(relPath) : std::nullopt;
    if (!uuid)
        throw missing;
    const QString folder = sync::parentPath(relPath);
    const std::optional<qint64> folderId =
        folder.isEmpty() ? std::nullopt : engine->recordedFolderId(folder);
    if (!folder.isEmpty() && !folderId)
        throw missing;
    const std::shared_ptr<ApiClient> api = engine->api;
    auto listing = api->folders(folderId);
    const FolderListing found = co_await std::move(listing);
    for (const RemoteFile& file : found.files)
        if (file.uuid == *uuid)
            co_return file;
    throw missing;
}

// Returns an empty string on success and the error text otherwise. After every `co_await`, `self`
// is checked, and if the bridge has gone the coroutine returns an empty string without touching
// members.
QCoro::Task<QString> FileManagerBridge::_act(Action action, QString relPath) {
    QPointer<FileManagerBridge> self(this);
    SyncEngine* engine = _engine();
    if (!engine)
        co_return QStringLiteral("la carpeta no se está sincronizando");
    const std::shared_ptr<ApiClient> api = engine->api;
    // The empty path is the sync root, which counts as a folder. The activity action needs no
    // recorded path.
    const bool isFolder = relPath.isEmpty() || engine->recordedFolderId(relPath).has_value();
    const bool isFile = engine->recordedUuid(relPath).has_value();
    if (!isFolder && !isFile && action != Action::activity)
        co_return QStringLiteral("%1 aún no está en el servidor").arg(relPath);

    switch (action) {
    case Action::activity:
        Q_EMIT activityRequested();
        co_return QString();
    case Action::show: {
        // A file is shown at its parent folder. The folder is loaded in the realtime model before
        // the browser is asked for.
        const QString folder = isFolder ? relPath : sync::parentPath(relPath);
        const std::optional<qint64> folderId =
            folder.isEmpty() ? std::nullopt : engine->recordedFolderId(folder);
        auto loading = _context.realtimeService().loadFolder(folderId);
        co_await std::move(loading);
        if (!self)
            co_return QString();
        Q_EMIT browserRequested();
        co_return QString();
    }
    case Action::share:
    case Action::copyLink: {
        if (relPath.isEmpty())
            co_return QStringLiteral("la carpeta sincronizada no se comparte entera");
        QString type = QStringLiteral("folder");
        qint64 id = 0;
        if (isFolder) {
            // The empty root path has already returned above, so here `isFolder` means a recorded
            // folder id exists.
            id = *engine->recordedFolderId(relPath);
        } else {
            // A file's numeric id is known only from the server's folder listing, not from the
            // engine's records.
            type = QStringLiteral("file");
            auto asking = _remoteFile(relPath);
            const RemoteFile file = co_await std::move(asking);
            if (!self)
                co_return QString();
            id = file.id;
        }
        if (action == Action::share) {
            Q_EMIT shareRequested(type, id, sync::lastSegment(relPath));
            co_return QString();
        }
        // Copy-link reuses an existing link for the same resource type and id. The
        // `address.isEmpty()` test keeps the first one that yields an address. A new link is
        // created only when none does.
        auto listing = api->shareLinks();
        const std::vector<ShareLink> links = co_await std::move(listing);
        if (!self)
            co_return QString();
        QString address;
        for (const ShareLink& link : links)
            if (link.resourceType == type && link.resourceId == id && address.isEmpty())
                address = api->linkAddress(link);
        if (address.isEmpty()) {
            auto creating = api->createShareLink(id, type);
            const ShareLink made = co_await std::move(creating);
            if (!self)
                co_return QString();
            address = api->linkAddress(made);
        }
        // Both the reused and the new link can yield an empty address, which is reported as an
        // error.
        if (address.isEmpty())
            co_return QStringLiteral("el servidor no dio la dirección del enlace");
        Q_EMIT linkReady(address);
        co_return QString();
    }
    case Action::lock:
    case Action::unlock: {
        if (!isFile)
            co_return QStringLiteral("solo se bloquean archivos");
        RealtimeService& realtime = _context.realtimeService();
        const QString uuid = *engine->recordedUuid(relPath);
        // The lock record is taken from the user's held locks, then from the files the realtime
        // model has in view, and only then from the server's listing.
        FileRef record = realtime.heldRecord(uuid);
        if (!record) {
            for (const FileRef& inView : realtime.files())
                if (inView->uuid == uuid)
                    record = inView;
        }
        if (!record) {
            auto asking = _remoteFile(relPath);
            const RemoteFile file = co_await std::move(asking);
            if (!self)
                co_return QString();
            record = FileLockState::fromRemote(file);
        }
        if (action == Action::lock) {
            auto taking = realtime.acquire(record);
            co_await std::move(taking);
            if (!self)
                co_return QString();
            // A completed acquire does not prove the lock was granted, so the held records are
            // checked again.
            if (!_context.realtimeService().heldRecord(uuid))
                co_return QStringLiteral("el bloqueo no se concedió");
        } else {
            auto giving = realtime.release(record);
            co_await std::move(giving);
            if (!self)
                co_return QString();
        }
        // This one path is pushed to subscribers at once instead of waiting for the batched flush.
        _server.statesMayHaveChanged(relPath);
        co_return QString();
    }
    }
    co_return QString();
}

void FileManagerBridge::request(Action action, QString absolutePath) {
    // Queued even when an engine is running, so that `_runQueued` does the path resolution in one
    // place.
    _queued.emplace_back(action, std::move(absolutePath));
    _runQueued();
}

void FileManagerBridge::_runQueued() {
    const SyncEngine* engine = _engine();
    if (!engine || _queued.empty())
        return;
    // `std::exchange` takes the whole queue and leaves it empty. Requests added while the loop
    // runs therefore wait for the next run. Paths are resolved against the root at run time, not
    // at request time.
    for (auto& [action, path] : std::exchange(_queued, {})) {
        const std::optional<QString> rel = fm::pathInFolder(engine->rootDir, path);
        if (!rel) {
            Q_EMIT notified(QStringLiteral("%1 no está en la carpeta sincronizada").arg(path));
            continue;
        }
        // Each request runs detached. Its outcome reaches the user only through `notified`.
        startDetached(_runRequest(action, *rel),
                      QStringLiteral("file-manager: %1").arg(fm::actionName(action)));
    }
}

// Turns any exception from `_act`, such as the StateError from `_remoteFile`, into logged error
// text. The socket client and the command line therefore both receive a string, never an
// exception.
QCoro::Task<QString> FileManagerBridge::_actLogged(Action action, QString relPath) {
    try {
        auto acting = _act(action, relPath);
        co_return co_await std::move(acting);
    } catch (const std::exception& e) {
        const QString error = errorText(e);
        AppLog::log(
            QStringLiteral("file-manager: %1 %2: %3").arg(fm::actionName(action), relPath, error));
        co_return error;
    }
}

QCoro::Task<> FileManagerBridge::_runRequest(Action action, QString relPath) {
    QPointer<FileManagerBridge> self(this);
    auto acting = _actLogged(action, relPath);
    const QString error = co_await std::move(acting);
    // The failure is reported only if the bridge still exists. A successful request is silent.
    if (self && !error.isEmpty())
        Q_EMIT notified(QStringLiteral("No se pudo: %1").arg(error));
}

} // namespace ondrel
