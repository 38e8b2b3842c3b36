#pragma once

// The server's folder tree below the root, brought into the engine at the start of a pass:
// every folder's relative path, the local directories made, and folders renamed or moved on
// the server since the last tree followed here.

#include "api/records.h"
#include "sync_engine/manifest/ordered_map.h"
#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <memory>
#include <vector>

namespace ondrel::sync {

// The relative path of every folder of the tree that can have one, in the tree's order. A
// folder whose name cannot be a name here (it could leave its folder, it is too long, it is
// the engine's own at the top) gets none, and nor does anything below it; so does a folder
// whose parent chain comes back to itself. Those are `refused`, each with the path the
// server gives it and why. A folder whose parent is not in the tree counts as top-level.
struct FolderPaths {
    struct Refused {
        QString path;
        QString reason;
    };
    QHash<qint64, QString> pathById;
    OrderedMap<QString, qint64> idByPath;
    QHash<qint64, Refused> refused;
    // Recorded folders the server has deleted since (id -> path): the folder map keeps their
    // place for the pass, unrecorded, so that the feed's deletion removes what was synced
    // there, and the push never takes the copy still here for a new folder.
    QHash<qint64, QString> deleted;
};
FolderPaths resolveFolderPaths(const std::vector<RemoteFolder>& tree);

// Loads the tree and makes it the engine's: the folder map, the manifest's folders (saved)
// and the local directories. Throws when the tree cannot be had; the maps are unchanged then.
QCoro::Task<> loadFolderTree(std::shared_ptr<SyncContext> context);

// Makes the selection follow the tree (folders left out keep being left out under a new
// name; a new top-level folder is left out when the selection syncs none) and takes the
// folders it leaves out from `paths` into `unselected`. Gives whether the selection changed.
bool followSelection(SyncSelection& selection, FolderPaths& paths,
                     QHash<qint64, QString>* unselected);

// Lets go of what the selection no longer keeps: recorded files outside it are removed here
// when they hold the server's version (a copy changed here stays, said), their records go,
// then the directories of `leftOutFolders` once empty.
QCoro::Task<> letGoOfUnselected(std::shared_ptr<SyncContext> context,
                                std::vector<QString> leftOutFolders);

// Moves the directory `from` to `to` when only `from` exists, and the records below it with
// it (also when neither exists: a run that ended before its records were saved). Gives
// whether the records moved (in a dry run: whether the move was planned; the records stay).
bool moveFolderLocally(SyncContext& context, const QString& from, const QString& to);

} // namespace ondrel::sync
