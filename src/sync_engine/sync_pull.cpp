// The pull: the server's folder tree and change feed applied to the root folder.
//
// Nothing here destroys local content that the server does not have: a local file is
// hashed before it is replaced or deleted, and one whose content is neither the recorded
// nor the incoming version is kept (as a conflict copy, or as a file of its own).
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"
#include "sync_engine/server/folder_paths.h"
#include "sync_engine/server/transfer_slots.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace ondrel {

using sync::FileStat;
using sync::StagedFile;

namespace {

int depth(const QString& rel) {
    return int(rel.count(QLatin1Char('/')));
}

QString rebase(const QString& rel, const QString& from, const QString& to) {
    return to + rel.mid(from.size());
}

} // namespace

// ---------------------------------------------------------------- folder tree

std::optional<QString>
SyncEngine::_resolveFolderPath(qint64 id, const OrderedMap<qint64, TreeNode>& tree,
                               QHash<qint64, std::optional<QString>>& resolved) {
    if (const auto it = resolved.constFind(id); it != resolved.cend())
        return *it;
    if (!tree.contains(id))
        return std::nullopt;
    // Walk up to a folder already resolved, the top level, or trouble; then come back down.
    std::vector<qint64> chain;
    QSet<qint64> onChain;
    std::optional<QString> base; // path of the folder above the chain; empty = top level
    bool blocked = false;        // the chain cannot get a path
    qint64 current = id;
    for (;;) {
        if (const auto it = resolved.constFind(current); it != resolved.cend()) {
            if (!*it)
                blocked = true;
            else
                base = **it;
            break;
        }
        const TreeNode* node = tree.find(current);
        if (!node) {
            base = QString(); // the parent is not in the tree: top level
            break;
        }
        if (onChain.contains(current)) {
            blocked = true; // the parent chain comes back to itself
            break;
        }
        chain.push_back(current);
        onChain.insert(current);
        if (!sync::isSafeSegment(node->name)) {
            blocked = true;
            break;
        }
        if (!node->parent) {
            base = QString();
            break;
        }
        current = *node->parent;
    }
    if (blocked) {
        for (qint64 c : chain)
            resolved.insert(c, std::nullopt);
        return std::nullopt;
    }
    QString path = *base;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path = sync::joinPath(path, tree.find(*it)->name);
        resolved.insert(*it, path);
    }
    return resolved.value(id);
}

QCoro::Task<> SyncEngine::_loadFolderTree() {
    QPointer<SyncEngine> self(this);
    _requireRoot();
    auto client = api;
    const std::vector<RemoteFolder> records = co_await client->folderTree();
    _checkpoint(self);

    OrderedMap<qint64, TreeNode> tree;
    for (const RemoteFolder& record : records) {
        if (!record.name)
            throw TypeError(QStringLiteral("Respuesta inesperada del servidor: falta \"name\""));
        tree.insert(record.id, TreeNode{*record.name, record.parentId});
    }
    QHash<qint64, std::optional<QString>> resolved;
    QHash<qint64, QString> pathById;
    OrderedMap<QString, qint64> idByPath;
    for (const auto& item : tree) {
        if (const auto path = _resolveFolderPath(item.key, tree, resolved)) {
            pathById.insert(item.key, *path);
            idByPath.insert(*path, item.key);
        }
    }

    // Folders renamed or moved on the server since the last tree we saw: the local
    // directory and the records below it follow, shallowest first, so that a later push
    // neither uploads them again nor deletes them on the server.
    // The old paths are indexed by prefix: a move rebases the folders below it without
    // walking the whole tree.
    sync::FolderPaths oldPaths;
    for (const auto& item : manifest->folders)
        oldPaths.insert(item.value, item.key);
    std::vector<std::pair<qint64, QString>> moves;
    for (auto it = pathById.cbegin(); it != pathById.cend(); ++it) {
        const auto old = oldPaths.path(it.key());
        if (old && *old != it.value())
            moves.emplace_back(it.key(), it.value());
    }
    std::stable_sort(moves.begin(), moves.end(), [](const auto& a, const auto& b) {
        return depth(a.second) < depth(b.second);
    });
    for (const auto& [id, to] : moves) {
        const QString from = oldPaths.path(id).value_or(QString());
        if (from == to)
            continue;
        if (_moveFolderLocally(from, to))
            oldPaths.move(from, to);
    }

    _folderPathById = pathById;
    _folderIdByPath.clear();
    for (const auto& item : idByPath)
        _folderIdByPath.insert(item.key, item.value);
    manifest->folders = idByPath;
    co_await manifest->save();
    _checkpoint(self);

    std::vector<QString> paths;
    paths.reserve(size_t(idByPath.size()));
    for (const auto& item : idByPath)
        paths.push_back(item.key);
    auto creating = QtConcurrent::run([root = rootDir, paths = std::move(paths)] {
        for (const QString& rel : paths)
            sync::makeDirBelow(root, rel, nullptr);
    });
    co_await creating;
    _checkpoint(self);
}

