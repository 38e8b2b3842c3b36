/*
 * Tracks the edit locks this user holds, in a name-keyed table of shared file records, and drives
 * them through the server API. openFile first finds a local copy: the synced path, then a fetch
 * into the sync folder, then the downloads folder. It then settles the lock through _requestLock,
 * sets the copy's owner write bit to match, and launches the default application. Taking a lock
 * goes through _holdLock, which marks the record, stores it and starts two lazily created timers:
 * one renews every owned lock, the other releases locks whose copies are no longer open. release,
 * handleFileClosed and giveAllBack give locks back.
 */
#include "realtime/edit_locks.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/system_commands.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>

#include <algorithm>

namespace ondrel {

namespace {

bool isFileAt(const QString& path) {
    return QFileInfo(path).isFile();
}

// A file name usable as exactly one path segment.
bool isSingleSegment(const QString& name) {
    // Rejects empty names, "." and "..", any separator and NUL, so QDir::filePath in
    // _downloadToDownloads always yields a direct child of the downloads folder; "a/b" or ".."
    // fetch nothing.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(u'/') && !name.contains(QDir::separator()) && !name.contains(QChar(0));
}

// The client is held by value, so it stays alive while the detached renewal runs even if the
// session drops its pointer.
QCoro::Task<> renewOnce(std::shared_ptr<ApiClient> api, qint64 fileId) {
    auto renewing = api->renewLock(fileId);
    co_await std::move(renewing);
}

QString releasedText(const QString& name) {
    return QStringLiteral("Se liberó \"%1\" (archivo cerrado)").arg(name);
}

} // namespace

EditLocks::EditLocks(const RealtimeSession& session, const SyncHooks& hooks,
                     const BrowsingModel& browsing)
    : _session(session), _hooks(hooks), _browsing(browsing) {}

// Falls back to the temporary folder when HOME is unset or empty; cleanPath collapses doubled
// separators, so HOME "/home/u/" gives "/home/u/Downloads/OndrelCloud".
QString EditLocks::downloadsFolder() {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QDir::tempPath();
    return QDir::cleanPath(home + QStringLiteral("/Downloads/OndrelCloud"));
}

// Linear scan by name; _remember keeps at most one entry per name, so the first match is the only
// one.
FileRef EditLocks::heldFile(const QString& name) const {
    for (const auto& [key, file] : _openFiles)
        if (key == name)
            return file;
    return nullptr;
}

// Returns the first held entry whose record has this uuid, or null.
FileRef EditLocks::heldRecord(const QString& uuid) const {
    for (const auto& [name, file] : _openFiles)
        if (file->uuid == uuid)
            return file;
    return nullptr;
}

QList<FileRef> EditLocks::heldFiles() const {
    QList<FileRef> files;
    for (const auto& [name, file] : _openFiles)
        files.append(file);
    return files;
}

// Overwrites the entry of the same name in place, keeping its position, and otherwise appends;
// this keeps one entry per name and the order of first taking.
void EditLocks::_remember(const FileRef& file) {
    for (auto& [key, held] : _openFiles) {
        if (key == file->name) {
            held = file;
            return;
        }
    }
    _openFiles.emplace_back(file->name, file);
}

// Does nothing unless some entry points at the earlier record. Otherwise it removes every such
// entry and re-adds the fresh record through _remember, which appends it at the end unless another
// entry already has its name.
void EditLocks::replaceRecord(const FileRef& earlier, const FileRef& fresh) {
    const auto throughEarlier = [&](const auto& entry) { return entry.second == earlier; };
    if (std::none_of(_openFiles.begin(), _openFiles.end(), throughEarlier))
        return;
    std::erase_if(_openFiles, throughEarlier);
    _remember(fresh);
}

void EditLocks::_notify(const QString& text) {
    Q_EMIT notified(text);
    Q_EMIT changed();
}

QCoro::Task<> EditLocks::openFile(FileRef file) {
    if (!_hooks.onEnsureLocal) {
        _notify(QStringLiteral(
            "Configura primero tu carpeta de sincronización en la sección \"Sincronización\""));
        co_return;
    }
    // Each resumption checks this pointer: if the object was destroyed during an await, the
    // coroutine returns without touching members.
    QPointer<EditLocks> self(this);
    auto resolving = _resolveOpenPath(file);
    const std::optional<QString> path = co_await std::move(resolving);
    if (!self)
        co_return;
    if (!path) {
        _notify(QStringLiteral("No se pudo localizar \"%1\"").arg(file->name));
        co_return;
    }

    // The lock is settled before any application sees the copy: only a lock this user
    // holds opens it writable; a refused or unreachable lock opens it read-only.
    LockAnswer answer;
    // The server is asked unless this very record is ours and is the one the table holds under its
    // name. Opening again a file locked earlier in this client reuses the lock; a different record
    // with the same name asks again.
    if (!(file->ownedByMe && heldFile(file->name) == file)) {
        auto asking = _requestLock(file);
        answer = co_await std::move(asking);
        if (!self)
            co_return;
    }
    // LockAnswer defaults to Held, so a skipped request counts as held and _holdLock refreshes the
    // record, the table and the timers.
    const bool held = answer.outcome == LockOutcome::Held;
    if (held)
        _holdLock(file);
    // A folder where the user may not write keeps the copy read-only, lock or not.
    const bool writable = held && !_hooks.keptReadOnly(file->uuid);
    // u+w and u-w change only the owner's write bit of the copy.
    auto protecting =
        platform::changeMode(writable ? QStringLiteral("u+w") : QStringLiteral("u-w"), *path);
    co_await std::move(protecting);
    if (!self)
        co_return;
    if (answer.outcome == LockOutcome::Refused)
        _notify(answer.reason);
    else if (answer.outcome == LockOutcome::Unreachable)
        _notify(QStringLiteral("No se pudo pedir el bloqueo de \"%1\" al servidor (%2): se abre "
                               "solo para lectura")
                    .arg(file->name, answer.reason));

    auto opening = platform::openWithDefaultApp(*path);
    const bool opened = co_await std::move(opening);
    if (!self)
        co_return;
    // A failed launch is blamed on the missing opener program only when none is available;
    // otherwise it is reported plainly.
    if (!opened && !platform::openerAvailable())
        _notify(QStringLiteral("No se pudo abrir \"%1\": no hay ningún programa para abrir "
                               "archivos (falta «%2»; instala xdg-utils)")
                    .arg(file->name, platform::openerProgram()));
    else if (!opened)
        _notify(QStringLiteral("No se pudo abrir \"%1\"").arg(file->name));
    // The path is stored even when the launch failed; _checkClosedFiles prefers it over the
    // resolve hook.
    file->localPath = *path;
}

// Tries three places in order and stops at the first that yields an existing regular file: the
// resolve hook's path for the uuid, a fetch into the sync folder at the file's relative path, and
// a download into the downloads folder.
QCoro::Task<std::optional<QString>> EditLocks::_resolveOpenPath(FileRef file) {
    if (_hooks.onResolveLocalPath) {
        const std::optional<QString> synced = _hooks.onResolveLocalPath(file->uuid);
        if (synced && isFileAt(*synced)) {
            AppLog::log(QStringLiteral("openFile \"%1\": desde sincronizada -> %2")
                            .arg(file->name, *synced));
            co_return synced;
        }
    }
    QPointer<EditLocks> self(this);
    // The fetch needs both the ensure hook and a relative path from the browsing model. A missing
    // path, a thrown error or a result that is not a file falls through to the download.
    if (const auto ensureLocal = _hooks.onEnsureLocal) {
        auto placing = _browsing.fileRelPath(file);
        const std::optional<QString> relPath = co_await std::move(placing);
        if (!self)
            co_return std::nullopt;
        if (relPath) {
            std::optional<QString> fetched;
            try {
                auto fetching = ensureLocal(file->uuid, *relPath);
                fetched = co_await std::move(fetching);
            } catch (const std::exception& e) {
                AppLog::log(QStringLiteral("openFile \"%1\": no se pudo traer a sincronizada: %2")
                                .arg(file->name, errorText(e)));
            }
            if (!self)
                co_return std::nullopt;
            if (fetched && isFileAt(*fetched)) {
                AppLog::log(QStringLiteral("openFile \"%1\": descargado a sincronizada -> %2")
                                .arg(file->name, *fetched));
                co_return fetched;
            }
        }
    }
    auto downloading = _downloadToDownloads(file);
    const std::optional<QString> downloaded = co_await std::move(downloading);
    AppLog::log(QStringLiteral("openFile \"%1\": DESCARGAS -> %2 (¡no se sincroniza!)")
                    .arg(file->name, downloaded.value_or(QStringLiteral("null"))));
    co_return downloaded;
}

// Without a session client or a single-segment name it returns null before creating any folder.
QCoro::Task<std::optional<QString>> EditLocks::_downloadToDownloads(FileRef file) {
    const std::shared_ptr<ApiClient> api = _session.api;
    // The name becomes exactly one path segment, or nothing is fetched at all.
    if (!api || !isSingleSegment(file->name))
        co_return std::nullopt;
    const QString folder = downloadsFolder();
    if (!QDir().mkpath(folder))
        co_return std::nullopt;
    const QString path = QDir(folder).filePath(file->name);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
    // cancelled download leaves any earlier copy at this path untouched.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        co_return std::nullopt;
    try {
        auto downloading = api->downloadTo(file->uuid, &out);
        co_await std::move(downloading);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("openFile \"%1\": no se pudo descargar: %2")
                        .arg(file->name, errorText(e)));
        out.cancelWriting();
        co_return std::nullopt;
    }
    if (!out.commit())
        co_return std::nullopt;
    co_return path;
}

