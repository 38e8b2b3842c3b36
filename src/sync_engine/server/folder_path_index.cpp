/*
 * Keeps folder paths by id in a hash and ids by path in a sorted multimap, so both directions stay
 * in step. insert re-points one id, and move shifts a whole subtree by its path prefix.
 */
#include "sync_engine/server/folder_path_index.h"

#include <utility>
#include <vector>

namespace ondrel::sync {

void FolderPathIndex::insert(qint64 id, const QString& path) {
    // Only this id's entry under its old path is dropped, since other ids may share that path in
    // the multimap. A stale entry left behind would be found and carried along by a later move.
    if (const auto old = _pathById.constFind(id); old != _pathById.cend()) {
        auto [first, last] = _idsByPath.equal_range(*old);
        for (auto it = first; it != last; ++it) {
            if (it->second == id) {
                _idsByPath.erase(it);
                break;
            }
        }
    }
    _pathById.insert(id, path);
    _idsByPath.emplace(path, id);
}

std::optional<QString> FolderPathIndex::path(qint64 id) const {
    const auto it = _pathById.constFind(id);
    return it == _pathById.cend() ? std::nullopt : std::optional<QString>(*it);
}

void FolderPathIndex::move(const QString& from, const QString& to) {
    std::vector<std::pair<QString, qint64>> moving;
    auto take = [&](std::multimap<QString, qint64>::iterator it,
                    std::multimap<QString, qint64>::iterator last) {
        while (it != last) {
            moving.emplace_back(it->first, it->second);
            it = _idsByPath.erase(it);
        }
    };
    const auto [first, last] = _idsByPath.equal_range(from);
    take(first, last);
    // Every path that begins with "from/" sorts between "from/" and the first that does not.
    const QString prefix = from + QLatin1Char('/');
    auto below = _idsByPath.lower_bound(prefix);
    auto end = below;
    while (end != _idsByPath.end() && end->first.startsWith(prefix))
        ++end;
    take(below, end);
    for (const auto& [path, id] : moving) {
        // The part of each path after `from` is kept. Moving "a/b" to "c" turns "a/b/x" into "c" +
        // "/x" = "c/x", and "a/b" itself into "c".
        const QString now = to + path.mid(from.size());
        _pathById.insert(id, now);
        _idsByPath.emplace(now, id);
    }
}

} // namespace ondrel::sync
