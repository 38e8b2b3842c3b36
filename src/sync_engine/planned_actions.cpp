/*
 * Names each planned action as a real pass reports it and tells which side it happens on.
 * PlannedActions collects a dry run's actions in the order they come. As it goes, it indexes what
 * later steps ask about: the local paths already dealt with, the folders to be made here and
 * folder moves. makeDirOrPlan walks a path from the top down. It passes folders already planned or
 * present and plans each missing one, so later calls find them planned.
 */
#include "sync_engine/planned_actions.h"

#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/sync_context.h"

#include <algorithm>

namespace ondrel::sync {

// Both rename kinds share one name, as do both folder creations; deletions keep the two sides
// apart.
QString PlannedAction::actionName() const {
    switch (kind) {
    case Kind::upload:
        return QStringLiteral("uploaded");
    case Kind::download:
        return QStringLiteral("downloaded");
    case Kind::renameHere:
    case Kind::renameOnServer:
        return QStringLiteral("renamed");
    case Kind::deleteHere:
        return QStringLiteral("deleted");
    case Kind::deleteOnServer:
        return QStringLiteral("deleted_on_server");
    case Kind::createFolderHere:
    case Kind::createFolderOnServer:
        return QStringLiteral("created_folder");
    case Kind::conflictCopy:
        return QStringLiteral("conflict");
    }
    return {};
}

bool PlannedAction::onServer() const {
    return kind == Kind::upload || kind == Kind::renameOnServer || kind == Kind::deleteOnServer ||
           kind == Kind::createFolderOnServer;
}

void PlannedActions::add(PlannedAction action) {
    // Only actions here mark paths, both ends of a rename or conflict copy, so that a push skips
    // the old and the new name alike.
    if (!action.onServer()) {
        _here.insert(action.path);
        if (!action.otherPath.isEmpty())
            _here.insert(action.otherPath);
    }
    if (action.kind == PlannedAction::Kind::createFolderHere)
        _dirs.insert(action.path);
    _actions.push_back(std::move(action));
}

namespace {

// Where a folder move among `actions` takes `relPath` (`forward`), or brings it from.
std::optional<QString> throughFolderMove(const std::vector<PlannedAction>& actions,
                                         const QString& relPath, bool forward) {
    for (const PlannedAction& a : actions) {
        if (a.kind != PlannedAction::Kind::renameHere || !a.folder)
            continue;
        const QString& from = forward ? a.path : a.otherPath;
        const QString& to = forward ? a.otherPath : a.path;
        // The moved folder's prefix is swapped: a move from "x" to "y" takes "x/z.txt" to
        // "y/z.txt". The first folder move that matches wins.
        if (relPath == from || isBelow(relPath, from))
            return to + relPath.mid(from.size());
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> PlannedActions::movedWithFolder(const QString& relPath) const {
    return throughFolderMove(_actions, relPath, true);
}

std::optional<QString> PlannedActions::movedFrom(const QString& relPath) const {
    return throughFolderMove(_actions, relPath, false);
}

// A listing with no files and no folders counts as empty once deleted.
bool PlannedActions::emptyOnceDeleted(const FolderListing& listing) const {
    return std::all_of(listing.files.cbegin(), listing.files.cend(),
                       [&](const RemoteFile& f) { return _deletedUuids.contains(f.uuid); }) &&
           std::all_of(listing.folders.cbegin(), listing.folders.cend(),
                       [&](const RemoteFolder& f) { return _deletedFolders.contains(f.id); });
}

bool makeDirOrPlan(SyncContext& context, const QString& relPath, QString* error) {
    if (!context.dryRun())
        return makeDirBelow(context.root, relPath, error);
    if (leavesRoot(relPath)) {
        if (error)
            *error =
                QStringLiteral("\"%1\" queda fuera de la carpeta de sincronización").arg(relPath);
        return false;
    }
    // The same refusals as makeDirBelow, from the top down; what is missing is planned.
    QString rel;
    // The path grows a segment at a time: "a/b/c" checks "a", then "a/b", then "a/b/c".
    for (const QString& segment : relPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        rel = joinPath(rel, segment);
        if (context.plan->willMakeDir(rel))
            continue;
        // A folder moved here first is still at its old place.
        const FileStat st = statPath(context.path(context.plan->movedFrom(rel).value_or(rel)));
        if (st.isDir)
            continue;
        if (st.exists) {
            if (error)
                *error = QStringLiteral("\"%1\" existe y no es una carpeta").arg(context.path(rel));
            return false;
        }
        // Noting it makes willMakeDir true for it, so a later call for a path below passes it.
        context.planned(PlannedAction{PlannedAction::Kind::createFolderHere, rel});
    }
    return true;
}

} // namespace ondrel::sync
