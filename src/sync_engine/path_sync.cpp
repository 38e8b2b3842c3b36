// SyncEngine: what the engine knows of one path, for the file manager's emblems.

#include "sync_engine/local/path_rules.h"
#include "sync_engine/sync_engine.h"

namespace ondrel {

namespace {
// `path` is `rel` or lies below it (the root, "", holds everything).
bool atOrBelow(const QString& path, const QString& rel) {
    // The empty `rel` matches every path, so the root takes the state of anything in the sync
    // folder.
    return rel.isEmpty() || path == rel || sync::isBelow(path, rel);
}

template <typename Paths> bool anyAtOrBelow(const Paths& paths, const QString& rel) {
    for (const QString& path : paths)
        if (atOrBelow(path, rel))
            return true;
    return false;
}
} // namespace

// Checks run in order of precedence and the first match wins: ignored, error, syncing, pending
// upload, unrecorded, read-only, synced. Each error, syncing and pending check looks at the path
// and everything below it, so a folder shows the worst state inside it: with a problem at
// "a/b/c.txt", "a" reports error.
SyncEngine::PathSync SyncEngine::pathSync(const QString& relPath) const {
    // A single ignored segment anywhere in the path marks it ignored, whatever its records say.
    for (const QString& segment : relPath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (sync::isIgnoredName(segment))
            return PathSync::ignored;
    if (relPath == sync::rootMarkerName())
        return PathSync::ignored;
    const sync::SyncContext& context = *_context;
    for (const auto& problem : context.problems)
        if (atOrBelow(problem.path, relPath))
            return PathSync::error;
    if (anyAtOrBelow(context.failedUploads.keys(), relPath) ||
        anyAtOrBelow(context.held.keys(), relPath))
        return PathSync::error;
    if (anyAtOrBelow(context.busyPaths, relPath) ||
        anyAtOrBelow(context.transfers.movingFiles(), relPath) ||
        anyAtOrBelow(_touchedInPush, relPath))
        return PathSync::syncing;
    if (anyAtOrBelow(_touched, relPath))
        return PathSync::pendingUpload;
    // The root has no record of its own and always counts as recorded.
    const bool recorded =
        relPath.isEmpty() || manifest->files.find(relPath) || manifest->folders.find(relPath);
    if (!recorded)
        return PathSync::unrecorded;
    if (manifest->files.find(relPath) && context.inReadOnlyFolder(relPath))
        return PathSync::readOnly;
    // A folder is read-only by its server id; a file is read-only through the folder that holds
    // it.
    if (const auto found = context.folders.idByPath.constFind(relPath);
        found != context.folders.idByPath.cend() && context.folders.readOnly.contains(*found))
        return PathSync::readOnly;
    return PathSync::synced;
}

std::optional<QString> SyncEngine::recordedUuid(const QString& relPath) const {
    const ManifestEntry* entry = manifest->files.find(relPath);
    if (!entry || !entry->uuid)
        return std::nullopt;
    return entry->uuid->text();
}

std::optional<qint64> SyncEngine::recordedFolderId(const QString& relPath) const {
    const qint64* id = manifest->folders.find(relPath);
    if (!id)
        return std::nullopt;
    return *id;
}

} // namespace ondrel
