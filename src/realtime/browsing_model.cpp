/*
 * Holds the folder in view and the global search, filled by ApiClient calls made as coroutines.
 * loadFolder and refreshListing read a listing, hand it to _showListing, then walk the breadcrumb
 * through fetchChain and run the lock-tracking hooks. A load generation counter and a QPointer let
 * each step after an await notice that the model is gone or that a later load has begun. Folder
 * and file operations go through _changeThenReload, which shows the folder in view again after the
 * server call, and uploads then request a sync. fileRelPath builds sync-folder paths from the
 * breadcrumb or from a fresh folder tree.
 */
#include "realtime/browsing_model.h"

#include "api/errors.h"
#include "api/upload.h"
#include "logger.h"

#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <exception>

namespace ondrel {

namespace {

// The folders from the top level down to a folder, and whether the walk reached the top.
struct Chain {
    std::vector<RemoteFolder> folders;
    bool complete = false;
};

// The chain down to `folderId` in a flat folder tree. Cycle-safe: each folder is taken
// once; the walk stops at an id missing from the tree.
Chain folderChain(const std::vector<RemoteFolder>& tree, qint64 folderId) {
    // Pointers into `tree`, valid because the vector is not changed during this call.
    QHash<qint64, const RemoteFolder*> byId;
    for (const RemoteFolder& folder : tree)
        byId.insert(folder.id, &folder);
    Chain chain;
    QSet<qint64> visited;
    std::optional<qint64> current = folderId;
    // Walks parent links upward and inserts each folder at the front, so the top level ends up
    // first. Tree 1 (no parent) ← 5 ← 9: folderChain(9) gives [1, 5, 9], complete. If 5's parent
    // were 7 and 7 were absent, the walk would stop with current = 7 and give [5, 9], incomplete;
    // a cycle between 5 and 9 stops at the revisit, also incomplete.
    while (current && byId.contains(*current) && !visited.contains(*current)) {
        visited.insert(*current);
        const RemoteFolder& folder = *byId.value(*current);
        chain.folders.insert(chain.folders.begin(), folder);
        current = folder.parentId;
    }
    // Complete only when the last folder taken had no parent; an unknown starting id gives an
    // empty chain with `current` still set, so incomplete.
    chain.complete = !current;
    return chain;
}

// The chain down to `folderId` in the server's folder tree; an empty, incomplete chain
// when the tree cannot be read.
QCoro::Task<Chain> fetchChain(std::shared_ptr<ApiClient> api, qint64 folderId) {
    // Errors are logged and swallowed here; callers see only an empty, incomplete Chain.
    try {
        auto fetching = api->folderTree();
        const std::vector<RemoteFolder> tree = co_await std::move(fetching);
        co_return folderChain(tree, folderId);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("realtime: sin ruta de la carpeta %1: %2")
                        .arg(folderId)
                        .arg(errorText(e)));
    }
    co_return Chain();
}

QString joinedNames(const std::vector<RemoteFolder>& folders) {
    QStringList names;
    for (const RemoteFolder& folder : folders)
        names.append(folder.displayName());
    return names.join(u'/');
}

} // namespace

BrowsingModel::BrowsingModel(const RealtimeSession& session, const SyncHooks& hooks)
    : _session(session), _hooks(hooks) {}

FileRef BrowsingModel::fileInView(const QString& uuid) const {
    for (const FileRef& file : _files)
        if (file->uuid == uuid)
            return file;
    return nullptr;
}

