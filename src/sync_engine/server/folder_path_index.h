#pragma once

#include <QHash>
#include <QString>

#include <map>
#include <optional>

namespace ondrel::sync {

// Relative paths of folders by id, with the folders at or below a path found without
// walking the others: moving a folder costs what moves along with it, not the whole tree.
class FolderPathIndex {
public:
    // A later path for the same id replaces the earlier one.
    void insert(qint64 id, const QString& path);
    std::optional<QString> path(qint64 id) const;
    qsizetype size() const { return _pathById.size(); }
    // Every folder at `from` or strictly below it is now at `to` or below it.
    void move(const QString& from, const QString& to);

private:
    QHash<qint64, QString> _pathById;
    std::multimap<QString, qint64> _idsByPath; // sorted: a folder's subtree is one range
};

} // namespace ondrel::sync
