#pragma once

// Which folders may be the sync folder. The engine writes whatever the server holds into its
// root and reads everything in it back: a root that is, holds or lies inside a folder where
// the program keeps its own state would let server files overwrite that state (or upload
// it), and the home folder or the file system's root would hand the server every file of the
// person.

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel::sync {

// The folders where this program keeps its preferences, data, cache and log.
QStringList programStateFolders();

// Why `root` cannot be the sync folder, or nullopt when it can. `stateFolders` must not lie
// in the root, nor the root in them; `ownFiles` (the manifest's folder) must not lie in it.
std::optional<QString> forbiddenRootReason(const QString& root, const QStringList& stateFolders,
                                           const QStringList& ownFiles);

// The whole sentence for the person.
QString forbiddenRootMessage(const QString& root, const QString& reason);

} // namespace ondrel::sync