QCoro::Task<> BrowsingModel::loadFolder(std::optional<qint64> folderId) {
    const std::shared_ptr<ApiClient> api = _session.api;
    // Without an API client the call does nothing and emits no changed().
    if (!api)
        co_return;
    _currentFolderId = folderId;
    // Each load takes a new generation; a later loadFolder raises it, so this load's later steps
    // see overtaken() and leave the model alone.
    const quint64 generation = ++_loadGeneration;
    _loading = true;
    _loadError.reset();
    Q_EMIT changed();
    QPointer<BrowsingModel> self(this);
    // `|| ` short-circuits, so _loadGeneration is read through `this` only while the QPointer
    // still holds the model.
    const auto overtaken = [&] { return !self || _loadGeneration != generation; };
    FolderListing listed;
    std::exception_ptr failure;
    try {
        auto listing = api->folders(folderId);
        listed = co_await std::move(listing);
    } catch (const std::exception& e) {
        // The exception is kept and rethrown after the breadcrumb walk, because co_await cannot
        // appear inside a catch handler.
        failure = std::current_exception();
        if (!overtaken()) {
            _loading = false;
            _loadError = errorText(e);
            Q_EMIT changed();
        }
    }
    if (failure) {
        // The path shown is the folder's that could not be read, not the previous one's.
        if (!overtaken()) {
            auto walking = _loadBreadcrumb();
            co_await std::move(walking);
            if (!overtaken())
                Q_EMIT changed();
        }
        // Rethrown even when overtaken: the caller still sees the failure, though nothing of this
        // load was shown.
        std::rethrow_exception(failure);
    }
    if (overtaken())
        co_return;

    _showListing(std::move(listed), folderId);
    _loading = false;
    // The listing is shown now; its path and lock states follow.
    Q_EMIT changed();

    // The lock states are read while the path is walked.
    std::optional<QCoro::Task<>> watching;
    // QCoro tasks begin running when created, so emplacing runs watch() up to its first suspension
    // before the walk starts.
    if (_lockTracking.watch)
        watching.emplace(_lockTracking.watch());
    auto walking = _loadBreadcrumb();
    co_await std::move(walking);
    if (overtaken())
        co_return;
    Q_EMIT changed();
    if (watching) {
        co_await std::move(*watching);
        if (overtaken())
            co_return;
    }
    // This second changed() follows the lock states, after the one that followed the breadcrumb.
    Q_EMIT changed();
}

void BrowsingModel::_showListing(FolderListing listed, std::optional<qint64> folderId) {
    _folders = std::move(listed.folders);
    QList<FileRef> fresh;
    for (const RemoteFile& remote : listed.files) {
        FileRef file = FileLockState::fromRemote(remote);
        // The listing itself says which folder its files are in.
        if (!file->folderKnown) {
            file->folderKnown = true;
            file->folderId = folderId;
        }
        fresh.append(std::move(file));
    }
    // takeOver sees the new records while _files still holds the ones they replace.
    if (_lockTracking.takeOver)
        _lockTracking.takeOver(fresh);
    _files = std::move(fresh);
    // Raised for every listing shown, whether from a load or a refresh.
    ++_listingGeneration;
}

namespace {

// The same entries, each with the same name (and files with the same size and content).
bool sameListing(const std::vector<RemoteFolder>& folders, const QList<FileRef>& files,
                 const FolderListing& listed) {
    // Compared position by position, so a reordering counts as a change; only id and name of
    // folders, and uuid, name and size of files, are compared.
    if (folders.size() != listed.folders.size() || size_t(files.size()) != listed.files.size())
        return false;
    for (size_t i = 0; i < folders.size(); ++i)
        if (folders[i].id != listed.folders[i].id ||
            folders[i].displayName() != listed.folders[i].displayName())
            return false;
    for (size_t i = 0; i < listed.files.size(); ++i) {
        const FileLockState& shown = *files[qsizetype(i)];
        const RemoteFile& now = listed.files[i];
        if (shown.uuid != now.uuid || shown.name != now.name || shown.size != now.size)
            return false;
    }
    return true;
}

} // namespace

QCoro::Task<> BrowsingModel::refreshListing() {
    const std::shared_ptr<ApiClient> api = _session.api;
    // Skipping while a load runs or after one failed keeps a refresh from replacing another load's
    // listing or hiding loadError().
    if (!api || _loading || _loadError)
        co_return;
    const std::optional<qint64> folderId = _currentFolderId;
    // The generation is only read here; a loadFolder started meanwhile makes this refresh drop its
    // result.
    const quint64 generation = _loadGeneration;
    QPointer<BrowsingModel> self(this);
    FolderListing listed;
    try {
        auto listing = api->folders(folderId);
        listed = co_await std::move(listing);
    } catch (const std::exception& e) {
        AppLog::log(
            QStringLiteral("carpeta en vista: no se pudo leer de nuevo: %1").arg(errorText(e)));
        co_return;
    }
    // An unchanged listing shows nothing, so listingGeneration() and the current records stay as
    // they are.
    if (!self || _loadGeneration != generation || sameListing(_folders, _files, listed))
        co_return;
    _showListing(std::move(listed), folderId);
    Q_EMIT changed();
    if (_lockTracking.watch) {
        auto watching = _lockTracking.watch();
        co_await std::move(watching);
        if (!self || _loadGeneration != generation)
            co_return;
        Q_EMIT changed();
    }
}

