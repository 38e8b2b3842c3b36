// The engine object and its life: start, stop, pause, resume, syncNow, the directory
// watcher, the timers, and the queue that keeps passes from overlapping.
#include "sync_engine/sync_engine.h"
#include "platform/coroutines.h"

#include "api/errors.h"
#include "logger.h"
#include "sync_engine/local/directory_watcher.h"

#include <QCoro/QCoroFuture>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

#include <algorithm>
#include <coroutine>
#include <tuple>

namespace ondrel {

namespace {

// The device a folder lives on (symbolic links followed); absent when it cannot be read.
std::optional<quint64> deviceOf(const QString& dir) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return std::nullopt;
    return quint64(st.st_dev);
}

// Whether the directory holds anything at all (hidden entries included).
bool holdsAnything(const QString& dir) {
    return !QDir(dir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
}

struct RootClaim {
    QString error; // empty when the root may be synchronised
    std::optional<quint64> device;
};

// A root folder is taken for the one the records belong to only when it carries the marker
// written at its first sync and lives on the device recorded then. An empty mount point, a
// symbolic link to another folder or a folder on another disk is no such root: its missing
// files must never be taken for deletions. Records made before the marker existed are
// trusted when the root holds anything. Claiming writes the marker and the device.
RootClaim claimRoot(const QString& root, const QString& identityFile, bool hasRecords,
                    const QString& missingMessage) {
    RootClaim out;
    out.device = deviceOf(root);
    const QString marker = QDir(root).filePath(SyncEngine::rootMarkerName());
    const bool hasMarker = QFileInfo(marker).isFile();
    std::optional<quint64> recorded;
    QFile known(identityFile);
    if (known.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const quint64 device = known.readAll().trimmed().toULongLong(&ok);
        if (ok)
            recorded = device;
    }
    if (hasRecords) {
        const bool same =
            recorded ? hasMarker && out.device == recorded : hasMarker || holdsAnything(root);
        if (!same || !out.device) {
            out.error = missingMessage;
            return out;
        }
    }
    if (!hasMarker) {
        QFile file(marker);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            file.write("Carpeta sincronizada con Ondrel Cloud. No borres este archivo.\n") < 0) {
            out.error =
                QStringLiteral("No se pudo escribir \"%1\": %2").arg(marker, file.errorString());
            return out;
        }
    }
    if (out.device && recorded != out.device) {
        QDir().mkpath(QFileInfo(identityFile).absolutePath());
        QSaveFile file(identityFile);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::number(*out.device) + '\n') < 0 || !file.commit()) {
            out.error = QStringLiteral("No se pudo escribir \"%1\": %2")
                            .arg(identityFile, file.errorString());
        }
    }
    return out;
}

bool isNetworkFailure(const std::exception& e) {
    return dynamic_cast<const NetworkError*>(&e) || dynamic_cast<const TimeoutError*>(&e) ||
           dynamic_cast<const SyncEngine::DownloadFailed*>(&e);
}

} // namespace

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
    if (!QFileInfo(rootDir).isDir())
        return false;
    if (!_rootDevice)
        return true; // not claimed yet
    return deviceOf(rootDir) == _rootDevice && QFileInfo(_fsPath(rootMarkerName())).isFile();
}

namespace {
// A file kept beside the manifest: "manifest-….json" -> "manifest-….{suffix}".
QString besideManifest(const QString& manifestFile, const QString& suffix) {
    QString path = manifestFile;
    if (path.endsWith(QLatin1String(".json")))
        path.chop(5);
    return path + QLatin1Char('.') + suffix;
}
} // namespace

QString SyncEngine::_rootIdentityFile() const {
    return besideManifest(manifest->file(), QStringLiteral("root"));
}

QString SyncEngine::_hashCacheFile() const {
    return besideManifest(manifest->file(), QStringLiteral("hashes"));
}

// The hashes of the files as they were at the last run: a start reads no unchanged file.
QCoro::Task<> SyncEngine::_loadHashCache() {
    QPointer<SyncEngine> self(this);
    const QString path = _hashCacheFile();
    // Paths the manifest holds are kept as its strings.
    auto reading = QtConcurrent::run([path, known = manifest->files.keyIndex()]() mutable {
        std::pair<sync::HashCache, bool> out; // the cache, and whether a file was unusable
        QFile file(path);
        out.second = file.open(QIODevice::ReadOnly) && !out.first.decodeFrom(&file, known);
        known = sync::KnownPaths(); // a change of the records meanwhile copies nothing
        return out;
    });
    auto [cache, unusable] = co_await reading;
    if (!self)
        throw Interrupted{};
    if (unusable)
        AppLog::log(QStringLiteral("sync: la caché de hashes \"%1\" no se pudo leer; se vuelve a "
                                   "calcular")
                        .arg(path));
    _hashCache = std::move(cache);
    _hashCacheSaved = _hashCache.version();
}

