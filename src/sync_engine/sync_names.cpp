// Server names on a volume that takes two names for one (names that differ only in case
// or in Unicode normalisation). Two such server files of one folder would be one file
// here: the second is kept under a numbered name and recorded with its server name, so
// that each local file stays tied to its own server file. A name that a file took here in
// another case is the same file, never a deletion.
#include "sync_engine/sync_engine.h"

#include "api/errors.h"
#include "logger.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel {

QCoro::Task<> SyncEngine::_probeNameFolding() {
    QPointer<SyncEngine> self(this);
    sync::NameFolding folding;
    if (_declaredFolding) {
        folding = *_declaredFolding;
    } else {
        auto probing = QtConcurrent::run([root = rootDir] { return sync::probeNameFolding(root); });
        folding = co_await probing;
        if (!self)
            throw Interrupted{};
    }
    if (folding.caseInsensitive != _folding.caseInsensitive ||
        folding.normalizationInsensitive != _folding.normalizationInsensitive)
        _foldedIndexBuilt = false;
    _folding = folding;
    if (_folding.folds())
        AppLog::log(QStringLiteral("sync: el volumen de \"%1\" no distingue %2")
                        .arg(rootDir, _folding.caseInsensitive && _folding.normalizationInsensitive
                                          ? QStringLiteral("mayúsculas ni acentos compuestos")
                                      : _folding.caseInsensitive
                                          ? QStringLiteral("mayúsculas")
                                          : QStringLiteral("acentos compuestos")));
}

// Where a server file is kept here. Its server path, unless the volume takes that name for
// another file of the folder: then the first numbered name ("Informe (2).docx") that
// stands for nothing else. A file kept so before stays where it is.
QCoro::Task<QString> SyncEngine::_placeFor(QString relPath, QString uuid) {
    QPointer<SyncEngine> self(this);
    const QString name = sync::lastSegment(relPath);
    if (const auto kept = _pathOfUuid(uuid, QString())) {
        const ManifestEntry* e = manifest->files.find(*kept);
        if (e && e->serverName == name && sync::parentPath(*kept) == sync::parentPath(relPath))
            co_return *kept;
    }
    if (!_folding.folds())
        co_return relPath;
    if (const ManifestEntry* e = manifest->files.find(relPath); e && e->uuid == uuid)
        co_return relPath;
    const bool taken = co_await _foldedTaken(relPath, uuid, false);
    _checkpoint(self);
    if (!taken)
        co_return relPath;
    constexpr int tries = 1000;
    for (int n = 2; n < tries; ++n) {
        const QString candidate = sync::numberedPath(relPath, n);
        const bool busy = co_await _foldedTaken(candidate, uuid, true);
        _checkpoint(self);
        if (!busy) {
            AppLog::log(QStringLiteral("pull: \"%1\" se guarda como \"%2\": este disco no lo "
                                       "distingue de otro archivo de la carpeta")
                            .arg(relPath, candidate));
            co_return candidate;
        }
    }
    throw Error(QStringLiteral("No hay un nombre libre para \"%1\"").arg(relPath));
}

// Whether the path stands, on this volume, for a file other than the server file `uuid`:
// one recorded for another server file, or one on disk under another name. With `exact`,
// also the path itself when it holds anything but this file.
QCoro::Task<bool> SyncEngine::_foldedTaken(QString relPath, QString uuid, bool exact) {
    QPointer<SyncEngine> self(this);
    if (!_foldedIndexBuilt) {
        _foldedIndex.clear();
        for (const auto& item : manifest->files)
            _foldedIndex.insert(_folding.key(item.key), item.key);
        _foldedIndexBuilt = true;
    }
    const QList<QString> recorded = _foldedIndex.values(_folding.key(relPath));
    for (const QString& other : recorded) {
        if (other == relPath && !exact)
            continue;
        const ManifestEntry* e = manifest->files.find(other);
        if (e && e->uuid != uuid)
            co_return true;
    }
    const QString path = _fsPath(relPath);
    if (!sync::statPath(path).exists)
        co_return false; // nothing on disk answers to the name
    if (exact) {
        const ManifestEntry* e = manifest->files.find(relPath);
        co_return !(e && e->uuid == uuid);
    }
    // Something answers to the name: the file itself, or one named otherwise.
    auto listing = QtConcurrent::run(
        [dir = _fsPath(sync::parentPath(relPath)), name = sync::lastSegment(relPath)] {
            return QDir(dir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .contains(name);
        });
    const bool itself = co_await listing;
    _checkpoint(self);
    co_return !itself;
}

// Recorded files the walk did not find under their recorded name but under another that the
// volume takes for it (a program that saved "informe.docx" over "Informe.docx"): the record
// follows the name on disk and keeps the server name, so the file is neither uploaded as a
// new one nor deleted on the server.
void SyncEngine::_adoptFoldedNames(const sync::ScanResult& scan,
                                   const sync::RecordedFiles& recorded) {
    if (!_folding.folds())
        return;
    QSet<QString> walked;
    for (const sync::ScanEntry& entry : scan.entries) {
        if (!entry.isDir && !entry.vanished)
            walked.insert(entry.rel);
    }
    QHash<QString, QString> unseen; // folded path -> recorded path the walk did not find
    for (const auto& item : manifest->files) {
        if (!walked.contains(item.key) && !scan.unchangedAt(recorded, item.key))
            unseen.insert(_folding.key(item.key), item.key);
    }
    if (unseen.isEmpty())
        return;
    for (const sync::ScanEntry& entry : scan.entries) {
        if (entry.isDir || entry.vanished || manifest->files.contains(entry.rel))
            continue;
        const auto it = unseen.find(_folding.key(entry.rel));
        if (it == unseen.end() || sync::parentPath(*it) != sync::parentPath(entry.rel))
            continue;
        const QString from = *it;
        unseen.erase(it);
        ManifestEntry record = *manifest->files.find(from);
        const QString serverName = record.serverName.value_or(sync::lastSegment(from));
        record.serverName = serverName == sync::lastSegment(entry.rel)
                                ? std::nullopt
                                : std::optional<QString>(serverName);
        manifest->files.rename(from, entry.rel);
        manifest->files.insert(entry.rel, record);
        _hashCache.rename(from, entry.rel);
        _foldedIndexBuilt = false;
        AppLog::log(QStringLiteral("push: \"%1\" está ahora como \"%2\"; es el mismo archivo")
                        .arg(from, entry.rel));
    }
}

} // namespace ondrel
