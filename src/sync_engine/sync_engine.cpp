// The engine as scheduler: its life (start, stop, pause, resume, syncNow), the directory
// watcher, the timers, and the queue that keeps passes from overlapping. The passes
// themselves live in pull/ and push/.
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/private_files.h"
#include "sync_engine/local/directory_watcher.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/root_claim.h"
#include "sync_engine/local/root_rules.h"
#include "sync_engine/pull/folder_tree.h"
#include "sync_engine/push/push_pass.h"
#include "sync_engine/read_only_files.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ondrel {

using sync::SyncContext;

namespace {

// The state's line for the files a push could not upload and the server files that cannot
// be written here: each named, a few at most.
QString failureMessage(const std::vector<sync::ItemOutcome>& failures,
                       const QMap<QString, sync::SyncContext::Problem>& problems) {
    constexpr qsizetype shown = 3;
    QStringList lines;
    for (const sync::ItemOutcome& failure : failures)
        lines.append(
            QStringLiteral("No se pudo subir \"%1\": %2").arg(failure.path, failure.reason));
    for (const auto& problem : problems)
        lines.append(problem.line);
    if (lines.size() > shown) {
        const qsizetype more = lines.size() - shown;
        lines.resize(shown);
        lines.append(QStringLiteral("…y %1 archivos más").arg(more));
    }
    return lines.join(QLatin1Char('\n'));
}

QString heldMessage(qint64 count) {
    return QStringLiteral("Se iban a eliminar %1 archivos del servidor. No se ha borrado "
                          "ninguno: pulsa \"Eliminar en el servidor\" si querías borrarlos, o "
                          "\"Restaurar\" para recuperarlos del servidor.")
        .arg(count);
}

// A start that failed for a reason that passes is tried again by itself: the server out of
// reach, or a file of the feed that could not be fetched yet.
bool worthRetrying(const std::exception& e) {
    return sync::isNetworkError(e) || dynamic_cast<const sync::DownloadFailed*>(&e);
}

} // namespace

SyncEngine::SyncEngine(std::shared_ptr<ApiClient> api_, QString deviceName_, QString deviceUuid_,
                       std::unique_ptr<Manifest> manifest_, QString rootDir_, SyncState* state_,
                       QObject* parent)
    : QObject(parent), api(std::move(api_)), deviceName(std::move(deviceName_)),
      deviceUuid(std::move(deviceUuid_)), manifest(std::move(manifest_)),
      rootDir(std::move(rootDir_)), state(state_) {
    _context = std::make_shared<SyncContext>(api, manifest, rootDir, state);
    if (!manifest->file().isEmpty())
        _context->transfers.setJournalFile(_besideManifest(QStringLiteral("uploads")));
    connect(&_context->events, &sync::SyncEvents::activity, this, &SyncEngine::activity);
    connect(&_context->events, &sync::SyncEvents::planned, this, &SyncEngine::planned);
    connect(&_context->transfers, &sync::Transfers::progress, this, &SyncEngine::progress);
    connect(this, &SyncEngine::activity, this, [this](const SyncActivity& item) {
        Q_EMIT pathStateChanged(item.path);
        if (!item.otherPath.isEmpty())
            Q_EMIT pathStateChanged(item.otherPath);
    });
    connect(this, &SyncEngine::progress, this,
            [this](const SyncProgress& now) { Q_EMIT pathStateChanged(now.file); });
    connect(this, &SyncEngine::passEnded, this, [this] { Q_EMIT pathStateChanged({}); });
}

SyncEngine::~SyncEngine() {
    // A pass still unwinding ends at its next checkpoint, and work running on the thread
    // pool for it gives up at its next block.
    _context->closed = true;
    _context->cancel->store(true);
    if (_watchSubscription)
        _watchSubscription->stop();
}

void SyncEngine::setTiming(Timing timing) {
    _context->timing = timing;
    _context->transfers.setProgressEvery(timing.progressEvery);
}

void SyncEngine::setDryRun(bool on) {
    _context->plan = on ? std::make_shared<sync::PlannedActions>() : nullptr;
    manifest->setReadOnly(on);
}

void SyncEngine::declareNameFolding(sync::NameFolding folding) {
    _declaredFolding = folding;
    _context->folding = folding;
}

// ---------------------------------------------------------------- files beside the manifest

// A file kept beside the manifest: "manifest-….json" -> "manifest-….{suffix}".
QString SyncEngine::_besideManifest(const QString& suffix) const {
    QString path = manifest->file();
    if (path.endsWith(QLatin1String(".json")))
        path.chop(5);
    return path + QLatin1Char('.') + suffix;
}

