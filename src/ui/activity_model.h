#pragma once

#include "sync_engine/sync_activity.h"

#include <QAbstractListModel>

#include <deque>

namespace ondrel {

class Coalescer;

// "Actividad reciente": the last things the sync engine did to files in this run, newest
// first, at most `capacity` of them. Each row reads "time · what · relative path" with an
// icon for the kind.
class ActivityModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int capacity = 100;

    explicit ActivityModel(QObject* parent = nullptr);

    // Items come in bursts (thousands in a first sync): they join the list together at the
    // next turn of the event loop, at most four times a second, so that the view repaints
    // once per batch instead of once per file.
    void add(const SyncActivity& item);
    // Puts the waiting items into the list now.
    void flush();
    const SyncActivity& at(int row) const { return _items[std::size_t(row)]; }

    // The sentence shown for an item, without its time ("Subido: informes/a.txt").
    static QString describe(const SyncActivity& item);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::deque<SyncActivity> _items;    // newest first
    std::deque<SyncActivity> _incoming; // oldest first
    Coalescer* _batch = nullptr;
};

} // namespace ondrel
