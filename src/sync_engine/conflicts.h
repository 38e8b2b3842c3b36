#pragma once

// Conflict copies: when both sides changed a file, neither version is lost. The local
// version is kept as "… (conflicted copy).ext" beside the file, the server's takes the
// file's place, and the user is told.

#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace ondrel::sync {

// Copies the local file to a new "… (conflicted copy).ext" beside it; gives the copy's
// relative path. An existing file of that name is never replaced (it may be an earlier copy
// not uploaded yet): the next free "… (conflicted copy 2).ext", "… 3", … is taken instead.
QCoro::Task<QString> keepConflictCopy(std::shared_ptr<SyncContext> context, QString relPath);

// A dry run: plans the copy keepConflictCopy would make; gives its relative path.
QString planConflictCopy(SyncContext& context, const QString& relPath);

// Says that the local version of `relPath` was kept as `copyRelPath`.
void announceConflict(SyncContext& context, const QString& relPath, const QString& copyRelPath);

// The file at `relPath`, recorded as `entry`, changed here (to `localHash`) and on the server
// (to `serverHash`): the local version goes to a conflict copy and the server's is fetched
// into its place. When that fetch fails, the file keeps the local version, recorded as the
// agreed content (the copy carries it to the server all the same).
QCoro::Task<> resolveConflict(std::shared_ptr<SyncContext> context, QString relPath,
                              ManifestEntry entry, ContentHash serverHash, ContentHash localHash);

} // namespace ondrel::sync