QCoro::Task<> BrowsingModel::_loadBreadcrumb() {
    // The top level counts as complete with an empty breadcrumb.
    _breadcrumbComplete = !_currentFolderId;
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!_currentFolderId || !api) {
        _breadcrumb.clear();
        co_return;
    }
    const qint64 folderId = *_currentFolderId;
    QPointer<BrowsingModel> self(this);
    auto walking = fetchChain(api, folderId);
    Chain chain = co_await std::move(walking);
    if (!self)
        co_return;
    if (_currentFolderId != folderId)
        co_return; // another folder came into view meanwhile: its own walk counts
    _breadcrumb = std::move(chain.folders);
    // A set folder with an empty chain (tree unreadable or id missing) is marked incomplete.
    _breadcrumbComplete = chain.complete && !_breadcrumb.empty();
}

QCoro::Task<> BrowsingModel::search(QString query) {
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        co_return;
    const QString trimmed = query.trimmed();
    // A blank or whitespace-only query clears the results without asking the server.
    if (trimmed.isEmpty()) {
        _searchResults.clear();
        Q_EMIT changed();
        co_return;
    }
    _searching = true;
    Q_EMIT changed();

    QPointer<BrowsingModel> self(this);
    std::vector<SearchResult> results;
    try {
        auto findingFiles = api->files(trimmed);
        const std::vector<RemoteFile> found = co_await std::move(findingFiles);
        for (const RemoteFile& file : found)
            results.push_back(SearchResult{SearchResult::Kind::File, file, {}});
        auto fetchingTree = api->folderTree();
        const std::vector<RemoteFolder> tree = co_await std::move(fetchingTree);
        // Case-insensitive substring match on display names: the query " rep " trims to "rep" and
        // finds a folder named "Reports".
        const QString needle = trimmed.toLower();
        for (const RemoteFolder& folder : tree) {
            if (folder.displayName().toLower().contains(needle))
                results.push_back(SearchResult{SearchResult::Kind::Folder, {}, folder});
        }
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("búsqueda: %1").arg(errorText(e)));
        // A failure in either request, even after files were found, leaves no results at all.
        results.clear();
    }
    if (!self)
        co_return;
    _searchResults = std::move(results);
    _searching = false;
    Q_EMIT changed();
}

void BrowsingModel::clearSearch() {
    _searchResults.clear();
    _searching = false;
    Q_EMIT changed();
}

// `request` receives the client and returns a task; an exception from it propagates and skips the
// reload. The reload uses _currentFolderId as it stands after the request, which is the folder in
// view then, not necessarily the one in view when the operation was asked for.
template <typename Request> QCoro::Task<> BrowsingModel::_changeThenReload(Request request) {
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        co_return;
    QPointer<BrowsingModel> self(this);
    auto asking = request(api);
    co_await std::move(asking);
    if (!self)
        co_return;
    auto reloading = loadFolder(_currentFolderId);
    co_await std::move(reloading);
}

QCoro::Task<> BrowsingModel::createFolder(QString name) {
    // The parent is captured when the call is made, so the folder goes where the view was at that
    // moment even if the view moves during the request.
    return _changeThenReload([name, parent = _currentFolderId](std::shared_ptr<ApiClient> api) {
        return api->createFolder(name, parent);
    });
}

QCoro::Task<> BrowsingModel::renameFile(FileRef file, QString name) {
    return _changeThenReload([id = file->id, name](std::shared_ptr<ApiClient> api) {
        return api->renameFile(id, name);
    });
}

QCoro::Task<> BrowsingModel::renameFolder(qint64 folderId, QString name) {
    return _changeThenReload([folderId, name](std::shared_ptr<ApiClient> api) {
        return api->renameFolder(folderId, name);
    });
}