// Moves the directory `from` to `to` when only `from` exists, and the records below it
// with it (also when neither exists). Returns whether the records moved.
bool SyncEngine::_moveFolderLocally(const QString& from, const QString& to) {
    if (from == to || sync::isBelow(to, from))
        return false;
    const QString source = _fsPath(from);
    const QString target = _fsPath(to);
    const FileStat a = sync::statPath(source);
    const FileStat b = sync::statPath(target);
    bool follow = false;
    if (a.isDir && !b.exists) {
        QString error;
        follow = sync::makeDirBelow(rootDir, sync::parentPath(to), &error) &&
                 QDir().rename(source, target);
        if (!follow)
            AppLog::log(QStringLiteral("pull: no se pudo mover \"%1\" a \"%2\"").arg(from, to));
    } else if (!a.exists && (!b.exists || b.isDir)) {
        // Nothing to move, or moved already (a run that ended before its records were
        // saved): the records follow.
        follow = true;
    }
    if (!follow)
        return false;
    _moveRecordsBelow(from, to);
    return true;
}

// Every record strictly below folder `from` moves below `to`. The records are found through
// the manifest's index of paths: the cost follows what moves, not what is recorded.
void SyncEngine::_moveRecordsBelow(const QString& from, const QString& to) {
    const QString prefix = from + QLatin1Char('/');
    _foldedIndexBuilt = false;
    for (const QString& key : manifest->files.keysWithPrefix(prefix)) {
        const QString moved = rebase(key, from, to);
        const ManifestEntry* e = manifest->files.find(key);
        if (e && e->uuid) {
            const auto indexed = _uuidIndex.find(*e->uuid);
            if (indexed != _uuidIndex.end() && *indexed == key)
                *indexed = moved;
        }
        manifest->files.rename(key, moved);
        _hashCache.rename(key, moved);
    }
    for (const QString& key : manifest->folders.keysWithPrefix(prefix)) {
        const qint64 id = *manifest->folders.find(key);
        const QString moved = rebase(key, from, to);
        manifest->folders.rename(key, moved);
        if (_folderIdByPath.value(key, -1) == id) {
            _folderIdByPath.remove(key);
            _folderIdByPath.insert(moved, id);
        }
        if (_folderPathById.value(id) == key)
            _folderPathById.insert(id, moved);
    }
}

// ---------------------------------------------------------------- change feed

// Downloads of the running pull that land beside it: each holds the place in the feed
// that the cursor may not pass until the download has landed.
struct SyncEngine::PullQueue {
    struct Unfinished {
        qint64 before = 0; // the cursor just before its event
        qint64 eventId = 0;
        QString uuid;
        std::optional<DownloadFailed> failure; // absent: stopped
    };
    std::shared_ptr<sync::TransferSlots> slots;
    qint64 before = 0;              // the cursor before the event being applied
    qint64 eventId = 0;             // the event being applied
    std::multiset<qint64> inFlight; // the cursor before each download under way
    QSet<QString> paths;            // where those downloads land
    std::vector<Unfinished> unfinished;
    // Landed files are recorded in the feed's order: one that lands before an earlier one
    // waits for it, so that the records come out the same however many run at once.
    quint64 launched = 0;
    std::set<quint64> running;
    std::map<quint64, std::function<void()>> landed;

    void recordInOrder() {
        while (!landed.empty() && (running.empty() || landed.begin()->first < *running.begin())) {
            const std::function<void()> record = std::move(landed.begin()->second);
            landed.erase(landed.begin());
            record();
        }
    }

    // How far the cursor may go when the feed has been applied up to `c`.
    qint64 safe(qint64 c) const {
        if (!inFlight.empty())
            c = std::min(c, *inFlight.begin());
        for (const Unfinished& u : unfinished)
            c = std::min(c, u.before);
        return c;
    }
};

