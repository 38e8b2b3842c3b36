#pragma once

#include "api/api_client.h"
#include "sync_engine/item_outcome.h"
#include "sync_engine/local/folder_lock.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/pull/pull_pass.h"
#include "sync_engine/push/push_pass.h"
#include "sync_engine/sync_activity.h"
#include "sync_engine/sync_context.h"
#include "sync_engine/sync_state.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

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
// locally, a file changed on both sides ends up in two copies.
//
// The engine is the scheduler: it holds the life cycle (start, stop, pause, resume,
// syncNow), the queue of passes, the timers and the directory watcher. Each pass is an
// object of its own (sync_engine/pull, sync_engine/push) working on the state the passes
// share (SyncContext). Passes never run at once: a pass asked for while one runs is merged
// into a single follow-up pass. stop() and pause() end a running pass at its next safe point
// (between files and events, between upload chunks).
class SyncEngine : public QObject {
    Q_OBJECT
public:
    using Timing = sync::Timing;
    using Interrupted = sync::Interrupted;
    using DownloadFailed = sync::DownloadFailed;

    SyncEngine(std::shared_ptr<ApiClient> api, QString deviceName, QString deviceUuid,
               std::unique_ptr<Manifest> manifest, QString rootDir, SyncState* state,
               QObject* parent = nullptr);
    ~SyncEngine() override;

    void setTiming(Timing timing);
    // Messages say what to do in the command line rather than in the window.
    void setCommandLine(bool on) { _context->commandLine = on; }
    // What the push keeps off the server besides its fixed rules: the default list of what
    // editors and desktops leave behind (when `withDefaults`) and the user's own patterns
    // (see IgnoreRules); `report`: the activity list names each new file kept out, once.
    // Takes effect from the next pass.
    void setIgnorePatterns(bool withDefaults, const QStringList& patterns, bool report);
    // The most its uploads, and its downloads, move per second, in kB/s (1 kB = 1000 bytes),
    // every transfer of a direction together; 0: no limit. Applies to transfers under way.
    void setBandwidthLimits(qint64 uploadKBps, qint64 downloadKBps);
    const Timing& timing() const { return _context->timing; }
    // A dry run (before start): every pass decides as usual and reports what it would do
    // (`planned`) instead of doing it. Nothing is written here or changed on the server: no
    // file, folder, manifest, hash cache or root marker (only the lock that keeps a second
    // engine out of the folder is taken); the server is only read.
    void setDryRun(bool on);
    bool isDryRun() const { return _context->dryRun(); }

    // Which server folders are kept here (see SyncSelection), as read from beside the
    // manifest at start.
    const sync::SyncSelection& selection() const { return _context->selection; }
    // `choice`'s folders and setting replace the current ones and are kept beside the
    // manifest; folders brought in are fetched, those left out removed here where unchanged.
    // While running, a whole pass follows.
    QCoro::Task<> chooseSelection(sync::SyncSelection choice);
    // The folders of `choice`, taken as the engine starts (the command line's choice, which
    // has no say on new top-level folders: that setting stays as it was).
    void chooseSelectionAtStart(sync::SyncSelection choice) {
        _choiceAtStart = std::move(choice);
        _choiceSetsTopLevel = false;
    }
    // Brings `relPath` (a local file or folder found where nothing is synced) into the
    // selection: the excluded folders that hold it are synced again, and with a list of only
    // folders, its folder joins the list.
    QCoro::Task<> includeInSelection(QString relPath);

    QCoro::Task<> start();
    QCoro::Task<> stop();
    QCoro::Task<> pause();
    QCoro::Task<> resume();
    QCoro::Task<> syncNow();

    // Deletions held back because one push would have deleted too many files on the server
    // (see SyncState::heldDeletions): sent after all, or the files fetched back.
    QCoro::Task<> confirmDeletions();
    QCoro::Task<> restoreDeletions();
    qint64 heldDeletions() const { return qint64(_context->held.size()); }

    // The hidden file that marks the root folder as the one this manifest belongs to.
    static QString rootMarkerName() { return sync::rootMarkerName(); }

    // How the root's volume compares names, asked of the volume at start. A volume that takes
    // two names for one keeps the second server file of such a pair under a numbered name.
    // Declared instead of asked (tests: the volumes they run on fold nothing).
    void declareNameFolding(sync::NameFolding folding);
    const sync::NameFolding& nameFolding() const { return _context->folding; }

    // The local path of the first file recorded with this uuid (the disk is not looked at).
    std::optional<QString> resolveLocalPath(const QString& uuid) const;
    // Fetches the file into its place in the root folder unless a file is there already.
    // Never fails: absent when the file cannot be provided.
    QCoro::Task<std::optional<QString>> ensureLocal(QString uuid, QString relPath);

    std::function<void(QString)> onLockFileRemoved;

    // Whether the file with this uuid is kept read-only because its folder lets the user
    // neither change nor add files (as the last folder tree said).
    bool keepsReadOnly(const QString& uuid) const;
    // Tells the engine whether another user holds a file's edit lock: such a file is not
    // made writable again when its folder grants writing.
    void setLockedByOther(std::function<bool(const QString& uuid)> lockedByOther);

