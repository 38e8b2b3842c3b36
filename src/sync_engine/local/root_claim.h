#pragma once

// The root folder's identity. A root is taken for the one the records belong to only when
// it carries the marker written at its first sync and lives on the device recorded then: an
// empty mount point, a symbolic link to another folder or a folder on another disk is no
// such root, and its missing files must never be taken for deletions.

#include <QDateTime>
#include <QString>

#include <optional>

namespace ondrel::sync {

// The device a folder lives on (symbolic links followed); absent when it cannot be read.
std::optional<quint64> deviceOf(const QString& dir);

struct RootClaim {
    QString error; // empty when the root may be synchronised
    std::optional<quint64> device;
};

// Checks the root against the device recorded in `identityFile` (records made before the
// marker existed are trusted when the root holds anything), then writes the marker and the
// device when they are missing (unless `write` is false: a dry run, which claims a root only
// when its marker is there). Blocking: run it on the thread pool.
RootClaim claimRoot(const QString& root, const QString& identityFile, bool hasRecords,
                    const QString& missingMessage, bool write = true);

// Removes the engine's downloads under way (".ondrel-….tmp") that an earlier run left behind
// (a crash, a power cut): those modified before `runStart`. Gives how many went. Blocking.
int removeStaleTemporaries(const QString& root, const QDateTime& runStart);

} // namespace ondrel::sync