QCoro::Task<> SyncEngine::_pull() {
    QPointer<SyncEngine> self(this);
    _update(SyncStatus::syncing);
    _requireRoot();
    _uuidIndex.clear(); // built when an event first needs it
    _uuidIndexBuilt = false;
    _foldedIndexBuilt = false;
    qint64 c = manifest->cursor;
    auto client = api;
    int sinceSave = 0;
    // New files (nothing at their place yet) are fetched beside the feed, up to
    // `parallelTransfers` at once; every other event is applied in the feed's order.
    auto queue = std::make_shared<PullQueue>();
    queue->slots = std::make_shared<sync::TransferSlots>(parallelTransfers);
    // On a volume that takes two names for one, where a file lands depends on the files
    // already there: those downloads go one after the other.
    if (parallelTransfers > 1 && !_folding.folds())
        _pullQueue = queue;
    std::exception_ptr ended;
    bool interrupted = false;
    try {
        for (;;) {
            const std::vector<ChangeEvent> events = co_await client->changes(c);
            _checkpoint(self);
            // Only the latest event of a file in this page is applied: a file edited ten
            // times is fetched once, and one deleted later is not fetched at all.
            QHash<QString, size_t> latest;
            for (size_t i = 0; i < events.size(); ++i) {
                if (const auto uuid = events[i].fileUuid())
                    latest.insert(*uuid, i);
            }
            for (size_t index = 0; index < events.size(); ++index) {
                const ChangeEvent& event = events[index];
                const qint64 eventId = event.id;
                const auto uuid = event.fileUuid();
                const bool superseded = uuid && latest.value(*uuid) != index;
                if (!uuid && !superseded && queue->slots->running() > 0) {
                    // A folder event may move or remove the place where files are landing.
                    co_await queue->slots->drained();
                    _checkpoint(self);
                }
                queue->before = c;
                queue->eventId = eventId;
                std::optional<DownloadFailed> failed;
                try {
                    if (!superseded)
                        co_await _applyEvent(event);
                } catch (const DownloadFailed& e) {
                    if (!self)
                        throw Interrupted{};
                    failed = e;
                } catch (const std::exception& e) {
                    if (!self)
                        throw Interrupted{};
                    AppLog::log(QStringLiteral("pull: evento %1 no aplicado: %2")
                                    .arg(eventId)
                                    .arg(errorText(e)));
                }
                _checkpoint(self);
                if (failed)
                    queue->unfinished.push_back(
                        PullQueue::Unfinished{c, eventId, uuid.value_or(QString()), failed});
                c = eventId;
                if (!queue->unfinished.empty()) {
                    co_await _settleDownloads(queue, c);
                    _checkpoint(self);
                }
                if (++sinceSave == eventsPerSave) {
                    // A crash later in a long feed does not replay what was applied; the
                    // files under way land first, so that the place saved is this event.
                    sinceSave = 0;
                    co_await _settleDownloads(queue, c);
                    _checkpoint(self);
                    manifest->cursor = queue->safe(c);
                    co_await manifest->save();
                    _checkpoint(self);
                }
            }
            // The next page may delete or move what this one is still fetching.
            co_await _settleDownloads(queue, c);
            _checkpoint(self);
            if (events.size() < size_t(ApiClient::changesLimit))
                break;
        }
    } catch (const Interrupted&) {
        interrupted = true;
        ended = std::current_exception();
    } catch (...) {
        ended = std::current_exception();
    }
    // Stopped or failed: the downloads under way end first (a stop ends them between
    // two blocks, before anything is put in place).
    co_await queue->slots->drained();
    if (self)
        _pullQueue.reset();
    if (ended) {
        if (interrupted && self) {
            // What was applied is kept, and so is the place reached.
            manifest->cursor = queue->safe(c);
            manifest->requestSave();
        }
        std::rethrow_exception(ended);
    }
    _checkpoint(self);
    manifest->cursor = c;
    co_await manifest->save();
    _checkpoint(self);
    _update(SyncStatus::synced);
}

