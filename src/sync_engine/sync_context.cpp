/*
 * Resolves paths under the sync root and refuses any that would leave the root or pass through a
 * link. It checks that the root is still the one that was claimed, and it reports activity and
 * status through the events and the shared state. It keeps the manifest records together with two
 * lookups, uuid to path and folded name to paths, which are built on first use, patched by
 * record() and moveRecordsBelow(), and checked against the manifest on each hit. A download
 * happens in two steps: fetchStaged writes the server's bytes beside the target and verifies the
 * announced hash, then commitStaged puts them in place on the thread pool and records the entry.
 * The hashing and download coroutines hold a shared pointer to the context and check closed or the
 * stop flag after their waits.
 */
#include "sync_engine/sync_context.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/system_commands.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/root_claim.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ondrel::sync {

// transfers is declared after api in the class, so api already holds the moved pointer when its
// base URL and token are read here.
SyncContext::SyncContext(std::shared_ptr<ApiClient> api_, std::shared_ptr<Manifest> manifest_,
                         QString root_, QPointer<SyncState> state_)
    : api(std::move(api_)), manifest(std::move(manifest_)), root(std::move(root_)),
      state(std::move(state_)), transfers(api->baseUrl(), api->token()) {}

QString SyncContext::path(const QString& relPath) const {
    // Whatever named it (a record, the server, a rename), nothing outside the root is acted on.
    if (leavesRoot(relPath))
        throw LocalIoError(
            QStringLiteral("\"%1\" queda fuera de la carpeta de sincronización; no se toca")
                .arg(relPath));
    // Example: with root "/home/u/Sync" and relPath "docs//x.txt", the empty segment is skipped,
    // giving "/home/u/Sync/docs/x.txt". The empty relPath returns the root unchanged.
    QString out = root;
    const QChar sep = QDir::separator();
    for (const QString& segment : relPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The separator is added only when out lacks one, so a root that already ends with a
        // separator, such as "/", does not get it twice.
        if (!out.endsWith(sep))
            out += sep;
        out += segment;
    }
    return out;
}

// Only the parent segments are checked, never the last one. For "a/b/c.txt" this checks root/a and
// then root/a/b. If root/a is a link, the message names "a".
std::optional<QString> SyncContext::linkOnTheWay(const QString& relPath) const {
    if (leavesRoot(relPath))
        return QStringLiteral("\"%1\" queda fuera de la carpeta de sincronización").arg(relPath);
    QString out = root;
    const QStringList segments = relPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        out += QLatin1Char('/') + segments[i];
        const FileStat st = statPath(out);
        // If a directory is missing, nothing deeper can exist through it, so the check stops
        // there.
        if (!st.exists)
            return std::nullopt; // made later, by the engine, as a real directory
        if (st.isLink)
            return QStringLiteral("\"%1\" es un enlace simbólico; el programa no escribe a "
                                  "través de enlaces")
                .arg(segments.mid(0, i + 1).join(QLatin1Char('/')));
        if (!st.isDir)
            return QStringLiteral("\"%1\" existe y no es una carpeta")
                .arg(segments.mid(0, i + 1).join(QLatin1Char('/')));
    }
    return std::nullopt;
}

void SyncContext::requireDirectPath(const QString& relPath) const {
    if (const auto why = linkOnTheWay(relPath))
        throw LocalIoError(*why);
}

// This is a linear scan over the detached folders. A path matches when it is a detached folder
// itself or lies below one.
bool SyncContext::isDetached(const QString& relPath) const {
    const auto& detached = manifest->detached;
    return std::any_of(detached.keyBegin(), detached.keyEnd(), [&](const QString& folder) {
        return relPath == folder || isBelow(relPath, folder);
    });
}

// Before the root is claimed, an existing directory is enough. After the claim, the root must also
// be on the same device and still hold its marker file.
bool SyncContext::rootExists() const {
    if (!QFileInfo(root).isDir())
        return false;
    if (!rootDevice)
        return true; // not claimed yet
    return deviceOf(root) == rootDevice && QFileInfo(path(rootMarkerName())).isFile();
}

