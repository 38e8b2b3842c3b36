// The push: the root folder walked, local changes uploaded, local deletions sent.
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ondrel {

using sync::FileStat;

namespace {

QString shortHash(const std::optional<QString>& hash, const QString& none) {
    return hash ? hash->left(10) : none;
}

QString orNull(const std::optional<QString>& text) {
    return text ? *text : QStringLiteral("null");
}

QString orNull(const std::optional<qint64>& id) {
    return id ? QString::number(*id) : QStringLiteral("null");
}

} // namespace

QCoro::Task<> SyncEngine::_push() {
    QPointer<SyncEngine> self(this);
    if (!_running)
        co_return;
    try {
        _update(SyncStatus::syncing);
        _requireRoot();
        QSet<QString> seenFiles;
        QSet<QString> seenFolders;
        ServerFiles server;
        co_await _scanDirectory(&seenFiles, &seenFolders, &server);
        _requireRoot();
        co_await _deleteVanished(seenFiles, seenFolders, &server);
        co_await manifest->save();
        _checkpoint(self);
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
    const ApiClient::Array all = co_await client->allFiles();
    _checkpoint(self);
    for (const auto& value : all) {
        const auto& record = json::asObject(value, QStringLiteral("el archivo"));
        const auto uuid = json::optText(record, "uuid");
        if (!uuid)
            continue;
        server->uuids.insert(*uuid);
        if (const auto hash = json::optText(record, "hash_sha256"))
            server->hashes.insert(*uuid, *hash);
    }
    server->fetched = true;
}

QCoro::Task<> SyncEngine::_scanDirectory(QSet<QString>* seenFiles, QSet<QString>* seenFolders,
                                         ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    // The walk, the stat of every entry and the hashing of files the cache cannot vouch
    // for run on the thread pool; the decisions below need no further disk access.
    auto walking = QtConcurrent::run([root = rootDir, cache = _hashCache, cancel = _cancel] {
        return sync::scanTree(root, cache, cancel.get());
    });
    sync::ScanResult scan = co_await walking;
    _checkpoint(self);
    if (scan.cancelled)
        throw Interrupted{};
    if (!scan.error.isEmpty())
        throw Error(scan.error);
    seenFiles->reserve(qsizetype(scan.entries.size()));
    int sinceYield = 0;
    for (sync::ScanEntry& entry : scan.entries) {
        if (++sinceYield == 4000) {
            // A large unchanged tree needs no wait at all; let the window breathe anyway.
            sinceYield = 0;
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
        _checkpoint(self);
        if (entry.isDir) {
            if (!_folderIdByPath.contains(entry.rel)) {
                co_await _ensureFolder(entry.rel);
                _checkpoint(self);
            }
            seenFolders->insert(entry.rel);
            continue;
        }
        seenFiles->insert(entry.rel);
        if (entry.vanished)
            continue;
        if (entry.error.isEmpty()) {
            if (entry.hashedNow && entry.stable)
                _hashCache.store(entry.rel, entry.stat, entry.hash, entry.hashedAtNs);
            const ManifestEntry* e = manifest->files.find(entry.rel);
            if (e && e->hash == entry.hash)
                continue;
        }
        co_await _pushFile(std::move(entry), server);
        _checkpoint(self);
    }
}

QCoro::Task<> SyncEngine::_pushFile(sync::ScanEntry entry, ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    const QString& rel = entry.rel;
    if (!entry.error.isEmpty())
        throw Error(QStringLiteral("No se pudo leer \"%1\": %2").arg(_fsPath(rel), entry.error));
    if (_busyPaths.contains(rel))
        co_return;
    std::optional<ManifestEntry> e;
    if (const ManifestEntry* found = manifest->files.find(rel))
        e = *found;
    if (e && e->hash == entry.hash)
        co_return;

    std::optional<QString> serverHash;
    bool onServer = false;
    if (e && e->uuid) {
        co_await _fetchServerHashes(server);
        _checkpoint(self);
        onServer = server->uuids.contains(*e->uuid);
        if (const auto it = server->hashes.constFind(*e->uuid); it != server->hashes.cend())
            serverHash = *it;
    }
    AppLog::log(QStringLiteral("push: cambio en %1 (local=%2, manifest=%3, server=%4)")
                    .arg(rel, entry.hash.left(10),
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
        co_await _upload(rel, e->uuid, folderId);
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
    const ApiClient::Object created = co_await client->createFolder(name, parentId);
    _checkpoint(self);
    const qint64 id = json::requireInt(created, "id");
    _folderIdByPath.insert(relPath, id);
    manifest->folders.insert(relPath, id);
    _folderPathById.insert(id, relPath);
}

QCoro::Task<> SyncEngine::_upload(QString relPath, std::optional<QString> fileUuid,
                                  std::optional<qint64> folderId) {
    QPointer<SyncEngine> self(this);
    const QPointer<SyncState> counter = state;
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
        basis.knownHash = *known;
    }
    if (fileUuid) {
        basis.cursor = manifest->cursor;
        if (const ManifestEntry* e = manifest->files.find(relPath))
            basis.baseHash = e->hash;
    }
    if (counter)
        counter->addPending(1);
    sync::UploadOutcome sent;
    try {
        QFuture<sync::UploadOutcome> uploading =
            _uploads->upload(path, size, sync::lastSegment(relPath), folderId, fileUuid, _cancel,
                             {}, std::move(basis));
        sent = co_await uploading;
    } catch (...) {
        if (counter)
            counter->addPending(-1);
        throw;
    }
    if (counter)
        counter->addPending(-1);
    if (!self)
        throw Interrupted{};
    using Result = sync::UploadOutcome::Result;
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
    std::optional<QString> uuid = json::optText(sent.record, "uuid");
    if (!uuid)
        uuid = fileUuid;
    _record(relPath, ManifestEntry{uuid, sent.hash, size});
    _report(SyncActivity::Kind::uploaded, relPath);
    // Written at once (coalesced with other saves): a crash before the end of the push
    // must not make the next run upload the file a second time as a new one.
    manifest->requestSave();
}

QCoro::Task<> SyncEngine::_deleteVanished(QSet<QString> seenFiles, QSet<QString> seenFolders,
                                          ServerFiles* server) {
    QPointer<SyncEngine> self(this);
    auto client = api;
    for (const QString& key : manifest->files.keys()) {
        if (seenFiles.contains(key) || _busyPaths.contains(key))
            continue;
        _checkpoint(self);
        const ManifestEntry* found = manifest->files.find(key);
        if (!found)
            continue;
        const ManifestEntry e = *found;
        // The scan never sees these names; their absence says nothing about a deletion.
        if (!sync::isIgnoredName(sync::lastSegment(key)) && e.uuid) {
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
                try {
                    co_await client->deleteFile(*e.uuid);
                    if (self)
                        _report(SyncActivity::Kind::deletedOnServer, key);
                } catch (const std::exception&) {
                }
                _checkpoint(self);
            }
        }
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
            const ApiClient::Object listing = co_await client->folders(id);
            const auto* files = json::optArray(listing, "files");
            const auto* folders = json::optArray(listing, "folders");
            empty = (!files || files->empty()) && (!folders || folders->empty());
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

} // namespace ondrel
