#pragma once

#include "api/api_client.h"
#include "sync_engine/folder_lock.h"
#include "sync_engine/manifest.h"
#include "sync_engine/sync_activity.h"
#include "sync_engine/sync_files.h"
#include "sync_engine/sync_state.h"
#include "sync_engine/upload_thread.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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
    // being written).
    struct Timing {
        std::chrono::milliseconds periodic{10000};
        std::chrono::milliseconds debounce{800};
        std::chrono::milliseconds settle{2000};
    };
    void setTiming(Timing timing) { _timing = timing; }

    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> syncNow();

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

    QString _fsPath(const QString& relPath) const;
    bool isRunning() const { return _running; }
    bool isPaused() const { return _paused; }

    // The steps of a pass. Called by the engine through its pass queue; tests may call
    // them directly on an engine that is not running passes.
    QCoro::Task<> _loadFolderTree();
    QCoro::Task<> _pull();
    QCoro::Task<> _push();

    const QHash<qint64, QString>& folderPathById() const { return _folderPathById; }
    const QHash<QString, qint64>& folderIdByPath() const { return _folderIdByPath; }

    // Raised inside a pass when the engine is gone or the pass must stop; not an error.
    struct Interrupted {};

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
    };
    struct PassTicket {
        PassPlan plan;
        bool done = false;
        bool completed = false;
        std::exception_ptr error;
    };
    struct ServerFiles {
        bool fetched = false;
        QHash<QString, QString> hashes; // uuid -> hash
        QSet<QString> uuids;            // every uuid the server listed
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
    void _watch();
    void _unwatch();
    void _startPeriodic();
    void _onFileSystemEvent(const QString& path, bool removed);
    QString _missingRootMessage() const;
    bool _rootExists() const;
    void _requireRoot();
    void _update(SyncStatus status, QString message = {});

    // Pull.
    std::optional<QString> _resolveFolderPath(qint64 id, const OrderedMap<qint64, TreeNode>& tree,
                                              QHash<qint64, std::optional<QString>>& resolved);
    QCoro::Task<> _applyEvent(json::bj::object event);
    QCoro::Task<> _applyFileEvent(std::optional<QString> eventType, json::bj::object metadata);
    QCoro::Task<> _applyFolderEvent(std::optional<QString> eventType, json::bj::object metadata);
    QCoro::Task<> _applyFileDeleted(QString relPath, QString uuid);
    QCoro::Task<> _followFileMove(QString from, QString to, QString uuid);
    QCoro::Task<> _fetchInto(QString relPath, QString uuid, std::optional<QString> incomingHash);
    QCoro::Task<> _removeFolderLocally(QString relPath);
    bool _moveFolderLocally(const QString& from, const QString& to);
    std::optional<QString> _pathOfUuid(const QString& uuid, const QString& except);
    void _record(const QString& relPath, ManifestEntry entry);

    // Push.
    QCoro::Task<> _fetchServerHashes(ServerFiles* server);
    QCoro::Task<> _scanDirectory(QSet<QString>* seenFiles, QSet<QString>* seenFolders,
                                 ServerFiles* server);
    QCoro::Task<> _pushFile(sync::ScanEntry entry, ServerFiles* server);
    QCoro::Task<> _ensureFolder(QString relPath);
    QCoro::Task<> _upload(QString relPath, std::optional<QString> fileUuid,
                          std::optional<qint64> folderId);
    QCoro::Task<> _deleteVanished(QSet<QString> seenFiles, QSet<QString> seenFolders,
                                  ServerFiles* server);

    // Conflicts.
    QCoro::Task<QString> _keepConflictCopy(QString relPath); // relative path of the copy
    QCoro::Task<> _resolveConflict(QString relPath, ManifestEntry entry, QString serverHash,
                                   QString localHash);
    void _announceConflict(const QString& relPath, const QString& copyRelPath);
    void _report(SyncActivity::Kind kind, const QString& relPath, const QString& otherPath = {},
                 const QString& detail = {});

    // Local files.
    QCoro::Task<sync::HashResult> _hashLocal(QString relPath);
    QCoro::Task<sync::StagedFile::Commit> _download(QString uuid, QString relPath,
                                                    std::optional<sync::FileStat> expected,
                                                    bool noClobber, ManifestEntry* recorded,
                                                    bool partOfPass);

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
    std::unique_ptr<sync::UploadThread> _uploads;
    QSet<QString> _busyPaths;           // files ensureLocal is fetching: the push leaves them alone
    QHash<QString, QString> _uuidIndex; // uuid -> a path recorded with it (checked on use)
    bool _uuidIndexBuilt = false;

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
