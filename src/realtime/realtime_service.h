#pragma once

// The model behind the file browser: the folder in view with the edit-lock state of its
// files, the global search, the folder and file operations, the user's own edit locks and
// the local copies opened for editing, the notification texts, and the realtime
// connection that keeps the lock states live. One instance serves the whole run.

#include "api/api_client.h"
#include "realtime/reverb_client.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace ondrel {

class UploadSource;

// One file of the folder in view (or of a search result) with its edit-lock state. The
// record is shared: the file list, the held locks and the screens hold the same one.
struct FileLockState {
    enum class Lock { Available, EditedByMe, LockedByOther };

    qint64 id = 0;
    QString uuid;
    QString name;
    qint64 size = 0;
    std::optional<QString> mimeType;
    // The folder the record says the file is in ("folder_id"), when it says so: null
    // means the top level. Used to place a file opened from the search results.
    bool folderKnown = false;
    std::optional<qint64> folderId;

    bool locked = false;
    std::optional<QString> lockedBy;
    bool ownedByMe = false;
    std::optional<QString> localPath;

    // The record of a server file, not locked.
    static std::shared_ptr<FileLockState> fromRemote(const RemoteFile& file);

    Lock lockState() const;
};

using FileRef = std::shared_ptr<FileLockState>;

// The presence channel of a file: "presence-file." and its uuid.
QString presenceChannel(const QString& uuid);

// One result of the global search: a file or a folder.
struct SearchResult {
    enum class Kind { File, Folder };
    Kind kind = Kind::File;
    RemoteFile file;     // Kind::File
    RemoteFolder folder; // Kind::Folder
};

class RealtimeService : public QObject {
    Q_OBJECT
public:
    using Object = ApiClient::Object;

    // Timer periods; tests shorten them.
    struct Timing {
        std::chrono::milliseconds renewPeriod{30000};
        std::chrono::milliseconds closeCheckPeriod{10000};
        ReverbClient::Timing reverb;
    };

    explicit RealtimeService(QObject* parent = nullptr);
    ~RealtimeService() override;

    void setTiming(Timing timing) { _timing = std::move(timing); }
    const Timing& timing() const { return _timing; }

    // Hooks into the sync engine, installed by the main window when it starts one.
    // Path of the file with this uuid in the sync folder, if it is there.
    std::function<std::optional<QString>(QString uuid)> onResolveLocalPath;
    // Fetches the file into the sync folder at the relative path; its local path, if any.
    std::function<QCoro::Task<std::optional<QString>>(QString uuid, QString relPath)> onEnsureLocal;
    // Asks for a synchronisation run now.
    std::function<QCoro::Task<>()> onRequestSync;

    // ---- Connection and notifications
    // Opens the realtime connection with the settings of `api`. A second call closes the
    // earlier connection and subscribes the files in view on the new one.
    QCoro::Task<> connect(std::shared_ptr<ApiClient> api, qint64 userId);
    // A snapshot: later notifications do not change a list already handed out.
    QStringList notifications() const { return _notifications; }
    void dispose();
    // Ends the signed-in user's session: gives back the locks the user holds, stops the
    // renewal and the closed-file check, closes the connection and drops its channels.
    QCoro::Task<> signOut();

    // ---- Browsing
    QCoro::Task<> loadFolder(std::optional<qint64> folderId = std::nullopt);
    QCoro::Task<> search(QString query);
    void clearSearch();
    QCoro::Task<> createFolder(QString name);
    QCoro::Task<> renameFile(FileRef file, QString name);
    QCoro::Task<> renameFolder(qint64 folderId, QString name);
    QCoro::Task<> deleteFile(FileRef file);
    QCoro::Task<> deleteFolder(qint64 folderId);
    // Uploads the bytes as a new file of the folder in view.
    QCoro::Task<> uploadFile(QByteArray bytes, QString name);
    // Uploads a local file (streamed in chunks, never read whole) under its own name.
    QCoro::Task<> uploadFile(QString localPath);
    // Uploads what `source` reads as a new file named `name` into the given folder (the
    // top level when absent), then reloads the folder in view and asks for a sync.
    QCoro::Task<> uploadFile(std::shared_ptr<UploadSource> source, QString name,
                             std::optional<qint64> folderId);

