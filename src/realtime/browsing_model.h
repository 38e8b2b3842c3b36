#pragma once

// The folder in view and the global search: the current folder, its path from the top
// level, its sub-folders and files, the search results, and the folder and file
// operations, each of which shows the folder in view again once the server has done it.

#include "realtime/file_lock_state.h"
#include "realtime/realtime_session.h"
#include "realtime/search_result.h"
#include "realtime/sync_hooks.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ondrel {

class UploadSource;

class BrowsingModel : public QObject {
    Q_OBJECT
public:
    // How a new listing meets the lock tracking (RealtimeService wires it to the presence
    // channels). `takeOver` is handed the new records before they replace the files in
    // view, so that they keep the lock state of the records they replace; `watch` is
    // started once the listing is shown and awaited once the breadcrumb is in: the lock
    // states of the files arrive while it runs.
    struct LockTracking {
        std::function<void(const QList<FileRef>& fresh)> takeOver;
        std::function<QCoro::Task<>()> watch;
    };

    BrowsingModel(const RealtimeSession& session, const SyncHooks& hooks);

    void setLockTracking(LockTracking tracking) { _lockTracking = std::move(tracking); }

    // The folder in view; absent is the top level.
    std::optional<qint64> currentFolderId() const { return _currentFolderId; }
    // The folders from the top level down to the folder in view, that folder last.
    const std::vector<RemoteFolder>& breadcrumb() const { return _breadcrumb; }
    // Sub-folders and files of the folder in view, in server order.
    const std::vector<RemoteFolder>& folders() const { return _folders; }
    const QList<FileRef>& files() const { return _files; }
    // Changes whenever files() is replaced by a new listing.
    quint64 listingGeneration() const { return _listingGeneration; }
    // A folder's listing is being read: what is in view is the previous folder's.
    bool loading() const { return _loading; }
    // Why the last listing asked for could not be read; cleared when a load starts.
    const std::optional<QString>& loadError() const { return _loadError; }
    // The file in view with this uuid, if any.
    FileRef fileInView(const QString& uuid) const;
    // The results of the last global search: all files first, then all folders.
    const std::vector<SearchResult>& searchResults() const { return _searchResults; }
    bool searching() const { return _searching; }

    // Shows the folder (the top level when absent): changed() as the load starts
    // (loading()), as soon as the listing is in, and once the breadcrumb is in and the
    // files' lock states are read. A listing that cannot be read fails, sets loadError(),
    // and the previous folder's content stays. A load overtaken by a later one shows
    // nothing of its own.
    QCoro::Task<> loadFolder(std::optional<qint64> folderId = std::nullopt);
    // Reads the folder in view again without showing a load: when another user added,
    // renamed or deleted something, the listing follows (records of files still there keep
    // their lock state); otherwise nothing changes. Never fails (logged). Does nothing
    // while a load runs or after one failed.
    QCoro::Task<> refreshListing();
    // Files found by the server and folders whose name holds the query. Never fails: an
    // error ends in no results.
    QCoro::Task<> search(QString query);
    void clearSearch();
    // An operation the server refuses fails with the server's error, and the folder is
    // not shown again.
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
    // top level when absent), then shows the folder in view again and asks for a sync.
    QCoro::Task<> uploadFile(std::shared_ptr<UploadSource> source, QString name,
                             std::optional<qint64> folderId);

    // Where the file belongs under the sync folder (folder names joined by "/", then the
    // file's name), or nullopt when its folder's path cannot be told for sure.
    QCoro::Task<std::optional<QString>> fileRelPath(FileRef file) const;

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<> _loadBreadcrumb();
    // Puts a listing of the folder in view in place of the shown one.
    void _showListing(FolderListing listed, std::optional<qint64> folderId);
    // Has the server change folders or files through `request` (given the API client),
    // then shows the folder in view again. Does nothing without an API client.
    template <typename Request> QCoro::Task<> _changeThenReload(Request request);

    const RealtimeSession& _session;
    const SyncHooks& _hooks;
    LockTracking _lockTracking;

    std::optional<qint64> _currentFolderId;
    std::vector<RemoteFolder> _breadcrumb;
    // The breadcrumb reaches the top level (false after a failed or broken folder walk).
    bool _breadcrumbComplete = true;
    std::vector<RemoteFolder> _folders;
    QList<FileRef> _files;
    quint64 _listingGeneration = 0;
    quint64 _loadGeneration = 0;
    bool _loading = false;
    std::optional<QString> _loadError;
    std::vector<SearchResult> _searchResults;
    bool _searching = false;
};

} // namespace ondrel
