// Conflict copies: when both sides changed a file, neither version is lost.
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel {

// Copies the local file to a new "… (conflicted copy).ext" beside it. An existing file of
// that name is never replaced (it may be an earlier copy not uploaded yet); the next free
// "… (conflicted copy 2).ext", "… 3", … is taken instead.
QCoro::Task<QString> SyncEngine::_keepConflictCopy(QString relPath) {
    QPointer<SyncEngine> self(this);
    const QString source = _fsPath(relPath);
    for (int n = 1; n < 1000; ++n) {
        const QString copyRel = sync::conflictCopyPath(relPath, n);
        const QString target = _fsPath(copyRel);
        if (sync::statPath(target).exists)
            continue;
        auto copying =
            QtConcurrent::run([source, target] { return sync::copyFileNew(source, target); });
        const sync::CopyResult copied = co_await copying;
        if (!self)
            throw Interrupted{};
        if (copied.outcome == sync::StagedFile::Commit::Done)
            co_return copyRel;
        if (copied.outcome == sync::StagedFile::Commit::Failed)
            throw Error(copied.error);
    }
    throw Error(QStringLiteral("No se pudo guardar una copia de \"%1\"").arg(source));
}

void SyncEngine::_announceConflict(const QString& relPath, const QString& copyRelPath) {
    const QString name = sync::lastSegment(relPath);
    _report(SyncActivity::Kind::conflict, relPath, copyRelPath);
    AppLog::log(QStringLiteral("conflicto: %1; se guardó una copia").arg(relPath));
    _update(SyncStatus::synced,
            QStringLiteral("Conflicto en \"%1\": se guardó una copia").arg(name));
}

QCoro::Task<> SyncEngine::_resolveConflict(QString relPath, ManifestEntry entry,
                                           sync::ContentHash serverHash,
                                           sync::ContentHash localHash) {
    QPointer<SyncEngine> self(this);
    const sync::FileStat before = sync::statPath(_fsPath(relPath));
    const QString copy = co_await _keepConflictCopy(relPath);
    try {
        ManifestEntry fetched;
        const auto outcome =
            co_await _download(entry.uuid->text(), relPath, before, false, &fetched, true);
        if (outcome == sync::StagedFile::Commit::Done)
            _record(relPath, ManifestEntry{entry.uuid, fetched.hash, fetched.size});
        // Otherwise the file changed again meanwhile: left as it is for the next push.
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        if (!self)
            throw Interrupted{};
        // The file still holds the local version, which the copy also carries to the server.
        AppLog::log(QStringLiteral("conflicto: no se pudo descargar %1 (%2): %3")
                        .arg(relPath, serverHash.text().left(10), errorText(e)));
        _record(relPath, ManifestEntry{entry.uuid, localHash, before.size});
    }
    _announceConflict(relPath, copy);
}

} // namespace ondrel
