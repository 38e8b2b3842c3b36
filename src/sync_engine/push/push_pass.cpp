#include "sync_engine/push/push_pass.h"

#include "logger.h"
#include "sync_engine/conflicts.h"
#include "sync_engine/folded_names.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/server/transfer_slots.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ondrel::sync {

namespace {

SyncContext::Problem notDeleted(const QString& key, const QString& why) {
    return {key, why, QStringLiteral("No se pudo borrar \"%1\" en el servidor: %2").arg(key, why)};
}

QString refusedDeletionText(const QString& why) {
    return QStringLiteral("el servidor no permitió borrarlo (%1); se conserva").arg(why);
}

} // namespace

namespace {

// A first pass holds an entry for every file it walked; the entries gone through are let go
// this often, and the window gets a turn then.
constexpr int filesPerBreath = 4000;
// The deletion check gives the window a turn this often.
constexpr int recordsPerBreath = 8000;

// Lets the event loop run what waits (the window draws) before the pass goes on.
QCoro::Task<> breathe() {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QString shortHash(const std::optional<ContentHash>& hash, const QString& none) {
    return hash ? hash->text().left(10) : none;
}

QString orNull(const std::optional<QString>& text) {
    return text ? *text : QStringLiteral("null");
}

QString orNull(const std::optional<qint64>& id) {
    return id ? QString::number(*id) : QStringLiteral("null");
}

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Big per-pass structures are taken apart on the thread pool: freeing hundreds of thousands
// of entries at once would hold the event loop for tens of milliseconds. At the end of a
// pass (`giveBack`) the free memory goes back to the system: the allocator would otherwise
// keep the pages of the pass's peak for good.
template <typename... T> void releaseOffLoop(bool giveBack, T... values) {
    (void)QtConcurrent::run([giveBack, ... held = std::move(values)]() mutable {
        ((held = T{}), ...);
#ifdef __GLIBC__
        if (giveBack)
            ::malloc_trim(0);
#endif
    });
}

// The records as the walk begins (paths, places and recorded digests; see RecordedFiles).
std::shared_ptr<const RecordedFiles>
recordedFiles(const OrderedMap<QString, ManifestEntry>& files) {
    auto recorded = std::make_shared<RecordedFiles>();
    recorded->paths = files.keyIndex(); // the map's own keys, shared: nothing is copied
    recorded->version = files.version();
    recorded->digests.resize(files.places());
    for (size_t place = 0; place < files.places(); ++place) {
        const ManifestEntry* entry = files.atPlace(place);
        if (entry && entry->hash && entry->hash->digest())
            recorded->digests[place] = *entry->hash->digest();
    }
    return recorded;
}

} // namespace

bool PushPass::Walked::unchangedMoved(const OrderedMap<QString, ManifestEntry>& files) const {
    for (auto it = recorded->paths.cbegin(); it != recorded->paths.cend(); ++it) {
        const size_t place = size_t(*it);
        if (place >= found.size() || found[place] != ScanResult::Found::Unchanged)
            continue;
        const ManifestEntry* now = files.find(it.key());
        const auto& digest = recorded->digests[place];
        if (!now || !now->hash || !now->hash->digest() || *now->hash->digest() != *digest)
            return true;
    }
    return false;
}

PushPass::PushPass(std::shared_ptr<SyncContext> context, Options options)
    : _context(std::move(context)), _options(options), _server(_context->api) {}

PushPass::~PushPass() = default;

QCoro::Task<PushReport> PushPass::run() {
    // Only what was recorded when the walk began can have been deleted here: a file fetched
    // meanwhile (ensureLocal, a conflict) was never there to be seen.
    _walked.recorded = recordedFiles(_context->manifest->files);
    auto sending = _walkAndSend();
    co_await std::move(sending);
    _context->requireRoot();
    auto deleting = _sendDeletions();
    co_await std::move(deleting);
    releaseOffLoop(true, std::move(_walked));
    co_return _report;
}

QCoro::Task<> PushPass::_walkAndSend() {
    SyncContext& context = *_context;
    Manifest& manifest = *context.manifest;
    // Discover. The walk, the stat of every entry and the hashing of files the cache cannot
    // vouch for run on the thread pool; the decisions below need no further disk access.
    // The result comes back by pointer: a future hands out copies, and this one is large.
    // Recorded files found unchanged come back as a mark by place, not as entries.
    const std::shared_ptr<const RecordedFiles> recorded = _walked.recorded;
    // The copy of the cache is let go before the result is handed over: a change made here
    // while the walk still held it would copy it whole.
    auto walking = QtConcurrent::run(
        [root = context.root, cache = context.hashCache, cancel = context.cancel, recorded,
         ignore = context.ignoreRules, selection = context.selection]() mutable {
            auto result = std::make_shared<ScanResult>(
                scanTree(root, cache, cancel.get(), *recorded, std::move(ignore), &selection));
            cache = HashCache();
            return result;
        });
    std::shared_ptr<ScanResult> walked = co_await walking;
    walking = {};
    // Taken apart on the thread pool whichever way this ends.
    const auto release = qScopeGuard([&walked] { releaseOffLoop(false, std::move(walked)); });
    ScanResult& scan = *walked;
    context.checkpoint();
    if (scan.cancelled)
        throw Interrupted{};
    if (!scan.error.isEmpty())
        throw LocalIoError(scan.error);
    _walked.found = scan.found;
    _walked.walked = scan.knownWalked;
    // Records changed while the walk went (a file fetched, a conflict): a file it found
    // unchanged is looked at again by another pass when its record is no longer the one the
    // walk compared it with.
    if (manifest.files.version() != recorded->version && scan.unchanged > 0 &&
        _walked.unchangedMoved(manifest.files))
        _report.lookAgain = true;
    if (context.reportIgnored) {
        for (const QString& rel : scan.ignored) {
            if (!context.ignoredSaid.contains(rel)) {
                context.ignoredSaid.insert(rel);
                context.report(SyncActivity::Kind::ignored, rel);
            }
        }
    }
    context.noteOutsideSelection(scan.unselected);
    adoptFoldedNames(context, scan, *recorded);
    // Folders renamed here are renamed on the server before anything else is decided.
    auto renaming = renameFoldersInPlace(_context, &scan, recorded.get());
    const QSet<QString> renamedAway = co_await std::move(renaming);
    context.checkpoint();
    // What was walked below a folder whose rename was undone is no longer there.
    if (!renamedAway.isEmpty()) {
        for (ScanEntry& entry : scan.entries) {
            if (renamedAway.contains(entry.rel) || renamedAway.contains(parentPath(entry.rel)))
                entry.vanished = true;
        }
    }
    // Recorded files the walk did not find, by content: a new file with the same content in
    // the same folder is the same file renamed. Usually every record was walked, and
    // counting them is enough to know, without a set of every path.
    MissingByHash missingByHash;
    if (manifest.files.version() != recorded->version ||
        scan.knownWalked != manifest.files.size()) {
        QSet<QString> walkedFiles;
        for (const ScanEntry& entry : scan.entries) {
            if (!entry.isDir)
                walkedFiles.insert(entry.rel);
        }
        for (const auto& item : manifest.files) {
            if (item.value.hash && item.value.uuid && !walkedFiles.contains(item.key) &&
                !scan.unchangedAt(*recorded, item.key))
                missingByHash[*item.value.hash].append(item.key);
        }
    }
    co_await breathe();
    context.checkpoint();
    auto creating = _createFolders(scan, renamedAway);
    co_await std::move(creating);
    auto sending = _sendFiles(scan, missingByHash);
    co_await std::move(sending);
}

bool PushPass::_belowFailedFolder(const QString& rel) const {
    return std::any_of(_failedFolders.cbegin(), _failedFolders.cend(),
                       [&](const QString& f) { return isBelow(rel, f); });
}

// The folders, in the order walked (a parent before what it holds): every file below finds
// its server folder made before its upload starts.
QCoro::Task<> PushPass::_createFolders(ScanResult& scan, const QSet<QString>& renamedAway) {
    SyncContext& context = *_context;
    for (const ScanEntry& entry : scan.entries) {
        if (!entry.isDir)
            continue;
        context.checkpoint();
        if (renamedAway.contains(entry.rel))
            continue;
        _seenFolders.insert(entry.rel);
        if (context.dryRun()) {
            // A folder the pass would move here first is its server folder at the new place.
            if (const auto to = context.plan->movedWithFolder(entry.rel)) {
                _seenFolders.insert(*to);
                continue;
            }
        }
        if (context.folders.knows(entry.rel) || _belowFailedFolder(entry.rel) ||
            context.isDetached(entry.rel))
            continue;
        std::optional<ItemOutcome> failure;
        try {
            auto ensuring = _ensureFolder(entry.rel);
            co_await std::move(ensuring);
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            if (context.closed || isNetworkError(e))
                throw; // the server is out of reach: the rest would fail the same way
            failure = ItemOutcome::failed(entry.rel, e);
        }
        context.checkpoint();
        if (failure) {
            _failedFolders.append(entry.rel);
            context.report(SyncActivity::Kind::error, entry.rel, {}, failure->reason);
            _report.add(*std::move(failure));
        }
    }
}

// The files, up to `parallelTransfers` at once. Whatever ends the walk early (a stop, the
// server out of reach) waits for the transfers under way to end first: each of them stops
// between two chunks and records nothing unfinished.
QCoro::Task<> PushPass::_sendFiles(ScanResult& scan, MissingByHash& missingByHash) {
    SyncContext& context = *_context;
    Manifest& manifest = *context.manifest;
    // Files hashed by the walk are kept in the cache as the loop meets them: on a first pass,
    // hundreds of thousands.
    context.hashCache.reserve(context.hashCache.size() + qsizetype(scan.entries.size()));
    auto slots = std::make_shared<TransferSlots>(context.parallelTransfers);
    std::exception_ptr ended;
    int sinceBreath = 0;
    try {
        for (auto it = scan.entries.begin(); it != scan.entries.end(); ++it) {
            ScanEntry& entry = *it;
            if (entry.isDir)
                continue;
            if (++sinceBreath == filesPerBreath) {
                // A large unchanged tree needs no wait at all; let the window breathe anyway.
                sinceBreath = 0;
                scan.entries.releaseBefore(it);
                co_await breathe();
            }
            context.checkpoint();
            if (_unreachable)
                break;
            if (entry.vanished || _belowFailedFolder(entry.rel) || context.isDetached(entry.rel))
                continue;
            const ManifestEntry* e = nullptr;
            if (entry.error.isEmpty()) {
                if (entry.hashedNow && entry.stable)
                    context.hashCache.store(entry.rel, entry.stat, entry.hash, entry.hashedAtNs);
                e = manifest.files.find(entry.rel);
                if (e && e->hash == entry.hash)
                    continue;
            }
            if (!_mayRetry(entry))
                continue;
            if (!missingByHash.isEmpty() && !manifest.files.contains(entry.rel)) {
                auto renaming = renameFileInPlace(_context, &entry, &missingByHash, &_server);
                const bool renamed = co_await std::move(renaming);
                context.checkpoint();
                if (renamed)
                    continue;
                e = manifest.files.find(entry.rel);
            }
            // The server's list is read here, once, not by several transfers at once.
            if (entry.error.isEmpty() && e && e->uuid) {
                co_await _server.fetch();
                context.checkpoint();
            }
            const QPointer<SyncState> counter = context.state;
            if (counter)
                counter->addPending(1); // queued, then in flight, until its transfer ends
            const bool light = TransferSlots::isLight(entry.stat.size);
            co_await slots->vacancy(light);
            if (context.closed || context.cancel->load() || _unreachable) {
                if (counter)
                    counter->addPending(-1);
                context.checkpoint();
                break;
            }
            TransferSlots::start(
                slots, [this, entry = std::move(entry)] { return _sendQueued(entry); }, light);
        }
    } catch (...) {
        ended = std::current_exception();
    }
    co_await slots->drained();
    if (ended)
        std::rethrow_exception(ended);
    context.checkpoint();
    if (_unreachable)
        std::rethrow_exception(_unreachable);
}

// One file of the queue, in a transfer place of its own. One file that cannot go up never
// stops the others; the server out of reach stops the queue.
QCoro::Task<> PushPass::_sendQueued(ScanEntry entry) {
    const auto context = _context;
    const QPointer<SyncState> counter = context->state;
    const ScanEntry tried = entry;
    std::optional<ItemOutcome> failure;
    bool lasting = false;
    try {
        auto sending = _sendFile(std::move(entry));
        co_await std::move(sending);
    } catch (const Interrupted&) {
        // Stopped between two chunks: nothing unfinished was recorded.
    } catch (const std::exception& e) {
        if (!context->closed && isNetworkError(e)) {
            if (!_unreachable)
                _unreachable = std::current_exception();
        } else if (!context->closed) {
            failure = ItemOutcome::failed(tried.rel, e);
            lasting = isPermissionRefusal(e);
        }
    }
    if (counter)
        counter->addPending(-1);
    if (context->closed || context->cancel->load() || _unreachable)
        co_return;
    if (failure) {
        _noteFailure(tried, failure->reason, lasting);
        _report.add(*std::move(failure));
    } else {
        context->failedUploads.remove(tried.rel);
        _report.add(ItemOutcome::done(tried.rel));
    }
}

// A file whose upload failed waits until it changes, or until its wait is over.
bool PushPass::_mayRetry(const ScanEntry& entry) {
    const auto it = _context->failedUploads.constFind(entry.rel);
    if (it == _context->failedUploads.cend())
        return true;
    if (!it->stat.sameVersion(entry.stat) || nowMs() >= it->retryAtMs)
        return true;
    _report.add(ItemOutcome::failed(entry.rel, ErrorClass::refused, it->text));
    _failedHashes.insert(entry.hash);
    return false;
}

void PushPass::_noteFailure(const ScanEntry& entry, const QString& text, bool lasting) {
    SyncContext& context = *_context;
    AppLog::log(QStringLiteral("push: no se pudo subir %1: %2").arg(entry.rel, text));
    if (!entry.hash.isEmpty())
        _failedHashes.insert(entry.hash);
    context.report(SyncActivity::Kind::error, entry.rel, {}, text);
    // A first failure is tried again at the next pass (the fault may pass); a file that fails
    // again unchanged waits, longer each time, so that it does not cost a request at every
    // pass. A permission refused waits from the first time: it lasts until someone grants it.
    FailedUpload& f = context.failedUploads[entry.rel];
    const bool again = f.failures > 0 && f.stat.sameVersion(entry.stat);
    f.failures = again ? f.failures + 1 : (lasting ? 2 : 1);
    if (f.failures == 1)
        f.waitMs = 0;
    else if (f.failures == 2)
        f.waitMs = context.timing.refusedFirst.count();
    else
        f.waitMs = std::min<qint64>(f.waitMs * 2, context.timing.refusedMax.count());
    f.stat = entry.stat;
    f.text = text;
    f.retryAtMs = nowMs() + f.waitMs;
}

QCoro::Task<> PushPass::_sendFile(ScanEntry entry) {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    const QString& rel = entry.rel;
    if (!entry.error.isEmpty())
        throw LocalIoError(entry.error);
    if (context->busyPaths.contains(rel) || (context->dryRun() && context->plan->plannedHere(rel)))
        co_return;
    FoundFile found;
    found.local = entry.hash;
    if (const ManifestEntry* recorded = manifest.files.find(rel))
        found.recorded = *recorded;
    const std::optional<ManifestEntry>& e = found.recorded;
    if (e && e->hash == entry.hash)
        co_return;
    if (e && e->uuid) {
        co_await _server.fetch();
        context->checkpoint();
        found.onServer = _server.contains(*e->uuid);
        found.serverHash = _server.hash(*e->uuid);
    }
    AppLog::log(QStringLiteral("push: cambio en %1 (local=%2, manifest=%3, server=%4)")
                    .arg(rel, entry.hash.text().left(10),
                         shortHash(e ? e->hash : std::nullopt, QStringLiteral("nuevo")),
                         shortHash(found.serverHash, QStringLiteral("-"))));

    const QString parent = parentPath(rel);
    std::optional<qint64> folderId;
    if (!parent.isEmpty()) {
        if (const auto it = context->folders.idByPath.constFind(parent);
            it != context->folders.idByPath.cend())
            folderId = *it;
    }
    switch (decidePush(found)) {
    case PushAction::Nothing:
        co_return;
    case PushAction::UploadNew: {
        auto uploading = _upload(rel, std::nullopt, folderId);
        co_await std::move(uploading);
        co_return;
    }
    case PushAction::RecordOnly:
        context->record(rel, ManifestEntry{e->uuid, entry.hash, entry.stat.size});
        manifest.requestSave();
        co_return;
    case PushAction::UploadVersion: {
        std::optional<QString> refused;
        try {
            auto uploading = _upload(rel, e->uuid->text(), folderId);
            co_await std::move(uploading);
        } catch (const ApiException& refusal) {
            if (!isPermissionRefusal(refusal))
                throw;
            refused = refusal.reason();
        }
        if (refused) {
            context->checkpoint();
            auto keeping = _keepRefusedEdit(entry, *e, *refused);
            co_await std::move(keeping);
        }
        co_return;
    }
    case PushAction::KeepBoth: {
        auto resolving = resolveConflict(context, rel, *e, *found.serverHash, entry.hash);
        co_await std::move(resolving);
        co_return;
    }
    }
}

// The server would not take a new version of a file the user may not modify: the edit is
// kept as a conflict copy beside the server's version, which comes back to its place. The
// server's version is fetched first: when it cannot be, the file stays as it is and waits
// like any refused upload, with no copy made.
QCoro::Task<> PushPass::_keepRefusedEdit(ScanEntry entry, ManifestEntry recorded, QString why) {
    const auto context = _context;
    const QString rel = entry.rel;
    AppLog::log(QStringLiteral("push: el servidor no deja modificar %1: %2").arg(rel, why));
    const QString text = QStringLiteral("Sin permiso para modificar \"%1\"").arg(rel);
    std::shared_ptr<StagedFile> staged;
    std::optional<QString> notFetched;
    try {
        auto fetching = context->fetchStaged(recorded.uuid->text(), rel, true, recorded.size);
        staged = co_await std::move(fetching);
    } catch (const std::exception& e) {
        if (context->closed || isNetworkError(e) || dynamic_cast<const SessionExpired*>(&e))
            throw;
        notFetched = errorText(e);
    }
    context->checkpoint();
    if (notFetched)
        throw ApiException(QStringLiteral("%1 (%2); no se pudo traer la versión del servidor: %3")
                               .arg(text, why, *notFetched),
                           403);
    auto copying = keepConflictCopy(context, rel);
    const QString copy = co_await std::move(copying);
    ManifestEntry fetched;
    auto committing =
        context->commitStaged(staged, recorded.uuid->text(), rel, entry.stat, false, &fetched);
    const StagedFile::Commit outcome = co_await std::move(committing);
    context->checkpoint();
    if (outcome == StagedFile::Commit::Done)
        context->record(rel, ManifestEntry{recorded.uuid, fetched.hash, fetched.size});
    // Otherwise it changed again meanwhile: the next push finds it and is refused again.
    context->manifest->requestSave();
    context->report(SyncActivity::Kind::conflict, rel, copy);
    context->report(SyncActivity::Kind::error, rel, {},
                    QStringLiteral("%1 (%2); tus cambios están en \"%3\"").arg(text, why, copy));
    _report.add(ItemOutcome::failed(rel, ErrorClass::refused, text));
}

QCoro::Task<> PushPass::_ensureFolder(QString relPath) {
    SyncContext& context = *_context;
    if (context.folders.knows(relPath))
        co_return;
    const QString name = lastSegment(relPath);
    const QString parent = parentPath(relPath);
    std::optional<qint64> parentId;
    if (!parent.isEmpty()) {
        auto ensuring = _ensureFolder(parent);
        co_await std::move(ensuring);
        context.checkpoint();
        parentId = context.folders.idByPath.value(parent);
    }
    if (context.dryRun()) {
        context.planned(PlannedAction{PlannedAction::Kind::createFolderOnServer, relPath});
        context.folders.set(context.plan->standInFolderId(), relPath);
        co_return;
    }
    auto client = context.api;
    const RemoteFolder created = co_await client->createFolder(name, parentId);
    context.checkpoint();
    context.folders.set(created.id, relPath);
    context.manifest->folders.insert(relPath, created.id);
}

QCoro::Task<> PushPass::_upload(QString relPath, std::optional<QString> fileUuid,
                                std::optional<qint64> folderId) {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    const QString path = context->path(relPath);
    const FileStat now = statPath(path);
    if (!now.isFile)
        co_return; // gone since the walk: the next push sees the deletion
    if (context->dryRun()) {
        context->planned(PlannedAction{PlannedAction::Kind::upload, relPath, {}, !fileUuid});
        co_return;
    }
    const qint64 size = now.size;
    AppLog::log(QStringLiteral("upload: %1 (uuid=%2, folder=%3, %4 bytes)")
                    .arg(relPath, orNull(fileUuid), orNull(folderId))
                    .arg(size));
    UploadBasis basis;
    basis.settleNs = std::chrono::nanoseconds(context->timing.settle).count();
    if (const auto known = context->hashCache.lookup(relPath, now)) {
        basis.knownStat = now;
        basis.knownHash = known->text();
    }
    QString name = lastSegment(relPath);
    const qint64 since = manifest.cursor;
    if (fileUuid) {
        basis.cursor = since;
        if (const ManifestEntry* e = manifest.files.find(relPath)) {
            if (e->hash)
                basis.baseHash = e->hash->text();
            if (e->serverName)
                name = *e->serverName; // kept here under another name
        }
    }
    UploadOutcome sent;
    auto bytesSent = std::make_shared<std::atomic<qint64>>(0);
    const quint64 transfer =
        context->transfers.begin(true, relPath, size, [bytesSent] { return bytesSent->load(); });
    try {
        QFuture<UploadOutcome> uploading = context->transfers.uploads().upload(
            path, size, name, folderId, fileUuid, context->cancel, bytesSent, std::move(basis));
        sent = co_await uploading;
    } catch (...) {
        if (!context->closed)
            context->transfers.end(transfer);
        throw;
    }
    if (context->closed)
        throw Interrupted{};
    context->transfers.end(transfer);
    using Result = UploadOutcome::Result;
    if (sent.result == Result::unsettled)
        ++_report.unsettled;
    if (sent.result == Result::changed || sent.result == Result::unsettled) {
        _report.notSent.append(relPath);
        AppLog::log(
            QStringLiteral("upload: %1 está cambiando; se sube en otra pasada").arg(relPath));
        co_return;
    }
    if (sent.result == Result::superseded) {
        // Another version reached the server while ours was on its way: both are kept.
        AppLog::log(QStringLiteral("upload: %1 cambió en el servidor durante la subida (%2)")
                        .arg(relPath, sent.serverHash.left(10)));
        if (const ManifestEntry* e = manifest.files.find(relPath); e && e->uuid) {
            auto resolving = resolveConflict(context, relPath, *e, ContentHash(sent.serverHash),
                                             ContentHash(sent.hash));
            co_await std::move(resolving);
        }
        co_return;
    }
    std::optional<QString> uuid = sent.uuid;
    if (!uuid)
        uuid = fileUuid;
    context->record(relPath, ManifestEntry{uuid, ContentHash(sent.hash), size});
    // Another device may store its version of the file just after ours, unaware of it: the
    // pull looks at what follows ours in the feed (PullPass::_judgeSent).
    if (fileUuid && uuid)
        manifest.sent.insert(*uuid, SentVersion{sent.hash, since});
    context->report(SyncActivity::Kind::uploaded, relPath);
    // Written at once (coalesced with other saves): a crash before the end of the push must
    // not make the next run upload the file a second time as a new one.
    manifest.requestSave();
}

QCoro::Task<> PushPass::_sendDeletions() {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    auto client = context->api;
    // First what would go: files recorded before the walk, not seen by it, still missing, and
    // on the server as recorded. Records that name nothing to delete just go. When the walk
    // found every one of them (the usual pass), there is none.
    OrderedMap<QString, ManifestEntry> doomed;
    const qint64 records = qint64(_walked.recorded->paths.size());
    const std::vector<QString> keys =
        _walked.walked < records ? manifest.files.keys() : std::vector<QString>();
    int sinceBreath = 0;
    for (const QString& key : keys) {
        if (++sinceBreath == recordsPerBreath) {
            sinceBreath = 0;
            co_await breathe();
            context->checkpoint();
        }
        if (_walked.seen(key) || context->busyPaths.contains(key) ||
            _walked.recorded->placeOf(key) < 0 || context->isDetached(key) ||
            !context->selection.coversFile(key))
            continue; // a record outside the selection is let go with the folder tree
        context->checkpoint();
        const ManifestEntry* found = manifest.files.find(key);
        if (!found)
            continue;
        const ManifestEntry e = *found;
        MissingFile missing;
        missing.ignoredName = isIgnoredName(lastSegment(key));
        missing.presentNow = !missing.ignoredName && statPath(context->path(key)).isFile;
        missing.hasUuid = e.uuid.has_value();
        missing.recorded = e.hash;
        if (!missing.ignoredName && !missing.presentNow && e.uuid) {
            co_await _server.fetch();
            context->checkpoint();
            missing.onServer = _server.contains(*e.uuid);
            missing.serverHash = _server.hash(*e.uuid);
        }
        switch (decideMissing(missing)) {
        case MissingAction::Leave:
            continue; // the next walk sees it
        case MissingAction::DeleteOnServer:
            doomed.insert(key, e);
            continue;
        case MissingAction::ServerChanged:
            // Changed on the server since our copy was deleted: the change wins.
            AppLog::log(QStringLiteral("push: %1 se borró aquí pero cambió en el servidor; "
                                       "no se borra")
                            .arg(key));
            break;
        case MissingAction::ForgetRecord:
            break;
        }
        manifest.files.remove(key);
        context->hashCache.remove(key);
    }

    const qint64 count = doomed.size();
    if (tooManyDeletions(count, records) && !_options.confirmDeletions) {
        context->held = doomed;
        if (context->state)
            context->state->setHeldDeletions(context->held.size());
        AppLog::log(QStringLiteral("push: %1 borrados retenidos de %2 archivos registrados")
                        .arg(count)
                        .arg(records));
        co_return; // folder deletions wait too: they would take the files with them
    }
    context->held = OrderedMap<QString, ManifestEntry>();
    if (context->state)
        context->state->setHeldDeletions(0);
    // The other places each doomed file is recorded at: a server file whose copy is here
    // under another record is not deleted for the one record that lost its file.
    QMultiHash<FileId, QString> alsoAt;
    if (!doomed.isEmpty()) {
        QSet<FileId> doomedIds;
        for (const auto& item : doomed)
            doomedIds.insert(*item.value.uuid);
        for (const auto& item : manifest.files) {
            if (item.value.uuid && doomedIds.contains(*item.value.uuid) &&
                !doomed.contains(item.key))
                alsoAt.insert(*item.value.uuid, item.key);
        }
    }
    for (const auto& item : doomed) {
        context->checkpoint();
        const QString key = item.key;
        // Looked at once more just before: it may have come back since the walk.
        if (statPath(context->path(key)).isFile || context->busyPaths.contains(key))
            continue;
        const ManifestEntry* still = manifest.files.find(key);
        if (!still || still->uuid != item.value.uuid)
            continue;
        const QList<QString> others = alsoAt.values(*item.value.uuid);
        if (std::any_of(others.cbegin(), others.cend(), [&](const QString& other) {
                return statPath(context->path(other)).isFile;
            })) {
            AppLog::log(QStringLiteral("push: %1 también está registrado en otro sitio que "
                                       "sigue aquí; no se borra en el servidor")
                            .arg(key));
            manifest.files.remove(key);
            context->hashCache.remove(key);
            continue;
        }
        if (item.value.hash && _failedHashes.contains(*item.value.hash)) {
            // Moved here to a place whose upload failed: the server copy is the only one.
            AppLog::log(
                QStringLiteral("push: %1 no se borra hasta que su nueva copia se suba").arg(key));
            continue;
        }
        if (context->dryRun()) {
            context->planned(PlannedAction{PlannedAction::Kind::deleteOnServer, key});
            context->plan->noteDeletedOnServer(item.value.uuid->text());
            continue;
        }
        const QString problemKey = QStringLiteral("delete:") + key;
        ApiClient::Deletion deletion;
        try {
            auto deleting = client->deleteFile(item.value.uuid->text());
            deletion = co_await std::move(deleting);
        } catch (const std::exception& e) {
            if (context->closed)
                throw Interrupted{};
            // Not deleted: the record stays, so the next pass sends the deletion again.
            AppLog::log(QStringLiteral("push: no se pudo borrar %1 en el servidor: %2")
                            .arg(key, errorText(e)));
            context->noteProblem(problemKey, notDeleted(key, errorText(e)));
            continue;
        }
        context->checkpoint();
        context->problems.remove(problemKey);
        if (!deletion.done()) {
            // Refused: the server keeps the file, and so does this folder.
            auto restoring = _fetchBack(key, *item.value.uuid, item.value.size, deletion);
            co_await std::move(restoring);
            continue;
        }
        context->report(SyncActivity::Kind::deletedOnServer, key);
        manifest.files.remove(key);
        context->hashCache.remove(key);
    }

    // Deepest first, and only folders that hold nothing but what we deleted: the server
    // deletes a folder with everything in it, also files of others not yet pulled here.
    std::vector<QString> gone;
    for (const auto& item : manifest.folders) {
        if (!_seenFolders.contains(item.key) && !context->isDetached(item.key) &&
            !(context->dryRun() && context->plan->willMakeDir(item.key)))
            gone.push_back(item.key);
    }
    std::stable_sort(gone.begin(), gone.end(), [](const QString& a, const QString& b) {
        return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
    });
    for (const QString& key : gone) {
        context->checkpoint();
        const qint64* found = manifest.folders.find(key);
        if (!found)
            continue;
        const qint64 id = *found;
        bool empty = false;
        bool exists = true;
        std::optional<QString> refused;
        try {
            const FolderListing listing = co_await client->folders(id);
            // A dry run deleted nothing: what it would have deleted does not count.
            empty = context->dryRun() ? context->plan->emptyOnceDeleted(listing) : listing.empty();
        } catch (const ApiException& e) {
            if (e.status() == 404)
                exists = false; // already gone
            else
                refused = e.reason();
        }
        context->checkpoint();
        if (exists && empty && context->dryRun()) {
            context->planned(
                PlannedAction{PlannedAction::Kind::deleteOnServer, key, {}, false, true});
            context->plan->noteFolderDeletedOnServer(id);
        } else if (exists && empty) {
            try {
                auto deleting = client->deleteFolder(id);
                const ApiClient::Deletion deletion = co_await std::move(deleting);
                if (!deletion.done())
                    refused = deletion.text();
            } catch (const std::exception& e) {
                if (context->closed)
                    throw Interrupted{};
                // Not deleted: the record stays, so the next pass tries again.
                AppLog::log(QStringLiteral("push: no se pudo borrar la carpeta %1 en el "
                                           "servidor: %2")
                                .arg(key, errorText(e)));
                context->noteProblem(QStringLiteral("delete:") + key,
                                     notDeleted(key, errorText(e)));
                continue;
            }
            context->checkpoint();
            context->problems.remove(QStringLiteral("delete:") + key);
        }
        if (refused) {
            // The server keeps the folder: it comes back here, and the refusal is said.
            AppLog::log(QStringLiteral("push: el servidor no deja borrar la carpeta %1: %2")
                            .arg(key, *refused));
            context->report(SyncActivity::Kind::error, key, {}, refusedDeletionText(*refused));
            QString error;
            if (!makeDirOrPlan(*context, key, &error))
                AppLog::log(QStringLiteral("push: %1").arg(error));
            continue;
        }
        if (exists && !empty) {
            AppLog::log(QStringLiteral("push: la carpeta %1 tiene contenido nuevo en el "
                                       "servidor; no se borra")
                            .arg(key));
            QString error;
            if (!makeDirOrPlan(*context, key, &error))
                AppLog::log(QStringLiteral("push: %1").arg(error));
            continue;
        }
        manifest.folders.remove(key);
        context->folders.idByPath.remove(key);
        context->folders.pathById.remove(id);
    }
}

// A deletion the server refused: the file comes back from the server to its place here
// (the record stays), and the refusal is said in this pass's report.
QCoro::Task<> PushPass::_fetchBack(QString key, FileId uuid, qint64 size,
                                   ApiClient::Deletion deletion) {
    const auto context = _context;
    const QString why = deletion.text();
    AppLog::log(QStringLiteral("push: el servidor no deja borrar %1: %2").arg(key, why));
    context->report(SyncActivity::Kind::error, key, {}, refusedDeletionText(why));
    try {
        QString error;
        if (!makeDirBelow(context->root, parentPath(key), &error))
            throw LocalIoError(error);
        ManifestEntry fetched;
        auto fetching = context->download(uuid.text(), key, FileStat{}, /*noClobber=*/true,
                                          &fetched, true, size);
        const auto outcome = co_await std::move(fetching);
        context->checkpoint();
        if (outcome == StagedFile::Commit::Done) {
            context->record(key, fetched);
            context->report(SyncActivity::Kind::downloaded, key);
        }
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        if (context->closed)
            throw Interrupted{};
        // The record stays: the next pass sees the file missing and asks again.
        AppLog::log(
            QStringLiteral("push: no se pudo volver a descargar %1: %2").arg(key, errorText(e)));
    }
}

QCoro::Task<> PushPass::restoreHeld(std::shared_ptr<SyncContext> context) {
    context->requireRoot();
    Manifest& manifest = *context->manifest;
    const OrderedMap<QString, ManifestEntry> held = context->held;
    for (const auto& item : held) {
        context->checkpoint();
        const QString rel = item.key;
        const ManifestEntry* recorded = manifest.files.find(rel);
        if (!recorded || !item.value.uuid || recorded->uuid != item.value.uuid)
            continue;
        QString error;
        if (!makeDirBelow(context->root, parentPath(rel), &error))
            throw LocalIoError(error);
        ManifestEntry fetched;
        auto fetching = context->download(item.value.uuid->text(), rel, FileStat{},
                                          /*noClobber=*/true, &fetched, true, item.value.size);
        const auto outcome = co_await std::move(fetching);
        context->checkpoint();
        if (outcome == StagedFile::Commit::Done) {
            context->record(rel, fetched);
            context->report(SyncActivity::Kind::downloaded, rel);
        }
        context->held.remove(rel);
    }
    context->held = OrderedMap<QString, ManifestEntry>();
    if (context->state)
        context->state->setHeldDeletions(0);
    manifest.requestSave();
}

} // namespace ondrel::sync