// Returning normally means Held. An ApiException is a refusal carrying the server's message. Any
// other exception means the server could not be asked, and it is kept so acquire can rethrow it.
// Without a client the outcome is Unreachable with no stored failure.
QCoro::Task<EditLocks::LockAnswer> EditLocks::_requestLock(FileRef file) {
    LockAnswer answer;
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api) {
        answer.outcome = LockOutcome::Unreachable;
        answer.reason = QStringLiteral("sin sesión");
        co_return answer;
    }
    try {
        auto asking = api->acquireLock(file->id);
        co_await std::move(asking);
    } catch (const ApiException& e) {
        answer.outcome = LockOutcome::Refused;
        answer.reason = e.message();
    } catch (const std::exception& e) {
        answer.outcome = LockOutcome::Unreachable;
        answer.reason = errorText(e);
        answer.failure = std::current_exception();
    }
    co_return answer;
}

// Without a client nothing happens and nothing is reported. Otherwise a refusal is notified, an
// unreachable server rethrows the stored exception to the caller, and a granted lock is held.
QCoro::Task<> EditLocks::acquire(FileRef file) {
    if (!_session.api)
        co_return;
    QPointer<EditLocks> self(this);
    auto asking = _requestLock(file);
    const LockAnswer answer = co_await std::move(asking);
    if (!self)
        co_return;
    if (answer.outcome == LockOutcome::Refused) {
        _notify(answer.reason);
        co_return;
    }
    if (answer.failure)
        std::rethrow_exception(answer.failure);
    if (answer.outcome == LockOutcome::Held)
        _holdLock(file);
}

