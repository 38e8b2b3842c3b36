#pragma once

// What the passes of one engine share and keep from one pass to the next: the manifest, the
// local side (the root, its hash cache, how its volume compares names), the server side (the
// folder map), the transfers, what earlier pushes left (failed uploads waiting, deletions
// held back, server names refused here) and the running pass's stop flag.
//
// The engine owns it through a shared pointer and every pass holds one too: a pass that is
// still unwinding when the engine goes finds everything it touches alive, and its next
// checkpoint() ends it. A pass touches nothing of the engine itself.

#include "api/api_client.h"
#include "sync_engine/item_outcome.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/ignore_rules.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/manifest/selection.h"
#include "sync_engine/planned_actions.h"
#include "sync_engine/server/folder_map.h"
#include "sync_engine/sync_activity.h"
#include "sync_engine/sync_state.h"
#include "sync_engine/transfers.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QMultiHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ondrel::sync {

// The engine's periods and waits; tests shorten them.
struct Timing {
    // A pull and a push every `periodic`; a push `debounce` after the last file-system event.
    std::chrono::milliseconds periodic{10000};
    std::chrono::milliseconds debounce{800};
    // A file modified less than `settle` ago is not uploaded in this pass (it may still be
    // being written).
    std::chrono::milliseconds settle{2000};
    // A push for files left unsettled comes this long after they have settled.
    static constexpr std::chrono::milliseconds settleMargin{200};
    // A start that failed for want of the server is tried again after `retryFirst`, doubling
    // up to `retryMax`.
    std::chrono::milliseconds retryFirst{5000};
    std::chrono::milliseconds retryMax{300000};
    // A file whose upload failed twice unchanged waits `refusedFirst`, doubling up to
    // `refusedMax`, unless it changes.
    std::chrono::milliseconds refusedFirst{60000};
    std::chrono::milliseconds refusedMax{3600000};
    std::chrono::milliseconds progressEvery{200};
    // Another device's version stored this soon after one sent from here may have been made
    // without seeing ours, which it replaced: ours is kept as a conflict copy. A version made
    // on top of ours by a client like this one comes later: it fetches ours, then waits for
    // the edit to settle before sending. Zero: no version counts as overtaken by a later one.
    std::chrono::milliseconds overtakenWithin{1500};
};

// The engine's signals, raised by whichever pass is running.
class SyncEvents : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void activity(const ondrel::SyncActivity& item);
    // A dry run: what the pass would do here.
    void planned(const ondrel::sync::PlannedAction& action);
};

// A file whose last upload failed, left alone until it changes or its wait ends.
struct FailedUpload {
    FileStat stat;
    qint64 retryAtMs = 0;
    qint64 waitMs = 0;
    int failures = 0; // in a row, of this version
    QString text;
};

class SyncContext : public std::enable_shared_from_this<SyncContext> {
public:
    SyncContext(std::shared_ptr<ApiClient> api, std::shared_ptr<Manifest> manifest, QString root,
                QPointer<SyncState> state);

    const std::shared_ptr<ApiClient> api;
    const std::shared_ptr<Manifest> manifest;
    const QString root;
    QPointer<SyncState> state;
    Timing timing;
    // Transfers of one pass that run at once; 1 moves one file after the other.
    int parallelTransfers = 4;

    SyncEvents events;
    Transfers transfers;

    // A dry run (planned_actions.h): the passes decide, note what they would do, and carry
    // nothing out. Null in a real run.
    std::shared_ptr<PlannedActions> plan;
    bool dryRun() const { return plan != nullptr; }
    void planned(PlannedAction action);

    // The local side.
    HashCache hashCache;
    NameFolding folding;
    std::optional<quint64> rootDevice; // the device the root lives on, once claimed
    QSet<QString> busyPaths;           // files ensureLocal is fetching: the passes leave them be
    // The patterns that keep new local files off the server (the defaults and the user's
    // own, compiled when they are set; each folder's ignore file is read by the walk), and
    // whether the activity list names each new file they keep out, once.
    std::shared_ptr<const IgnoreRules> ignoreRules = IgnoreRules::top(true, {});
    bool reportIgnored = false;
    QSet<QString> ignoredSaid;
    // Which server folders are kept here, as read from beside the manifest (see
    // SyncSelection).
    SyncSelection selection;
    // Set when the selection is read or chosen: the next tree lets go of what it no longer
    // keeps.
    bool selectionChanged = true;
    // Writes the selection beside the manifest; a failure is logged and tried at the next
    // change (what is chosen holds in memory meanwhile).
    QCoro::Task<> saveSelection();
    // New local files and folders where the selection syncs nothing: never uploaded, each
    // said once, and listed in the state so that the screens offer to bring them in.
    QSet<QString> outsideSaid;
    void noteOutsideSelection(const std::vector<QString>& found);

    // The server side.
    FolderMap folders;

    // Files of read-only folders (FolderMap::readOnly): the uuids the engine keeps
    // read-only, whether it has looked at every recorded file since it started (until then
    // a file may still be read-only from a folder that has granted writing since), and
    // whether another user holds a file's edit lock (which keeps it read-only as well;
    // installed by whoever tracks the locks).
    QSet<QString> keptReadOnly;
    bool readOnlySwept = false;
    std::function<bool(const QString& uuid)> lockedByOther;
    // The folder that holds `relPath` lets the user neither change nor add files.
    bool inReadOnlyFolder(const QString& relPath) const;

