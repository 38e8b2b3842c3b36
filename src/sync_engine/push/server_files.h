#pragma once

#include "api/api_client.h"
#include "sync_engine/manifest/content_hash.h"
#include "sync_engine/manifest/file_id.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>

#include <memory>
#include <optional>

namespace ondrel::sync {

// Every file the server lists, by uuid, as one push sees them: asked for once, and only
// when a decision needs it (the server's list is not read on a push that changes nothing).
class ServerFiles {
public:
    explicit ServerFiles(std::shared_ptr<ApiClient> api) : _api(std::move(api)) {}

    // Reads the list (all pages) the first time; later calls return at once.
    QCoro::Task<> fetch();

    bool contains(const FileId& uuid) const { return _uuids.contains(uuid); }
    std::optional<ContentHash> hash(const FileId& uuid) const;
    std::optional<qint64> id(const FileId& uuid) const;

private:
    std::shared_ptr<ApiClient> _api;
    bool _fetched = false;
    QHash<FileId, ContentHash> _hashes;
    QSet<FileId> _uuids;
    QHash<FileId, qint64> _ids;
};

} // namespace ondrel::sync