// There are three outcomes. If the root is not a directory, or this is the window, the message
// names the missing marker or folder and adds a hint that fits the window or the command line. On
// the command line with the directory present, the message reports a missing marker (possibly
// another disk mounted there). Otherwise it reports that the root is now on another device.
QString SyncContext::missingRootMessage() const {
    const QString marker = QDir(root).filePath(rootMarkerName());
    const bool markerMissing = QFileInfo(root).isDir() && !QFileInfo(marker).isFile();
    if (!QFileInfo(root).isDir() || !commandLine) {
        const QString what = markerMissing
                                 ? QStringLiteral("Falta el archivo \"%1\" de la carpeta de "
                                                  "sincronización \"%2\".")
                                       .arg(rootMarkerName(), root)
                                 : QStringLiteral("No se encuentra la carpeta de sincronización "
                                                  "\"%1\".")
                                       .arg(root);
        return what + (commandLine
                           ? QStringLiteral(" Comprueba que el disco esté conectado y "
                                            "vuelve a ejecutar la orden, o da otra carpeta.")
                           : QStringLiteral(" Comprueba que el disco esté conectado o "
                                            "elige otra carpeta, y pulsa Reintentar."));
    }
    if (markerMissing)
        return QStringLiteral("Falta el archivo \"%1\": puede que el disco de la carpeta de "
                              "sincronización no esté conectado y esta sea otra carpeta. "
                              "Comprueba que el disco esté conectado y vuelve a ejecutar la "
                              "orden, o da otra carpeta.")
            .arg(marker);
    return QStringLiteral("La carpeta de sincronización \"%1\" está ahora en otro disco. "
                          "Comprueba que el disco esté conectado y vuelve a ejecutar la orden, "
                          "o da otra carpeta.")
        .arg(root);
}

// reason is kept apart from line so that screens can show either the cause alone or the whole
// sentence.
SyncContext::Problem SyncContext::cannotCreate(const QString& relPath, const QString& reason) {
    return {relPath, reason,
            QStringLiteral("No se puede crear \"%1\" en este equipo: %2").arg(relPath, reason)};
}

SyncContext::Problem SyncContext::cannotDownload(const QString& relPath, const QString& reason) {
    return {relPath, reason,
            QStringLiteral("No se pudo descargar \"%1\": %2").arg(relPath, reason)};
}

// update() with an error and a text also emits an error activity, so the failure is both shown in
// the state and listed before the throw ends the pass.
void SyncContext::requireRoot() {
    if (rootExists())
        return;
    const QString message = missingRootMessage();
    update(SyncStatus::error, message);
    throw Error(message);
}

// The activity is timestamped here, at emission, not when the event happened.
void SyncContext::report(SyncActivity::Kind kind, const QString& relPath, const QString& otherPath,
                         const QString& detail) {
    // A dry run does nothing to report but what goes wrong (and what is left out).
    if (dryRun() && kind != SyncActivity::Kind::error && kind != SyncActivity::Kind::ignored)
        return;
    Q_EMIT events.activity(
        SyncActivity{kind, relPath, otherPath, detail, QDateTime::currentDateTime()});
}

QCoro::Task<> SyncContext::saveSelection() {
    if (dryRun())
        co_return; // a dry run writes nothing
    auto saving = sync::saveSelection(manifest->file(), selection);
    co_await std::move(saving);
}

// Only paths missing from the previous call are reported. Because outsideSaid is replaced rather
// than grown, a path that drops out and later reappears is reported again.
void SyncContext::noteOutsideSelection(const std::vector<QString>& found) {
    QSet<QString> now;
    for (const QString& rel : found) {
        now.insert(rel);
        if (!outsideSaid.contains(rel))
            report(SyncActivity::Kind::outsideSelection, rel);
    }
    outsideSaid = now;
    // state is a QPointer and may have gone, so it is checked before use. The list is sorted to
    // keep the screens' order stable.
    if (state) {
        QStringList listed(found.cbegin(), found.cend());
        listed.sort();
        state->setOutsideSelection(listed);
    }
}

// plan is used without a check, so this may only be called when dryRun() holds.
void SyncContext::planned(PlannedAction action) {
    plan->add(action);
    Q_EMIT events.planned(action);
}

