// The engine object and its life: start, stop, pause, resume, syncNow, the directory
// watcher, the timers, and the queue that keeps passes from overlapping.
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"
#include "sync_engine/directory_watcher.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

namespace ondrel {

SyncEngine::SyncEngine(std::shared_ptr<ApiClient> api_, QString deviceName_, QString deviceUuid_,
                       std::unique_ptr<Manifest> manifest_, QString rootDir_, SyncState* state_,
                       QObject* parent)
    : QObject(parent), api(std::move(api_)), deviceName(std::move(deviceName_)),
      deviceUuid(std::move(deviceUuid_)), manifest(std::move(manifest_)),
      rootDir(std::move(rootDir_)), state(state_) {}

SyncEngine::~SyncEngine() {
    // Work running on the thread pool for this engine gives up at its next block.
    _cancel->store(true);
    if (_watchSubscription)
        _watchSubscription->stop();
}

QString SyncEngine::manifestPathFor(const QString& rootDir, const QString& account,
                                    const QString& supportDir) {
    const QString dir = supportDir.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                            : supportDir;
    QString root = QDir::cleanPath(QFileInfo(rootDir).absoluteFilePath());
    QByteArray key = root.toUtf8();
    if (!account.isEmpty())
        key += '\n' + account.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    return QDir(dir).filePath(
        QStringLiteral("manifest-%1.json").arg(QString::fromLatin1(digest.left(32))));
}

QString SyncEngine::_fsPath(const QString& relPath) const {
    QString path = rootDir;
    const QChar sep = QDir::separator();
    for (const QString& segment : relPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (!path.endsWith(sep))
            path += sep;
        path += segment;
    }
    return path;
}

void SyncEngine::_update(SyncStatus status, QString message) {
    if (status == SyncStatus::error && !message.isEmpty())
        _report(SyncActivity::Kind::error, QString(), QString(), message);
    if (state)
        state->update(status, std::move(message));
}

void SyncEngine::_report(SyncActivity::Kind kind, const QString& relPath, const QString& otherPath,
                         const QString& detail) {
    Q_EMIT activity(SyncActivity{kind, relPath, otherPath, detail, QDateTime::currentDateTime()});
}

QString SyncActivity::kindName(Kind kind) {
    switch (kind) {
    case Kind::uploaded:
        return QStringLiteral("uploaded");
    case Kind::downloaded:
        return QStringLiteral("downloaded");
    case Kind::deleted:
        return QStringLiteral("deleted");
    case Kind::deletedOnServer:
        return QStringLiteral("deleted_on_server");
    case Kind::renamed:
        return QStringLiteral("renamed");
    case Kind::conflict:
        return QStringLiteral("conflict");
    case Kind::error:
        return QStringLiteral("error");
    }
    return {};
}

bool SyncEngine::_rootExists() const {
    return QFileInfo(rootDir).isDir();
}

QString SyncEngine::_missingRootMessage() const {
    return QStringLiteral("No se encuentra la carpeta de sincronización \"%1\". Comprueba que "
                          "el disco esté conectado o elige otra carpeta, y pulsa Reintentar.")
        .arg(rootDir);
}

// A missing root must never be taken for a folder whose files were all deleted (the push
// would delete them on the server), nor be created again by the pull under a mount point.
void SyncEngine::_requireRoot() {
    if (_rootExists())
        return;
    const QString message = _missingRootMessage();
    _update(SyncStatus::error, message);
    throw Error(message);
}

// Static: after a wait `this` may be gone, and no member may be called on it then.
void SyncEngine::_checkpoint(const QPointer<SyncEngine>& self) {
    if (!self || self->_cancel->load())
        throw Interrupted{};
}

// ---------------------------------------------------------------- lifecycle

QCoro::Task<> SyncEngine::start() {
    if (_running)
        co_return;
    QPointer<SyncEngine> self(this);
    _running = true;
    _paused = false;
    auto stillStarting = [&] {
        if (!self || !_running)
            throw Interrupted{};
    };
    try {
        _update(SyncStatus::connecting);
        _lockFolder();
        auto client = api;
        co_await client->registerDevice(deviceUuid, deviceName);
        stillStarting();
        co_await _loadManifest();
        stillStarting();
        if (!_rootExists()) {
            if (manifest->hasRecords())
                throw Error(_missingRootMessage());
            if (!QDir().mkpath(rootDir))
                throw Error(QStringLiteral("No se pudo crear la carpeta \"%1\"").arg(rootDir));
        }
        PassPlan plan;
        plan.tree = plan.pull = plan.push = true;
        co_await _runPass(plan);
        stillStarting();
        if (!_paused) {
            _watch();
            _startPeriodic();
        }
        AppLog::log(QStringLiteral("sync start OK: rootDir=%1, archivos en manifest=%2")
                        .arg(rootDir)
                        .arg(manifest->files.size()));
    } catch (const Interrupted&) {
        co_return;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _running = false;
        _folderLock.reset();
        _unwatch();
        if (_periodicTimer)
            _periodicTimer->stop();
        const QString text = errorText(e);
        _update(SyncStatus::error, text);
        AppLog::log(QStringLiteral("sync start ERROR: %1").arg(text));
    }
}

QCoro::Task<> SyncEngine::stop() {
    QPointer<SyncEngine> self(this);
    _running = false;
    if (_debounceTimer)
        _debounceTimer->stop();
    if (_periodicTimer)
        _periodicTimer->stop();
    _unwatch();
    _dropQueued(false);
    _interruptPass();
    // The running pass ends at its next safe point; waiting for it means a new engine for
    // the same folder never works beside this one.
    while (_passRunning) {
        co_await qCoro(this, &SyncEngine::passEnded);
        if (!self)
            co_return;
    }
    // What the ended pass recorded goes to disk now, not a second later.
    if (_manifestLoaded) {
        try {
            co_await manifest->save();
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            AppLog::log(QStringLiteral("sync: %1").arg(errorText(e)));
        }
        if (!self)
            co_return;
    }
    _folderLock.reset();
    _update(SyncStatus::disconnected);
}

// Throws when another engine holds the folder; nothing has been sent or written then.
void SyncEngine::_lockFolder() {
    if (!_folderLock)
        _folderLock = std::make_unique<FolderLock>(FolderLock::lockFileFor(manifest->file()));
    QString error;
    if (!_folderLock->tryLock(nullptr, &error)) {
        _folderLock.reset();
        throw Error(error);
    }
}

// Loads the manifest once for this engine (start and ensureLocal may both ask, at once);
// after a failed load the next call tries again.
QCoro::Task<> SyncEngine::_loadManifest() {
    QPointer<SyncEngine> self(this);
    while (_manifestLoading) {
        co_await qCoro(this, &SyncEngine::manifestLoadEnded);
        if (!self)
            throw Interrupted{};
    }
    if (_manifestLoaded)
        co_return;
    _manifestLoading = true;
    try {
        co_await manifest->load();
    } catch (const std::exception&) {
        if (self) {
            _manifestLoading = false;
            Q_EMIT manifestLoadEnded();
        }
        throw;
    }
    if (!self)
        throw Interrupted{};
    _manifestLoading = false;
    _manifestLoaded = true;
    Q_EMIT manifestLoadEnded();
}

QCoro::Task<> SyncEngine::pause() {
    _paused = true;
    _unwatch();
    if (_periodicTimer)
        _periodicTimer->stop();
    // A push the watcher already scheduled would touch the folder while paused.
    if (_debounceTimer)
        _debounceTimer->stop();
    _dropQueued(false);
    _interruptPass();
    _update(SyncStatus::paused);
    co_return;
}

QCoro::Task<> SyncEngine::resume() {
    QPointer<SyncEngine> self(this);
    _paused = false;
    _update(SyncStatus::connecting);
    PassPlan plan;
    plan.tree = plan.pull = true;
    const bool completed = co_await _runPass(plan);
    if (!self || !completed || !_running || _paused)
        co_return;
    _watch();
    _startPeriodic();
}

QCoro::Task<> SyncEngine::syncNow() {
    QPointer<SyncEngine> self(this);
    _running = true;
    _update(SyncStatus::syncing);
    PassPlan plan;
    plan.tree = plan.pull = plan.push = true;
    plan.explicitRun = true;
    const bool completed = co_await _runPass(plan);
    if (!self || !completed)
        co_return;
    _update(SyncStatus::synced);
}

void SyncEngine::_watch() {
    if (!_watchSubscription) {
        _watchSubscription = std::make_unique<DirectoryWatcher>(rootDir);
        connect(_watchSubscription.get(), &DirectoryWatcher::changed, this,
                [this](const QString& path, DirectoryWatcher::Change change) {
                    _onFileSystemEvent(path, change == DirectoryWatcher::Change::Removed);
                });
        connect(_watchSubscription.get(), &DirectoryWatcher::overflowed, this, [this] {
            // Events were lost: a push walks the whole tree anyway.
            PassPlan plan;
            plan.push = true;
            _enqueue(plan);
        });
        QString error;
        if (!_watchSubscription->start(&error))
            AppLog::log(QStringLiteral("sync: no se pudo vigilar la carpeta: %1").arg(error));
    }
    _update(SyncStatus::synced);
}

void SyncEngine::_unwatch() {
    if (!_watchSubscription)
        return;
    _watchSubscription->stop();
    // Not deleted on the spot: this may run inside one of its own signals.
    DirectoryWatcher* watcher = _watchSubscription.release();
    watcher->disconnect(this);
    watcher->deleteLater();
}

void SyncEngine::_startPeriodic() {
    if (!_periodicTimer) {
        _periodicTimer = new QTimer(this);
        connect(_periodicTimer, &QTimer::timeout, this, [this] {
            if (!_running || _paused)
                return;
            PassPlan plan;
            plan.pull = plan.push = true;
            _enqueue(plan);
        });
    }
    _periodicTimer->start(_timing.periodic);
}

void SyncEngine::_onFileSystemEvent(const QString& path, bool removed) {
    QPointer<SyncEngine> self(this);
    const QString name = QFileInfo(path).fileName();
    const std::optional<QString> document = sync::lockedDocumentName(name);
    if (removed && document && onLockFileRemoved) {
        onLockFileRemoved(*document);
        if (!self)
            return;
    }
    if (!_debounceTimer) {
        _debounceTimer = new QTimer(this);
        _debounceTimer->setSingleShot(true);
        connect(_debounceTimer, &QTimer::timeout, this, [this] {
            PassPlan plan;
            plan.push = true;
            _enqueue(plan);
        });
    }
    _debounceTimer->start(_timing.debounce);
}

// ---------------------------------------------------------------- pass queue

std::shared_ptr<SyncEngine::PassTicket> SyncEngine::_enqueue(PassPlan plan) {
    auto ticket = std::make_shared<PassTicket>();
    ticket->plan = plan;
    _tickets.push_back(ticket);
    if (!_driving)
        _drive();
    return ticket;
}

QCoro::Task<bool> SyncEngine::_runPass(PassPlan plan) {
    QPointer<SyncEngine> self(this);
    const auto ticket = _enqueue(plan);
    while (!ticket->done) {
        co_await qCoro(this, &SyncEngine::passEnded);
        if (!self)
            throw Interrupted{};
    }
    if (ticket->error)
        std::rethrow_exception(ticket->error);
    co_return ticket->completed;
}

QCoro::Task<> SyncEngine::_drive() {
    QPointer<SyncEngine> self(this);
    _driving = true;
    while (!_tickets.empty()) {
        std::vector<std::shared_ptr<PassTicket>> batch;
        batch.swap(_tickets);
        PassPlan plan;
        for (const auto& t : batch) {
            plan.tree |= t->plan.tree;
            plan.pull |= t->plan.pull;
            plan.push |= t->plan.push;
            plan.explicitRun |= t->plan.explicitRun;
        }
        _passRunning = true;
        _cancel = std::make_shared<std::atomic<bool>>(false);
        bool completed = false;
        std::exception_ptr error;
        try {
            completed = co_await _executePass(plan);
        } catch (const Interrupted&) {
            if (!self)
                co_return;
        } catch (...) {
            if (!self)
                co_return;
            error = std::current_exception();
        }
        _passRunning = false;
        for (const auto& t : batch) {
            t->done = true;
            t->completed = completed;
            // Only the steps that report to their caller (tree load, pull) hand errors on.
            if (t->plan.tree || t->plan.pull)
                t->error = error;
        }
        Q_EMIT passEnded();
    }
    _driving = false;
}

QCoro::Task<bool> SyncEngine::_executePass(PassPlan plan) {
    QPointer<SyncEngine> self(this);
    if (!plan.explicitRun && (!_running || _paused))
        co_return false;
    if (plan.tree) {
        co_await _loadFolderTree();
        _checkpoint(self);
    }
    if (plan.pull) {
        co_await _pull();
        _checkpoint(self);
    }
    if (plan.push) {
        co_await _push();
        _checkpoint(self);
    }
    co_return true;
}

void SyncEngine::_dropQueued(bool keepExplicit) {
    if (_tickets.empty())
        return;
    std::vector<std::shared_ptr<PassTicket>> kept;
    bool dropped = false;
    for (auto& t : _tickets) {
        if (keepExplicit && t->plan.explicitRun) {
            kept.push_back(t);
        } else {
            t->done = true;
            dropped = true;
        }
    }
    _tickets.swap(kept);
    if (dropped)
        Q_EMIT passEnded();
}

void SyncEngine::_interruptPass() {
    if (_passRunning)
        _cancel->store(true);
}

// ---------------------------------------------------------------- on-demand files

std::optional<QString> SyncEngine::resolveLocalPath(const QString& uuid) const {
    for (const auto& item : manifest->files) {
        if (item.value.uuid && *item.value.uuid == uuid)
            return _fsPath(item.key);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> SyncEngine::ensureLocal(QString uuid, QString relPath) {
    QPointer<SyncEngine> self(this);
    // Names the push never uploads are not brought in either: their record would make the
    // push take them for local deletions.
    if (!sync::isSafeRelativePath(relPath) || sync::isIgnoredName(sync::lastSegment(relPath)))
        co_return std::nullopt;
    const QString path = _fsPath(relPath);
    if (sync::statPath(path).isFile)
        co_return path;
    if (!_rootExists() || _busyPaths.contains(relPath))
        co_return std::nullopt;
    try {
        co_await _loadManifest(); // records are never written over unread ones
    } catch (...) {
        co_return std::nullopt;
    }
    if (!self)
        co_return std::nullopt;
    if (sync::statPath(path).isFile)
        co_return path;
    _busyPaths.insert(relPath);
    std::optional<QString> result;
    try {
        QString error;
        if (!sync::makeDirBelow(rootDir, sync::parentPath(relPath), &error))
            throw Error(error);
        ManifestEntry entry;
        const auto outcome =
            co_await _download(uuid, relPath, std::nullopt, /*noClobber=*/true, &entry,
                               /*partOfPass=*/false);
        if (!self)
            co_return std::nullopt;
        if (outcome == sync::StagedFile::Commit::Done) {
            _record(relPath, entry);
            _busyPaths.remove(relPath);
            co_await manifest->save();
            if (!self)
                co_return std::nullopt;
        }
        // A file that appeared meanwhile is the one to open.
        result = path;
    } catch (const Interrupted&) {
        co_return std::nullopt;
    } catch (const std::exception& e) {
        if (!self)
            co_return std::nullopt;
        AppLog::log(QStringLiteral("ensureLocal %1: %2").arg(relPath, errorText(e)));
        result = std::nullopt;
    }
    _busyPaths.remove(relPath);
    co_return result;
}

} // namespace ondrel
