#pragma once

#include "api/api_client.h"
#include "api/errors.h"
#include "sync_engine/server/client_lanes.h"
#include "sync_engine/local/folder_lock.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_activity.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/sha256.h"
#include "sync_engine/sync_state.h"
#include "sync_engine/server/upload_thread.h"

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
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QTimer;

namespace ondrel {

class DirectoryWatcher;

// Keeps one local folder, the root folder, in two-way sync with the company's file store:
// the pull applies the server's change feed to the folder, the push uploads what changed
// locally, a file changed on both sides ends up in two copies. Started by the main window,
// which owns it; the ApiClient is lent, the SyncState shared.
//
// Passes (folder tree, pull, push) never run at once: a pass asked for while one runs is
// merged into a single follow-up pass. stop() and pause() end a running pass at its next
// safe point (between files and events, between upload chunks).
class SyncEngine : public QObject {
    Q_OBJECT
public:
    SyncEngine(std::shared_ptr<ApiClient> api, QString deviceName, QString deviceUuid,
               std::unique_ptr<Manifest> manifest, QString rootDir, SyncState* state,
               QObject* parent = nullptr);
    ~SyncEngine() override;

    // The manifest file of a root folder: one per folder (and per account, when given), in
    // the per-application support directory (or `supportDir` when given), so that changing
    // folders never reads one folder's records for another.
    static QString manifestPathFor(const QString& rootDir, const QString& account = {},
                                   const QString& supportDir = {});

    // The 10-second pass and the 800 ms push after file-system events; tests shorten them.
    // A file modified less than `settle` ago is not uploaded in this pass (it may still be
    // being written). A start that failed for want of the server is tried again after
    // `retryFirst`, doubling up to `retryMax`; a file whose upload failed twice unchanged
    // waits `refusedFirst`, doubling up to `refusedMax`, unless it changes.
    struct Timing {
        std::chrono::milliseconds periodic{10000};
        std::chrono::milliseconds debounce{800};
        std::chrono::milliseconds settle{2000};
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryMax{300000};
        std::chrono::milliseconds refusedFirst{60000};
        std::chrono::milliseconds refusedMax{3600000};
        std::chrono::milliseconds progressEvery{200};
    };
    void setTiming(Timing timing) { _timing = timing; }
    const Timing& timing() const { return _timing; }

    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> syncNow();

    // Deletions held back because one push would have deleted too many files on the server
    // (see SyncState::heldDeletions): sent after all, or the files fetched back.
    QCoro::Task<> confirmDeletions();
    QCoro::Task<> restoreDeletions();
    qint64 heldDeletions() const { return qint64(_held.size()); }
    // A push sends no deletion when it would delete more than this many files, or more
    // than a fifth of the records when there are more than `deletionShareFloor`.
    static constexpr qint64 deletionLimit = 50;
    static constexpr qint64 deletionShareFloor = 20;

    // The hidden file that marks the root folder as the one this manifest belongs to.
    static QString rootMarkerName() { return sync::rootMarkerName(); }
    // Why a server file is not written here when its name is not usable as a file name.
    static QString refusedNameText() {
        return QStringLiteral("el nombre no es válido en este equipo");
    }

    // How the root's volume compares names, asked of the volume at start. A volume that takes
    // two names for one keeps the second server file of such a pair under a numbered name.
    // Declared instead of asked (tests: the volumes they run on fold nothing).
    void declareNameFolding(sync::NameFolding folding) {
        _declaredFolding = folding;
        _folding = folding;
    }
    const sync::NameFolding& nameFolding() const { return _folding; }

    // The local path of the first file recorded with this uuid (the disk is not looked at).
    std::optional<QString> resolveLocalPath(const QString& uuid) const;
    // Fetches the file into its place in the root folder unless a file is there already.
    // Never fails: absent when the file cannot be provided.
    QCoro::Task<std::optional<QString>> ensureLocal(QString uuid, QString relPath);

    std::function<void(QString)> onLockFileRemoved;

    std::shared_ptr<ApiClient> api;
    QString deviceName;
    QString deviceUuid;
    std::unique_ptr<Manifest> manifest;
    QString rootDir;
    QPointer<SyncState> state;
    qint64 chunkSize = ApiClient::chunkSize;
    // Transfers of one pass that run at once (the uploads of a push, the downloads of a
    // pull); 1 moves one file after the other.
    int parallelTransfers = 4;