    // ---- Editing
    QCoro::Task<> openFile(FileRef file);
    QCoro::Task<> acquire(FileRef file);
    QCoro::Task<> release(FileRef file);
    QCoro::Task<> handleFileClosed(QString name);

    // ---- State read by the screens
    bool connected = false;
    std::optional<qint64> currentFolderId;
    std::vector<RemoteFolder> breadcrumb;
    // The breadcrumb reaches the top level (false after a failed or broken folder walk).
    bool breadcrumbComplete = true;
    std::vector<RemoteFolder> folders;
    QList<FileRef> files;
    std::vector<SearchResult> searchResults;
    bool searching = false;

    // ---- Internal state (open for tests)
    QPointer<ReverbClient> _reverb;
    std::shared_ptr<ApiClient> _api;
    qint64 _userId = 0;
    QTimer* _renewTimer = nullptr;
    QTimer* _closeCheckTimer = nullptr;
    QSet<QString> _subscribed;
    QStringList _notifications;
    // Held locks by file name, in the order they were taken.
    std::vector<std::pair<QString, FileRef>> _openFiles;
    QString _host;
    int _port;
    QString _key;
    // Files whose write permission is to be brought in line, and whether that runs.
    std::vector<FileRef> _guardQueue;
    bool _guarding = false;

    // ---- Steps
    QCoro::Task<> _loadBreadcrumb();
    QCoro::Task<> _refreshSubscriptions();
    static void _applyStatus(FileLockState& file, const LockStatus& status);
    void _onEvent(const FileRef& file, const QString& event, const Object& data);
    // Brings the write permission of the file's copy in the sync folder in line with its
    // lock state. Runs in the background; requests are carried out one after another.
    void _guardFile(FileRef file);
    QCoro::Task<std::optional<QString>> _resolveOpenPath(FileRef file);
    QCoro::Task<std::optional<QString>> _downloadToDownloads(FileRef file);
    QCoro::Task<bool> _openWithDefaultApp(QString path);
    QCoro::Task<> _checkClosedFiles();
    QCoro::Task<bool> _isFileOpen(QString path);
    // Relative path of the file under the sync folder, or nullopt when its folder's path
    // cannot be told.
    QCoro::Task<std::optional<QString>> _fileRelPath(FileRef file);

    // The downloads folder: "Downloads/OndrelCloud" under HOME (or the temporary folder).
    static QString downloadsFolder();
    // The folders from the top level down to `folderId` in a flat folder tree (cycle-safe;
    // the walk stops at an id missing from the tree). `complete` tells whether it reached
    // the top level.
    struct Chain {
        std::vector<RemoteFolder> folders;
        bool complete = false;
    };
    static Chain folderChain(const std::vector<RemoteFolder>& tree, qint64 folderId);

    FileRef _openFile(const QString& name) const;
    void _rememberOpenFile(const FileRef& file);
    void _forgetOpenFile(const QString& name);

Q_SIGNALS:
    void changed();

private:
    void _notify(QString text);
    FileRef _currentEntry(const QString& uuid) const;
    void _onConnectionChanged(ReverbClient* client, bool up);
    QCoro::Task<> _afterReconnect(QPointer<ReverbClient> client);
    void _onChannelRestored(ReverbClient* client, const QString& channel);
    // Reads the file's lock state again (after events may have been missed) and shows
    // and guards any change.
    QCoro::Task<> _rereadLock(FileRef listed, QPointer<ReverbClient> client);
    void _adoptEntries(QList<FileRef>& fresh);
    QCoro::Task<> _uploadFrom(std::shared_ptr<UploadSource> source, QString name);
    QCoro::Task<> _runGuards();
    // What became of a request for a file's edit lock.
    enum class LockOutcome { Held, Refused, Unreachable };
    struct LockAnswer {
        LockOutcome outcome = LockOutcome::Held;
        QString reason;             // the refusal, or why the server could not be asked
        std::exception_ptr failure; // the error when the server could not be asked
    };
    QCoro::Task<LockAnswer> _requestLock(FileRef file);
    // The file's lock is now this user's: its state, the held-lock table, the renewal and
    // the closed-file check.
    void _holdLock(const FileRef& file);
    void _renewHeldLocks();
    static void _stopTimer(QTimer*& timer);

    Timing _timing;
    ReverbClient* _connecting = nullptr; // the client whose connect() is being awaited
    bool _disposed = false;
};

} // namespace ondrel