void SyncContext::update(SyncStatus status, QString message) {
    if (status == SyncStatus::error && !message.isEmpty())
        report(SyncActivity::Kind::error, QString(), QString(), message);
    if (state)
        state->update(status, std::move(message));
}

// An entry without a server name keeps the one already recorded for the same uuid at this path.
void SyncContext::record(const QString& relPath, ManifestEntry entry) {
    const ManifestEntry* before = manifest->files.find(relPath);
    if (before && before->uuid == entry.uuid && !entry.serverName)
        entry.serverName = before->serverName; // still kept here under another name
    // A path that was already recorded is already in the folded index, so only new paths are
    // added.
    if (!before && _foldedIndexBuilt)
        _foldedIndex.insert(folding.key(relPath), relPath);
    // The uuid index is overwritten only when the uuid is absent or its indexed path is no longer
    // recorded. This keeps the first recorded path, matching how pathOfUuid builds the index.
    if (entry.uuid && _uuidIndexBuilt) {
        const auto it = _uuidIndex.constFind(*entry.uuid);
        if (it == _uuidIndex.cend() || !manifest->files.contains(*it))
            _uuidIndex.insert(*entry.uuid, relPath);
    }
    manifest->files.insert(relPath, std::move(entry));
}

// The index is built once per pull and kept up to date by record(); a hit is checked against
// the manifest.
std::optional<QString> SyncContext::pathOfUuid(const QString& uuid, const QString& except) {
    // When the index is built, the first path met in manifest order wins for each uuid.
    if (!_uuidIndexBuilt) {
        _uuidIndex.clear();
        for (const auto& item : manifest->files) {
            if (item.value.uuid && !_uuidIndex.contains(*item.value.uuid))
                _uuidIndex.insert(*item.value.uuid, item.key);
        }
        _uuidIndexBuilt = true;
    }
    const auto it = _uuidIndex.constFind(uuid);
    if (it == _uuidIndex.cend())
        return std::nullopt;
    // A hit counts only if it is not `except` and its record still carries this uuid. Otherwise
    // the linear scan below finds any other recorded path.
    if (*it != except) {
        const ManifestEntry* e = manifest->files.find(*it);
        if (e && e->uuid == uuid)
            return *it;
    }
    for (const auto& item : manifest->files) { // the index was out of date
        if (item.key != except && item.value.uuid == uuid)
            return item.key;
    }
    return std::nullopt;
}

// The records are found through the manifest's index of paths: the cost follows what moves,
// not what is recorded.
void SyncContext::moveRecordsBelow(const QString& from, const QString& to) {
    // The trailing slash keeps "a" from matching "ab/x". Example: moving "a" to "b" turns "a/x/y"
    // into "b/x/y", because mid(1) keeps "/x/y".
    const QString prefix = from + QLatin1Char('/');
    const auto rebase = [&](const QString& rel) { return to + rel.mid(from.size()); };
    // Keys change their folded form, so the folded index is rebuilt on next use. The uuid index is
    // patched in place instead.
    _foldedIndexBuilt = false;
    for (const QString& key : manifest->files.keysWithPrefix(prefix)) {
        const QString moved = rebase(key);
        const ManifestEntry* e = manifest->files.find(key);
        if (e && e->uuid) {
            const auto indexed = _uuidIndex.find(*e->uuid);
            if (indexed != _uuidIndex.end() && *indexed == key)
                *indexed = moved;
        }
        manifest->files.rename(key, moved);
        hashCache.rename(key, moved);
    }
    for (const QString& key : manifest->folders.keysWithPrefix(prefix)) {
        const qint64 id = *manifest->folders.find(key);
        const QString moved = rebase(key);
        manifest->folders.rename(key, moved);
        // The folder map is rewritten only where it agreed with the manifest's id for that key, so
        // an entry that points elsewhere is left as it is.
        if (folders.idByPath.value(key, -1) == id) {
            folders.idByPath.remove(key);
            folders.idByPath.insert(moved, id);
        }
        if (folders.pathById.value(id) == key)
            folders.pathById.insert(id, moved);
    }
}