    QString _fsPath(const QString& relPath) const;
    bool isRunning() const { return _running; }
    // Files the last push left for later because they had been modified moments before
    // (still being written, perhaps); a push follows by itself once they have settled.
    qint64 unsettledFiles() const { return _unsettled; }
    bool isPaused() const { return _paused; }

    // The steps of a pass. Called by the engine through its pass queue; tests may call
    // them directly on an engine that is not running passes.
    QCoro::Task<> _loadFolderTree();
    QCoro::Task<> _pull();
    QCoro::Task<> _push();

    const QHash<qint64, QString>& folderPathById() const { return _folderPathById; }
    const QHash<QString, qint64>& folderIdByPath() const { return _folderIdByPath; }

    // The pull saves the cursor and the records at least this often.
    static constexpr int eventsPerSave = 100;

    // Raised inside a pass when the engine is gone or the pass must stop; not an error.
    struct Interrupted {};
    // A file of the change feed could not be fetched (network, server error, time-out):
    // the pull stops before its event, which the next pull fetches again.
    class DownloadFailed : public Error {
    public:
        using Error::Error;
    };

Q_SIGNALS:
    // Something happened to a file (uploaded, downloaded, deleted, renamed, conflict, error).
    void activity(const ondrel::SyncActivity& item);
    // The transfer under way changed; at most a few times a second while bytes move.
    void progress(const ondrel::SyncProgress& now);
    // Internal: a pass has ended (wakes those waiting for it).
    void passEnded();
    // Internal: a load of the manifest has ended.
    void manifestLoadEnded();

private:
    struct PassPlan {
        bool tree = false;
        bool pull = false;
        bool push = false;
        bool explicitRun = false; // syncNow: runs while paused
        bool confirm = false;     // send the held deletions
        bool restore = false;     // fetch the held deletions back
    };
    struct PassTicket {
        PassPlan plan;
        bool done = false;
        bool completed = false;
        std::exception_ptr error;
    };
    struct ServerFiles {
        bool fetched = false;
        QHash<sync::FileId, sync::ContentHash> hashes; // uuid -> hash
        QSet<sync::FileId> uuids;                      // every uuid the server listed
        QHash<sync::FileId, qint64> ids;               // uuid -> id
    };
    // What a push's walk found at the paths recorded as it began.
    struct WalkedRecords {
        std::shared_ptr<const sync::RecordedFiles> recorded;
        std::vector<sync::ScanResult::Found> found; // by place
        qsizetype walked = 0;                       // recorded paths found as files

        bool seen(const QString& key) const {
            return sync::ScanResult::foundIn(found, recorded->placeOf(key)) !=
                   sync::ScanResult::Found::Nothing;
        }
        // Whether a file found unchanged has a record now other than the one it was found to
        // match (changed or gone while the walk went).
        bool unchangedMoved(const OrderedMap<QString, ManifestEntry>& files) const;
    };
    struct TreeNode {
        QString name;
        std::optional<qint64> parent;
    };

    // Pass queue.
    std::shared_ptr<PassTicket> _enqueue(PassPlan plan);
    QCoro::Task<bool> _runPass(PassPlan plan); // true when it ran to its end
    QCoro::Task<> _drive();
    QCoro::Task<bool> _executePass(PassPlan plan);
    void _dropQueued(bool keepExplicit);
    void _interruptPass();
    // Throws Interrupted when the engine is gone or the pass must stop.
    static void _checkpoint(const QPointer<SyncEngine>& self);

    // Lifecycle.
    QCoro::Task<> _loadManifest();
    QString _hashCacheFile() const;
    QCoro::Task<> _loadHashCache();
    QCoro::Task<> _saveHashCache();
    void _watch();
    void _unwatch();
    void _startPeriodic();
    void _onFileSystemEvent(const QString& path, bool removed);
    void _schedulePush(std::chrono::milliseconds delay);
    QString _missingRootMessage() const;
    bool _rootExists() const;
    void _requireRoot();
    QString _rootIdentityFile() const;
    QCoro::Task<> _claimRoot();
    QCoro::Task<> _removeStaleTemporaries();
    void _scheduleRetry();
    void _failPass(const std::exception& e);
    void _update(SyncStatus status, QString message = {});

