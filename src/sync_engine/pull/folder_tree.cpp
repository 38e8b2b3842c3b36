#include "sync_engine/pull/folder_tree.h"

#include "logger.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/server/folder_path_index.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ondrel::sync {

namespace {

struct TreeNode {
    QString name;
    std::optional<qint64> parent;
};

int depth(const QString& rel) {
    return int(rel.count(QLatin1Char('/')));
}

std::optional<QString> resolve(qint64 id, const OrderedMap<qint64, TreeNode>& tree,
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
        if (!isSafeSegment(node->name)) {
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
        path = joinPath(path, tree.find(*it)->name);
        resolved.insert(*it, path);
    }
    return resolved.value(id);
}

} // namespace

FolderPaths resolveFolderPaths(const std::vector<RemoteFolder>& records) {
    OrderedMap<qint64, TreeNode> tree;
    for (const RemoteFolder& record : records)
        tree.insert(record.id, TreeNode{record.displayName(), record.parentId});
    QHash<qint64, std::optional<QString>> resolved;
    FolderPaths out;
    for (const auto& item : tree) {
        if (const auto path = resolve(item.key, tree, resolved)) {
            out.pathById.insert(item.key, *path);
            out.idByPath.insert(*path, item.key);
        }
    }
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

    context->folders.pathById = paths.pathById;
    context->folders.idByPath.clear();
    for (const auto& item : paths.idByPath)
        context->folders.idByPath.insert(item.key, item.value);
    manifest.folders = paths.idByPath;
    co_await manifest.save();
    context->checkpoint();

    std::vector<QString> relPaths;
    relPaths.reserve(size_t(paths.idByPath.size()));
    for (const auto& item : paths.idByPath)
        relPaths.push_back(item.key);
    auto creating = QtConcurrent::run([root = context->root, relPaths = std::move(relPaths)] {
        QStringList failed;
        for (const QString& rel : relPaths) {
            QString error;
            if (!makeDirBelow(root, rel, &error))
                failed.append(error);
        }
        return failed;
    });
    const QStringList failed = co_await creating;
    context->checkpoint();
    // A folder that cannot be made here is left to the push, which sees it missing.
    for (const QString& error : failed)
        AppLog::log(QStringLiteral("árbol de carpetas: %1").arg(error));
}

bool moveFolderLocally(SyncContext& context, const QString& from, const QString& to) {
    if (from == to || isBelow(to, from))
        return false;
    const QString source = context.path(from);
    const QString target = context.path(to);
    const FileStat a = statPath(source);
    const FileStat b = statPath(target);
    bool follow = false;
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
