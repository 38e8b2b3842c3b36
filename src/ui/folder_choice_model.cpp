/*
 * Presents the server's folder tree as a checkable Qt item model whose check marks edit a
 * sync::SyncSelection. The constructor flattens the folders into a node vector, links each to its
 * parent, computes top-down paths and sorts children by name. Each index carries its node number
 * as internalId. Rows are reported only after fetchMore has marked a node as fetched, so the view
 * loads branches lazily, and indexOfPath fetches along the way down. setData routes a change
 * through _check or _uncheck, which rewrite the "only" and "excluded" lists, and _announce then
 * refreshes the check state of every loaded row.
 */
#include "ui/folder_choice_model.h"

#include "sync_engine/local/path_rules.h"

#include <QCollator>

#include <algorithm>

namespace ondrel {

namespace {

// A path counts as being at a folder when it equals it, and below it under sync::isBelow.
bool atOrBelow(const QString& rel, const QString& folder) {
    return rel == folder || sync::isBelow(rel, folder);
}

} // namespace

FolderChoiceModel::FolderChoiceModel(const std::vector<RemoteFolder>& tree,
                                     sync::SyncSelection choice, QObject* parent)
    : QAbstractItemModel(parent), _choice(std::move(choice)) {
    // When a folder id appears twice, only its first entry becomes a node and the later ones are
    // ignored.
    QHash<qint64, int> byId;
    _nodes.reserve(tree.size());
    for (const RemoteFolder& folder : tree) {
        if (byId.contains(folder.id))
            continue;
        byId.insert(folder.id, int(_nodes.size()));
        _nodes.push_back(Node{folder.displayName(), {}, -1, 0, {}, false, folder.id});
    }
    for (const RemoteFolder& folder : tree) {
        const int node = byId.value(folder.id);
        // A parent id not present in the tree makes the folder a top-level one; a folder that
        // names itself as its parent keeps the parent it was created with.
        if (folder.parentId && *folder.parentId != folder.id)
            _nodes[size_t(node)].parent = byId.value(*folder.parentId, topNode);
    }
    // Paths from the top down; a chain of parents that comes back to itself is cut at the
    // top (the engine keeps such folders out anyway).
    for (size_t i = 0; i < _nodes.size(); ++i) {
        std::vector<int> chain;
        int at = int(i);
        while (at != topNode && _nodes[size_t(at)].path.isNull() &&
               std::find(chain.cbegin(), chain.cend(), at) == chain.cend()) {
            chain.push_back(at);
            at = _nodes[size_t(at)].parent;
        }
        // The walk stopped on a node already in the chain. Example: if A's parent is B and B's
        // parent is A, the chain starting at A is [A, B], so B becomes top-level and A ends up
        // under it.
        if (at != topNode && _nodes[size_t(at)].path.isNull()) { // a cycle
            _nodes[size_t(chain.back())].parent = topNode;
            at = topNode;
        }
        QString base = at == topNode ? QString() : _nodes[size_t(at)].path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            base = sync::joinPath(base, _nodes[size_t(*it)].name);
            _nodes[size_t(*it)].path = base;
        }
    }
    // Numeric mode orders "Carpeta 2" before "Carpeta 10". The stable sort keeps names that
    // compare equal in the order the server sent them.
    QCollator collator(QLocale(QLocale::Spanish, QLocale::Spain));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    for (size_t i = 0; i < _nodes.size(); ++i) {
        const int parentNode = _nodes[i].parent;
        (parentNode == topNode ? _top : _nodes[size_t(parentNode)].children).push_back(int(i));
    }
    const auto byName = [&](int a, int b) {
        return collator.compare(_nodes[size_t(a)].name, _nodes[size_t(b)].name) < 0;
    };
    const auto numbered = [&](std::vector<int>& list) {
        std::stable_sort(list.begin(), list.end(), byName);
        // Each node's row is its position among its parent's sorted children; parent() and
        // indexOfPath rely on it when building indexes.
        for (size_t row = 0; row < list.size(); ++row)
            _nodes[size_t(list[row])].row = int(row);
    };
    numbered(_top);
    for (Node& node : _nodes)
        numbered(node.children);
}