// Written beside the manifest, replaced in one step; a failure costs only hashing later.
QCoro::Task<> SyncEngine::_saveHashCache() {
    QPointer<SyncEngine> self(this);
    const quint64 version = _hashCache.version();
    if (version == _hashCacheSaved)
        co_return;
    auto writing = QtConcurrent::run([path = _hashCacheFile(), cache = _hashCache]() mutable {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile file(path);
        // Written as it is encoded: the cache of a large tree is never in memory twice.
        const bool written = file.open(QIODevice::WriteOnly) && cache.encodeTo(&file);
        cache = sync::HashCache(); // shared with the engine's: a change there copies nothing
        if (written && file.commit())
            return QString();
        return file.errorString();
    });
    const QString error = co_await writing;
    if (!self)
        co_return;
    if (error.isEmpty())
        _hashCacheSaved = version;
    else
        AppLog::log(QStringLiteral("sync: no se pudo guardar la caché de hashes: %1").arg(error));
}

QCoro::Task<> SyncEngine::_claimRoot() {
    QPointer<SyncEngine> self(this);
    auto claiming = QtConcurrent::run(
        [root = rootDir, file = _rootIdentityFile(), records = manifest->hasRecords(),
         message = _missingRootMessage()] { return claimRoot(root, file, records, message); });
    const RootClaim claim = co_await claiming;
    if (!self)
        throw Interrupted{};
    if (!claim.error.isEmpty())
        throw Error(claim.error);
    _rootDevice = claim.device;
}

// Files ".ondrel-….tmp" are the engine's own downloads under way; those older than this
// run were left by one that ended without cleaning up (a crash, a power cut).
QCoro::Task<> SyncEngine::_removeStaleTemporaries() {
    QPointer<SyncEngine> self(this);
    const QDateTime runStart = QDateTime::currentDateTimeUtc();
    auto removing = QtConcurrent::run([root = rootDir, runStart] {
        int removed = 0;
        QDirIterator it(root, {QStringLiteral(".ondrel-*.tmp")},
                        QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            if (info.isSymLink() || info.lastModified().toUTC() >= runStart)
                continue;
            if (QFile::remove(path))
                ++removed;
        }
        return removed;
    });
    const int removed = co_await removing;
    if (!self)
        throw Interrupted{};
    if (removed > 0)
        AppLog::log(QStringLiteral("sync: %1 archivos temporales de una ejecución anterior "
                                   "borrados")
                        .arg(removed));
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
    _stopped = false;
    if (_retryTimer)
        _retryTimer->stop();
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
        if (_hashCache.size() == 0) {
            co_await _loadHashCache();
            stillStarting();
        }
        if (!QFileInfo(rootDir).isDir()) {
            if (manifest->hasRecords())
                throw Error(_missingRootMessage());
            if (!QDir().mkpath(rootDir))
                throw Error(QStringLiteral("No se pudo crear la carpeta \"%1\"").arg(rootDir));
        }
        // Before the folder tree creates anything in it.
        co_await _claimRoot();
        stillStarting();
        co_await _removeStaleTemporaries();
        stillStarting();
        co_await _probeNameFolding();
        stillStarting();
        PassPlan plan;
        plan.tree = plan.pull = plan.push = true;
        co_await _runPass(plan);
        stillStarting();
        if (!_paused) {
            _watch();
            _startPeriodic();
        }
        _retryDelay = std::chrono::milliseconds(0);
        AppLog::log(QStringLiteral("sync start OK: rootDir=%1, archivos en manifest=%2")
                        .arg(rootDir)
                        .arg(manifest->files.size()));
    } catch (const Interrupted&) {
        co_return;
    } catch (const std::exception& e) {
        // Stopped meanwhile: the stop has said "disconnected" and let the folder go; a start
        // that fails afterwards must not bring an error (or a retry) back.
        if (!self || _stopped)
            co_return;
        _running = false;
        _folderLock.reset();
        _unwatch();
        if (_periodicTimer)
            _periodicTimer->stop();
        const QString text = errorText(e);
        // A failed pull of the first pass has said so already.
        if (!state || state->status != SyncStatus::error || state->message != text)
            _update(SyncStatus::error, text);
        AppLog::log(QStringLiteral("sync start ERROR: %1").arg(text));
        if (isNetworkFailure(e))
            _scheduleRetry();
    }
}

// A start that failed for want of the network tries again by itself, waiting longer
// each time; start() called meanwhile (the "Reintentar" button) goes at once.
void SyncEngine::_scheduleRetry() {
    if (_stopped)
        return;
    _retryDelay =
        _retryDelay.count() == 0 ? _timing.retryFirst : std::min(_retryDelay * 2, _timing.retryMax);
    if (!_retryTimer) {
        _retryTimer = new QTimer(this);
        _retryTimer->setSingleShot(true);
        connect(_retryTimer, &QTimer::timeout, this, [this] {
            if (!_stopped && !_running)
                start();
        });
    }
    AppLog::log(
        QStringLiteral("sync: se reintenta en %1 s").arg(double(_retryDelay.count()) / 1000));
    _retryTimer->start(_retryDelay);
}

