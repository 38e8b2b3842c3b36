/*
 * Keeps local files tied to their server files on a volume that folds names together. placeFor
 * picks where a pulled server file goes: a place it already holds, its server path, or the first
 * numbered name that foldedTaken finds free. After a scan, adoptFoldedNames moves manifest records
 * whose file now appears under a folded variant of its name in the same folder. Both consult the
 * manifest and the context's folding key. adoptFoldedNames clears the context's folded lookup
 * after each rename so later lookups see the new paths.
 */
#include "sync_engine/folded_names.h"

#include "logger.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel::sync {

namespace {

// Whether the path stands, on this volume, for a file other than the server file `uuid`:
// one recorded for another server file, or one on disk under another name. With `exact`,
// also the path itself when it holds anything but this file.
QCoro::Task<bool> foldedTaken(std::shared_ptr<SyncContext> context, QString relPath, QString uuid,
                              bool exact) {
    // These are the recorded paths sharing relPath's folded key; any one held by another uuid
    // means the name is taken.
    for (const QString& other : context->recordedFoldedAs(relPath)) {
        // Without exact, the path's own record is left to the disk check below.
        if (other == relPath && !exact)
            continue;
        const ManifestEntry* e = context->manifest->files.find(other);
        if (e && e->uuid != uuid)
            co_return true;
    }
    const QString path = context->path(relPath);
    if (!statPath(path).exists)
        co_return false; // nothing on disk answers to the name
    if (exact) {
        const ManifestEntry* e = context->manifest->files.find(relPath);
        // At an exact candidate, anything on disk that is not this file's own record counts as
        // taken, including an unrecorded file.
        co_return !(e && e->uuid == uuid);
    }
    // Something answers to the name: the file itself, or one named otherwise.
    auto listing =
        QtConcurrent::run([dir = context->path(parentPath(relPath)), name = lastSegment(relPath)] {
            return QDir(dir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .contains(name);
        });
    const bool itself = co_await listing;
    context->checkpoint();
    co_return !itself;
}

} // namespace

QCoro::Task<QString> placeFor(std::shared_ptr<SyncContext> context, QString relPath, QString uuid) {
    const QString name = lastSegment(relPath);
    // serverName is set only on records whose local name differs, so this keeps a numbered place:
    // "Informe (2).docx" recorded with server name "Informe.docx" in the same folder is returned
    // again.
    if (const auto kept = context->pathOfUuid(uuid, QString())) {
        const ManifestEntry* e = context->manifest->files.find(*kept);
        if (e && e->serverName == name && parentPath(*kept) == parentPath(relPath))
            co_return *kept;
    }
    // On a volume that does not fold names, the server path is used as it is.
    if (!context->folding.folds())
        co_return relPath;
    if (const ManifestEntry* e = context->manifest->files.find(relPath); e && e->uuid == uuid)
        co_return relPath;
    auto asking = foldedTaken(context, relPath, uuid, false);
    if (!co_await std::move(asking))
        co_return relPath;
    constexpr int tries = 1000;
    // Numbering starts at 2. Candidates are checked exactly, since a numbered name must not hold
    // anything else.
    for (int n = 2; n < tries; ++n) {
        const QString candidate = numberedPath(relPath, n);
        auto askingAgain = foldedTaken(context, candidate, uuid, true);
        if (!co_await std::move(askingAgain)) {
            AppLog::log(QStringLiteral("pull: \"%1\" se guarda como \"%2\": este disco no lo "
                                       "distingue de otro archivo de la carpeta")
                            .arg(relPath, candidate));
            co_return candidate;
        }
    }
    throw LocalIoError(QStringLiteral("No hay un nombre libre para \"%1\"").arg(relPath));
}

void adoptFoldedNames(SyncContext& context, const ScanResult& scan, const RecordedFiles& recorded) {
    if (!context.folding.folds())
        return;
    OrderedMap<QString, ManifestEntry>& files = context.manifest->files;
    QSet<QString> walked;
    for (const ScanEntry& entry : scan.entries) {
        // Only files the walk actually saw count as found.
        if (!entry.isDir && !entry.vanished)
            walked.insert(entry.rel);
    }
    QHash<QString, QString> unseen; // folded path -> recorded path the walk did not find
    for (const auto& item : files) {
        // A record the walk missed is indexed by its folded key, unless the scan counts it as
        // unchanged.
        if (!walked.contains(item.key) && !scan.unchangedAt(recorded, item.key))
            unseen.insert(context.folding.key(item.key), item.key);
    }
    if (unseen.isEmpty())
        return;
    for (const ScanEntry& entry : scan.entries) {
        // Only walked files without a record can be a recorded file under a new name.
        if (entry.isDir || entry.vanished || files.contains(entry.rel))
            continue;
        const auto it = unseen.find(context.folding.key(entry.rel));
        // The folded key and the parent folder must both match: a folded-equal name in another
        // folder is not adopted.
        if (it == unseen.end() || parentPath(*it) != parentPath(entry.rel))
            continue;
        const QString from = *it;
        // Erased so that each record is adopted by at most one name on disk.
        unseen.erase(it);
        ManifestEntry record = *files.find(from);
        const QString serverName = record.serverName.value_or(lastSegment(from));
        // serverName is kept only when it differs from the new local name. Example: server
        // "Informe.docx" now on disk as "informe.docx" keeps serverName "Informe.docx"; a file
        // back under its server name clears it.
        record.serverName = serverName == lastSegment(entry.rel)
                                ? std::nullopt
                                : std::optional<QString>(serverName);
        // The record moves to the new key and is then overwritten with the updated serverName; the
        // hash cache moves too, so cached hashes follow the file.
        files.rename(from, entry.rel);
        files.insert(entry.rel, record);
        context.hashCache.rename(from, entry.rel);
        // Folded lookups cached in the context would otherwise still give the old path.
        context.forgetFoldedLookup();
        AppLog::log(QStringLiteral("push: \"%1\" está ahora como \"%2\"; es el mismo archivo")
                        .arg(from, entry.rel));
    }
}

} // namespace ondrel::sync