    // What earlier pushes and pulls left.
    QHash<QString, FailedUpload> failedUploads;
    OrderedMap<QString, ManifestEntry> held; // deletions held back: path -> record
    // Items that cannot be synced for a reason that lasts until the server or this computer
    // changes (a name this volume cannot hold, a folder that cannot be made, a file whose
    // download keeps failing, a deletion the server refused). Kept across passes: the state
    // names them after every pass and each pass reports them again.
    struct Problem {
        QString path;   // as the server names it, relative to the root
        QString reason; // why, in words for the person
        QString line;   // the whole sentence shown
    };
    QMap<QString, Problem> problems; // "file:<uuid>", "folder:<id>", "delete:<path>" -> problem
    void noteProblem(const QString& key, Problem problem) { problems.insert(key, problem); }
    // Things to say once, after the next pass (records the manifest could not keep, a folder
    // no longer shown).
    QStringList notices;
    // Whether `relPath` is a folder no longer synced, or lies inside one.
    bool isDetached(const QString& relPath) const;
    // A server file or folder that cannot be created at `relPath` here.
    static Problem cannotCreate(const QString& relPath, const QString& reason);
    // A server file that could not be downloaded to `relPath`.
    static Problem cannotDownload(const QString& relPath, const QString& reason);

    // The running pass's stop flag (a new one for each pass), and whether the engine is gone.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    bool closed = false;

    // Throws Interrupted when the engine is gone or the pass must stop. Every pass calls it
    // after each of its waits, before it touches anything.
    void checkpoint() const {
        if (closed || cancel->load())
            throw Interrupted{};
    }

    // The file-system path of a relative path: the root, then each segment (empty ones
    // skipped, so the empty path is the root itself). Throws LocalIoError for a path that
    // could lead outside the root ("..", ".", an absolute path).
    QString path(const QString& relPath) const;
    // What stands on the way to `relPath` below the root that a write must not go through:
    // a symbolic link, or something that is not a directory (nullopt: nothing). Every write,
    // rename and delete of the engine checks it first, so that a link inside the folder
    // never leads one outside.
    std::optional<QString> linkOnTheWay(const QString& relPath) const;
    void requireDirectPath(const QString& relPath) const; // throws LocalIoError
    // The root is there, and (once claimed) on the device it was claimed on, with its marker.
    bool rootExists() const;
    // What is missing, and what to do: in the window, "pulsa Reintentar"; in the command
    // line (`commandLine`), what to do there.
    QString missingRootMessage() const;
    bool commandLine = false;
    // Throws (and says so) when the root is missing: its files must never be taken for
    // deletions, nor the tree made again under a mount point.
    void requireRoot();

    void report(SyncActivity::Kind kind, const QString& relPath, const QString& otherPath = {},
                const QString& detail = {});
    // Sets the shared state; an error with a text is also reported as an activity.
    void update(SyncStatus status, QString message = {});

    // The records. record() keeps the lookups below up to date.
    void record(const QString& relPath, ManifestEntry entry);
    // The file recorded with `uuid` is now at `relPath` (renamed without record()).
    void noteRecordedAt(const QString& uuid, const QString& relPath) {
        if (_uuidIndexBuilt)
            _uuidIndex.insert(uuid, relPath);
    }
    // The first path recorded with the uuid, other than `except`.
    std::optional<QString> pathOfUuid(const QString& uuid, const QString& except);
    // Every record strictly below folder `from` moves below `to` (files, folders, hashes).
    void moveRecordsBelow(const QString& from, const QString& to);
    // The lookups are built again on first use (at the start of a pull, after a rename that
    // did not go through record(), after the folding changed).
    void forgetLookups() { _uuidIndexBuilt = _foldedIndexBuilt = false; }
    void forgetFoldedLookup() { _foldedIndexBuilt = false; }
    // The recorded paths that this volume takes for `relPath`.
    QList<QString> recordedFoldedAs(const QString& relPath);

    // The hash of a local file: from the cache when it vouches for the file, else read on
    // the thread pool. Throws LocalIoError when the file cannot be read.
    QCoro::Task<HashResult> hashLocal(QString relPath);

    // The server's file `uuid` downloaded beside its place, not yet put there. A pass's
    // download goes over the transfers' own clients and shows in the progress; ensureLocal's
    // over the engine's client. Throws DownloadFailed when the server did not give it, or
    // gave other content than `expectedHash` (what it announced for the file), which is
    // discarded; SessionExpired when the server no longer takes the sign-in.
    QCoro::Task<std::shared_ptr<StagedFile>>
    fetchStaged(QString uuid, QString relPath, bool partOfPass, qint64 expectedSize,
                std::optional<QString> expectedHash = std::nullopt);
    // Puts a staged download in place (see StagedFile::commit); Done fills `recorded` with
    // the file's new record and remembers its hash.
    QCoro::Task<StagedFile::Commit> commitStaged(std::shared_ptr<StagedFile> staged, QString uuid,
                                                 QString relPath, std::optional<FileStat> expected,
                                                 bool noClobber, ManifestEntry* recorded);
    // Both.
    QCoro::Task<StagedFile::Commit> download(QString uuid, QString relPath,
                                             std::optional<FileStat> expected, bool noClobber,
                                             ManifestEntry* recorded, bool partOfPass,
                                             qint64 expectedSize = 0,
                                             std::optional<QString> expectedHash = std::nullopt);

private:
    QHash<FileId, QString> _uuidIndex; // uuid -> a path recorded with it (checked on use)
    bool _uuidIndexBuilt = false;
    QMultiHash<QString, QString> _foldedIndex; // folded path -> recorded path (checked on use)
    bool _foldedIndexBuilt = false;
};

} // namespace ondrel::sync