namespace {

// A refused deletion is an error for the person who asked for it (the server keeps the item).
QCoro::Task<> refusalThrown(QCoro::Task<ApiClient::Deletion> deleting) {
    // A deletion that was not done becomes an ApiException carrying the server's text and status,
    // so _changeThenReload stops before reloading.
    const ApiClient::Deletion deletion = co_await std::move(deleting);
    if (!deletion.done())
        throw ApiException(deletion.text(), deletion.status);
}

} // namespace

QCoro::Task<> BrowsingModel::deleteFile(FileRef file) {
    return _changeThenReload([uuid = file->uuid](std::shared_ptr<ApiClient> api) {
        return refusalThrown(api->deleteFile(uuid));
    });
}

QCoro::Task<> BrowsingModel::deleteFolder(qint64 folderId) {
    return _changeThenReload([folderId](std::shared_ptr<ApiClient> api) {
        return refusalThrown(api->deleteFolder(folderId));
    });
}

QCoro::Task<> BrowsingModel::uploadFile(QByteArray bytes, QString name) {
    std::shared_ptr<UploadSource> source = std::make_shared<BytesUploadSource>(std::move(bytes));
    auto uploading = uploadFile(std::move(source), name, _currentFolderId);
    co_await std::move(uploading);
}

QCoro::Task<> BrowsingModel::uploadFile(QString localPath) {
    if (!_session.api)
        co_return;
    const QFileInfo info(localPath);
    // A directory or a missing path throws Error before any upload starts.
    if (!info.isFile())
        throw Error(QStringLiteral("No se pudo leer \"%1\"").arg(localPath));
    std::shared_ptr<UploadSource> source =
        std::make_shared<FileUploadSource>(info.absoluteFilePath(), info.size());
    auto uploading = uploadFile(std::move(source), info.fileName(), _currentFolderId);
    co_await std::move(uploading);
}

QCoro::Task<> BrowsingModel::uploadFile(std::shared_ptr<UploadSource> source, QString name,
                                        std::optional<qint64> folderId) {
    if (!_session.api)
        co_return;
    QPointer<BrowsingModel> self(this);
    // The upload goes to `folderId`, while the reload shows the folder in view, which may be
    // another one.
    auto uploading = _changeThenReload([source, name, folderId](std::shared_ptr<ApiClient> api) {
        return uploadSequence(api, *source, name, folderId, std::nullopt);
    });
    co_await std::move(uploading);
    if (!self)
        co_return;
    // The sync is requested only after both the upload and the reload succeeded; an exception from
    // either ends the task first.
    auto syncing = _hooks.requestSync();
    co_await std::move(syncing);
}

QCoro::Task<std::optional<QString>> BrowsingModel::fileRelPath(FileRef file) const {
    // A record that does not say where the file is has no place in the sync folder,
    // unless it is one of the files in view.
    const bool inView =
        file->folderKnown ? file->folderId == _currentFolderId : fileInView(file->uuid) != nullptr;
    if (!file->folderKnown && !inView)
        co_return std::nullopt;
    if (inView) {
        // The breadcrumb is the folder's path, when its walk reached the top level.
        if (!_breadcrumbComplete)
            co_return std::nullopt;
        const QString parent = joinedNames(_breadcrumb);
        // Breadcrumb [Docs, Reports] and file a.txt give "Docs/Reports/a.txt"; at the top level
        // the breadcrumb is empty and complete, giving "a.txt".
        co_return parent.isEmpty() ? file->name : parent + u'/' + file->name;
    }
    // A file of another folder (a search result): its own folder's path, from the tree.
    if (!file->folderId)
        co_return file->name;
    const std::shared_ptr<ApiClient> api = _session.api;
    if (!api)
        co_return std::nullopt;
    // The whole folder tree is fetched again on each such call.
    auto walking = fetchChain(api, *file->folderId);
    const Chain chain = co_await std::move(walking);
    if (!chain.complete || chain.folders.empty())
        co_return std::nullopt; // a path we cannot vouch for is not used
    co_return joinedNames(chain.folders) + u'/' + file->name;
}

} // namespace ondrel
