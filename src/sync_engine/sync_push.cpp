// The push: the root folder walked, local changes uploaded, local deletions sent.
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"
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

namespace ondrel {

using sync::FileStat;

namespace {

QString shortHash(const std::optional<sync::ContentHash>& hash, const QString& none) {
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

// The state's line for the files a push could not upload and the server files that cannot
// be written here: each named, a few at most.
QString failureMessage(const QList<std::pair<QString, QString>>& failures,
                       const QMap<QString, QString>& refusedNames) {
    QStringList lines;
    for (const auto& [path, error] : failures)
        lines.append(QStringLiteral("No se pudo subir \"%1\": %2").arg(path, error));
    for (const QString& name : refusedNames)
        lines.append(QStringLiteral("No se pudo descargar \"%1\": %2")
                         .arg(name, SyncEngine::refusedNameText()));
    constexpr qsizetype shown = 3;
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

// The records as the walk begins (paths, places and recorded digests; see sync::RecordedFiles).
std::shared_ptr<const sync::RecordedFiles>
recordedFiles(const OrderedMap<QString, ManifestEntry>& files) {
    auto recorded = std::make_shared<sync::RecordedFiles>();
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

bool isNetworkError(const std::exception& e) {
    return dynamic_cast<const NetworkError*>(&e) || dynamic_cast<const TimeoutError*>(&e);
}

} // namespace

QCoro::Task<> SyncEngine::_push() {
    QPointer<SyncEngine> self(this);
    if (!_running)
        co_return;
    try {
        _update(SyncStatus::syncing);
        _requireRoot();
        QSet<QString> seenFolders;
        ServerFiles server;
        // Only what was recorded when the walk began can have been deleted here: a file
        // fetched meanwhile (ensureLocal, a conflict) was never there to be seen.
        WalkedRecords records;
        records.recorded = recordedFiles(manifest->files);
        _pushFailures.clear();
        _failedHashes.clear();
        _unsettled = 0;
        co_await _scanDirectory(&records, &seenFolders, &server);
        _requireRoot();
        co_await _deleteVanished(&records, seenFolders, &server);
        releaseOffLoop(true, std::move(records));
        co_await manifest->save();
        _checkpoint(self);
        co_await _saveHashCache();
        _checkpoint(self);
        if (_unsettled > 0 && _running && !_paused)
            _schedulePush(_timing.settle + std::chrono::milliseconds(200));
        if (!_held.isEmpty())
            _update(SyncStatus::error, heldMessage(_held.size()));
        else if (!_pushFailures.isEmpty() || !_refusedNames.isEmpty())
            _update(SyncStatus::error, failureMessage(_pushFailures, _refusedNames));
        else
            _update(SyncStatus::synced);
    } catch (const Interrupted&) {
        // Stopped between files: what was uploaded is recorded; no deletion was sent.
        if (self)
            manifest->requestSave();
        throw;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _update(SyncStatus::error, errorText(e));
    }
}

// Every file the server lists (all pages), asked for once per push and only when a
// decision needs it.
QCoro::Task<> SyncEngine::_fetchServerHashes(ServerFiles* server) {
    if (server->fetched)
        co_return;
    QPointer<SyncEngine> self(this);
    auto client = api;
    const std::vector<RemoteFile> all = co_await client->allFiles();
    _checkpoint(self);
    for (const RemoteFile& file : all) {
        server->uuids.insert(file.uuid);
        server->ids.insert(file.uuid, file.id);
        if (file.hash)
            server->hashes.insert(file.uuid, sync::ContentHash(*file.hash));
    }
    server->fetched = true;
}

bool SyncEngine::WalkedRecords::unchangedMoved(
    const OrderedMap<QString, ManifestEntry>& files) const {
    for (auto it = recorded->paths.cbegin(); it != recorded->paths.cend(); ++it) {
        const size_t place = size_t(*it);
        if (place >= found.size() || found[place] != sync::ScanResult::Found::Unchanged)
            continue;
        const ManifestEntry* now = files.find(it.key());
        const auto& digest = recorded->digests[place];
        if (!now || !now->hash || !now->hash->digest() || *now->hash->digest() != *digest)
            return true;
    }
    return false;
}

QCoro::Task<> SyncEngine::_scanDirectory(WalkedRecords* records, QSet<QString>* seenFolders,
                                         ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    // The walk, the stat of every entry and the hashing of files the cache cannot vouch
    // for run on the thread pool; the decisions below need no further disk access.
    // The result comes back by pointer: a future hands out copies, and this one is large.
    // Recorded files found unchanged come back as a mark by place, not as entries.
    const std::shared_ptr<const sync::RecordedFiles> recorded = records->recorded;
    // The copy of the cache is let go before the result is handed over: a change made here
    // while the walk still held it would copy it whole.
    auto walking = QtConcurrent::run(
        [root = rootDir, cache = _hashCache, cancel = _cancel, recorded]() mutable {
            auto result = std::make_shared<sync::ScanResult>(
                sync::scanTree(root, cache, cancel.get(), *recorded));
            cache = sync::HashCache();
            return result;
        });
    std::shared_ptr<sync::ScanResult> walked = co_await walking;
    walking = {};
    // Taken apart on the thread pool whichever way this ends.
    const auto release = qScopeGuard([&walked] { releaseOffLoop(false, std::move(walked)); });
    sync::ScanResult& scan = *walked;
    _checkpoint(self);
    if (scan.cancelled)
        throw Interrupted{};
    if (!scan.error.isEmpty())
        throw Error(scan.error);
    records->found = scan.found;
    records->walked = scan.knownWalked;
    // Records changed while the walk went (a file fetched, a conflict): a file it found
    // unchanged is looked at again by another pass when its record is no longer the one the
    // walk compared it with.
    if (manifest->files.version() != recorded->version && scan.unchanged > 0 &&
        records->unchangedMoved(manifest->files))
        _schedulePush(_timing.debounce);
    _adoptFoldedNames(scan, *recorded);
    // Folders renamed here are renamed on the server before anything else is decided.
    const QSet<QString> renamedAway = co_await _renameFoldersInPlace(&scan, recorded.get());
    _checkpoint(self);
    // Recorded files the walk did not find, by content: a new file with the same content
    // in the same folder is the same file renamed. Usually every record was walked, and
    // counting them is enough to know, without a set of every path.
    QHash<sync::ContentHash, QStringList> missingByHash;
    if (manifest->files.version() != recorded->version ||
        scan.knownWalked != manifest->files.size()) {
        QSet<QString> walked;
        for (const sync::ScanEntry& entry : scan.entries) {
            if (!entry.isDir)
                walked.insert(entry.rel);
        }
        for (const auto& item : manifest->files) {
            if (item.value.hash && item.value.uuid && !walked.contains(item.key) &&
                !scan.unchangedAt(*recorded, item.key))
                missingByHash[*item.value.hash].append(item.key);
        }
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(0)); // let the window draw
    _checkpoint(self);
    QStringList failedFolders; // nothing below them can be uploaded in this pass
    auto belowFailed = [&](const QString& rel) {
        return std::any_of(failedFolders.cbegin(), failedFolders.cend(),
                           [&](const QString& f) { return sync::isBelow(rel, f); });
    };
    // First the folders, in the order walked (a parent before what it holds): every file
    // below finds its server folder made before its upload starts.
    int sinceYield = 0;
    for (const sync::ScanEntry& entry : scan.entries) {
        if (!entry.isDir)
            continue;
        _checkpoint(self);
        if (renamedAway.contains(entry.rel))
            continue;
        seenFolders->insert(entry.rel);
        if (_folderIdByPath.contains(entry.rel) || belowFailed(entry.rel))
            continue;
        std::optional<QString> failure;
        try {
            co_await _ensureFolder(entry.rel);
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception& e) {
            if (!self || isNetworkError(e))
                throw; // the server is out of reach: the rest would fail the same way
            failure = errorText(e);
        }
        _checkpoint(self);
        if (failure) {
            failedFolders.append(entry.rel);
            _pushFailures.append(std::make_pair(entry.rel, *failure));
            _report(SyncActivity::Kind::error, entry.rel, {}, *failure);
        }
    }
    // Then the files, up to `parallelTransfers` at once. Whatever ends the walk early
    // (a stop, the server out of reach) waits for the transfers under way to end first:
    // each of them stops between two chunks and records nothing unfinished.
    // Files hashed by the walk are kept in the cache as the loop meets them: on a first pass,
    // hundreds of thousands.
    _hashCache.reserve(_hashCache.size() + qsizetype(scan.entries.size()));
    auto slots = std::make_shared<sync::TransferSlots>(parallelTransfers);
    auto unreachable = std::make_shared<std::exception_ptr>();
    std::exception_ptr ended;
    try {
        for (auto it = scan.entries.begin(); it != scan.entries.end(); ++it) {
            sync::ScanEntry& entry = *it;
            if (entry.isDir)
                continue;
            if (++sinceYield == 4000) {
                // A large unchanged tree needs no wait at all; let the window breathe anyway.
                // The entries gone through are let go (a first pass holds every file's).
                sinceYield = 0;
                scan.entries.releaseBefore(it);
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            }
            _checkpoint(self);
            if (*unreachable)
                break;
            if (entry.vanished || belowFailed(entry.rel))
                continue;
            const ManifestEntry* e = nullptr;
            if (entry.error.isEmpty()) {
                if (entry.hashedNow && entry.stable)
                    _hashCache.store(entry.rel, entry.stat, entry.hash, entry.hashedAtNs);
                e = manifest->files.find(entry.rel);
                if (e && e->hash == entry.hash)
                    continue;
            }
            if (!_mayRetry(entry))
                continue;
            if (!missingByHash.isEmpty() && !manifest->files.contains(entry.rel)) {
                const bool renamed = co_await _renameFileInPlace(&entry, &missingByHash, server);
                _checkpoint(self);
                if (renamed)
                    continue;
                e = manifest->files.find(entry.rel);
            }
            // The server's list is read here, once, not by several transfers at once.
            if (entry.error.isEmpty() && e && e->uuid) {
                co_await _fetchServerHashes(server);
                _checkpoint(self);
            }
            const QPointer<SyncState> counter = state;
            if (counter)
                counter->addPending(1); // queued, then in flight, until its transfer ends
            const bool light = sync::TransferSlots::isLight(entry.stat.size);
            co_await slots->vacancy(light);
            if (!self || _cancel->load() || *unreachable) {
                if (counter)
                    counter->addPending(-1);
                _checkpoint(self);
                break;
            }
            sync::TransferSlots::start(
                slots,
                [this, entry = std::move(entry), server, unreachable] {
                    return _pushQueued(entry, server, unreachable);
                },
                light);
        }
    } catch (...) {
        ended = std::current_exception();
    }
    co_await slots->drained();
    if (ended)
        std::rethrow_exception(ended);
    _checkpoint(self);
    if (*unreachable)
        std::rethrow_exception(*unreachable);
}

// One file of the push's queue, in a transfer place of its own. One file that cannot go
// up never stops the others; the server out of reach stops the queue.
QCoro::Task<> SyncEngine::_pushQueued(sync::ScanEntry entry, ServerFiles* server,
                                      std::shared_ptr<std::exception_ptr> unreachable) {
    QPointer<SyncEngine> self(this);
    const QPointer<SyncState> counter = state;
    const sync::ScanEntry tried = entry;
    std::optional<QString> failure;
    try {
        co_await _pushFile(std::move(entry), server);
    } catch (const Interrupted&) {
    } catch (const std::exception& e) {
        if (self && isNetworkError(e)) {
            if (!*unreachable)
                *unreachable = std::current_exception();
        } else if (self) {
            failure = errorText(e);
        }
    }
    if (counter)
        counter->addPending(-1);
    if (!self || _cancel->load() || *unreachable)
        co_return;
    if (failure)
        _noteFailure(tried, *failure);
    else
        _failed.remove(tried.rel);
}

// A file whose upload failed waits until it changes, or until its wait is over.
bool SyncEngine::_mayRetry(const sync::ScanEntry& entry) {
    const auto it = _failed.constFind(entry.rel);
    if (it == _failed.cend())
        return true;
    if (!it->stat.sameVersion(entry.stat) || nowMs() >= it->retryAtMs)
        return true;
    _pushFailures.append(std::make_pair(entry.rel, it->text));
    _failedHashes.insert(entry.hash);
    return false;
}

void SyncEngine::_noteFailure(const sync::ScanEntry& entry, const QString& text) {
    AppLog::log(QStringLiteral("push: no se pudo subir %1: %2").arg(entry.rel, text));
    _pushFailures.append(std::make_pair(entry.rel, text));
    if (!entry.hash.isEmpty())
        _failedHashes.insert(entry.hash);
    _report(SyncActivity::Kind::error, entry.rel, {}, text);
    // A first failure is tried again at the next pass (the fault may pass); a file that
    // fails again unchanged waits, longer each time, so that it does not cost a request
    // at every pass.
    FailedFile& f = _failed[entry.rel];
    const bool again = f.failures > 0 && f.stat.sameVersion(entry.stat);
    f.failures = again ? f.failures + 1 : 1;
    if (f.failures == 1)
        f.waitMs = 0;
    else if (f.failures == 2)
        f.waitMs = _timing.refusedFirst.count();
    else
        f.waitMs = std::min<qint64>(f.waitMs * 2, _timing.refusedMax.count());
    f.stat = entry.stat;
    f.text = text;
    f.retryAtMs = nowMs() + f.waitMs;
}

QCoro::Task<> SyncEngine::_pushFile(sync::ScanEntry entry, ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    const QString& rel = entry.rel;
    if (!entry.error.isEmpty())
        throw Error(entry.error);
    if (_busyPaths.contains(rel))
        co_return;
    std::optional<ManifestEntry> e;
    if (const ManifestEntry* found = manifest->files.find(rel))
        e = *found;
    if (e && e->hash == entry.hash)
        co_return;

    std::optional<sync::ContentHash> serverHash;
    bool onServer = false;
    if (e && e->uuid) {
        co_await _fetchServerHashes(server);
        _checkpoint(self);
        onServer = server->uuids.contains(*e->uuid);
        if (const auto it = server->hashes.constFind(*e->uuid); it != server->hashes.cend())
            serverHash = *it;
    }
    AppLog::log(QStringLiteral("push: cambio en %1 (local=%2, manifest=%3, server=%4)")
                    .arg(rel, entry.hash.text().left(10),
                         shortHash(e ? e->hash : std::nullopt, QStringLiteral("nuevo")),
                         shortHash(serverHash, QStringLiteral("-"))));

    const QString parent = sync::parentPath(rel);
    std::optional<qint64> folderId;
    if (!parent.isEmpty()) {
        if (const auto it = _folderIdByPath.constFind(parent); it != _folderIdByPath.cend())
            folderId = *it;
    }
    if (!e || !e->uuid || !onServer) {
        // New here, or its server file is gone: a new server file.
        co_await _upload(rel, std::nullopt, folderId);
    } else if (serverHash && *serverHash == entry.hash) {
        // Both sides already hold this content.
        _record(rel, ManifestEntry{e->uuid, entry.hash, entry.stat.size});
        manifest->requestSave();
    } else if (!serverHash || (e->hash && *serverHash == *e->hash)) {
        co_await _upload(rel, e->uuid->text(), folderId);
    } else {
        co_await _resolveConflict(rel, *e, *serverHash, entry.hash);
    }
}

QCoro::Task<> SyncEngine::_ensureFolder(QString relPath) {
    QPointer<SyncEngine> self(this);
    if (_folderIdByPath.contains(relPath))
        co_return;
    const QString name = sync::lastSegment(relPath);
    const QString parent = sync::parentPath(relPath);
    std::optional<qint64> parentId;
    if (!parent.isEmpty()) {
        co_await _ensureFolder(parent);
        _checkpoint(self);
        parentId = _folderIdByPath.value(parent);
    }
    auto client = api;
    const RemoteFolder created = co_await client->createFolder(name, parentId);
    _checkpoint(self);
    const qint64 id = created.id;
    _folderIdByPath.insert(relPath, id);
    manifest->folders.insert(relPath, id);
    _folderPathById.insert(id, relPath);
}

QCoro::Task<> SyncEngine::_upload(QString relPath, std::optional<QString> fileUuid,
                                  std::optional<qint64> folderId) {
    QPointer<SyncEngine> self(this);
    const QString path = _fsPath(relPath);
    const FileStat now = sync::statPath(path);
    if (!now.isFile)
        co_return; // gone since the walk: the next push sees the deletion
    const qint64 size = now.size;
    AppLog::log(QStringLiteral("upload: %1 (uuid=%2, folder=%3, %4 bytes)")
                    .arg(relPath, orNull(fileUuid), orNull(folderId))
                    .arg(size));
    if (!_uploads)
        _uploads = std::make_unique<sync::UploadThread>(api->baseUrl(), api->token());
    sync::UploadBasis basis;
    basis.settleNs = std::chrono::nanoseconds(_timing.settle).count();
    if (const auto known = _hashCache.lookup(relPath, now)) {
        basis.knownStat = now;
        basis.knownHash = known->text();
    }
    QString name = sync::lastSegment(relPath);
    if (fileUuid) {
        basis.cursor = manifest->cursor;
        if (const ManifestEntry* e = manifest->files.find(relPath)) {
            if (e->hash)
                basis.baseHash = e->hash->text();
            if (e->serverName)
                name = *e->serverName; // kept here under another name
        }
    }
    sync::UploadOutcome sent;
    auto bytesSent = std::make_shared<std::atomic<qint64>>(0);
    const quint64 transfer =
        _beginTransfer(true, relPath, size, [bytesSent] { return bytesSent->load(); });
    try {
        QFuture<sync::UploadOutcome> uploading = _uploads->upload(
            path, size, name, folderId, fileUuid, _cancel, bytesSent, std::move(basis));
        sent = co_await uploading;
    } catch (...) {
        if (self)
            _endTransfer(transfer);
        throw;
    }
    if (!self)
        throw Interrupted{};
    _endTransfer(transfer);
    using Result = sync::UploadOutcome::Result;
    if (sent.result == Result::unsettled)
        ++_unsettled;
    if (sent.result == Result::changed || sent.result == Result::unsettled) {
        AppLog::log(
            QStringLiteral("upload: %1 está cambiando; se sube en otra pasada").arg(relPath));
        co_return;
    }
    if (sent.result == Result::superseded) {
        // Another version reached the server while ours was on its way: both are kept.
        AppLog::log(QStringLiteral("upload: %1 cambió en el servidor durante la subida (%2)")
                        .arg(relPath, sent.serverHash.left(10)));
        if (const ManifestEntry* e = manifest->files.find(relPath); e && e->uuid)
            co_await _resolveConflict(relPath, *e, sent.serverHash, sent.hash);
        co_return;
    }
    std::optional<QString> uuid = sent.uuid;
    if (!uuid)
        uuid = fileUuid;
    _record(relPath, ManifestEntry{uuid, sent.hash, size});
    _report(SyncActivity::Kind::uploaded, relPath);
    // Written at once (coalesced with other saves): a crash before the end of the push
    // must not make the next run upload the file a second time as a new one.
    manifest->requestSave();
}

QCoro::Task<> SyncEngine::_deleteVanished(const WalkedRecords* walked, QSet<QString> seenFolders,
                                          ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    auto client = api;
    // First what would go: files recorded before the walk, not seen by it, still missing,
    // and on the server as recorded. Records that name nothing to delete just go. When the
    // walk found every one of them (the usual pass), there is none.
    OrderedMap<QString, ManifestEntry> doomed;
    const qint64 records = qint64(walked->recorded->paths.size());
    const std::vector<QString> keys =
        walked->walked < records ? manifest->files.keys() : std::vector<QString>();
    int sinceYield = 0;
    for (const QString& key : keys) {
        if (++sinceYield == 8000) {
            sinceYield = 0;
            co_await QCoro::sleepFor(std::chrono::milliseconds(0)); // let the window draw
            _checkpoint(self);
        }
        if (walked->seen(key) || _busyPaths.contains(key) || walked->recorded->placeOf(key) < 0)
            continue;
        _checkpoint(self);
        const ManifestEntry* found = manifest->files.find(key);
        if (!found)
            continue;
        const ManifestEntry e = *found;
        // The scan never sees these names; their absence says nothing about a deletion.
        const bool ignored = sync::isIgnoredName(sync::lastSegment(key));
        if (!ignored && sync::statPath(_fsPath(key)).isFile)
            continue; // back already (or never gone): the next walk sees it
        if (!ignored && e.uuid) {
            co_await _fetchServerHashes(server);
            _checkpoint(self);
            const bool present = server->uuids.contains(*e.uuid);
            const auto serverHash = server->hashes.constFind(*e.uuid);
            if (present && serverHash != server->hashes.cend() && e.hash &&
                *serverHash != *e.hash) {
                // Changed on the server since our copy was deleted: the change wins.
                AppLog::log(QStringLiteral("push: %1 se borró aquí pero cambió en el servidor; "
                                           "no se borra")
                                .arg(key));
            } else if (present) {
                doomed.insert(key, e);
                continue;
            }
        }
        manifest->files.remove(key);
        _hashCache.remove(key);
    }

    // Too many at once looks like a folder gone missing rather than a user's choice: none
    // is sent until the user confirms them or asks for them back.
    const qint64 count = doomed.size();
    const bool tooMany =
        count > deletionLimit || (records > deletionShareFloor && count * 5 > records);
    if (tooMany && !_deletionsConfirmed) {
        _held = doomed;
        _publishHeld();
        AppLog::log(QStringLiteral("push: %1 borrados retenidos de %2 archivos registrados")
                        .arg(count)
                        .arg(records));
        co_return; // folder deletions wait too: they would take the files with them
    }
    _held = OrderedMap<QString, ManifestEntry>();
    _publishHeld();
    for (const auto& item : doomed) {
        _checkpoint(self);
        const QString key = item.key;
        // Looked at once more just before: it may have come back since the walk.
        if (sync::statPath(_fsPath(key)).isFile || _busyPaths.contains(key))
            continue;
        const ManifestEntry* still = manifest->files.find(key);
        if (!still || still->uuid != item.value.uuid)
            continue;
        if (item.value.hash && _failedHashes.contains(*item.value.hash)) {
            // Moved here to a place whose upload failed: the server copy is the only one.
            AppLog::log(
                QStringLiteral("push: %1 no se borra hasta que su nueva copia se suba").arg(key));
            continue;
        }
        try {
            co_await client->deleteFile(item.value.uuid->text());
            if (self)
                _report(SyncActivity::Kind::deletedOnServer, key);
        } catch (const std::exception&) {
        }
        _checkpoint(self);
        manifest->files.remove(key);
        _hashCache.remove(key);
    }

    // Deepest first, and only folders that hold nothing but what we deleted: the server
    // deletes a folder with everything in it, also files of others not yet pulled here.
    std::vector<QString> gone;
    for (const auto& item : manifest->folders) {
        if (!seenFolders.contains(item.key))
            gone.push_back(item.key);
    }
    std::stable_sort(gone.begin(), gone.end(), [](const QString& a, const QString& b) {
        return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
    });
    for (const QString& key : gone) {
        _checkpoint(self);
        const qint64* found = manifest->folders.find(key);
        if (!found)
            continue;
        const qint64 id = *found;
        bool empty = false;
        bool exists = true;
        try {
            const FolderListing listing = co_await client->folders(id);
            empty = listing.empty();
        } catch (const ApiException&) {
            exists = false; // refused or already gone
        }
        _checkpoint(self);
        if (exists && !empty) {
            AppLog::log(QStringLiteral("push: la carpeta %1 tiene contenido nuevo en el "
                                       "servidor; no se borra")
                            .arg(key));
            sync::makeDirBelow(rootDir, key, nullptr);
            continue;
        }
        if (exists) {
            try {
                co_await client->deleteFolder(id);
            } catch (const std::exception&) {
            }
            _checkpoint(self);
        }
        manifest->folders.remove(key);
        _folderIdByPath.remove(key);
        _folderPathById.remove(id);
    }
}

// A recorded folder whose files are all gone from it, and a new folder in the same parent
// holding the same files (same relative names and contents): the folder was renamed here.
// The server folder is renamed and the records follow, so that no file is uploaded again
// and none deleted. Gives the old paths that a folder tree load made again, empty, which
// the walk then saw: they are gone now.
QCoro::Task<QSet<QString>> SyncEngine::_renameFoldersInPlace(const sync::ScanResult* scan,
                                                             const sync::RecordedFiles* recorded) {
    QPointer<SyncEngine> self(this);
    QSet<QString> renamedAway;
    // New directories (no server folder yet), shallowest first.
    std::vector<QString> fresh;
    for (const sync::ScanEntry& entry : scan->entries) {
        if (entry.isDir && !_folderIdByPath.contains(entry.rel))
            fresh.push_back(entry.rel);
    }
    if (fresh.empty())
        co_return renamedAway; // the usual pass: nothing more to look at
    QSet<QString> walkedDirs;
    QHash<QString, const sync::ScanEntry*> walkedFiles;
    for (const sync::ScanEntry& entry : scan->entries) {
        if (entry.isDir)
            walkedDirs.insert(entry.rel);
        else if (!entry.vanished && entry.error.isEmpty())
            walkedFiles.insert(entry.rel, &entry);
    }
    // Recorded folders none of whose recorded files the walk found where they were.
    // folder -> relative name -> hash
    QHash<QString, QHash<QString, sync::ContentHash>> recordedBelow;
    QSet<QString> stillThere;
    for (const auto& item : manifest->files) {
        const bool found = walkedFiles.contains(item.key) || scan->unchangedAt(*recorded, item.key);
        for (QString dir = sync::parentPath(item.key); !dir.isEmpty();
             dir = sync::parentPath(dir)) {
            if (found)
                stillThere.insert(dir);
            else if (item.value.hash)
                recordedBelow[dir].insert(item.key.mid(dir.size() + 1), *item.value.hash);
        }
    }
    // The parents that lost a recorded folder: only a new folder beside such a one can be
    // its new name. Nothing lost (the usual pass) means nothing to compare.
    QSet<QString> parentsOfGone;
    for (const auto& item : manifest->folders) {
        if (!stillThere.contains(item.key) && recordedBelow.contains(item.key))
            parentsOfGone.insert(sync::parentPath(item.key));
    }
    std::erase_if(
        fresh, [&](const QString& dir) { return !parentsOfGone.contains(sync::parentPath(dir)); });
    if (fresh.empty())
        co_return renamedAway;
    // What the walk found below each remaining new folder, in one sweep over the files
    // (not one sweep per folder: a copied-in tree can bring thousands of new folders).
    const QSet<QString> freshSet(fresh.cbegin(), fresh.cend());
    // folder -> relative name -> hash
    QHash<QString, QHash<QString, sync::ContentHash>> walkedBelow;
    for (auto it = walkedFiles.cbegin(); it != walkedFiles.cend(); ++it) {
        for (QString dir = sync::parentPath(it.key()); !dir.isEmpty();
             dir = sync::parentPath(dir)) {
            if (freshSet.contains(dir))
                walkedBelow[dir].insert(it.key().mid(dir.size() + 1), it.value()->hash);
        }
    }
    std::stable_sort(fresh.begin(), fresh.end(), [](const QString& a, const QString& b) {
        return a.count(QLatin1Char('/')) < b.count(QLatin1Char('/'));
    });
    QStringList done;
    auto client = api;
    for (const QString& to : fresh) {
        if (std::any_of(done.cbegin(), done.cend(),
                        [&](const QString& d) { return sync::isBelow(to, d); }))
            continue;
        const QString parent = sync::parentPath(to);
        const QHash<QString, sync::ContentHash> content = walkedBelow.value(to);
        if (content.isEmpty())
            continue;
        std::optional<QString> from;
        for (const auto& item : manifest->folders) {
            if (sync::parentPath(item.key) == parent && !stillThere.contains(item.key) &&
                recordedBelow.value(item.key) == content) {
                from = item.key;
                break;
            }
        }
        if (!from)
            continue;
        const qint64 id = _folderIdByPath.value(*from, -1);
        if (id < 0)
            continue;
        try {
            co_await client->renameFolder(id, sync::lastSegment(to));
        } catch (const std::exception& e) {
            if (!self)
                throw Interrupted{};
            AppLog::log(QStringLiteral("push: no se pudo renombrar la carpeta %1: %2")
                            .arg(*from, errorText(e)));
            continue; // left to uploads and deletions
        }
        _checkpoint(self);
        AppLog::log(QStringLiteral("push: carpeta renombrada %1 -> %2").arg(*from, to));
        _moveRecordsBelow(*from, to);
        manifest->folders.rename(*from, to);
        _folderIdByPath.remove(*from);
        _folderIdByPath.insert(to, id);
        _folderPathById.insert(id, to);
        manifest->requestSave();
        _report(SyncActivity::Kind::renamed, *from, to);
        done.append(to);
        // A folder tree load may have made the old name again, empty.
        if (walkedDirs.contains(*from)) {
            std::vector<QString> remade{*from};
            for (const QString& dir : walkedDirs) {
                if (sync::isBelow(dir, *from))
                    remade.push_back(dir);
            }
            std::sort(remade.begin(), remade.end(), [](const QString& a, const QString& b) {
                return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
            });
            for (const QString& dir : remade)
                sync::removeDirIfEmpty(_fsPath(dir));
            if (!sync::statPath(_fsPath(*from)).exists) {
                for (const QString& dir : remade)
                    renamedAway.insert(dir);
            }
        }
    }
    co_return renamedAway;
}

// A new file with the content of a recorded file that vanished from the same folder: the
// file was renamed here, and is renamed on the server.
QCoro::Task<bool>
SyncEngine::_renameFileInPlace(const sync::ScanEntry* entry,
                               QHash<sync::ContentHash, QStringList>* missingByHash,
                               ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    const QString to = entry->rel;
    const sync::ContentHash hash = entry->hash;
    auto found = missingByHash->find(hash);
    if (found == missingByHash->end())
        co_return false;
    std::optional<QString> from;
    for (const QString& key : *found) {
        if (sync::parentPath(key) == sync::parentPath(to) && !sync::statPath(_fsPath(key)).exists)
            from = key;
    }
    if (!from)
        co_return false;
    const ManifestEntry recorded = *manifest->files.find(*from);
    co_await _fetchServerHashes(server);
    _checkpoint(self);
    const auto id = server->ids.constFind(*recorded.uuid);
    if (id == server->ids.cend() || server->hashes.value(*recorded.uuid) != hash)
        co_return false; // gone or changed on the server: not a plain rename
    auto client = api;
    try {
        co_await client->renameFile(*id, sync::lastSegment(to));
    } catch (const std::exception& e) {
        if (!self)
            throw Interrupted{};
        AppLog::log(QStringLiteral("push: no se pudo renombrar %1: %2").arg(*from, errorText(e)));
        co_return false;
    }
    _checkpoint(self);
    (*missingByHash)[hash].removeAll(*from);
    manifest->files.remove(*from);
    _hashCache.remove(*from);
    _record(to, ManifestEntry{recorded.uuid, hash, entry->stat.size});
    manifest->requestSave();
    _report(SyncActivity::Kind::renamed, *from, to);
    AppLog::log(QStringLiteral("push: renombrado %1 -> %2").arg(*from, to));
    co_return true;
}

void SyncEngine::_publishHeld() {
    if (state)
        state->setHeldDeletions(_held.size());
}

// The held deletions undone: each file fetched back from the server into its place.
QCoro::Task<> SyncEngine::_restoreHeld() {
    QPointer<SyncEngine> self(this);
    _requireRoot();
    const OrderedMap<QString, ManifestEntry> held = _held;
    for (const auto& item : held) {
        _checkpoint(self);
        const QString rel = item.key;
        const ManifestEntry* recorded = manifest->files.find(rel);
        if (!recorded || !item.value.uuid || recorded->uuid != item.value.uuid)
            continue;
        QString error;
        if (!sync::makeDirBelow(rootDir, sync::parentPath(rel), &error))
            throw Error(error);
        ManifestEntry fetched;
        const auto outcome =
            co_await _download(item.value.uuid->text(), rel, sync::FileStat{},
                               /*noClobber=*/true, &fetched, true, item.value.size);
        _checkpoint(self);
        if (outcome == sync::StagedFile::Commit::Done) {
            _record(rel, fetched);
            _report(SyncActivity::Kind::downloaded, rel);
        }
        _held.remove(rel);
    }
    _held = OrderedMap<QString, ManifestEntry>();
    _publishHeld();
    manifest->requestSave();
}

} // namespace ondrel
