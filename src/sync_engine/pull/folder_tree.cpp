#include "sync_engine/pull/folder_tree.h"

#include "api/errors.h"
#include "logger.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/pull/pull_decisions.h"
#include "sync_engine/server/folder_path_index.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>

namespace ondrel::sync {

namespace {

struct TreeNode {
    QString name;
    std::optional<qint64> parent;
};

int depth(const QString& rel) {
    return int(rel.count(QLatin1Char('/')));
}

struct Resolution {
    QHash<qint64, std::optional<QString>> paths; // nullopt: refused
    QHash<qint64, FolderPaths::Refused> refused;
};

std::optional<QString> resolve(qint64 id, const OrderedMap<qint64, TreeNode>& tree,
                               Resolution& out) {
    if (const auto it = out.paths.constFind(id); it != out.paths.cend())
        return *it;
    if (!tree.contains(id))
        return std::nullopt;
    // Walk up to a folder already resolved, the top level, or trouble; then come back down.
    std::vector<qint64> chain;
    QSet<qint64> onChain;
    std::optional<QString> base;    // path of the folder above the chain; empty = top level
    std::optional<QString> blocked; // why the chain cannot get a path
    QString blockedAbove;           // the path the server gives the folder above the chain
    qint64 current = id;
    for (;;) {
        if (const auto it = out.paths.constFind(current); it != out.paths.cend()) {
            if (!*it) {
                blocked = insideRefusedText();
                blockedAbove = out.refused.value(current).path;
            } else {
                base = **it;
            }
            break;
        }
        const TreeNode* node = tree.find(current);
        if (!node) {
            base = QString(); // the parent is not in the tree: top level
            break;
        }
        if (onChain.contains(current)) {
            blocked = QStringLiteral("la carpeta está dentro de sí misma");
            break;
        }
        chain.push_back(current);
        onChain.insert(current);
        const bool top = !node->parent || !tree.contains(*node->parent);
        auto reason = unusableNameReason(node->name);
        if (!reason && top)
            reason = unusablePathReason(node->name); // the engine's own names at the top
        if (reason) {
            blocked = reason;
            break;
        }
        if (!node->parent) {
            base = QString();
            break;
        }
        current = *node->parent;
    }
    if (blocked) {
        // Each folder of the chain, from the top down: the first one met is the one whose
        // own trouble it is; those below it lie inside it.
        QString path = blockedAbove;
        bool first = true;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            path = joinPath(path, tree.find(*it)->name);
            out.paths.insert(*it, std::nullopt);
            const bool own = first && blockedAbove.isEmpty();
            out.refused.insert(*it,
                               FolderPaths::Refused{path, own ? *blocked : insideRefusedText()});
            first = false;
        }
        return std::nullopt;
    }
    QString path = *base;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path = joinPath(path, tree.find(*it)->name);
        out.paths.insert(*it, path);
    }
    return out.paths.value(id);
}

// Makes each folder in turn (`makeDir`); one that cannot be made is refused, and so is
// everything below it. Gives the refused ones: path, why.
template <typename MakeDir>
std::vector<std::pair<QString, QString>> makeFolders(const std::vector<QString>& relPaths,
                                                     MakeDir makeDir) {
    std::vector<std::pair<QString, QString>> failed;
    for (const QString& rel : relPaths) {
        const bool below = std::any_of(failed.cbegin(), failed.cend(),
                                       [&](const auto& f) { return isBelow(rel, f.first); });
        QString error;
        if (below)
            failed.emplace_back(rel, insideRefusedText());
        else if (!makeDir(rel, &error))
            failed.emplace_back(rel, error);
    }
    return failed;
}

} // namespace

