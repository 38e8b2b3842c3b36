// RealtimeService: opening files for editing, the user's own edit locks, their renewal,
// and giving them back once the file is closed.
#include "realtime/realtime_service.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/system_commands.h"

#include <QDir>
#include <QFileInfo>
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
    // For example, "report.pdf" passes, while "", ".", "..", "a/b.pdf" and any name with a NUL are
    // refused.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(u'/') && !name.contains(QDir::separator()) && !name.contains(QChar(0));
}

// Renewal failures are swallowed, so one failed renewal never stops the others.
QCoro::Task<> renewOnce(std::shared_ptr<ApiClient> api, qint64 fileId) {
    try {
        co_await api->renewLock(fileId);
    } catch (const std::exception&) {
        // The next tick tries again.
    }
}

} // namespace

// For example, HOME=/home/u/ gives /home/u/Downloads/OndrelCloud, since cleanPath drops the
// doubled slash. With HOME unset, the same subpath is placed under the temp directory.
QString RealtimeService::downloadsFolder() {
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QDir::tempPath();
    return QDir::cleanPath(home + QStringLiteral("/Downloads/OndrelCloud"));
}

// The steps run in order: find or fetch a local copy, settle the lock, set the owner write bit
// from the lock, tell the user about a refused or unreachable lock, open the copy with the default
// application, and record its path.
QCoro::Task<> RealtimeService::openFile(FileRef file) {
    if (!onEnsureLocal) {
        _notify(QStringLiteral(
            "Configura primero tu carpeta de sincronización en la sección \"Sincronización\""));
        co_return;
    }
    QPointer<RealtimeService> self(this);
    const std::optional<QString> path = co_await _resolveOpenPath(file);
    if (!self)
        co_return;
    if (!path) {
        _notify(QStringLiteral("No se pudo localizar \"%1\"").arg(file->name));
        co_return;
    }

    // The lock is settled before any application sees the copy: only a lock this user
    // holds opens it writable; a refused or unreachable lock opens it read-only.
    LockAnswer answer;
    // The lock is not asked for again when this record already says it is ours and is the one held
    // under its name.
    if (!(file->ownedByMe && _openFile(file->name) == file)) {
        answer = co_await _requestLock(file);
        if (!self)
            co_return;
    }
    const bool held = answer.outcome == LockOutcome::Held;
    if (held)
        _holdLock(file);
    const QString mode = held ? QStringLiteral("u+w") : QStringLiteral("u-w");
    co_await platform::changeMode(mode, *path);
    if (!self)
        co_return;
    if (answer.outcome == LockOutcome::Refused)
        _notify(answer.reason);
    else if (answer.outcome == LockOutcome::Unreachable)
        _notify(QStringLiteral("No se pudo pedir el bloqueo de \"%1\" al servidor (%2): se abre "
                               "solo para lectura")
                    .arg(file->name, answer.reason));

    const bool opened = co_await _openWithDefaultApp(*path);
    if (!self)
        co_return;
    if (!opened && !platform::openerAvailable())
        _notify(QStringLiteral("No se pudo abrir \"%1\": no hay ningún programa para abrir "
                               "archivos (falta «%2»; instala xdg-utils)")
                    .arg(file->name, platform::openerProgram()));
    else if (!opened)
        _notify(QStringLiteral("No se pudo abrir \"%1\"").arg(file->name));
    // The path is stored even if opening failed. `_checkClosedFiles` uses it to tell when the copy
    // is no longer open.
    file->localPath = *path;
}