    // Pull.
    std::optional<QString> _resolveFolderPath(qint64 id, const OrderedMap<qint64, TreeNode>& tree,
                                              QHash<qint64, std::optional<QString>>& resolved);
    QCoro::Task<> _applyEvent(ChangeEvent event);
    QCoro::Task<> _applyFileEvent(ChangeEvent event);
    QCoro::Task<> _applyFolderEvent(ChangeEvent event);
    QCoro::Task<> _applyFileDeleted(QString relPath, QString uuid);
    QCoro::Task<> _followFileMove(QString from, QString to, QString uuid);
    struct PullQueue;
    QCoro::Task<> _settleDownloads(std::shared_ptr<PullQueue> queue, qint64 c);
    QCoro::Task<> _downloadQueued(std::shared_ptr<PullQueue> queue, QString relPath, QString uuid,
                                  qint64 size, qint64 before, qint64 eventId);
    QCoro::Task<> _fetchInto(QString relPath, QString uuid, std::optional<QString> incomingHash,
                             qint64 size);
    QCoro::Task<> _removeFolderLocally(QString relPath);
    bool _moveFolderLocally(const QString& from, const QString& to);
    void _moveRecordsBelow(const QString& from, const QString& to);
    std::optional<QString> _pathOfUuid(const QString& uuid, const QString& except);
    void _record(const QString& relPath, ManifestEntry entry);
    // Names on a volume that takes two names for one.
    QCoro::Task<> _probeNameFolding();
    QCoro::Task<QString> _placeFor(QString relPath, QString uuid);
    QCoro::Task<bool> _foldedTaken(QString relPath, QString uuid, bool exact);
    void _adoptFoldedNames(const sync::ScanResult& scan, const sync::RecordedFiles& recorded);

    // Push.
    QCoro::Task<> _fetchServerHashes(ServerFiles* server);
    QCoro::Task<> _scanDirectory(WalkedRecords* records, QSet<QString>* seenFolders,
                                 ServerFiles* server);
    QCoro::Task<> _pushFile(sync::ScanEntry entry, ServerFiles* server);
    QCoro::Task<> _pushQueued(sync::ScanEntry entry, ServerFiles* server,
                              std::shared_ptr<std::exception_ptr> unreachable);
    QCoro::Task<> _ensureFolder(QString relPath);
    QCoro::Task<> _upload(QString relPath, std::optional<QString> fileUuid,
                          std::optional<qint64> folderId);
    QCoro::Task<> _deleteVanished(const WalkedRecords* walked, QSet<QString> seenFolders,
                                  ServerFiles* server);
    QCoro::Task<> _restoreHeld();
    // Local renames in place, sent as renames (the server file keeps its history).
    QCoro::Task<QSet<QString>> _renameFoldersInPlace(const sync::ScanResult* scan,
                                                     const sync::RecordedFiles* recorded);
    QCoro::Task<bool> _renameFileInPlace(const sync::ScanEntry* entry,
                                         QHash<sync::ContentHash, QStringList>* missingByHash,
                                         ServerFiles* server);
    bool _mayRetry(const sync::ScanEntry& entry);
    void _noteFailure(const sync::ScanEntry& entry, const QString& text);
    void _publishHeld();

    // Conflicts.
    QCoro::Task<QString> _keepConflictCopy(QString relPath); // relative path of the copy
    QCoro::Task<> _resolveConflict(QString relPath, ManifestEntry entry,
                                   sync::ContentHash serverHash, sync::ContentHash localHash);
    void _announceConflict(const QString& relPath, const QString& copyRelPath);
    void _report(SyncActivity::Kind kind, const QString& relPath, const QString& otherPath = {},
                 const QString& detail = {});