QCoro::Task<> SyncEngine::stop() {
    QPointer<SyncEngine> self(this);
    _running = false;
    _stopped = true;
    if (_retryTimer)
        _retryTimer->stop();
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
        SignalWait ended(this, &SyncEngine::passEnded);
        co_await ended;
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
        co_await _saveHashCache();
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
        SignalWait ended(this, &SyncEngine::manifestLoadEnded);
        co_await ended;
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
    // What the push could not do stays said.
    if (!state || state->status != SyncStatus::error)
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
    // An error of the pass that just ran stays visible until a later pass clears it.
    if (!state || state->status != SyncStatus::error)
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
    _schedulePush(_timing.debounce);
}

// One push after `delay`; asked for again meanwhile, the wait starts over.
void SyncEngine::_schedulePush(std::chrono::milliseconds delay) {
    if (!_debounceTimer) {
        _debounceTimer = new QTimer(this);
        _debounceTimer->setSingleShot(true);
        connect(_debounceTimer, &QTimer::timeout, this, [this] {
            PassPlan plan;
            plan.push = true;
            _enqueue(plan);
        });
    }
    _debounceTimer->start(delay);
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
        SignalWait ended(this, &SyncEngine::passEnded);
        co_await ended;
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
            plan.confirm |= t->plan.confirm;
            plan.restore |= t->plan.restore;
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
        _endProgress();
        for (const auto& t : batch) {
            t->done = true;
            t->completed = completed;
            // Only the steps that report to their caller (tree load, pull) hand errors on.
            if (t->plan.tree || t->plan.pull || t->plan.restore)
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
    try {
        if (plan.pull) {
            co_await _pull();
            _checkpoint(self);
        }
        if (plan.restore) {
            co_await _restoreHeld();
            _checkpoint(self);
        }
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        // Never "Sincronizado" after a pull that did not get through.
        if (self)
            _failPass(e);
        throw;
    }
    if (plan.push) {
        _deletionsConfirmed = plan.confirm;
        co_await _push();
        _checkpoint(self);
        _deletionsConfirmed = false;
    }
    co_return true;
}

void SyncEngine::_failPass(const std::exception& e) {
    const QString text = errorText(e);
    AppLog::log(QStringLiteral("sync: %1").arg(text));
    _update(SyncStatus::error, text);
}

QCoro::Task<> SyncEngine::confirmDeletions() {
    PassPlan plan;
    plan.push = plan.confirm = plan.explicitRun = true;
    co_await _runPass(plan);
}

QCoro::Task<> SyncEngine::restoreDeletions() {
    PassPlan plan;
    plan.restore = plan.push = plan.explicitRun = true;
    co_await _runPass(plan);
}

// ---------------------------------------------------------------- progress

// A transfer of the pass starts: `bytesNow` tells, when asked, how many of its bytes have
// moved. The figures go out from a timer, a few times a second at most. Several transfers
// may run at once; the display names the one started last.
quint64 SyncEngine::_beginTransfer(bool upload, const QString& relPath, qint64 size,
                                   std::function<qint64()> bytesNow) {
    _progress.active = true;
    _progress.upload = upload;
    _progress.file = relPath;
    _progress.bytesTotal += std::max<qint64>(size, 0);
    const quint64 token = ++_transferCount;
    _progressNow.insert({token, ActiveTransfer{upload, relPath, std::move(bytesNow)}});
    if (!_progressTimer) {
        _progressTimer = new QTimer(this);
        connect(_progressTimer, &QTimer::timeout, this, [this] { _emitProgress(); });
    }
    if (!_progressTimer->isActive())
        _progressTimer->start(_timing.progressEvery);
    return token;
}

void SyncEngine::_endTransfer(quint64 token) {
    const auto it = _progressNow.find(token);
    if (it == _progressNow.end())
        return;
    _progressDoneBefore += it->second.bytesNow();
    _progressNow.erase(it);
    if (!_progressNow.empty()) {
        const ActiveTransfer& last = _progressNow.rbegin()->second;
        _progress.upload = last.upload;
        _progress.file = last.file;
    }
    _progress.bytesDone = _progressDoneBefore + _bytesInFlight();
}

qint64 SyncEngine::_bytesInFlight() const {
    qint64 sum = 0;
    for (const auto& [token, transfer] : _progressNow)
        sum += transfer.bytesNow();
    return sum;
}

void SyncEngine::_emitProgress() {
    if (!_progress.active)
        return;
    _progress.bytesDone = _progressDoneBefore + _bytesInFlight();
    _progress.bytesTotal = std::max(_progress.bytesTotal, _progress.bytesDone);
    const auto figures = std::make_tuple(_progress.upload, _progress.file, _progress.bytesDone,
                                         _progress.bytesTotal);
    if (_progressShown && figures == _progressLast)
        return; // nothing moved since the last report
    _progressLast = figures;
    _progressShown = true;
    Q_EMIT progress(_progress);
}

// The pass is over: nothing moves any more.
void SyncEngine::_endProgress() {
    if (_progressTimer)
        _progressTimer->stop();
    const bool shown = _progressShown;
    _progress = SyncProgress{};
    _progressDoneBefore = 0;
    _progressNow.clear();
    _progressShown = false;
    if (shown)
        Q_EMIT progress(_progress);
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