// The hash cache of a manifest is a cache: it lives with the user's caches
// ("$XDG_CACHE_HOME/Ondrel/Ondrel Cloud" on Linux), named after its manifest. A missing one
// only costs hashing.
static QString hashCacheFileOf(const QString& manifestFile) {
    QString name = QFileInfo(manifestFile).fileName();
    if (name.endsWith(QLatin1String(".json")))
        name.chop(5);
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') +
           name + QStringLiteral(".hashes");
}

// The hashes of the files as they were at the last run: a start reads no unchanged file.
QCoro::Task<> SyncEngine::_loadHashCache() {
    QPointer<SyncEngine> self(this);
    const QString path = hashCacheFileOf(manifest->file());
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
    _context->hashCache = std::move(cache);
    _hashCacheSaved = _context->hashCache.version();
}

// Replaced in one step; a failure costs only hashing later.
QCoro::Task<> SyncEngine::_saveHashCache() {
    QPointer<SyncEngine> self(this);
    const quint64 version = _context->hashCache.version();
    if (version == _hashCacheSaved || _context->dryRun())
        co_return;
    auto writing = QtConcurrent::run(
        [path = hashCacheFileOf(manifest->file()), cache = _context->hashCache]() mutable {
            platform::makePrivateDir(QFileInfo(path).absolutePath());
            QSaveFile file(path);
            // Written as it is encoded: the cache of a large tree is never in memory twice.
            const bool written = file.open(QIODevice::WriteOnly) && cache.encodeTo(&file);
            cache = sync::HashCache(); // shared with the engine's: a change there copies nothing
            if (written && platform::commitOwnerOnly(file))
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
    auto claiming =
        QtConcurrent::run([root = rootDir, file = _besideManifest(QStringLiteral("root")),
                           records = manifest->hasRecords(),
                           message = _context->missingRootMessage(), write = !_context->dryRun()] {
            return sync::claimRoot(root, file, records, message, write);
        });
    const sync::RootClaim claim = co_await claiming;
    if (!self)
        throw Interrupted{};
    if (!claim.error.isEmpty())
        throw Error(claim.error);
    _context->rootDevice = claim.device;
}

// Files ".ondrel-….tmp" are the engine's own downloads under way; those older than this run
// were left by one that ended without cleaning up (a crash, a power cut).
QCoro::Task<> SyncEngine::_removeStaleTemporaries() {
    QPointer<SyncEngine> self(this);
    auto removing = QtConcurrent::run([root = rootDir, runStart = QDateTime::currentDateTimeUtc()] {
        return sync::removeStaleTemporaries(root, runStart);
    });
    const int removed = co_await removing;
    if (!self)
        throw Interrupted{};
    if (removed > 0)
        AppLog::log(QStringLiteral("sync: %1 archivos temporales de una ejecución anterior "
                                   "borrados")
                        .arg(removed));
}

QCoro::Task<> SyncEngine::_probeNameFolding() {
    QPointer<SyncEngine> self(this);
    sync::NameFolding folding;
    if (_declaredFolding) {
        folding = *_declaredFolding;
    } else {
        auto probing = QtConcurrent::run([root = rootDir] { return sync::probeNameFolding(root); });
        folding = co_await probing;
        if (!self)
            throw Interrupted{};
    }
    const sync::NameFolding& before = _context->folding;
    if (folding.caseInsensitive != before.caseInsensitive ||
        folding.normalizationInsensitive != before.normalizationInsensitive)
        _context->forgetFoldedLookup();
    _context->folding = folding;
    if (folding.folds())
        AppLog::log(QStringLiteral("sync: el volumen de \"%1\" no distingue %2")
                        .arg(rootDir, folding.caseInsensitive && folding.normalizationInsensitive
                                          ? QStringLiteral("mayúsculas ni acentos compuestos")
                                      : folding.caseInsensitive
                                          ? QStringLiteral("mayúsculas")
                                          : QStringLiteral("acentos compuestos")));
}

// ---------------------------------------------------------------- life cycle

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
        _context->update(SyncStatus::connecting);
        // Before anything is read from it or written to it.
        if (const auto reason = sync::forbiddenRootReason(
                rootDir, sync::programStateFolders(), {QFileInfo(manifest->file()).absolutePath()}))
            throw Error(sync::forbiddenRootMessage(rootDir, *reason));
        _lockFolder();
        if (!_context->dryRun()) {
            auto client = api;
            co_await client->registerDevice(deviceUuid, deviceName);
            stillStarting();
        }
        co_await _loadManifest();
        stillStarting();
        co_await _readSelection();
        stillStarting();
        // Files left waiting for another try are named from the first pass on.
        for (auto it = manifest->pending.cbegin(); it != manifest->pending.cend(); ++it)
            _context->noteProblem(QStringLiteral("file:") + it.key(),
                                  sync::SyncContext::cannotDownload(it->name, it->reason));
        if (_context->hashCache.size() == 0) {
            co_await _loadHashCache();
            stillStarting();
        }
        if (!QFileInfo(rootDir).isDir()) {
            if (manifest->hasRecords() || _context->dryRun())
                throw Error(_context->missingRootMessage());
            if (!QDir().mkpath(rootDir))
                throw Error(QStringLiteral("No se pudo crear la carpeta \"%1\"").arg(rootDir));
        }
        // Before the folder tree creates anything in it.
        co_await _claimRoot();
        stillStarting();
        if (!_context->dryRun()) {
            co_await _removeStaleTemporaries();
            stillStarting();
        }
        co_await _probeNameFolding();
        stillStarting();
        PassPlan plan;
        plan.tree = plan.pull = plan.push = true;
        co_await _runPass(plan);
        stillStarting();
        if (_context->dryRun()) {
            // One pass says it all: nothing changes here for the watcher or the timer to see.
            if (!state || state->status != SyncStatus::error)
                _context->update(SyncStatus::synced);
        } else if (!_paused) {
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
            _context->update(SyncStatus::error, text);
        AppLog::log(QStringLiteral("sync start ERROR: %1").arg(text));
        if (worthRetrying(e))
            _scheduleRetry();
    }
}

// A start that failed for want of the network tries again by itself, waiting longer each
// time; start() called meanwhile (the "Reintentar" button) goes at once.
void SyncEngine::_scheduleRetry() {
    if (_stopped)
        return;
    const Timing& timing = _context->timing;
    _retryDelay =
        _retryDelay.count() == 0 ? timing.retryFirst : std::min(_retryDelay * 2, timing.retryMax);
    if (!_retryTimer) {
        _retryTimer = new QTimer(this);
        _retryTimer->setSingleShot(true);
        connect(_retryTimer, &QTimer::timeout, this, [this] {
            if (!_stopped && !_running)
                startDetached(start(), QStringLiteral("sync"));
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
    // The running pass ends at its next safe point; waiting for it means a new engine for the
    // same folder never works beside this one.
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
    _context->update(SyncStatus::disconnected);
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
        // Of several records of one file, the one whose file is here is kept.
        auto loading = manifest->load([root = rootDir](const QString& rel) {
            return sync::statPath(QDir(root).filePath(rel)).isFile;
        });
        co_await std::move(loading);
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
    // Said once, after the first pass: what the manifest held that could not be kept.
    _context->notices.append(manifest->dropped);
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
    _context->update(SyncStatus::paused);
    co_return;
}

QCoro::Task<> SyncEngine::resume() {
    QPointer<SyncEngine> self(this);
    _paused = false;
    _context->update(SyncStatus::connecting);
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
    _context->update(SyncStatus::syncing);
    PassPlan plan;
    plan.tree = plan.pull = plan.push = true;
    plan.explicitRun = true;
    const bool completed = co_await _runPass(plan);
    if (!self || !completed)
        co_return;
    // What the push could not do stays said.
    if (!state || state->status != SyncStatus::error)
        _context->update(SyncStatus::synced);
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

// ---------------------------------------------------------------- watcher and timers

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
        _context->update(SyncStatus::synced);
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
    _periodicTimer->start(_context->timing.periodic);
}

void SyncEngine::_onFileSystemEvent(const QString& path, bool removed) {
    QPointer<SyncEngine> self(this);
    const QString rel = QDir(rootDir).relativeFilePath(path);
    if (!rel.isEmpty() && !sync::leavesRoot(rel) && !_touched.contains(rel)) {
        _touched.insert(rel);
        Q_EMIT pathStateChanged(rel);
        if (!self)
            return;
    }
    const QString name = QFileInfo(path).fileName();
    const std::optional<QString> document = sync::lockedDocumentName(name);
    if (removed && document && onLockFileRemoved) {
        onLockFileRemoved(*document);
        if (!self)
            return;
    }
    _schedulePush(_context->timing.debounce);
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
        startDetached(_drive(), QStringLiteral("sync"));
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
        _context->cancel = std::make_shared<std::atomic<bool>>(false);
        _context->parallelTransfers = parallelTransfers;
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
        _context->transfers.passEnded();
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
    const auto context = _context;
    if (!plan.explicitRun && (!_running || _paused))
        co_return false;
    if (plan.tree) {
        co_await _readSelection();
        co_await _loadFolderTree();
        context->checkpoint();
    }
    try {
        if (plan.pull) {
            co_await _pull(plan.push);
            context->checkpoint();
        }
        if (plan.restore) {
            auto restoring = sync::PushPass::restoreHeld(context);
            co_await std::move(restoring);
            context->checkpoint();
        }
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        // Never "Sincronizado" after a pull that did not get through.
        if (self)
            _failPass(e);
        throw;
    }
    if (plan.tree && !context->dryRun()) {
        // After the pull: what it brought or moved is in place and recorded.
        auto guarding = sync::guardReadOnlyFiles(context);
        co_await std::move(guarding);
        context->checkpoint();
    }
    if (plan.push) {
        _deletionsConfirmed = plan.confirm;
        co_await _push();
        context->checkpoint();
        _deletionsConfirmed = false;
    }
    co_return true;
}

void SyncEngine::_failPass(const std::exception& e) {
    const QString text = errorText(e);
    AppLog::log(QStringLiteral("sync: %1").arg(text));
    _context->update(SyncStatus::error, text);
    if (dynamic_cast<const SessionExpired*>(&e))
        Q_EMIT sessionExpired();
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
        _context->cancel->store(true);
}

// ---------------------------------------------------------------- the steps of a pass

QCoro::Task<> SyncEngine::_loadFolderTree() {
    auto loading = sync::loadFolderTree(_context);
    co_await std::move(loading);
}

QCoro::Task<> SyncEngine::_pull(bool pushFollows) {
    const auto context = _context;
    context->parallelTransfers = parallelTransfers;
    sync::PullPass pass(context);
    auto pulling = pass.run();
    co_await std::move(pulling);
    // With a push still to come, the folder is not synced yet: saying so in between would
    // let anyone watching take the pass for over.
    if (!pushFollows)
        context->update(SyncStatus::synced);
}

QCoro::Task<> SyncEngine::_push() {
    QPointer<SyncEngine> self(this);
    const auto context = _context;
    if (!_running)
        co_return;
    try {
        context->update(SyncStatus::syncing);
        context->requireRoot();
        _unsettled = 0;
        const QSet<QString> looking = std::exchange(_touched, {});
        _touchedInPush.unite(looking);
        for (const QString& rel : looking)
            Q_EMIT pathStateChanged(rel);
        if (!self)
            co_return;
        context->parallelTransfers = parallelTransfers;
        sync::PushPass pass(context, sync::PushPass::Options{_deletionsConfirmed});
        auto pushing = pass.run();
        const sync::PushReport report = co_await std::move(pushing);
        context->checkpoint();
        _unsettled = report.unsettled;
        for (const QString& rel : report.notSent)
            _touched.insert(rel);
        _touchedInPush.clear();
        co_await manifest->save();
        context->checkpoint();
        co_await _saveHashCache();
        context->checkpoint();
        if (report.lookAgain)
            _schedulePush(context->timing.debounce);
        if (_unsettled > 0 && _running && !_paused)
            _schedulePush(context->timing.settle + Timing::settleMargin);
        _reportPush(report);
    } catch (const Interrupted&) {
        // Stopped between files: what was uploaded is recorded; no deletion was sent.
        if (self) {
            manifest->requestSave();
            _touched.unite(std::exchange(_touchedInPush, {}));
        }
        throw;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _touched.unite(std::exchange(_touchedInPush, {}));
        context->update(SyncStatus::error, errorText(e));
    }
}

void SyncEngine::_reportPush(const sync::PushReport& report) {
    // What cannot be synced is said after every pass, not only the one that met it: a run of
    // the command line, or the activity list, must never take the folder for synced.
    for (const auto& problem : std::as_const(_context->problems))
        _context->report(SyncActivity::Kind::error, problem.path, {}, problem.reason);
    // Said once: in the state's line when nothing else is, else as lines of their own.
    const QStringList notices = std::exchange(_context->notices, {});
    const bool stateSaysMore =
        !_context->held.isEmpty() || !report.failed.empty() || !_context->problems.isEmpty();
    for (const QString& notice : notices) {
        if (stateSaysMore)
            _context->report(SyncActivity::Kind::error, {}, {}, notice);
    }
    if (!_context->held.isEmpty())
        _context->update(SyncStatus::error, heldMessage(_context->held.size()));
    else if (!report.failed.empty() || !_context->problems.isEmpty())
        _context->update(SyncStatus::error, failureMessage(report.failed, _context->problems));
    else if (!notices.isEmpty())
        _context->update(SyncStatus::error, notices.join(QLatin1Char('\n')));
    else
        _context->update(SyncStatus::synced);
}

QCoro::Task<> SyncEngine::_readSelection() {
    const auto context = _context;
    if (!_selectionRead) {
        auto reading = sync::loadSelection(manifest->file());
        context->selection = co_await std::move(reading);
        context->checkpoint();
        _selectionRead = true;
    }
    if (_choiceAtStart) {
        context->selection.choose(*std::exchange(_choiceAtStart, std::nullopt),
                                  _choiceSetsTopLevel);
        auto saving = context->saveSelection();
        co_await std::move(saving);
        context->checkpoint();
    }
}

QCoro::Task<> SyncEngine::chooseSelection(sync::SyncSelection choice) {
    if (!_selectionRead) {
        _choiceAtStart = std::move(choice);
        _choiceSetsTopLevel = true;
        co_return;
    }
    QPointer<SyncEngine> self(this);
    _context->selection.choose(choice);
    _context->selectionChanged = true;
    const auto context = _context;
    auto saving = context->saveSelection();
    co_await std::move(saving);
    if (!self || !_running || _paused)
        co_return;
    PassPlan plan;
    plan.tree = plan.pull = plan.push = true;
    auto running = _runPass(plan);
    co_await std::move(running);
}

QCoro::Task<> SyncEngine::includeInSelection(QString relPath) {
    if (relPath.isEmpty() || sync::leavesRoot(relPath))
        co_return;
    const bool isDir = sync::statPath(_context->path(relPath)).isDir;
    const sync::SyncSelection next =
        _context->selection.including(isDir ? relPath : sync::parentPath(relPath));
    auto choosing = chooseSelection(next);
    co_await std::move(choosing);
}

void SyncEngine::setIgnorePatterns(bool withDefaults, const QStringList& patterns, bool report) {
    _context->ignoreRules = sync::IgnoreRules::top(withDefaults, patterns);
    _context->reportIgnored = report;
    if (!report)
        _context->ignoredSaid.clear();
}

void SyncEngine::setBandwidthLimits(qint64 uploadKBps, qint64 downloadKBps) {
    _context->transfers.setLimits(std::max<qint64>(uploadKBps, 0) * 1000,
                                  std::max<qint64>(downloadKBps, 0) * 1000);
}

// ---------------------------------------------------------------- on-demand files

bool SyncEngine::keepsReadOnly(const QString& uuid) const {
    const std::optional<QString> relPath = _context->pathOfUuid(uuid, QString());
    return relPath && _context->inReadOnlyFolder(*relPath);
}

void SyncEngine::setLockedByOther(std::function<bool(const QString& uuid)> lockedByOther) {
    _context->lockedByOther = std::move(lockedByOther);
}

std::optional<QString> SyncEngine::resolveLocalPath(const QString& uuid) const {
    for (const auto& item : manifest->files) {
        if (item.value.uuid && *item.value.uuid == uuid)
            return _fsPath(item.key);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> SyncEngine::ensureLocal(QString uuid, QString relPath) {
    QPointer<SyncEngine> self(this);
    const auto context = _context;
    // Names the push never uploads are not brought in either: their record would make the
    // push take them for local deletions.
    if (!sync::isSafeRelativePath(relPath) || sync::isIgnoredName(sync::lastSegment(relPath)) ||
        context->dryRun())
        co_return std::nullopt;
    const QString path = _fsPath(relPath);
    if (sync::statPath(path).isFile)
        co_return path;
    if (!context->rootExists() || context->busyPaths.contains(relPath))
        co_return std::nullopt;
    try {
        co_await _loadManifest(); // records are never written over unread ones
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("ensureLocal %1: %2").arg(relPath, errorText(e)));
        co_return std::nullopt;
    } catch (const Interrupted&) {
        co_return std::nullopt;
    }
    if (!self)
        co_return std::nullopt;
    if (sync::statPath(path).isFile)
        co_return path;
    context->busyPaths.insert(relPath);
    std::optional<QString> result;
    try {
        QString error;
        if (!sync::makeDirBelow(rootDir, sync::parentPath(relPath), &error))
            throw sync::LocalIoError(error);
        ManifestEntry entry;
        auto downloading = context->download(uuid, relPath, std::nullopt, /*noClobber=*/true,
                                             &entry, /*partOfPass=*/false);
        const auto outcome = co_await std::move(downloading);
        if (!self)
            co_return std::nullopt;
        if (outcome == sync::StagedFile::Commit::Done) {
            context->record(relPath, entry);
            context->busyPaths.remove(relPath);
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
    context->busyPaths.remove(relPath);
    co_return result;
}

} // namespace ondrel