    // Local files.
    QCoro::Task<sync::HashResult> _hashLocal(QString relPath);
    QCoro::Task<sync::StagedFile::Commit> _download(QString uuid, QString relPath,
                                                    std::optional<sync::FileStat> expected,
                                                    bool noClobber, ManifestEntry* recorded,
                                                    bool partOfPass, qint64 expectedSize = 0);
    QCoro::Task<std::shared_ptr<sync::StagedFile>>
    _fetchStaged(QString uuid, QString relPath, bool partOfPass, qint64 expectedSize);
    QCoro::Task<sync::StagedFile::Commit> _commitStaged(std::shared_ptr<sync::StagedFile> staged,
                                                        QString uuid, QString relPath,
                                                        std::optional<sync::FileStat> expected,
                                                        bool noClobber, ManifestEntry* recorded);

    // Transfer progress of the running pass.
    // Gives the token that ends the transfer.
    quint64 _beginTransfer(bool upload, const QString& relPath, qint64 size,
                           std::function<qint64()> bytesNow);
    void _endTransfer(quint64 token);
    qint64 _bytesInFlight() const;
    void _emitProgress();
    void _endProgress();

    Timing _timing;
    bool _running = false;
    bool _paused = false;
    bool _manifestLoaded = false;
    bool _manifestLoading = false;
    std::unique_ptr<DirectoryWatcher> _watchSubscription;
    QTimer* _debounceTimer = nullptr;
    QTimer* _periodicTimer = nullptr;
    QHash<qint64, QString> _folderPathById;
    QHash<QString, qint64> _folderIdByPath;

    sync::HashCache _hashCache;
    quint64 _hashCacheSaved = 0; // version of the cache on disk
    std::unique_ptr<sync::UploadThread> _uploads;
    std::optional<sync::ClientLanes> _downloads; // the clients of the passes' downloads
    QSet<QString> _busyPaths; // files ensureLocal is fetching: the push leaves them alone
    // uuid -> a path recorded with it (checked on use)
    QHash<sync::FileId, QString> _uuidIndex;
    std::shared_ptr<PullQueue> _pullQueue; // the running pull's downloads
    bool _uuidIndexBuilt = false;
    sync::NameFolding _folding;
    std::optional<sync::NameFolding> _declaredFolding;
    QMultiHash<QString, QString> _foldedIndex; // folded path -> recorded path (checked on use)
    bool _foldedIndexBuilt = false;

    // Root identity: the device the root lives on once claimed (a marker file in it).
    std::optional<quint64> _rootDevice;
    // Start retried after failures of the network.
    QTimer* _retryTimer = nullptr;
    std::chrono::milliseconds _retryDelay{0};
    bool _stopped = false;
    // Files whose last upload failed, left alone until they change or their wait ends.
    struct FailedFile {
        sync::FileStat stat;
        qint64 retryAtMs = 0;
        qint64 waitMs = 0;
        int failures = 0; // in a row, of this version
        QString text;
    };
    QList<std::pair<QString, QString>> _pushFailures; // path, error, of the running push
    QSet<sync::ContentHash> _failedHashes;            // contents the running push could not upload
    QMap<QString, QString> _refusedNames;             // uuid -> server name not usable here
    QHash<QString, FailedFile> _failed;
    // Deletions held back by the last push: path -> record.
    OrderedMap<QString, ManifestEntry> _held;
    bool _deletionsConfirmed = false;
    qint64 _unsettled = 0; // files the running or last push found too fresh to send
    // Progress of the pass.
    QTimer* _progressTimer = nullptr;
    SyncProgress _progress;
    qint64 _progressDoneBefore = 0;
    struct ActiveTransfer {
        bool upload = true;
        QString file;
        std::function<qint64()> bytesNow;
    };
    std::map<quint64, ActiveTransfer> _progressNow; // by token, in the order begun
    quint64 _transferCount = 0;
    bool _progressShown = false;
    std::tuple<bool, QString, qint64, qint64> _progressLast;

    std::vector<std::shared_ptr<PassTicket>> _tickets;
    bool _driving = false;
    bool _passRunning = false;
    std::shared_ptr<std::atomic<bool>> _cancel = std::make_shared<std::atomic<bool>>(false);

    // Held from start to stop: no other engine, in this process or another, syncs the same
    // folder for the same account meanwhile.
    std::unique_ptr<FolderLock> _folderLock;
    void _lockFolder();
};

} // namespace ondrel