// Waits for the downloads under way. A download that did not land keeps the cursor before
// its event, and the pull ends there, unless a later event of the same file (on the next
// page) takes its place.
QCoro::Task<> SyncEngine::_settleDownloads(std::shared_ptr<PullQueue> queue, qint64 c) {
    QPointer<SyncEngine> self(this);
    co_await queue->slots->drained();
    _checkpoint(self);
    if (queue->unfinished.empty())
        co_return;
    auto client = api;
    std::vector<PullQueue::Unfinished> stay;
    for (const PullQueue::Unfinished& u : queue->unfinished) {
        bool replaced = false;
        if (u.failure && !u.uuid.isEmpty()) {
            const std::vector<ChangeEvent> after = co_await client->changes(u.eventId);
            _checkpoint(self);
            for (const ChangeEvent& later : after) {
                if (later.fileUuid() == u.uuid)
                    replaced = true;
            }
        }
        if (!replaced)
            stay.push_back(u);
    }
    queue->unfinished = stay;
    if (stay.empty())
        co_return;
    const auto first =
        std::min_element(stay.cbegin(), stay.cend(),
                         [](const auto& a, const auto& b) { return a.before < b.before; });
    const DownloadFailed failure =
        first->failure ? *first->failure : DownloadFailed(QStringLiteral("descarga interrumpida"));
    // The place stays before this event: the next pull fetches it again.
    AppLog::log(
        QStringLiteral("pull: evento %1 pendiente: %2").arg(first->eventId).arg(failure.text()));
    manifest->cursor = queue->safe(c);
    co_await manifest->save();
    _checkpoint(self);
    throw failure;
}

// A new file of the feed fetched in a transfer place of its own, then recorded.
QCoro::Task<> SyncEngine::_downloadQueued(std::shared_ptr<PullQueue> queue, QString relPath,
                                          QString uuid, qint64 size, qint64 before,
                                          qint64 eventId) {
    QPointer<SyncEngine> self(this);
    const quint64 sequence = queue->launched++;
    queue->running.insert(sequence);
    bool landed = false;
    std::optional<DownloadFailed> failed;
    try {
        ManifestEntry entry;
        QCoro::Task<StagedFile::Commit> downloading =
            _download(uuid, relPath, FileStat{}, false, &entry, true, size);
        const StagedFile::Commit outcome = co_await std::move(downloading);
        landed = true;
        if (self && outcome == StagedFile::Commit::TargetChanged) {
            AppLog::log(QStringLiteral("pull: evento %1 no aplicado: \"%2\" cambió durante la "
                                       "descarga; se conserva")
                            .arg(eventId)
                            .arg(_fsPath(relPath)));
        } else if (self) {
            queue->landed.insert({sequence, [this, relPath, entry] {
                                      _record(relPath, entry);
                                      _report(SyncActivity::Kind::downloaded, relPath);
                                  }});
        }
    } catch (const DownloadFailed& e) {
        failed = e;
    } catch (const Interrupted&) {
    } catch (const std::exception& e) {
        landed = true; // as an event that cannot be applied: passed over
        AppLog::log(
            QStringLiteral("pull: evento %1 no aplicado: %2").arg(eventId).arg(errorText(e)));
    }
    if (const auto it = queue->inFlight.find(before); it != queue->inFlight.end())
        queue->inFlight.erase(it);
    queue->paths.remove(relPath);
    queue->running.erase(sequence);
    if (!landed)
        queue->unfinished.push_back(PullQueue::Unfinished{before, eventId, uuid, failed});
    if (self)
        queue->recordInOrder();
}

QCoro::Task<> SyncEngine::_applyEvent(ChangeEvent event) {
    if (event.error)
        throw TypeError(*event.error);
    if (event.isFolderEvent())
        co_await _applyFolderEvent(event);
    else
        co_await _applyFileEvent(event);
}

void SyncEngine::_record(const QString& relPath, ManifestEntry entry) {
    const ManifestEntry* before = manifest->files.find(relPath);
    if (before && before->uuid == entry.uuid && !entry.serverName)
        entry.serverName = before->serverName; // still kept here under another name
    if (!before && _foldedIndexBuilt)
        _foldedIndex.insert(_folding.key(relPath), relPath);
    if (entry.uuid && _uuidIndexBuilt) {
        const auto it = _uuidIndex.constFind(*entry.uuid);
        if (it == _uuidIndex.cend() || !manifest->files.contains(*it))
            _uuidIndex.insert(*entry.uuid, relPath);
    }
    manifest->files.insert(relPath, std::move(entry));
}

// The first path recorded with the uuid, other than `except`. The index is built once per
// pull and kept up to date by _record; a hit is checked against the manifest.
std::optional<QString> SyncEngine::_pathOfUuid(const QString& uuid, const QString& except) {
    if (!_uuidIndexBuilt) {
        _uuidIndex.clear();
        for (const auto& item : manifest->files) {
            if (item.value.uuid && !_uuidIndex.contains(*item.value.uuid))
                _uuidIndex.insert(*item.value.uuid, item.key);
        }
        _uuidIndexBuilt = true;
    }
    const auto it = _uuidIndex.constFind(uuid);
    if (it == _uuidIndex.cend())
        return std::nullopt;
    if (*it != except) {
        const ManifestEntry* e = manifest->files.find(*it);
        if (e && e->uuid == uuid)
            return *it;
    }
    for (const auto& item : manifest->files) { // the index was out of date
        if (item.key != except && item.value.uuid == uuid)
            return item.key;
    }
    return std::nullopt;
}

