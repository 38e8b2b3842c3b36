/*
 * Caches, for one push, the uuids, numeric ids and hashes of the files the server lists. The
 * lookups find nothing until fetch has completed once.
 */
#include "sync_engine/push/server_files.h"

namespace ondrel::sync {

QCoro::Task<> ServerFiles::fetch() {
    if (_fetched)
        co_return;
    auto client = _api;
    const std::vector<RemoteFile> all = co_await client->allFiles();
    for (const RemoteFile& file : all) {
        _uuids.insert(file.uuid);
        _ids.insert(file.uuid, file.id);
        // A file listed without a hash still counts for contains and id, but hash answers nothing
        // for it.
        if (file.hash)
            _hashes.insert(file.uuid, ContentHash(*file.hash));
    }
    _fetched = true;
}

std::optional<ContentHash> ServerFiles::hash(const FileId& uuid) const {
    const auto it = _hashes.constFind(uuid);
    return it == _hashes.cend() ? std::nullopt : std::optional<ContentHash>(*it);
}

std::optional<qint64> ServerFiles::id(const FileId& uuid) const {
    const auto it = _ids.constFind(uuid);
    return it == _ids.cend() ? std::nullopt : std::optional<qint64>(*it);
}

} // namespace ondrel::sync