void EditLocks::_holdLock(const FileRef& file) {
    file->markEditedByMe();
    _remember(file);
    Q_EMIT changed();
    Q_EMIT lockChanged(file);

    // Each timer is created on the first held lock and reused afterwards; _stopTimer nulls the
    // pointer so a later held lock creates a fresh one.
    if (!_renewTimer) {
        _renewTimer = new QTimer(this);
        _renewTimer->setInterval(_timing.renewPeriod);
        QObject::connect(_renewTimer, &QTimer::timeout, this, [this] { _renewHeldLocks(); });
        _renewTimer->start();
    }
    if (!_closeCheckTimer) {
        _closeCheckTimer = new QTimer(this);
        _closeCheckTimer->setInterval(_timing.closeCheckPeriod);
        QObject::connect(_closeCheckTimer, &QTimer::timeout, this, [this] {
            startDetached(_checkClosedFiles(),
                          QStringLiteral("realtime: comprobación de archivos cerrados"));
        });
        _closeCheckTimer->start();
    }
}

void EditLocks::_renewHeldLocks() {
    // Every lock this user holds is renewed on each tick until its own release; one
    // whose lock expired meanwhile is no longer ours to renew. A renewal that fails is
    // logged; the next tick tries again.
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        return;
    // Records are shared, so a channel event can clear ownedByMe; such entries stay in the table
    // but are not renewed.
    for (const auto& [name, file] : _openFiles)
        if (file->ownedByMe)
            startDetached(renewOnce(api, file->id),
                          QStringLiteral("realtime: renovación del bloqueo de \"%1\"").arg(name));
}