// The paths are tried in this order: an existing copy in the sync folder, a copy fetched into the
// sync folder at the file's relative path, and finally the downloads folder. A path counts only if
// a regular file exists there, and a failed fetch counts as no result.
QCoro::Task<std::optional<QString>> RealtimeService::_resolveOpenPath(FileRef file) {
    if (onResolveLocalPath) {
        const std::optional<QString> synced = onResolveLocalPath(file->uuid);
        if (synced && isFileAt(*synced)) {
            AppLog::log(QStringLiteral("openFile \"%1\": desde sincronizada -> %2")
                            .arg(file->name, *synced));
            co_return synced;
        }
    }
    QPointer<RealtimeService> self(this);
    if (onEnsureLocal) {
        const auto ensureLocal = onEnsureLocal;
        const std::optional<QString> relPath = co_await _fileRelPath(file);
        if (!self)
            co_return std::nullopt;
        if (relPath) {
            std::optional<QString> fetched;
            try {
                fetched = co_await ensureLocal(file->uuid, *relPath);
            } catch (const std::exception&) {
                fetched.reset();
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
    const std::optional<QString> downloaded = co_await _downloadToDownloads(file);
    AppLog::log(QStringLiteral("openFile \"%1\": DESCARGAS -> %2 (¡no se sincroniza!)")
                    .arg(file->name, downloaded.value_or(QStringLiteral("null"))));
    co_return downloaded;
}

QCoro::Task<std::optional<QString>> RealtimeService::_fileRelPath(FileRef file) {
    // A record that does not say where the file is has no place in the sync folder,
    // unless it is one of the files in view.
    bool inView = file->folderKnown && file->folderId == currentFolderId;
    if (!file->folderKnown)
        inView = std::any_of(files.cbegin(), files.cend(),
                             [&](const FileRef& listed) { return listed->uuid == file->uuid; });
    if (!file->folderKnown && !inView)
        co_return std::nullopt;
    if (inView) {
        // The breadcrumb is the folder's path, when its walk reached the top level.
        if (!breadcrumbComplete)
            co_return std::nullopt;
        QStringList names;
        for (const RemoteFolder& folder : breadcrumb)
            names.append(folder.displayName());
        const QString parent = names.join(u'/');
        // For example, a breadcrumb [Docs, Informes] and the file a.txt give
        // "Docs/Informes/a.txt". At the top level the breadcrumb is empty and complete, so the
        // result is just "a.txt".
        co_return parent.isEmpty() ? file->name : parent + u'/' + file->name;
    }
    // A file of another folder (a search result): its own folder's path, from the tree.
    if (!file->folderId)
        co_return file->name;
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return std::nullopt;
    try {
        const std::vector<RemoteFolder> tree = co_await api->folderTree();
        const Chain chain = folderChain(tree, *file->folderId);
        if (!chain.complete || chain.folders.empty())
            co_return std::nullopt; // a path we cannot vouch for is not used
        QStringList names;
        for (const RemoteFolder& folder : chain.folders)
            names.append(folder.displayName());
        co_return names.join(u'/') + u'/' + file->name;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// QSaveFile writes aside and replaces the target only on commit. On failure, cancelWriting leaves
// any earlier file of that name untouched, while a successful download overwrites it.
QCoro::Task<std::optional<QString>> RealtimeService::_downloadToDownloads(FileRef file) {
    const std::shared_ptr<ApiClient> api = _api;
    // The name becomes exactly one path segment, or nothing is fetched at all.
    if (!api || !isSingleSegment(file->name))
        co_return std::nullopt;
    const QString folder = downloadsFolder();
    if (!QDir().mkpath(folder))
        co_return std::nullopt;
    const QString path = QDir(folder).filePath(file->name);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        co_return std::nullopt;
    try {
        co_await api->downloadTo(file->uuid, &out);
    } catch (const std::exception&) {
        out.cancelWriting();
        co_return std::nullopt;
    }
    if (!out.commit())
        co_return std::nullopt;
    co_return path;
}

QCoro::Task<bool> RealtimeService::_openWithDefaultApp(QString path) {
    co_return co_await platform::openWithDefaultApp(path);
}

// An ApiException means the server answered and said no, so the result is Refused with its
// message. Any other exception is Unreachable, and the exception is kept for `acquire`. A
// successful acquire returns the answer as it was default-constructed.
QCoro::Task<RealtimeService::LockAnswer> RealtimeService::_requestLock(FileRef file) {
    LockAnswer answer;
    const std::shared_ptr<ApiClient> api = _api;
    if (!api) {
        answer.outcome = LockOutcome::Unreachable;
        answer.reason = QStringLiteral("sin sesión");
        co_return answer;
    }
    try {
        co_await api->acquireLock(file->id);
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

QCoro::Task<> RealtimeService::acquire(FileRef file) {
    if (!_api)
        co_return;
    QPointer<RealtimeService> self(this);
    const LockAnswer answer = co_await _requestLock(file);
    if (!self)
        co_return;
    if (answer.outcome == LockOutcome::Refused) {
        _notify(answer.reason);
        co_return;
    }
    // Only an unreachable server with a kept exception is rethrown. The no-session case has none
    // and returns silently.
    if (answer.failure)
        std::rethrow_exception(answer.failure);
    if (answer.outcome == LockOutcome::Held)
        _holdLock(file);
}

// The record is marked as this user's and remembered under its name, and its copy is queued to be
// made writable. The renewal and close-check timers are created once, on the first held lock.
void RealtimeService::_holdLock(const FileRef& file) {
    file->locked = true;
    file->ownedByMe = true;
    file->lockedBy = QStringLiteral("Tú");
    _rememberOpenFile(file);
    Q_EMIT changed();
    _guardFile(file);

    if (!_renewTimer) {
        _renewTimer = new QTimer(this);
        _renewTimer->setInterval(_timing.renewPeriod);
        QObject::connect(_renewTimer, &QTimer::timeout, this, [this] { _renewHeldLocks(); });
        _renewTimer->start();
    }
    if (!_closeCheckTimer) {
        _closeCheckTimer = new QTimer(this);
        _closeCheckTimer->setInterval(_timing.closeCheckPeriod);
        QObject::connect(_closeCheckTimer, &QTimer::timeout, this, [this] { _checkClosedFiles(); });
        _closeCheckTimer->start();
    }
}

void RealtimeService::_renewHeldLocks() {
    // Every lock this user holds is renewed on each tick until its own release; one
    // whose lock expired meanwhile is no longer ours to renew.
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        return;
    for (const auto& [name, file] : _openFiles)
        if (file->ownedByMe)
            renewOnce(api, file->id);
}

// deleteLater is used rather than delete, because this can be called from the timer's own timeout
// handler, for example through `_checkClosedFiles`.
void RealtimeService::_stopTimer(QTimer*& timer) {
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

// If the server refuses the release, the exception reaches the caller and the record is left as
// held. The renewal timer stops once nothing is held. The close-check timer stops itself at its
// next tick.
QCoro::Task<> RealtimeService::release(FileRef file) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await api->releaseLock(file->id);
    if (!self)
        co_return;
    file->locked = false;
    file->ownedByMe = false;
    file->lockedBy.reset();
    _forgetOpenFile(file->name);
    if (_openFiles.empty())
        _stopTimer(_renewTimer);
    Q_EMIT changed();
    _guardFile(file);
}

QCoro::Task<> RealtimeService::_checkClosedFiles() {
    if (_openFiles.empty()) {
        _stopTimer(_closeCheckTimer);
        co_return;
    }
    QPointer<RealtimeService> self(this);
    // This works on a copy, because `release` removes entries from `_openFiles` during the loop.
    const auto held = _openFiles;
    try {
        for (const auto& [name, file] : held) {
            std::optional<QString> path = file->localPath;
            // A record without a local path falls back to its copy in the sync folder. A file with
            // neither is skipped.
            if (!path && onResolveLocalPath)
                path = onResolveLocalPath(file->uuid);
            if (!path)
                continue;
            if (!QFileInfo::exists(*path))
                continue; // a deleted copy keeps its lock
            const bool open = co_await _isFileOpen(*path);
            if (!self)
                co_return;
            if (open)
                continue;
            co_await release(file);
            if (!self)
                co_return;
            _notify(QStringLiteral("Se liberó \"%1\" (archivo cerrado)").arg(file->name));
        }
    } catch (const std::exception&) {
        // This pass ends here; the next tick starts again from the first file.
    }
}

QCoro::Task<bool> RealtimeService::_isFileOpen(QString path) {
    co_return co_await platform::isFileOpen(path);
}

// Only a file held under this name and owned by this user is released. Afterwards a sync is
// requested, if a callback is set.
QCoro::Task<> RealtimeService::handleFileClosed(QString name) {
    const FileRef file = _openFile(name);
    if (!file || !file->ownedByMe)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await release(file);
    if (!self)
        co_return;
    _notify(QStringLiteral("Se liberó \"%1\" (archivo cerrado)").arg(name));
    if (!onRequestSync)
        co_return;
    const auto requestSync = onRequestSync;
    co_await requestSync();
}

} // namespace ondrel
