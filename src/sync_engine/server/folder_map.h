#pragma once

#include <QHash>
#include <QString>

namespace ondrel::sync {

// The engine's view of the server's folder tree below the root: each server folder's
// relative path, and back. Rebuilt from the server's tree at the start of a pass, extended
// when the push creates folders, changed by folder events.
struct FolderMap {
    QHash<qint64, QString> pathById;
    QHash<QString, qint64> idByPath;

    void set(qint64 id, const QString& path) {
        pathById.insert(id, path);
        idByPath.insert(path, id);
    }
    bool knows(const QString& path) const { return idByPath.contains(path); }
};

} // namespace ondrel::sync