QCoro::Task<> SyncEngine::_applyFileEvent(ChangeEvent event) {
    QPointer<SyncEngine> self(this);
    const auto& name = event.name;
    const auto& uuid = event.uuid;
    const auto& hash = event.hash;
    if (!name || !uuid)
        co_return;
    _refusedNames.remove(*uuid);
    // A name that could leave its folder is never used; names the push ignores are never
    // fetched, so the push cannot take them for local deletions.
    if (sync::isIgnoredName(*name))
        co_return;
    if (!sync::isSafeSegment(*name)) {
        if (!event.isDeletion()) {
            // Not written here, but said: the state and the activity list name it.
            _refusedNames.insert(*uuid, *name);
            _report(SyncActivity::Kind::error, *name, {}, refusedNameText());
        }
        co_return;
    }
    const auto& folderId = event.folderId;
    QString rel = *name;
    if (folderId) {
        if (const auto it = _folderPathById.constFind(*folderId); it != _folderPathById.cend())
            rel = sync::joinPath(*it, *name);
    }
    if (rel == sync::rootMarkerName())
        co_return;
    if (const auto queue = _pullQueue; queue && queue->paths.contains(rel)) {
        // A file is still landing at this place: it lands first.
        co_await queue->slots->drained();
        _checkpoint(self);
    }
    if (event.isDeletion()) {
        co_await _applyFileDeleted(rel, *uuid);
        co_return;
    }
    // On a volume that takes two names for one, the file may be kept under another name.
    const QString serverRel = rel;
    rel = co_await _placeFor(serverRel, *uuid);
    _checkpoint(self);
    auto named = [&] {
        const ManifestEntry* e = manifest->files.find(rel);
        const std::optional<QString> serverName =
            rel == serverRel ? std::nullopt : std::optional<QString>(*name);
        if (e && e->uuid == uuid && e->serverName != serverName) {
            ManifestEntry entry = *e;
            entry.serverName = serverName;
            manifest->files.insert(rel, std::move(entry));
        }
    };

    // A recorded file that is missing here was deleted here: the push sends that deletion,
    // and the same version coming back through the feed must not bring the file back.
    auto upToDate = [&] {
        const ManifestEntry* e = manifest->files.find(rel);
        return e && e->uuid == uuid && e->hash == hash;
    };
    if (upToDate()) {
        named();
        co_return;
    }
    // The same server file recorded under another path: renamed or moved on the server.
    const ManifestEntry* e = manifest->files.find(rel);
    if (!(e && e->uuid == uuid)) {
        if (const auto from = _pathOfUuid(*uuid, rel)) {
            co_await _followFileMove(*from, rel, *uuid);
            _checkpoint(self);
            if (upToDate()) {
                named();
                co_return;
            }
        }
    }
    co_await _fetchInto(rel, *uuid, hash, event.size);
    _checkpoint(self);
    named();
}

QCoro::Task<> SyncEngine::_followFileMove(QString from, QString to, QString uuid) {
    QPointer<SyncEngine> self(this);
    const FileStat source = sync::statPath(_fsPath(from));
    if (!source.isFile) {
        manifest->files.remove(from);
        co_return;
    }
    const sync::HashResult local = co_await _hashLocal(from);
    _checkpoint(self);
    const ManifestEntry* e = manifest->files.find(from);
    if (!e || e->uuid != uuid)
        co_return;
    if (!e->hash || *e->hash != local.hash) {
        // Edited here since the last sync: it stays as a file of its own, which the next
        // push uploads as a new server file.
        manifest->files.remove(from);
        AppLog::log(QStringLiteral("pull: \"%1\" se movió en el servidor a \"%2\"; se conserva "
                                   "la copia local con cambios")
                        .arg(from, to));
        co_return;
    }
    const QString target = _fsPath(to);
    if (!sync::statPath(target).exists &&
        sync::makeDirBelow(rootDir, sync::parentPath(to), nullptr) &&
        sync::moveNoClobber(_fsPath(from), target, local.stat)) {
        manifest->files.rename(from, to);
        _uuidIndex.insert(uuid, to);
        _hashCache.remove(from);
        _report(SyncActivity::Kind::renamed, from, to);
        co_return;
    }
    // Something already sits at the new place; the old copy holds nothing the server lacks.
    if (sync::removeIfUnchanged(_fsPath(from), local.stat))
        manifest->files.remove(from);
}