// This returns every recorded path whose folding key equals relPath's. It may include relPath
// itself and may be empty.
QList<QString> SyncContext::recordedFoldedAs(const QString& relPath) {
    if (!_foldedIndexBuilt) {
        _foldedIndex.clear();
        for (const auto& item : manifest->files)
            _foldedIndex.insert(folding.key(item.key), item.key);
        _foldedIndexBuilt = true;
    }
    return _foldedIndex.values(folding.key(relPath));
}

QCoro::Task<HashResult> SyncContext::hashLocal(QString relPath) {
    // keep holds the context alive across the suspension, even if the engine drops it meanwhile.
    const auto keep = shared_from_this();
    const QString file = path(relPath);
    const FileStat st = statPath(file);
    // The cache is asked with the current stat, and a hit is returned as stable without reading
    // the file.
    if (const auto known = hashCache.lookup(relPath, st)) {
        HashResult result;
        result.hash = *known;
        result.stat = st;
        result.stable = true;
        co_return result;
    }
    // The job captures the path and the stop flag's shared pointer by value, so the pool thread
    // never touches the context and the flag outlives the job.
    auto hashing = QtConcurrent::run([file, stop = cancel] { return hashFile(file, stop.get()); });
    HashResult result = co_await hashing;
    // After the wait, the pass may have been stopped or the engine closed, so nothing is stored in
    // that case.
    checkpoint();
    // An empty hash is how hashFile signals failure, and its error text becomes part of the
    // exception.
    if (result.hash.isEmpty())
        throw LocalIoError(QStringLiteral("No se pudo leer \"%1\": %2").arg(file, result.error));
    hashCache.store(relPath, result);
    co_return result;
}

QCoro::Task<std::shared_ptr<StagedFile>>
SyncContext::fetchStaged(QString uuid, QString relPath, bool partOfPass, qint64 expectedSize,
                         std::optional<QString> expectedHash) {
    const auto keep = shared_from_this();
    requireDirectPath(relPath);
    auto staged = std::make_shared<StagedFile>();
    QString error;
    if (!staged->open(path(relPath), &error))
        throw LocalIoError(error);
    // Only a pass download can be stopped by the pass flag. ensureLocal's downloads run to the
    // end.
    const auto stop = partOfPass ? cancel : nullptr;
    if (stop)
        staged->setCancel(stop);
    auto client = partOfPass ? transfers.downloadClient() : api;
    // The transfer id is 0 when nothing was begun, and the progress callback reads how many bytes
    // the staged file has received so far.
    const quint64 transfer = partOfPass ? transfers.begin(false, relPath, expectedSize,
                                                          [staged] { return staged->written(); })
                                        : 0;
    std::optional<DownloadFailed> failure;
    try {
        auto downloading = client->downloadTo(uuid, staged->device());
        co_await std::move(downloading);
    } catch (const std::exception& e) {
        // Closing or stopping takes precedence over whatever error the download raised.
        if (closed || (stop && stop->load()))
            throw Interrupted{};
        const auto* api = dynamic_cast<const ApiException*>(&e);
        // An expired session ends the transfer before throwing. Other failures reach the end call
        // further down.
        if (api && api->sessionExpired()) {
            if (partOfPass)
                transfers.end(transfer);
            throw SessionExpired();
        }
        // Named, with the server's own words: "Error al descargar" alone says nothing.
        const QString why = api && api->reason() != api->message()
                                ? QStringLiteral("%1 (%2)").arg(api->message(), api->reason())
                                : errorText(e);
        // Declined (a 3xx or a 4xx other than the passing ones) is this file's own trouble;
        // a 5xx is the server's, for a while.
        const int status = api ? api->status() : 0;
        // Example: 404 or 302 is lasting, while 408, 429 and 503 are not, so those are retried
        // sooner.
        const bool lasting = status >= 300 && status < 500 && status != 408 && status != 429;
        failure.emplace(cannotDownload(relPath, why).line, errorClass(e), relPath, why, lasting);
    }
    if (closed || (stop && stop->load()))
        throw Interrupted{};
    if (partOfPass)
        transfers.end(transfer);
    // The hash is compared only after a successful download and only when the server announced
    // one.
    if (!failure && expectedHash && !(staged->hash() == *expectedHash)) {
        // Not what the server announced (damaged on the way, or a server that serves other
        // bytes): never put in place, never recorded; fetched again later.
        staged->discard();
        const QString why =
            QStringLiteral("lo recibido no coincide con lo que anunció el servidor");
        AppLog::log(QStringLiteral("descarga de \"%1\" descartada: %2").arg(relPath, why));
        // A mismatch is classed as refused and lasting, and it still carries the standard
        // download-failure sentence.
        failure.emplace(cannotDownload(relPath, why).line, ErrorClass::refused, relPath, why, true);
    }
    if (failure)
        throw *failure;
    co_return staged;
}

