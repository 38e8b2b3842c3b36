#pragma once

#include "api/records.h"
#include "sync_engine/manifest/selection.h"

#include <QAbstractItemModel>
#include <QHash>

#include <vector>

namespace ondrel {

// The server's folders as a tree with check boxes, for choosing which ones the sync folder
// keeps. Built from the whole tree in one go; rows of a folder are made only when the view
// opens it (fetchMore), so a tree of ten thousand folders opens at once. A box is checked
// when the folder is synced with all it holds, partly when something below it is left out
// (or it only holds a folder kept), empty when it is left out.
class FolderChoiceModel : public QAbstractItemModel {
    Q_OBJECT
public:
    FolderChoiceModel(const std::vector<RemoteFolder>& tree, sync::SyncSelection choice,
                      QObject* parent = nullptr);

    const sync::SyncSelection& choice() const { return _choice; }
    void setSyncNewTopLevel(bool on) { _choice.syncNewTopLevel = on; }
    // The path of a row, as the selection names it.
    QString pathOf(const QModelIndex& index) const;
    // The row of a path, its parents fetched on the way (invalid when there is none).
    QModelIndex indexOfPath(const QString& path);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Node {
        QString name;
        QString path;
        int parent = -1; // node index; -1: the top
        int row = 0;     // among its parent's children
        std::vector<int> children;
        bool fetched = false;
        qint64 id = 0;
    };
    static constexpr int topNode = -1;
    const std::vector<int>& _childrenOf(int node) const;
    int _nodeOf(const QModelIndex& index) const;
    Qt::CheckState _state(int node) const;
    void _check(int node);
    void _uncheck(int node);
    void _announce(int node); // every row made so far below `node` may have changed

    std::vector<Node> _nodes;
    std::vector<int> _top;
    bool _topFetched = false;
    sync::SyncSelection _choice;
};

} // namespace ondrel