    const std::shared_ptr<ApiClient> api;
    const QString deviceName;
    const QString deviceUuid;
    const std::shared_ptr<Manifest> manifest;
    const QString rootDir;
    const QPointer<SyncState> state;
    // Transfers of one pass that run at once (the uploads of a push, the downloads of a
    // pull); 1 moves one file after the other. Read as each pass begins.
    int parallelTransfers = 4;

    QString _fsPath(const QString& relPath) const { return _context->path(relPath); }
    bool isRunning() const { return _running; }
    bool isPaused() const { return _paused; }
    // Files the last push left for later because they had been modified moments before
    // (still being written, perhaps); a push follows by itself once they have settled.
    qint64 unsettledFiles() const { return _unsettled; }

    // The steps of a pass, each run as a pass object. Called by the engine through its pass
    // queue; tests may call them directly on an engine that is not running passes.
    QCoro::Task<> _loadFolderTree();
    QCoro::Task<> _pull(bool pushFollows = false);
    QCoro::Task<> _push();

    // What the engine knows of one path below the root (relative; "" is the root), for the
    // file manager's emblems: its records, the pass and transfers under way, what the watcher
    // reported and the push has not sent, and what earlier passes could not do. The disk is
    // not looked at. A folder is syncing, pending or in error when something below it is.
    enum class PathSync { unrecorded, synced, syncing, pendingUpload, error, ignored, readOnly };
    PathSync pathSync(const QString& relPath) const;
    // The server file recorded at `relPath`, and the server folder recorded there.
    std::optional<QString> recordedUuid(const QString& relPath) const;
    std::optional<qint64> recordedFolderId(const QString& relPath) const;

    const QHash<qint64, QString>& folderPathById() const { return _context->folders.pathById; }
    const QHash<QString, qint64>& folderIdByPath() const { return _context->folders.idByPath; }

    static constexpr int eventsPerSave = sync::PullPass::eventsPerSave;

Q_SIGNALS:
    // Something happened to a file (uploaded, downloaded, deleted, renamed, conflict, error).
    void activity(const ondrel::SyncActivity& item);
    // A dry run: what the pass would do.
    void planned(const ondrel::sync::PlannedAction& action);
    // The transfer under way changed; at most a few times a second while bytes move.
    void progress(const ondrel::SyncProgress& now);
    // The PathSync of `relPath` may have changed; empty: of any path. Raised from what the
    // engine passes anyway (activity, transfer progress, the watcher, the end of a pass).
    void pathStateChanged(const QString& relPath);
    // Internal: a pass has ended (wakes those waiting for it).
    void passEnded();
    // The server no longer takes the sign-in: nothing more can be synced until the person
    // signs in again.
    void sessionExpired();
    // Internal: a load of the manifest has ended.
    void manifestLoadEnded();

private:
    // What one run of the queue does; merged when several are asked for meanwhile.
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

    // Pass queue.
    std::shared_ptr<PassTicket> _enqueue(PassPlan plan);
    QCoro::Task<bool> _runPass(PassPlan plan); // true when it ran to its end
    QCoro::Task<> _drive();
    QCoro::Task<bool> _executePass(PassPlan plan);
    void _dropQueued(bool keepExplicit);
    void _interruptPass();

    // Life cycle.
    QCoro::Task<> _loadManifest();
    QString _besideManifest(const QString& suffix) const;
    QCoro::Task<> _loadHashCache();
    QCoro::Task<> _saveHashCache();
    QCoro::Task<> _claimRoot();
    QCoro::Task<> _removeStaleTemporaries();
    QCoro::Task<> _probeNameFolding();
    void _lockFolder();
    void _watch();
    void _unwatch();
    void _startPeriodic();
    void _onFileSystemEvent(const QString& path, bool removed);
    void _schedulePush(std::chrono::milliseconds delay);
    void _scheduleRetry();
    void _failPass(const std::exception& e);
    // The state's line after a push: held deletions, then what could not be done.
    void _reportPush(const sync::PushReport& report);

    std::shared_ptr<sync::SyncContext> _context;
    bool _running = false;
    bool _paused = false;
    bool _stopped = false;
    bool _manifestLoaded = false;
    bool _manifestLoading = false;
    bool _deletionsConfirmed = false; // for the push of the running pass
    std::optional<sync::NameFolding> _declaredFolding;
    std::optional<sync::SyncSelection> _choiceAtStart; // chosen before the selection was read
    bool _choiceSetsTopLevel = true;                   // with its setting for new top folders
    QCoro::Task<> _readSelection();                    // once, then the choice made before
    bool _selectionRead = false;
    qint64 _unsettled = 0; // files the running or last push found too fresh to send
    // Paths the watcher reported since the running push began (pending), and those the
    // running push was started for (syncing until it ends).
    QSet<QString> _touched;
    QSet<QString> _touchedInPush;
    quint64 _hashCacheSaved = 0; // version of the cache on disk
    std::unique_ptr<DirectoryWatcher> _watchSubscription;
    QTimer* _debounceTimer = nullptr;
    QTimer* _periodicTimer = nullptr;
    // Start retried after failures of the network.
    QTimer* _retryTimer = nullptr;
    std::chrono::milliseconds _retryDelay{0};

    std::vector<std::shared_ptr<PassTicket>> _tickets;
    bool _driving = false;
    bool _passRunning = false;

    // Held from start to stop: no other engine, in this process or another, syncs the same
    // folder for the same account meanwhile.
    std::unique_ptr<FolderLock> _folderLock;
};

} // namespace ondrel