QCoro::Task<StagedFile::Commit> SyncContext::commitStaged(std::shared_ptr<StagedFile> staged,
                                                          QString uuid, QString relPath,
                                                          std::optional<FileStat> expected,
                                                          bool noClobber, ManifestEntry* recorded) {
    const auto keep = shared_from_this();
    // The path is checked again at commit time because the wait for the download lies between the
    // two checks.
    requireDirectPath(relPath); // a folder on the way may have been swapped for a link since
    const qint64 size = staged->written();
    const ContentHash hash = staged->hash();
    struct Result {
        StagedFile::Commit outcome;
        QString error;
        FileStat written;
    };
    // The job captures copies of the arguments and stats the target only when the commit is done,
    // so that the hash cache can be seeded.
    auto committing = QtConcurrent::run([staged, expected, noClobber] {
        Result r;
        r.outcome = staged->commit(expected, noClobber, &r.error);
        if (r.outcome == StagedFile::Commit::Done)
            r.written = statPath(staged->target());
        return r;
    });
    const Result result = co_await committing;
    if (closed)
        throw Interrupted{};
    // Outcomes other than Done and Failed are returned without recording anything or throwing.
    if (result.outcome == StagedFile::Commit::Failed)
        throw LocalIoError(result.error);
    if (result.outcome == StagedFile::Commit::Done) {
        FileStat written = result.written;
        // The uuid is noted as kept read-only. The file is stat'ed again only if clearing write
        // access succeeded, so that the cached stat matches the file's new mode.
        if (inReadOnlyFolder(relPath)) {
            // A file of a folder where the user may not write arrives read-only.
            keptReadOnly.insert(uuid);
            auto protecting = platform::setOwnerWritable(path(relPath), false);
            if (co_await std::move(protecting))
                written = statPath(path(relPath));
            if (closed)
                throw Interrupted{};
        }
        *recorded = ManifestEntry{uuid, hash, size};
        // What was written is known: the next walk need not read it again.
        hashCache.storeWritten(relPath, written, hash);
    }
    co_return result.outcome;
}

// The parent folder must be known by path in the folder map and its id must be in readOnly. A
// folder missing from the map counts as writable.
bool SyncContext::inReadOnlyFolder(const QString& relPath) const {
    const QString folder = parentPath(relPath);
    if (folder.isEmpty())
        return false; // the top level is open to every member
    const auto found = folders.idByPath.constFind(folder);
    return found != folders.idByPath.cend() && folders.readOnly.contains(*found);
}

// The staged file is committed only if the engine is still open after the fetch. A stopped pass
// flag alone does not prevent the commit at this point.
QCoro::Task<StagedFile::Commit> SyncContext::download(QString uuid, QString relPath,
                                                      std::optional<FileStat> expected,
                                                      bool noClobber, ManifestEntry* recorded,
                                                      bool partOfPass, qint64 expectedSize,
                                                      std::optional<QString> expectedHash) {
    const auto keep = shared_from_this();
    auto fetching = fetchStaged(uuid, relPath, partOfPass, expectedSize, expectedHash);
    const auto staged = co_await std::move(fetching);
    if (closed)
        throw Interrupted{};
    auto committing = commitStaged(staged, uuid, relPath, expected, noClobber, recorded);
    co_return co_await std::move(committing);
}

} // namespace ondrel::sync