// deleteLater instead of delete lets this run from within the timer's own timeout handler; nulling
// the pointer is what lets _holdLock start a new timer later.
void EditLocks::_stopTimer(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

void EditLocks::stop() {
    _stopTimer(_renewTimer);
    _stopTimer(_closeCheckTimer);
}

// If the server call throws, the exception propagates before any state changes, so the record and
// the table stay as they were. Only the renewal timer stops here; the closed-file check stops
// itself on its next tick once the table is empty.
QCoro::Task<> EditLocks::release(FileRef file) {
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        co_return;
    QPointer<EditLocks> self(this);
    auto releasing = api->releaseLock(file->id);
    co_await std::move(releasing);
    if (!self)
        co_return;
    file->markAvailable();
    std::erase_if(_openFiles, [&](const auto& entry) { return entry.first == file->name; });
    if (_openFiles.empty())
        _stopTimer(_renewTimer);
    Q_EMIT changed();
    Q_EMIT lockChanged(file);
}

// Stops its own timer once nothing is held. Otherwise it visits each held file, taking the stored
// localPath before the resolve hook, and skips files whose copy is unknown or missing. It releases
// and notifies those that isFileOpen reports closed.
QCoro::Task<> EditLocks::_checkClosedFiles() {
    if (_openFiles.empty()) {
        _stopTimer(_closeCheckTimer);
        co_return;
    }
    QPointer<EditLocks> self(this);
    // Iterates a copy because release, awaited inside the loop, erases entries from _openFiles.
    const auto held = _openFiles;
    try {
        for (const auto& [name, file] : held) {
            std::optional<QString> path = file->localPath;
            if (!path && _hooks.onResolveLocalPath)
                path = _hooks.onResolveLocalPath(file->uuid);
            if (!path)
                continue;
            if (!QFileInfo::exists(*path))
                continue; // a deleted copy keeps its lock
            auto looking = platform::isFileOpen(*path);
            const bool open = co_await std::move(looking);
            if (!self)
                co_return;
            if (open)
                continue;
            auto releasing = release(file);
            co_await std::move(releasing);
            if (!self)
                co_return;
            _notify(releasedText(file->name));
        }
    } catch (const std::exception& e) {
        // This pass ends here; the next tick starts again from the first file.
        AppLog::log(
            QStringLiteral("realtime: comprobación de archivos cerrados: %1").arg(errorText(e)));
    }
}

// Only a held record this user owns is released; a failing release propagates and skips both the
// notification and the sync.
QCoro::Task<> EditLocks::handleFileClosed(QString name) {
    const FileRef file = heldFile(name);
    if (!file || !file->ownedByMe)
        co_return;
    QPointer<EditLocks> self(this);
    auto releasing = release(file);
    co_await std::move(releasing);
    if (!self)
        co_return;
    _notify(releasedText(name));
    auto syncing = _hooks.requestSync();
    co_await std::move(syncing);
}

// stop and the exchange both happen before the first await, so no tick runs on the emptied table
// and a second call finds nothing to give back. Every owned record is marked available even when
// its release failed, and no changed signal is emitted.
QCoro::Task<> EditLocks::giveAllBack() {
    QPointer<EditLocks> self(this);
    stop();
    const auto held = std::exchange(_openFiles, {});
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        co_return;
    for (const auto& [name, file] : held) {
        if (!file->ownedByMe)
            continue;
        try {
            auto releasing = api->releaseLock(file->id);
            co_await std::move(releasing);
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("realtime: el bloqueo de \"%1\" queda hasta que caduque: %2")
                            .arg(name, errorText(e)));
        }
        if (!self)
            co_return;
        file->markAvailable();
    }
}

} // namespace ondrel
