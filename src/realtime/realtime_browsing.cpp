// RealtimeService: loading folders, the breadcrumb, the global search and the folder and
// file operations.
#include "realtime/realtime_service.h"

#include "api/errors.h"
#include "api/upload.h"
#include "logger.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace ondrel {

// Builds the path from the top level down to `folderId` by indexing the tree by id and following
// `parentId` upwards, putting each parent in front. `complete` is true only when the walk ended on
// a folder with no parent. For example, with folder 1 (no parent) and folder 5 (parent 1), id 5
// gives [1, 5], complete. If a parent id is missing from the tree, or an id is not in it at all,
// the walk stops and the chain is incomplete. `visited` stops a cycle such as 2→3→2, which also
// ends incomplete.
RealtimeService::Chain RealtimeService::folderChain(const std::vector<RemoteFolder>& tree,
                                                    qint64 folderId) {
    // The index holds pointers into `tree`, so it is only used while `tree` is alive, within this
    // call.
    QHash<qint64, const RemoteFolder*> byId;
    for (const RemoteFolder& folder : tree)
        byId.insert(folder.id, &folder);
    Chain chain;
    QSet<qint64> visited;
    std::optional<qint64> current = folderId;
    while (current && byId.contains(*current) && !visited.contains(*current)) {
        visited.insert(*current);
        const RemoteFolder& folder = *byId.value(*current);
        chain.folders.insert(chain.folders.begin(), folder);
        current = folder.parentId;
    }
    chain.complete = !current;
    return chain;
}

// Errors from the listing request reach the caller. After each await, `self` is checked because
// the service may have been destroyed meanwhile.
QCoro::Task<> RealtimeService::loadFolder(std::optional<qint64> folderId) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    // This is set before the request, so that `_loadBreadcrumb` of an earlier load can see that a
    // newer folder came into view and drop its own result.
    currentFolderId = folderId;
    QPointer<RealtimeService> self(this);
    FolderListing listing = co_await api->folders(folderId);
    if (!self)
        co_return;

    folders = std::move(listing.folders);
    QList<FileRef> newFiles;
    for (const RemoteFile& remote : listing.files) {
        FileRef file = FileLockState::fromRemote(remote);
        // The listing itself says which folder its files are in.
        if (!file->folderKnown) {
            file->folderKnown = true;
            file->folderId = folderId;
        }
        newFiles.append(std::move(file));
    }
    // This runs before `files` is replaced, so the earlier records of each uuid are still those of
    // the previous listing, and the new records can take over their lock state and local path.
    _adoptEntries(newFiles);
    files = std::move(newFiles);

    co_await _loadBreadcrumb();
    if (!self)
        co_return;
    co_await _refreshSubscriptions();
    if (!self)
        co_return;
    Q_EMIT changed();
}

// A reload makes new records for files that may already be watched: each takes over the
// lock state and local path of the record it replaces, and the held-lock table follows
// it, so that the channel events (which act on the current record of a uuid) and the
// screens see one record per file.
void RealtimeService::_adoptEntries(QList<FileRef>& fresh) {
    for (const FileRef& entry : fresh) {
        const FileRef earlier = _currentEntry(entry->uuid);
        // Skipped when there is no earlier record, or when it is the very same record.
        if (!earlier || earlier == entry)
            continue;
        entry->locked = earlier->locked;
        entry->lockedBy = earlier->lockedBy;
        entry->ownedByMe = earlier->ownedByMe;
        entry->localPath = earlier->localPath;
        // `_openFiles` pairs a name with the held record. A held record is swapped out for the new
        // one, so that renewal and release act on the record shown.
        const bool held = std::any_of(_openFiles.begin(), _openFiles.end(),
                                      [&](const auto& e) { return e.second == earlier; });
        if (held) {
            std::erase_if(_openFiles, [&](const auto& e) { return e.second == earlier; });
            _rememberOpenFile(entry);
        }
    }
}

// At the top level (`currentFolderId` unset) the breadcrumb is empty and counts as complete. A
// failed tree request is logged and leaves an empty chain, which counts as incomplete.
QCoro::Task<> RealtimeService::_loadBreadcrumb() {
    breadcrumbComplete = !currentFolderId;
    if (!currentFolderId) {
        breadcrumb.clear();
        co_return;
    }
    const qint64 folderId = *currentFolderId;
    const std::shared_ptr<ApiClient> api = _api;
    if (!api) {
        breadcrumb.clear();
        co_return;
    }
    QPointer<RealtimeService> self(this);
    Chain chain;
    try {
        const std::vector<RemoteFolder> tree = co_await api->folderTree();
        chain = folderChain(tree, folderId);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("realtime: sin ruta de la carpeta %1: %2")
                        .arg(folderId)
                        .arg(errorText(e)));
        chain = Chain();
    }
    if (!self)
        co_return;
    if (currentFolderId != folderId)
        co_return; // another folder came into view meanwhile: its own walk counts
    breadcrumb = std::move(chain.folders);
    // An empty chain means the folder was not found or the tree could not be read, so it never
    // counts as complete. `_fileRelPath` builds sync-folder paths only from a complete breadcrumb.
    breadcrumbComplete = chain.complete && !breadcrumb.empty();
}