QCoro::Task<> SyncEngine::_applyFileDeleted(QString relPath, QString uuid) {
    QPointer<SyncEngine> self(this);
    QString rel = relPath;
    const ManifestEntry* e = manifest->files.find(rel);
    if (!e || e->uuid != uuid) {
        // Only a file recorded as this server file is ever deleted here.
        const auto other = _pathOfUuid(uuid, QString());
        if (!other)
            co_return;
        rel = *other;
    }
    const FileStat st = sync::statPath(_fsPath(rel));
    if (!st.isFile) {
        manifest->files.remove(rel);
        co_return;
    }
    const sync::HashResult local = co_await _hashLocal(rel);
    _checkpoint(self);
    e = manifest->files.find(rel);
    if (!e || e->uuid != uuid)
        co_return;
    if (e->hash && *e->hash == local.hash && sync::removeIfUnchanged(_fsPath(rel), local.stat)) {
        manifest->files.remove(rel);
        _hashCache.remove(rel);
        _report(SyncActivity::Kind::deleted, rel);
        co_return;
    }
    // Changed here since the last sync: kept, no longer tied to the deleted server file;
    // the next push uploads it as a new one.
    manifest->files.remove(rel);
    AppLog::log(QStringLiteral("pull: \"%1\" se borró en el servidor; se conserva la copia "
                               "local con cambios")
                    .arg(rel));
}

QCoro::Task<> SyncEngine::_fetchInto(QString relPath, QString uuid,
                                     std::optional<QString> incomingHash, qint64 size) {
    QPointer<SyncEngine> self(this);
    const QString path = _fsPath(relPath);
    const FileStat st = sync::statPath(path);
    std::optional<FileStat> expected = FileStat{};
    if (st.exists) {
        if (!st.isFile)
            throw Error(QStringLiteral("\"%1\" existe y no es un archivo").arg(path));
        const sync::HashResult local = co_await _hashLocal(relPath);
        _checkpoint(self);
        if (incomingHash && *incomingHash == local.hash) {
            // Already the server's content: nothing to fetch.
            _record(relPath, ManifestEntry{uuid, local.hash, local.stat.size});
            co_return;
        }
        // Fetched first, then compared: an event read again after the file moved on (a feed
        // replayed over a folder that holds the files) names an older version than the
        // server sends, and the local file may well be what the server holds now.
        const auto staged = co_await _fetchStaged(uuid, relPath, true, size);
        _checkpoint(self);
        if (staged->hash() == local.hash) {
            staged->discard();
            _record(relPath, ManifestEntry{uuid, local.hash, local.stat.size});
            co_return;
        }
        const ManifestEntry* e = manifest->files.find(relPath);
        if (!(e && e->hash && *e->hash == local.hash)) {
            // Content the server does not have (edited since the last sync, or never
            // synced): kept as a conflict copy before the server's version takes its place.
            const QString copy = co_await _keepConflictCopy(relPath);
            _checkpoint(self);
            _announceConflict(relPath, copy);
        }
        ManifestEntry entry;
        const auto outcome =
            co_await _commitStaged(staged, uuid, relPath, local.stat, false, &entry);
        _checkpoint(self);
        if (outcome == StagedFile::Commit::TargetChanged)
            throw Error(QStringLiteral("\"%1\" cambió durante la descarga; se conserva").arg(path));
        _record(relPath, entry);
        _report(SyncActivity::Kind::downloaded, relPath);
        co_return;
    }
    QString error;
    if (!sync::makeDirBelow(rootDir, sync::parentPath(relPath), &error))
        throw Error(error);
    if (const auto queue = _pullQueue) {
        const bool light = sync::TransferSlots::isLight(size);
        co_await queue->slots->vacancy(light);
        _checkpoint(self);
        const qint64 before = queue->before;
        const qint64 eventId = queue->eventId;
        queue->inFlight.insert(before);
        queue->paths.insert(relPath);
        sync::TransferSlots::start(
            queue->slots,
            [=, this] { return _downloadQueued(queue, relPath, uuid, size, before, eventId); },
            light);
        co_return;
    }
    ManifestEntry entry;
    const auto outcome = co_await _download(uuid, relPath, expected, false, &entry, true, size);
    _checkpoint(self);
    if (outcome == StagedFile::Commit::TargetChanged)
        throw Error(QStringLiteral("\"%1\" cambió durante la descarga; se conserva").arg(path));
    _record(relPath, entry);
    _report(SyncActivity::Kind::downloaded, relPath);
}

