#pragma once

// A dry run: the engine decides as in any pass, but at each point where it would carry a
// decision out (write, move or delete here; create, change or delete on the server; save
// its records) it notes the action instead. What the run says is therefore what a real
// pass would do.
//
// Steps of the same pass that come after an action not carried out must not take its
// absence for a change: the records stay as they are for what was only planned (a planned
// download leaves no record the push could take for a deletion), and what the later steps
// need to know beyond that (the folders the pass would make here, the paths the pull has
// planned for, the server files and folders the push would delete) is kept here.

#include "api/records.h"

#include <QHash>
#include <QMetaType>
#include <QSet>
#include <QString>

#include <optional>
#include <vector>

namespace ondrel::sync {

class SyncContext;

struct PlannedAction {
    enum class Kind {
        upload,           // a new file, or a new version of a server file (`newFile` false)
        download,         // a new file here, or a changed one (`newFile` false)
        renameHere,       // `path` -> `otherPath` (renamed or moved)
        renameOnServer,   // likewise, on the server
        deleteHere,       // a file, or a folder (`folder`)
        deleteOnServer,   // likewise
        createFolderHere, // a folder of the server made here
        createFolderOnServer,
        conflictCopy, // the local version of `path` kept as `otherPath`
    };
    PlannedAction() = default;
    PlannedAction(Kind kind_, QString path_, QString otherPath_ = {}, bool newFile_ = false,
                  bool folder_ = false)
        : kind(kind_), path(std::move(path_)), otherPath(std::move(otherPath_)), newFile(newFile_),
          folder(folder_) {}

    Kind kind = Kind::upload;
    QString path;
    QString otherPath;
    bool newFile = false;
    bool folder = false;

    // The action a real pass reports for it in the command line's JSON ("uploaded",
    // "renamed", …; "created_folder" for a folder made, which a real pass does not report).
    QString actionName() const;
    // Whether it happens here or on the server.
    bool onServer() const;
    bool operator==(const PlannedAction&) const = default;
};

class PlannedActions {
public:
    // Everything planned, in the order the pass met it.
    const std::vector<PlannedAction>& actions() const { return _actions; }
    void add(PlannedAction action);

    // Local folders the pass would make (the folder tree, downloads into new folders).
    bool willMakeDir(const QString& relPath) const { return _dirs.contains(relPath); }
    // Paths an action here is planned for (the pull's): the push leaves them, as a real push
    // would find them already dealt with.
    bool plannedHere(const QString& relPath) const { return _here.contains(relPath); }
    // Where a folder move already planned here takes `relPath` (the folder itself, or
    // anything below it): the records stay at the old place, and so does the folder.
    std::optional<QString> movedWithFolder(const QString& relPath) const;
    // The other way: where `relPath` is now when a folder move planned here brings it there.
    std::optional<QString> movedFrom(const QString& relPath) const;
    // Server files and folders the push would delete.
    bool deletesOnServer(const QString& uuid) const { return _deletedUuids.contains(uuid); }
    void noteDeletedOnServer(const QString& uuid) { _deletedUuids.insert(uuid); }
    bool deletesFolderOnServer(qint64 id) const { return _deletedFolders.contains(id); }
    void noteFolderDeletedOnServer(qint64 id) { _deletedFolders.insert(id); }
    // A folder listing as it would be once the planned deletions were done.
    bool emptyOnceDeleted(const FolderListing& listing) const;
    // An id for a folder the push would create on the server (negative: no server id).
    qint64 standInFolderId() { return --_lastStandIn; }

private:
    std::vector<PlannedAction> _actions;
    QSet<QString> _dirs;
    QSet<QString> _here;
    QSet<QString> _deletedUuids;
    QSet<qint64> _deletedFolders;
    qint64 _lastStandIn = 0;
};

// Makes `relPath` and its missing parents below the root; in a dry run, notes each missing
// one as a folder the pass would make here, with the same refusals (something on the way
// that is not a directory).
bool makeDirOrPlan(SyncContext& context, const QString& relPath, QString* error);

} // namespace ondrel::sync

Q_DECLARE_METATYPE(ondrel::sync::PlannedAction)