// An empty or blank query clears the results without a request. Files are matched by the server.
// Folders are matched here by a case-insensitive substring of `displayName` over the whole tree.
QCoro::Task<> RealtimeService::search(QString query) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty()) {
        searchResults.clear();
        Q_EMIT changed();
        co_return;
    }
    searching = true;
    Q_EMIT changed();

    QPointer<RealtimeService> self(this);
    std::vector<SearchResult> results;
    try {
        const std::vector<RemoteFile> found = co_await api->files(trimmed);
        for (const RemoteFile& file : found)
            results.push_back(SearchResult{SearchResult::Kind::File, file, {}});
        const std::vector<RemoteFolder> tree = co_await api->folderTree();
        const QString needle = trimmed.toLower();
        for (const RemoteFolder& folder : tree) {
            if (folder.displayName().toLower().contains(needle))
                results.push_back(SearchResult{SearchResult::Kind::Folder, {}, folder});
        }
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("búsqueda: %1").arg(errorText(e)));
        // Any failure discards every result, including files already found, and the search ends
        // empty.
        results.clear();
    }
    if (!self)
        co_return;
    searchResults = std::move(results);
    searching = false;
    Q_EMIT changed();
}

void RealtimeService::clearSearch() {
    searchResults.clear();
    searching = false;
    Q_EMIT changed();
}

// The operations below let server errors reach the caller. On success they reload the folder in
// view.
QCoro::Task<> RealtimeService::createFolder(QString name) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await api->createFolder(name, currentFolderId);
    if (self)
        co_await loadFolder(currentFolderId);
}

QCoro::Task<> RealtimeService::renameFile(FileRef file, QString name) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await api->renameFile(file->id, name);
    if (self)
        co_await loadFolder(currentFolderId);
}

QCoro::Task<> RealtimeService::renameFolder(qint64 folderId, QString name) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await api->renameFolder(folderId, name);
    if (self)
        co_await loadFolder(currentFolderId);
}

QCoro::Task<> RealtimeService::deleteFile(FileRef file) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await api->deleteFile(file->uuid);
    if (self)
        co_await loadFolder(currentFolderId);
}

QCoro::Task<> RealtimeService::deleteFolder(qint64 folderId) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await api->deleteFolder(folderId);
    if (self)
        co_await loadFolder(currentFolderId);
}

QCoro::Task<> RealtimeService::uploadFile(QByteArray bytes, QString name) {
    // Arguments are built before the co_await: GCC 12 mishandles temporaries inside it.
    std::shared_ptr<UploadSource> source = std::make_shared<BytesUploadSource>(std::move(bytes));
    co_await _uploadFrom(std::move(source), name);
}

// Without an API client this returns silently. A path that is not a regular file throws, and the
// size is taken from the file system at this point.
QCoro::Task<> RealtimeService::uploadFile(QString localPath) {
    if (!_api)
        co_return;
    const QFileInfo info(localPath);
    if (!info.isFile())
        throw Error(QStringLiteral("No se pudo leer \"%1\"").arg(localPath));
    const QString path = info.absoluteFilePath();
    const QString name = info.fileName();
    std::shared_ptr<UploadSource> source = std::make_shared<FileUploadSource>(path, info.size());
    co_await _uploadFrom(std::move(source), name);
}

// The target is the folder in view when the upload starts.
QCoro::Task<> RealtimeService::_uploadFrom(std::shared_ptr<UploadSource> source, QString name) {
    co_await uploadFile(std::move(source), name, currentFolderId);
}

// After the upload, the folder in view is reloaded, which may differ from `folderId`, and then a
// sync is requested if a callback is set.
QCoro::Task<> RealtimeService::uploadFile(std::shared_ptr<UploadSource> source, QString name,
                                          std::optional<qint64> folderId) {
    const std::shared_ptr<ApiClient> api = _api;
    if (!api)
        co_return;
    QPointer<RealtimeService> self(this);
    co_await uploadSequence(api, *source, name, folderId, std::nullopt);
    if (!self)
        co_return;
    co_await loadFolder(currentFolderId);
    if (!self || !onRequestSync)
        co_return;
    // The callback is copied before awaiting, so the call keeps working even if `onRequestSync` is
    // reassigned meanwhile.
    const auto requestSync = onRequestSync;
    co_await requestSync();
}

} // namespace ondrel