const std::vector<int>& FolderChoiceModel::_childrenOf(int node) const {
    return node == topNode ? _top : _nodes[size_t(node)].children;
}

// An invalid index stands for the invisible root above the top-level folders.
int FolderChoiceModel::_nodeOf(const QModelIndex& index) const {
    return index.isValid() ? int(index.internalId()) : topNode;
}

QString FolderChoiceModel::pathOf(const QModelIndex& index) const {
    const int node = _nodeOf(index);
    return node == topNode ? QString() : _nodes[size_t(node)].path;
}

// Walks down one level at a time, taking the child whose path is the target or one of its
// ancestors and fetching each branch before searching it. It returns an invalid index when no
// child matches at some level.
QModelIndex FolderChoiceModel::indexOfPath(const QString& path) {
    QModelIndex at;
    for (;;) {
        if (canFetchMore(at))
            fetchMore(at);
        const std::vector<int>& children = _childrenOf(_nodeOf(at));
        const auto found = std::find_if(children.cbegin(), children.cend(), [&](int child) {
            return atOrBelow(path, _nodes[size_t(child)].path);
        });
        if (found == children.cend())
            return {};
        at = createIndex(_nodes[size_t(*found)].row, 0, quintptr(*found));
        if (_nodes[size_t(*found)].path == path)
            return at;
    }
}

QModelIndex FolderChoiceModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0 || row >= rowCount(parent))
        return {};
    return createIndex(row, 0, quintptr(_childrenOf(_nodeOf(parent))[size_t(row)]));
}

QModelIndex FolderChoiceModel::parent(const QModelIndex& child) const {
    const int node = _nodeOf(child);
    if (node == topNode)
        return {};
    const int up = _nodes[size_t(node)].parent;
    return up == topNode ? QModelIndex() : createIndex(_nodes[size_t(up)].row, 0, quintptr(up));
}

// Until a branch is fetched it reports no rows, while hasChildren still reports true so the view
// can show an expander and call fetchMore.
int FolderChoiceModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    const int node = _nodeOf(parent);
    const bool fetched = node == topNode ? _topFetched : _nodes[size_t(node)].fetched;
    return fetched ? int(_childrenOf(node).size()) : 0;
}

int FolderChoiceModel::columnCount(const QModelIndex&) const {
    return 1;
}

bool FolderChoiceModel::hasChildren(const QModelIndex& parent) const {
    return !_childrenOf(_nodeOf(parent)).empty();
}

bool FolderChoiceModel::canFetchMore(const QModelIndex& parent) const {
    const int node = _nodeOf(parent);
    const bool fetched = node == topNode ? _topFetched : _nodes[size_t(node)].fetched;
    return !fetched && !_childrenOf(node).empty();
}

void FolderChoiceModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent))
        return;
    // All of a node's children are inserted at once; canFetchMore returns false afterwards, so
    // they are never inserted twice.
    const int node = _nodeOf(parent);
    beginInsertRows(parent, 0, int(_childrenOf(node).size()) - 1);
    (node == topNode ? _topFetched : _nodes[size_t(node)].fetched) = true;
    endInsertRows();
}

Qt::CheckState FolderChoiceModel::_state(int node) const {
    const QString& path = _nodes[size_t(node)].path;
    // A fully covered folder with any exclusion below it still shows as partially checked.
    switch (_choice.folder(path)) {
    case sync::SyncSelection::Coverage::None:
        return Qt::Unchecked;
    case sync::SyncSelection::Coverage::Container:
        return Qt::PartiallyChecked;
    case sync::SyncSelection::Coverage::Full:
        break;
    }
    const bool leftOutBelow = std::any_of(
        _choice.excluded.cbegin(), _choice.excluded.cend(),
        [&](const sync::SyncSelection::Excluded& e) { return sync::isBelow(e.path, path); });
    return leftOutBelow ? Qt::PartiallyChecked : Qt::Checked;
}

