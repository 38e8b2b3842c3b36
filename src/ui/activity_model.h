#pragma once

#include "sync_engine/sync_activity.h"

#include <QAbstractListModel>

#include <deque>

namespace ondrel {

// "Actividad reciente": the last things the sync engine did to files in this run, newest
// first, at most `capacity` of them. Each row reads "time · what · relative path" with an
// icon for the kind.
class ActivityModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int capacity = 100;

    explicit ActivityModel(QObject* parent = nullptr);

    void add(const SyncActivity& item);
    const SyncActivity& at(int row) const { return _items[std::size_t(row)]; }

    // The sentence shown for an item, without its time ("Subido: informes/a.txt").
    static QString describe(const SyncActivity& item);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::deque<SyncActivity> _items;
};

} // namespace ondrel
