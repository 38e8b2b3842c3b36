/*
 * Settles a file changed on both sides without losing either version. resolveConflict copies the
 * local file to a free conflict-copy name, then downloads the server version over the original,
 * records the result in the manifest and reports the conflict; in a dry run it only plans the
 * copy. Both keepConflictCopy and planConflictCopy number candidate names from 1 through
 * conflictCopyPath. The first skips names that exist on disk; the second also skips names already
 * planned in this pass.
 */
#include "sync_engine/conflicts.h"

#include "logger.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel::sync {

QCoro::Task<QString> keepConflictCopy(std::shared_ptr<SyncContext> context, QString relPath) {
    constexpr int tries = 1000;
    context->requireDirectPath(relPath);
    const QString source = context->path(relPath);
    for (int n = 1; n < tries; ++n) {
        const QString copyRel = conflictCopyPath(relPath, n);
        const QString target = context->path(copyRel);
        // A name already taken on disk is skipped, never overwritten.
        if (statPath(target).exists)
            continue;
        // The copy runs on a worker thread. An outcome other than Done or Failed falls through to
        // the next number.
        auto copying = QtConcurrent::run([source, target] { return copyFileNew(source, target); });
        const CopyResult copied = co_await copying;
        context->checkpoint();
        if (copied.outcome == StagedFile::Commit::Done)
            co_return copyRel;
        if (copied.outcome == StagedFile::Commit::Failed)
            throw LocalIoError(copied.error);
    }
    throw LocalIoError(QStringLiteral("No se pudo guardar una copia de \"%1\"").arg(source));
}

QString planConflictCopy(SyncContext& context, const QString& relPath) {
    QString copy;
    // copy starts empty so the loop runs at least once, and n = 1 gives the first candidate. The
    // loop moves on while the candidate exists on disk or is already planned, so two conflicts in
    // one dry run get different names.
    for (int n = 1;
         copy.isEmpty() || statPath(context.path(copy)).exists || context.plan->plannedHere(copy);
         ++n)
        copy = conflictCopyPath(relPath, n);
    context.planned(PlannedAction{PlannedAction::Kind::conflictCopy, relPath, copy});
    return copy;
}

void announceConflict(SyncContext& context, const QString& relPath, const QString& copyRelPath) {
    const QString name = lastSegment(relPath);
    context.report(SyncActivity::Kind::conflict, relPath, copyRelPath);
    AppLog::log(QStringLiteral("conflicto: %1; se guardó una copia").arg(relPath));
    context.update(SyncStatus::synced,
                   QStringLiteral("Conflicto en \"%1\": se guardó una copia").arg(name));
}

QCoro::Task<> resolveConflict(std::shared_ptr<SyncContext> context, QString relPath,
                              ManifestEntry entry, ContentHash serverHash, ContentHash localHash) {
    if (context->dryRun()) {
        planConflictCopy(*context, relPath);
        co_return;
    }
    // The state before the copy is passed to the download; its size is also what gets recorded if
    // the download fails.
    const FileStat before = statPath(context->path(relPath));
    auto copying = keepConflictCopy(context, relPath);
    const QString copy = co_await std::move(copying);
    try {
        ManifestEntry fetched;
        auto fetching =
            context->download(entry.uuid->text(), relPath, before, false, &fetched, true);
        const auto outcome = co_await std::move(fetching);
        // The uuid stays the recorded one; the hash and size are those of the downloaded version.
        if (outcome == StagedFile::Commit::Done)
            context->record(relPath, ManifestEntry{entry.uuid, fetched.hash, fetched.size});
        // Otherwise the file changed again meanwhile: left as it is for the next push.
    } catch (const Interrupted&) {
        // An interruption passes through unchanged, so a stopped pass is not treated as a failed
        // download.
        throw;
    } catch (const std::exception& e) {
        // An error raised after the context has closed counts as an interruption, not a download
        // failure.
        if (context->closed)
            throw Interrupted{};
        // The file still holds the local version, which the copy also carries to the server.
        AppLog::log(QStringLiteral("conflicto: no se pudo descargar %1 (%2): %3")
                        .arg(relPath, serverHash.text().left(10), errorText(e)));
        // The size taken before the copy pairs with localHash, the content the file still holds.
        context->record(relPath, ManifestEntry{entry.uuid, localHash, before.size});
    }
    // Reached on both paths after the record is written, since the copy exists either way.
    announceConflict(*context, relPath, copy);
}

} // namespace ondrel::sync
