#pragma once

#include <QHash>
#include <QSet>
#include <QString>

namespace ondrel::sync {

// The engine's view of the server's folder tree below the root: each server folder's
// relative path, and back. Rebuilt from the server's tree at the start of a pass, extended
// when the push creates folders, changed by folder events.
struct FolderMap {
    QHash<qint64, QString> pathById;
    QHash<QString, qint64> idByPath;
    // Server folders that have no place here (a name this volume cannot hold, a cycle of
    // parents, a directory that cannot be made): id -> the path the server gives them. Never
    // recorded, never deleted for being missing; what lies in them is not fetched.
    QHash<qint64, QString> refused;
    // Folders where the user may neither change nor add files, as the last tree said: their
    // files are kept read-only here.
    QSet<qint64> readOnly;
    // Server folders the folder selection leaves out: id -> path. Not made here, not
    // recorded; what happens in them is not fetched.
    QHash<qint64, QString> unselected;

    void set(qint64 id, const QString& path) {
        pathById.insert(id, path);
        idByPath.insert(path, id);
    }
    bool knows(const QString& path) const { return idByPath.contains(path); }
};

} // namespace ondrel::sync
