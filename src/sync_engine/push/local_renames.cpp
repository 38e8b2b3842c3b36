#include "sync_engine/push/local_renames.h"

#include "logger.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

namespace ondrel::sync {

namespace {

bool shallower(const QString& a, const QString& b) {
    return a.count(QLatin1Char('/')) < b.count(QLatin1Char('/'));
}

// A rename the server refused, undone here: `to` goes back to `from` when nothing has
// taken that place meanwhile. Says so either way.
bool undoLocalRename(SyncContext& context, const QString& to, const QString& from,
                     const QString& why, bool folder) {
    QString error;
    bool undone = false;
    // A tree load may have made the old folder again, empty: it gives way.
    if (folder && !context.linkOnTheWay(from))
        removeDirIfEmpty(context.path(from));
    if (const auto link = context.linkOnTheWay(from))
        error = *link;
    else if (statPath(context.path(from)).exists)
        error = QStringLiteral("ya hay algo con el nombre anterior");
    else if (folder ? QDir().rename(context.path(to), context.path(from))
                    : QFile::rename(context.path(to), context.path(from)))
        undone = true;
    else
        error = QStringLiteral("no se pudo renombrar aquí");
    context.report(SyncActivity::Kind::error, to, {},
                   undone ? QStringLiteral("el servidor no permitió renombrarlo (%1); vuelve a "
                                           "llamarse \"%2\"")
                                .arg(why, lastSegment(from))
                          : QStringLiteral("el servidor no permitió renombrarlo (%1) y no se pudo "
                                           "deshacer aquí: %2")
                                .arg(why, error));
    if (undone)
        AppLog::log(QStringLiteral("push: renombrado deshecho %1 -> %2").arg(to, from));
    return undone;
}

} // namespace

QCoro::Task<QSet<QString>> renameFoldersInPlace(std::shared_ptr<SyncContext> context,
                                                const ScanResult* scan,
                                                const RecordedFiles* recorded) {
    Manifest& manifest = *context->manifest;
    FolderMap& folders = context->folders;
    QSet<QString> renamedAway;
    // New directories (no server folder yet), shallowest first.
    std::vector<QString> fresh;
    for (const ScanEntry& entry : scan->entries) {
        if (entry.isDir && !folders.knows(entry.rel))
            fresh.push_back(entry.rel);
    }
    if (fresh.empty())
        co_return renamedAway; // the usual pass: nothing more to look at
    QSet<QString> walkedDirs;
    QHash<QString, const ScanEntry*> walkedFiles;
    for (const ScanEntry& entry : scan->entries) {
        if (entry.isDir)
            walkedDirs.insert(entry.rel);
        else if (!entry.vanished && entry.error.isEmpty())
            walkedFiles.insert(entry.rel, &entry);
    }
    // Recorded folders none of whose recorded files the walk found where they were.
    // folder -> relative name -> hash
    QHash<QString, QHash<QString, ContentHash>> recordedBelow;
    QSet<QString> stillThere;
    for (const auto& item : manifest.files) {
        const bool found = walkedFiles.contains(item.key) || scan->unchangedAt(*recorded, item.key);
        for (QString dir = parentPath(item.key); !dir.isEmpty(); dir = parentPath(dir)) {
            if (found)
                stillThere.insert(dir);
            else if (item.value.hash)
                recordedBelow[dir].insert(item.key.mid(dir.size() + 1), *item.value.hash);
        }
    }
    // The parents that lost a recorded folder: only a new folder beside such a one can be its
    // new name. Nothing lost (the usual pass) means nothing to compare.
    QSet<QString> parentsOfGone;
    for (const auto& item : manifest.folders) {
        if (!stillThere.contains(item.key) && recordedBelow.contains(item.key))
            parentsOfGone.insert(parentPath(item.key));
    }
    std::erase_if(fresh,
                  [&](const QString& dir) { return !parentsOfGone.contains(parentPath(dir)); });
    if (fresh.empty())
        co_return renamedAway;
    // What the walk found below each remaining new folder, in one sweep over the files (not
    // one sweep per folder: a copied-in tree can bring thousands of new folders).
    const QSet<QString> freshSet(fresh.cbegin(), fresh.cend());
    // folder -> relative name -> hash
    QHash<QString, QHash<QString, ContentHash>> walkedBelow;
    for (auto it = walkedFiles.cbegin(); it != walkedFiles.cend(); ++it) {
        for (QString dir = parentPath(it.key()); !dir.isEmpty(); dir = parentPath(dir)) {
            if (freshSet.contains(dir))
                walkedBelow[dir].insert(it.key().mid(dir.size() + 1), it.value()->hash);
        }
    }
    std::stable_sort(fresh.begin(), fresh.end(), shallower);
    QStringList done;
    auto client = context->api;
    for (const QString& to : fresh) {
        if (std::any_of(done.cbegin(), done.cend(),
                        [&](const QString& d) { return isBelow(to, d); }))
            continue;
        const QString parent = parentPath(to);
        const QHash<QString, ContentHash> content = walkedBelow.value(to);
        if (content.isEmpty())
            continue;
        std::optional<QString> from;
        for (const auto& item : manifest.folders) {
            if (parentPath(item.key) == parent && !stillThere.contains(item.key) &&
                recordedBelow.value(item.key) == content) {
                from = item.key;
                break;
            }
        }
        if (!from)
            continue;
        const qint64 id = folders.idByPath.value(*from, -1);
        if (id < 0)
            continue;
        std::optional<QString> refused;
        try {
            if (context->dryRun())
                context->planned(
                    PlannedAction{PlannedAction::Kind::renameOnServer, *from, to, false, true});
            else
                co_await client->renameFolder(id, lastSegment(to));
        } catch (const std::exception& e) {
            context->checkpoint();
            AppLog::log(QStringLiteral("push: no se pudo renombrar la carpeta %1: %2")
                            .arg(*from, errorText(e)));
            if (!isPermissionRefusal(e))
                continue; // left to uploads and deletions
            refused = errorText(e);
        }
        context->checkpoint();
        if (refused) {
            // Not allowed there: the folder takes its name back here.
            if (undoLocalRename(*context, to, *from, *refused, true)) {
                done.append(to);
                renamedAway.insert(to);
                for (const QString& dir : walkedDirs) {
                    if (isBelow(dir, to))
                        renamedAway.insert(dir);
                }
            }
            continue;
        }
        AppLog::log(QStringLiteral("push: carpeta renombrada %1 -> %2").arg(*from, to));
        context->moveRecordsBelow(*from, to);
        manifest.folders.rename(*from, to);
        folders.idByPath.remove(*from);
        folders.set(id, to);
        manifest.requestSave();
        context->report(SyncActivity::Kind::renamed, *from, to);
        done.append(to);
        // A folder tree load may have made the old name again, empty.
        if (walkedDirs.contains(*from) && !context->dryRun()) {
            std::vector<QString> remade{*from};
            for (const QString& dir : walkedDirs) {
                if (isBelow(dir, *from))
                    remade.push_back(dir);
            }
            std::sort(remade.begin(), remade.end(),
                      [](const QString& a, const QString& b) { return shallower(b, a); });
            for (const QString& dir : remade)
                removeDirIfEmpty(context->path(dir));
            if (!statPath(context->path(*from)).exists) {
                for (const QString& dir : remade)
                    renamedAway.insert(dir);
            }
        }
    }
    co_return renamedAway;
}

QCoro::Task<bool> renameFileInPlace(std::shared_ptr<SyncContext> context, const ScanEntry* entry,
                                    MissingByHash* missingByHash, ServerFiles* server) {
    Manifest& manifest = *context->manifest;
    const QString to = entry->rel;
    const ContentHash hash = entry->hash;
    auto found = missingByHash->find(hash);
    if (found == missingByHash->end())
        co_return false;
    std::optional<QString> from;
    for (const QString& key : *found) {
        if (parentPath(key) == parentPath(to) && !statPath(context->path(key)).exists)
            from = key;
    }
    if (!from)
        co_return false;
    const ManifestEntry recorded = *manifest.files.find(*from);
    co_await server->fetch();
    context->checkpoint();
    const std::optional<qint64> id = server->id(*recorded.uuid);
    if (!id || server->hash(*recorded.uuid) != hash)
        co_return false; // gone or changed on the server: not a plain rename
    auto client = context->api;
    std::optional<QString> refused;
    try {
        if (context->dryRun())
            context->planned(PlannedAction{PlannedAction::Kind::renameOnServer, *from, to});
        else
            co_await client->renameFile(*id, lastSegment(to));
    } catch (const std::exception& e) {
        context->checkpoint();
        AppLog::log(QStringLiteral("push: no se pudo renombrar %1: %2").arg(*from, errorText(e)));
        if (!isPermissionRefusal(e))
            co_return false;
        refused = errorText(e);
    }
    context->checkpoint();
    if (refused) {
        // Not allowed there: the file takes its name back here, and stays what it was.
        if (!undoLocalRename(*context, to, *from, *refused, false))
            co_return false;
        (*missingByHash)[hash].removeAll(*from);
        co_return true;
    }
    (*missingByHash)[hash].removeAll(*from);
    manifest.files.remove(*from);
    context->hashCache.remove(*from);
    context->record(to, ManifestEntry{recorded.uuid, hash, entry->stat.size});
    manifest.requestSave();
    context->report(SyncActivity::Kind::renamed, *from, to);
    AppLog::log(QStringLiteral("push: renombrado %1 -> %2").arg(*from, to));
    co_return true;
}

} // namespace ondrel::sync