// ---------------------------------------------------------------- folder events

QCoro::Task<> SyncEngine::_applyFolderEvent(ChangeEvent event) {
    QPointer<SyncEngine> self(this);
    const auto& id = event.folder;
    const auto& name = event.name;
    if (!id || !name)
        co_return;
    if (event.isDeletion()) {
        const auto it = _folderPathById.constFind(*id);
        if (it == _folderPathById.cend())
            co_return;
        const QString path = *it;
        co_await _removeFolderLocally(path);
        _checkpoint(self);
        _folderPathById.remove(*id);
        _folderIdByPath.remove(path);
        manifest->folders.remove(path);
        co_return;
    }
    if (!sync::isSafeSegment(*name))
        co_return;
    const auto& parentId = event.parentId;
    QString newPath = *name;
    if (parentId) {
        if (const auto it = _folderPathById.constFind(*parentId); it != _folderPathById.cend())
            newPath = sync::joinPath(*it, *name);
    }
    const auto oldIt = _folderPathById.constFind(*id);
    const std::optional<QString> oldPath =
        oldIt == _folderPathById.cend() ? std::nullopt : std::optional<QString>(*oldIt);
    const bool moved = oldPath && *oldPath != newPath;
    if (moved) {
        _moveFolderLocally(*oldPath, newPath);
        _folderIdByPath.remove(*oldPath);
        manifest->folders.remove(*oldPath);
    }
    if (!oldPath)
        sync::makeDirBelow(rootDir, newPath, nullptr);
    _folderPathById.insert(*id, newPath);
    _folderIdByPath.insert(newPath, *id);
    manifest->folders.insert(newPath, *id);
    // The records of a moved folder go to disk with it within a second (one write for a
    // run of renames); a run that ends before finds the folder moved and counts the move as
    // done (_moveFolderLocally).
    if (moved)
        manifest->requestSave();
}

// The server deleted the folder: what was synced goes; files with content the server
// never had stay (their records dropped, so the push uploads them again as new files).
QCoro::Task<> SyncEngine::_removeFolderLocally(QString relPath) {
    QPointer<SyncEngine> self(this);
    const QString dir = _fsPath(relPath);
    if (!sync::statPath(dir).isDir)
        co_return;
    if (QDir().rmdir(dir))
        co_return;
    QHash<QString, sync::ContentHash> recorded;
    for (const QString& key : manifest->files.keysWithPrefix(relPath + QLatin1Char('/'))) {
        if (const ManifestEntry* e = manifest->files.find(key); e && e->hash)
            recorded.insert(key.mid(relPath.size() + 1), *e->hash);
    }
    struct Outcome {
        QString error;
        QStringList kept;
    };
    auto removing = QtConcurrent::run([dir, recorded, cancel = _cancel]() -> Outcome {
        Outcome out;
        const sync::HashCache none;
        const sync::ScanResult scan = sync::scanTree(dir, none, cancel.get());
        if (!scan.error.isEmpty() || scan.cancelled) {
            out.error = scan.cancelled ? QStringLiteral("cancelado") : scan.error;
            return out;
        }
        for (const auto& entry : scan.entries) {
            if (entry.isDir)
                continue;
            const QString path = dir + QLatin1Char('/') + entry.rel;
            const auto it = recorded.constFind(entry.rel);
            if (!entry.vanished && entry.error.isEmpty() && it != recorded.cend() &&
                *it == entry.hash && sync::removeIfUnchanged(path, entry.stat))
                continue;
            if (!entry.vanished)
                out.kept.append(entry.rel);
        }
        for (auto it = scan.entries.rbegin(); it != scan.entries.rend(); ++it) {
            if (it->isDir)
                sync::removeDirIfEmpty(dir + QLatin1Char('/') + it->rel);
        }
        sync::removeDirIfEmpty(dir);
        return out;
    });
    const Outcome outcome = co_await removing;
    _checkpoint(self);
    if (!outcome.error.isEmpty())
        throw Error(outcome.error);
    for (const QString& kept : outcome.kept) {
        const QString rel = sync::joinPath(relPath, kept);
        if (manifest->files.remove(rel))
            _hashCache.remove(rel);
    }
    if (!outcome.kept.isEmpty())
        AppLog::log(QStringLiteral("pull: la carpeta \"%1\" se borró en el servidor; se "
                                   "conservan %2 archivos con cambios locales")
                        .arg(relPath)
                        .arg(outcome.kept.size()));
}