QVariant FolderChoiceModel::data(const QModelIndex& index, int role) const {
    const int node = _nodeOf(index);
    if (node == topNode)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return _nodes[size_t(node)].name;
    case Qt::ToolTipRole:
        return _nodes[size_t(node)].path;
    case Qt::CheckStateRole:
        return _state(node);
    default:
        return {};
    }
}

Qt::ItemFlags FolderChoiceModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

bool FolderChoiceModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    const int node = _nodeOf(index);
    if (node == topNode || role != Qt::CheckStateRole)
        return false;
    // Any value other than Checked, including PartiallyChecked, counts as unchecking.
    if (value.value<Qt::CheckState>() == Qt::Checked)
        _check(node);
    else
        _uncheck(node);
    // A single click can change the shown state of ancestors and descendants, so all loaded rows
    // are refreshed.
    _announce(topNode);
    return true;
}

// Exclusions below the folder and "only" entries at or below it become redundant once it is left
// out. An exclusion for the folder itself is added only if something else still covers it.
void FolderChoiceModel::_uncheck(int node) {
    const Node& n = _nodes[size_t(node)];
    std::erase_if(_choice.excluded, [&](const auto& e) { return sync::isBelow(e.path, n.path); });
    _choice.only.removeIf([&](const QString& kept) { return atOrBelow(kept, n.path); });
    if (_choice.folder(n.path) != sync::SyncSelection::Coverage::None)
        _choice.excluded.push_back({n.path, n.id});
}

void FolderChoiceModel::_check(int node) {
    const Node& n = _nodes[size_t(node)];
    // Dropping exclusions at or below the folder turns its whole subtree back on.
    std::erase_if(_choice.excluded, [&](const auto& e) { return atOrBelow(e.path, n.path); });
    // A folder left out above it comes back, less everything beside the way down to it.
    for (auto it = _choice.excluded.begin(); it != _choice.excluded.end(); ++it) {
        // Example: with "Fotos" excluded, checking "Fotos/2023/Mar" removes that exclusion and
        // excludes Mar's siblings in 2023 and 2023's siblings in Fotos. Only the first excluded
        // ancestor found is handled.
        if (!sync::isBelow(n.path, it->path))
            continue;
        const QString above = it->path;
        _choice.excluded.erase(it);
        std::vector<int> way;
        for (int at = node; at != topNode && _nodes[size_t(at)].path != above;
             at = _nodes[size_t(at)].parent)
            way.push_back(at);
        for (const int step : way) {
            const int up = _nodes[size_t(step)].parent;
            for (const int sibling : _childrenOf(up)) {
                if (sibling != step)
                    _choice.excluded.push_back(
                        {_nodes[size_t(sibling)].path, _nodes[size_t(sibling)].id});
            }
        }
        break;
    }
    // With an "only" list, the folder is added to it unless an entry already covers it fully.
    if (!_choice.only.isEmpty() && _choice.folder(n.path) != sync::SyncSelection::Coverage::Full)
        _choice.only.append(n.path);
}

// Recurses only into branches that have been fetched, since unfetched rows do not exist for the
// view.
void FolderChoiceModel::_announce(int node) {
    const bool fetched = node == topNode ? _topFetched : _nodes[size_t(node)].fetched;
    const std::vector<int>& children = _childrenOf(node);
    if (!fetched || children.empty())
        return;
    const QModelIndex parent =
        node == topNode ? QModelIndex() : createIndex(_nodes[size_t(node)].row, 0, quintptr(node));
    Q_EMIT dataChanged(index(0, 0, parent), index(int(children.size()) - 1, 0, parent),
                       {Qt::CheckStateRole});
    for (const int child : children)
        _announce(child);
}

} // namespace ondrel