// Recorded folders the tree no longer holds. One the server deleted goes, as the feed says.
// One the server no longer shows this user (access taken away, or moved where the user may
// not look) is not a deletion: its copy here stays as it is, recorded, and is no longer
// synced ("detached") until the server shows it again. The server tells the two apart when
// asked for the folder: 404 for the one, 403 for the other.
QCoro::Task<> keepVanishedFolders(std::shared_ptr<SyncContext> context, FolderPaths* paths) {
    Manifest& manifest = *context->manifest;
    // Detached folders shown again, or whose copy here is gone, are let go.
    for (auto it = manifest.detached.begin(); it != manifest.detached.end();) {
        const QString rel = it.key();
        if (paths->pathById.contains(*it)) {
            AppLog::log(
                QStringLiteral("árbol de carpetas: \"%1\" vuelve a estar accesible").arg(rel));
            it = manifest.detached.erase(it);
        } else if (!statPath(context->path(rel)).isDir) {
            AppLog::log(QStringLiteral("árbol de carpetas: la copia de \"%1\" ya no está; se "
                                       "olvida")
                            .arg(rel));
            for (const QString& key : manifest.files.keys()) {
                if (isBelow(key, rel))
                    manifest.files.remove(key);
            }
            for (const QString& key : manifest.folders.keys()) {
                if (key == rel || isBelow(key, rel))
                    manifest.folders.remove(key);
            }
            it = manifest.detached.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::pair<QString, qint64>> vanished;
    for (const auto& item : manifest.folders) {
        if (!paths->pathById.contains(item.value) && !paths->refused.contains(item.value) &&
            !paths->idByPath.contains(item.key))
            vanished.emplace_back(item.key, item.value);
    }
    std::stable_sort(vanished.begin(), vanished.end(),
                     [](const auto& a, const auto& b) { return depth(a.first) < depth(b.first); });
    auto client = context->api;
    for (const auto& [rel, id] : vanished) {
        bool detach = context->isDetached(rel);
        if (!detach) {
            bool shown = false;
            try {
                auto asking = client->folders(id);
                co_await std::move(asking);
                shown = true;
            } catch (const ApiException& e) {
                if (e.sessionExpired())
                    throw;
                detach = isPermissionRefusal(e);
            }
            context->checkpoint();
            if (shown)
                continue; // listed, yet not in the tree: left to the next tree
            if (detach) {
                manifest.detached.insert(rel, id);
                const QString line =
                    QStringLiteral("Ya no tienes acceso a la carpeta \"%1\" en el servidor: su "
                                   "copia en este equipo se conserva y deja de sincronizarse")
                        .arg(rel);
                AppLog::log(QStringLiteral("árbol de carpetas: %1").arg(line));
                context->notices.append(line);
            }
        }
        if (detach) {
            paths->pathById.insert(id, rel);
            paths->idByPath.insert(rel, id);
        } else {
            paths->deleted.insert(id, rel);
        }
    }
}

FolderPaths resolveFolderPaths(const std::vector<RemoteFolder>& records) {
    OrderedMap<qint64, TreeNode> tree;
    for (const RemoteFolder& record : records)
        tree.insert(record.id, TreeNode{record.displayName(), record.parentId});
    Resolution resolved;
    FolderPaths out;
    for (const auto& item : tree) {
        if (const auto path = resolve(item.key, tree, resolved)) {
            out.pathById.insert(item.key, *path);
            out.idByPath.insert(*path, item.key);
        }
    }
    out.refused = std::move(resolved.refused);
    return out;
}

QCoro::Task<> loadFolderTree(std::shared_ptr<SyncContext> context) {
    context->requireRoot();
    auto client = context->api;
    const std::vector<RemoteFolder> records = co_await client->folderTree();
    context->checkpoint();
    for (const RemoteFolder& record : records) {
        if (!record.name)
            throw TypeError(QStringLiteral("Respuesta inesperada del servidor: falta \"name\""));
    }
    FolderPaths paths = resolveFolderPaths(records);
    Manifest& manifest = *context->manifest;
    auto keeping = keepVanishedFolders(context, &paths);
    co_await std::move(keeping);
    context->checkpoint();

    // Folders renamed or moved on the server since the last tree we saw: the local
    // directory and the records below it follow, shallowest first, so that a later push
    // neither uploads them again nor deletes them on the server.
    // The old paths are indexed by prefix: a move rebases the folders below it without
    // walking the whole tree.
    FolderPathIndex oldPaths;
    for (const auto& item : manifest.folders)
        oldPaths.insert(item.value, item.key);
    std::vector<std::pair<qint64, QString>> moves;
    for (auto it = paths.pathById.cbegin(); it != paths.pathById.cend(); ++it) {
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
        if (moveFolderLocally(*context, from, to))
            oldPaths.move(from, to);
    }

    // The folder selection follows the tree (a folder left out keeps being left out when
    // the server renames it); folders it leaves out get no directory and no record.
    QHash<qint64, QString> unselected;
    bool selectionChanged = followSelection(context->selection, paths, &unselected);
    for (auto it = context->folders.unselected.cbegin(); it != context->folders.unselected.cend();
         ++it) {
        // Left out at the last tree, in now (moved on the server into a synced folder): its
        // files were never fetched.
        const auto now = paths.pathById.constFind(it.key());
        if (now != paths.pathById.cend() && !context->selection.toFetch.contains(*now)) {
            context->selection.toFetch.append(*now);
            selectionChanged = true;
        }
    }

    // The directories first: a folder that cannot be made here is refused like a name that
    // cannot be one, so that it is never recorded and the push never takes it for deleted.
    std::vector<QString> relPaths;
    relPaths.reserve(size_t(paths.idByPath.size()));
    for (const auto& item : paths.idByPath)
        relPaths.push_back(item.key);
    std::vector<std::pair<QString, QString>> failed; // path, why
    if (context->dryRun()) {
        failed = makeFolders(relPaths, [&](const QString& rel, QString* error) {
            return makeDirOrPlan(*context, rel, error);
        });
    } else {
        auto creating = QtConcurrent::run([root = context->root, relPaths = std::move(relPaths)] {
            return makeFolders(relPaths, [&](const QString& rel, QString* error) {
                return makeDirBelow(root, rel, error);
            });
        });
        failed = co_await creating;
        context->checkpoint();
    }
    for (const auto& [rel, why] : failed) {
        const qint64* found = paths.idByPath.find(rel);
        if (!found)
            continue;
        const qint64 id = *found;
        paths.idByPath.remove(rel);
        paths.pathById.remove(id);
        paths.refused.insert(id, FolderPaths::Refused{rel, why});
    }

    context->folders.pathById = paths.pathById;
    context->folders.idByPath.clear();
    for (const auto& item : paths.idByPath)
        context->folders.idByPath.insert(item.key, item.value);
    for (auto it = paths.deleted.cbegin(); it != paths.deleted.cend(); ++it) {
        if (!context->folders.idByPath.contains(it.value()))
            context->folders.set(it.key(), it.value());
    }
    context->folders.refused.clear();
    context->folders.readOnly.clear();
    for (const RemoteFolder& record : records)
        if (!record.grantsWriting() && paths.pathById.contains(record.id))
            context->folders.readOnly.insert(record.id);
    for (auto it = context->problems.begin(); it != context->problems.end();) {
        if (it.key().startsWith(QLatin1String("folder:")))
            it = context->problems.erase(it);
        else
            ++it;
    }
    for (auto it = paths.refused.cbegin(); it != paths.refused.cend(); ++it) {
        context->folders.refused.insert(it.key(), it->path);
        context->noteProblem(QStringLiteral("folder:%1").arg(it.key()),
                             SyncContext::cannotCreate(it->path, it->reason));
        AppLog::log(QStringLiteral("árbol de carpetas: \"%1\" no se crea aquí: %2")
                        .arg(it->path, it->reason));
    }
    context->folders.unselected = unselected;
    std::vector<QString> leftOut; // recorded folders the selection no longer keeps
    for (const auto& item : manifest.folders) {
        if (unselected.contains(item.value))
            leftOut.push_back(item.key);
    }
    manifest.folders = paths.idByPath;
    auto lettingGo = letGoOfUnselected(context, std::move(leftOut));
    co_await std::move(lettingGo);
    context->checkpoint();
    co_await manifest.save();
    context->checkpoint();
    if (selectionChanged) {
        auto saving = context->saveSelection();
        co_await std::move(saving);
    }
}

bool followSelection(SyncSelection& selection, FolderPaths& paths,
                     QHash<qint64, QString>* unselected) {
    bool changed = false;
    for (SyncSelection::Excluded& e : selection.excluded) {
        if (e.id) {
            if (const auto now = paths.pathById.constFind(*e.id);
                now != paths.pathById.cend() && *now != e.path) {
                e.path = *now;
                changed = true;
            }
        } else if (const qint64* id = paths.idByPath.find(e.path)) {
            e.id = *id;
            changed = true;
        }
    }
    QStringList top;
    for (const auto& item : paths.idByPath) {
        if (!item.key.contains(QLatin1Char('/')))
            top.append(item.key);
    }
    top.sort();
    if (selection.knownTopLevel && !selection.syncNewTopLevel && selection.only.isEmpty()) {
        for (const QString& name : std::as_const(top)) {
            if (!selection.knownTopLevel->contains(name) && !selection.isExcluded(name)) {
                selection.excluded.push_back({name, *paths.idByPath.find(name)});
                AppLog::log(QStringLiteral("selección de carpetas: la carpeta nueva \"%1\" no se "
                                           "sincroniza")
                                .arg(name));
            }
        }
    }
    if (selection.knownTopLevel != top) {
        selection.knownTopLevel = top;
        changed = true;
    }
    if (selection.syncsEverything())
        return changed;
    std::vector<QString> out;
    for (const auto& item : paths.idByPath) {
        if (selection.folder(item.key) == SyncSelection::Coverage::None)
            out.push_back(item.key);
    }
    for (const QString& rel : out) {
        const qint64 id = *paths.idByPath.find(rel);
        unselected->insert(id, rel);
        paths.idByPath.remove(rel);
        paths.pathById.remove(id);
    }
    return changed;
}

QCoro::Task<> letGoOfUnselected(std::shared_ptr<SyncContext> context,
                                std::vector<QString> leftOutFolders) {
    Manifest& manifest = *context->manifest;
    // Records fall outside the choice only when it changed (or was read: a run may have
    // ended half way) or a recorded folder left it; otherwise the records are not walked.
    const bool changed = std::exchange(context->selectionChanged, false);
    if (context->selection.syncsEverything() || (!changed && leftOutFolders.empty()))
        co_return;
    std::vector<QString> leaving;
    for (const auto& item : manifest.files) {
        if (!context->selection.coversFile(item.key))
            leaving.push_back(item.key);
    }
    for (const QString& rel : leaving) {
        const ManifestEntry* e = manifest.files.find(rel);
        if (!e)
            continue;
        const std::optional<ContentHash> recorded = e->hash;
        const FileStat st = statPath(context->path(rel));
        if (st.isFile && !context->linkOnTheWay(rel)) {
            // Removed only when it holds what the server has: a copy changed here stays,
            // no longer synced, and the push names it.
            auto hashing = context->hashLocal(rel);
            HashResult hashed;
            try {
                hashed = co_await std::move(hashing);
            } catch (const LocalIoError& error) {
                hashed.error = errorText(error);
            }
            context->checkpoint();
            const bool unchanged = hashed.error.isEmpty() && recorded && hashed.hash == *recorded;
            if (unchanged && context->dryRun()) {
                context->planned(PlannedAction(PlannedAction::Kind::deleteHere, rel));
            } else if (unchanged && removeIfUnchanged(context->path(rel), hashed.stat)) {
                context->report(SyncActivity::Kind::deselected, rel);
            } else {
                const QString why =
                    hashed.error.isEmpty()
                        ? QStringLiteral("tiene cambios que no están en el servidor")
                        : QStringLiteral("no se pudo leer: %1").arg(hashed.error);
                AppLog::log(
                    QStringLiteral("selección de carpetas: \"%1\" se conserva: %2").arg(rel, why));
                context->report(SyncActivity::Kind::deselected, rel, {}, why);
            }
        }
        manifest.files.remove(rel);
        context->hashCache.remove(rel);
    }
    if (!leaving.empty())
        context->forgetLookups();
    // Their directories go once empty, the deepest first; one that holds anything stays.
    std::stable_sort(leftOutFolders.begin(), leftOutFolders.end(),
                     [](const QString& a, const QString& b) { return depth(a) > depth(b); });
    for (const QString& rel : leftOutFolders) {
        if (!context->dryRun() && !context->linkOnTheWay(rel + QStringLiteral("/x")))
            removeDirIfEmpty(context->path(rel));
    }
}

bool moveFolderLocally(SyncContext& context, const QString& from, const QString& to) {
    if (from == to || isBelow(to, from))
        return false;
    if (const auto why = context.linkOnTheWay(from + QStringLiteral("/x"));
        why || context.linkOnTheWay(to + QStringLiteral("/x"))) {
        AppLog::log(QStringLiteral("pull: no se mueve \"%1\" a \"%2\": %3")
                        .arg(from, to, why.value_or(QStringLiteral("enlace en el camino"))));
        return false;
    }
    const QString source = context.path(from);
    const QString target = context.path(to);
    const FileStat a = statPath(source);
    const FileStat b = statPath(target);
    bool follow = false;
    if (context.dryRun()) {
        // Planned; the records stay with the folder where it is. What lies below moves with it.
        if (!a.isDir || b.exists)
            return false;
        context.planned(PlannedAction{PlannedAction::Kind::renameHere, from, to, false, true});
        return true;
    }
    if (a.isDir && !b.exists) {
        QString error;
        follow =
            makeDirBelow(context.root, parentPath(to), &error) && QDir().rename(source, target);
        if (!follow)
            AppLog::log(QStringLiteral("pull: no se pudo mover \"%1\" a \"%2\"").arg(from, to));
    } else if (!a.exists && (!b.exists || b.isDir)) {
        // Nothing to move, or moved already (a run that ended before its records were
        // saved): the records follow.
        follow = true;
    }
    if (!follow)
        return false;
    context.moveRecordsBelow(from, to);
    return true;
}

} // namespace ondrel::sync