// ---------------------------------------------------------------- local files

QCoro::Task<sync::HashResult> SyncEngine::_hashLocal(QString relPath) {
    QPointer<SyncEngine> self(this);
    const QString path = _fsPath(relPath);
    const FileStat st = sync::statPath(path);
    if (const auto known = _hashCache.lookup(relPath, st)) {
        sync::HashResult result;
        result.hash = *known;
        result.stat = st;
        result.stable = true;
        co_return result;
    }
    auto hashing =
        QtConcurrent::run([path, cancel = _cancel] { return sync::hashFile(path, cancel.get()); });
    sync::HashResult result = co_await hashing;
    _checkpoint(self);
    if (result.hash.isEmpty())
        throw Error(QStringLiteral("No se pudo leer \"%1\": %2").arg(path, result.error));
    _hashCache.store(relPath, result);
    co_return result;
}

QCoro::Task<StagedFile::Commit> SyncEngine::_download(QString uuid, QString relPath,
                                                      std::optional<FileStat> expected,
                                                      bool noClobber, ManifestEntry* recorded,
                                                      bool partOfPass, qint64 expectedSize) {
    QPointer<SyncEngine> self(this);
    const auto staged = co_await _fetchStaged(uuid, relPath, partOfPass, expectedSize);
    if (!self)
        throw Interrupted{};
    co_return co_await _commitStaged(staged, uuid, relPath, expected, noClobber, recorded);
}

// The server's file downloaded beside its place, not yet put there.
QCoro::Task<std::shared_ptr<StagedFile>>
SyncEngine::_fetchStaged(QString uuid, QString relPath, bool partOfPass, qint64 expectedSize) {
    QPointer<SyncEngine> self(this);
    auto staged = std::make_shared<StagedFile>();
    QString error;
    if (!staged->open(_fsPath(relPath), &error))
        throw Error(error);
    const auto cancel = partOfPass ? _cancel : nullptr;
    if (cancel)
        staged->setCancel(cancel);
    // The pass's downloads go over connections of their own: a dozen small files at once
    // must not queue the window's requests behind them.
    if (partOfPass && !_downloads)
        _downloads.emplace(api->baseUrl(), api->token());
    auto client = partOfPass ? _downloads->next() : api;
    const quint64 transfer = partOfPass ? _beginTransfer(false, relPath, expectedSize,
                                                         [staged] { return staged->written(); })
                                        : 0;
    std::optional<QString> failure;
    try {
        co_await client->downloadTo(uuid, staged->device());
    } catch (const std::exception& e) {
        if (!self || (cancel && cancel->load()))
            throw Interrupted{};
        failure = errorText(e);
    }
    if (!self || (cancel && cancel->load()))
        throw Interrupted{};
    if (partOfPass)
        _endTransfer(transfer);
    if (failure)
        throw DownloadFailed(*failure);
    co_return staged;
}

QCoro::Task<StagedFile::Commit> SyncEngine::_commitStaged(std::shared_ptr<StagedFile> staged,
                                                          QString uuid, QString relPath,
                                                          std::optional<FileStat> expected,
                                                          bool noClobber, ManifestEntry* recorded) {
    QPointer<SyncEngine> self(this);
    const qint64 size = staged->written();
    const sync::ContentHash hash = staged->hash();
    struct Result {
        StagedFile::Commit outcome;
        QString error;
        FileStat written;
    };
    auto committing = QtConcurrent::run([staged, expected, noClobber] {
        Result r;
        r.outcome = staged->commit(expected, noClobber, &r.error);
        if (r.outcome == StagedFile::Commit::Done)
            r.written = sync::statPath(staged->target());
        return r;
    });
    const Result result = co_await committing;
    if (!self)
        throw Interrupted{};
    if (result.outcome == StagedFile::Commit::Failed)
        throw Error(result.error);
    if (result.outcome == StagedFile::Commit::Done) {
        *recorded = ManifestEntry{uuid, hash, size};
        // What was written is known: the next walk need not read it again.
        _hashCache.storeWritten(relPath, result.written, hash);
    }
    co_return result.outcome;
}

} // namespace ondrel
