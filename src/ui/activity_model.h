#pragma once

#include "sync_engine/sync_activity.h"

#include <QAbstractListModel>

#include <deque>

namespace ondrel {

class Coalescer;

// "Actividad reciente": the last things the sync engine did to files in this run, newest
// first, at most `capacity` of them. Each row reads "time · what · relative path" with an
// icon for the kind. An error that repeats one already listed (same file, same text) is
// not a new row: the row moves to the top with the last time and how many times it came.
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
    const SyncActivity& at(int row) const { return _items[std::size_t(row)].item; }
    // How many times the row's item came (more than once only for a repeated error).
    int repeats(int row) const { return _items[std::size_t(row)].count; }

    // The sentence shown for an item, without its time ("Subido: informes/a.txt").
    static QString describe(const SyncActivity& item);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    struct Entry {
        SyncActivity item; // the last of the repeats
        int count = 1;
    };
    static bool _repeats(const SyncActivity& earlier, const SyncActivity& later);

    std::deque<Entry> _items;           // newest first
    std::deque<SyncActivity> _incoming; // oldest first
    Coalescer* _batch = nullptr;
};

} // namespace ondrel
