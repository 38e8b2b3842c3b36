#pragma once

// Renames made here, sent as renames: the server file or folder keeps its history, and
// nothing is uploaded again or deleted.

#include "sync_engine/local/local_walk.h"
#include "sync_engine/push/server_files.h"
#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <memory>

namespace ondrel::sync {

// A recorded folder whose files are all gone from it, and a new folder in the same parent
// holding the same files (same relative names and contents): the folder was renamed here.
// The server folder is renamed and the records follow. Gives the old paths that a folder
// tree load had made again, empty, which the walk then saw: they are gone now.
QCoro::Task<QSet<QString>> renameFoldersInPlace(std::shared_ptr<SyncContext> context,
                                                const ScanResult* scan,
                                                const RecordedFiles* recorded);

// Recorded files the walk did not find, by content (only when some were missed).
using MissingByHash = QHash<ContentHash, QStringList>;

// A new file with the content of a recorded file that vanished from the same folder: the
// file was renamed here, and is renamed on the server. Gives whether it was.
QCoro::Task<bool> renameFileInPlace(std::shared_ptr<SyncContext> context, const ScanEntry* entry,
                                    MissingByHash* missingByHash, ServerFiles* server);

} // namespace ondrel::sync
