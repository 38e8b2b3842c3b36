/*
 * Keeps a bounded, newest-first list of sync activity for a Qt view. add() queues items in
 * _incoming, dropping the oldest past capacity, and asks the Coalescer for a flush. flush() merges
 * the batch into _items and folds repeated errors (same path and detail) into one entry with a
 * summed count. It reports the change as a model reset when an already listed row moves; otherwise
 * it removes rows at the end, then inserts at the top. describe() and data() turn an entry into
 * its text, icon and tooltip.
 */
#include "ui/activity_model.h"

#include "ui/coalescer.h"
#include "ui/icons.h"

#include <QColor>
#include <QIcon>

#include <algorithm>
#include <iterator>

namespace ondrel {

namespace {

// Every kind maps to a named, tinted icon, and some kinds share one picture and tint. The empty
// icon after the switch is reached only for a value outside the enumeration.
QIcon iconFor(SyncActivity::Kind kind) {
    switch (kind) {
    case SyncActivity::Kind::uploaded:
        return icons::tinted(QStringLiteral("upload"), QColor(0x25, 0x63, 0xEB));
    case SyncActivity::Kind::downloaded:
        return icons::tinted(QStringLiteral("download"), QColor(0x16, 0xA3, 0x4A));
    case SyncActivity::Kind::deleted:
    case SyncActivity::Kind::deletedOnServer:
        return icons::tinted(QStringLiteral("trash"), QColor(0x64, 0x74, 0x8B));
    case SyncActivity::Kind::renamed:
        return icons::tinted(QStringLiteral("pencil"), QColor(0x64, 0x74, 0x8B));
    case SyncActivity::Kind::conflict:
        return icons::tinted(QStringLiteral("copy"), QColor(0xD9, 0x77, 0x06));
    case SyncActivity::Kind::error:
        return icons::tinted(QStringLiteral("alert-circle"), QColor(0xDC, 0x26, 0x26));
    case SyncActivity::Kind::ignored:
    case SyncActivity::Kind::outsideSelection:
    case SyncActivity::Kind::deselected:
        return icons::tinted(QStringLiteral("eye-off"), QColor(0x64, 0x74, 0x8B));
    }
    return {};
}

} // namespace

ActivityModel::ActivityModel(QObject* parent) : QAbstractListModel(parent) {
    using namespace std::chrono_literals;
    // Parented to the model, so it goes with it. The first flush comes at the next turn of the
    // event loop, then at most one per 250 ms.
    _batch = new Coalescer(
        250ms, [this] { flush(); }, this);
}

void ActivityModel::add(const SyncActivity& item) {
    _incoming.push_back(item);
    // Dropping the oldest waiting item is enough here, since flush never keeps more than capacity
    // new rows anyway.
    if (int(_incoming.size()) > capacity)
        _incoming.pop_front();
    _batch->request();
}

// Only errors fold together; two uploads of the same file stay separate rows.
bool ActivityModel::_repeats(const SyncActivity& earlier, const SyncActivity& later) {
    return earlier.kind == SyncActivity::Kind::error && later.kind == SyncActivity::Kind::error &&
           earlier.path == later.path && earlier.detail == later.detail;
}

void ActivityModel::flush() {
    if (_incoming.empty())
        return;
    // A repeat of a listed error moves that row: the list is laid out again.
    const bool moves = std::any_of(_incoming.begin(), _incoming.end(), [this](const auto& item) {
        return std::any_of(_items.begin(), _items.end(),
                           [&](const Entry& e) { return _repeats(e.item, item); });
    });
    if (moves)
        beginResetModel();
    std::deque<Entry> fresh; // newest first
    // Items are taken oldest first and each pushed to the front, so fresh ends up newest first. A
    // repeat takes over the count of its earlier copy and removes it, whether that copy came in
    // this batch or is already listed. Example: an error listed with count 2 that comes twice in
    // one batch becomes count 3 from the list, then 4 from fresh, as one entry.
    for (SyncActivity& item : _incoming) {
        Entry entry{std::move(item), 1};
        const auto same = [&](const Entry& e) { return _repeats(e.item, entry.item); };
        if (auto it = std::find_if(fresh.begin(), fresh.end(), same); it != fresh.end()) {
            entry.count += it->count;
            fresh.erase(it);
        } else if (auto listed = std::find_if(_items.begin(), _items.end(), same);
                   listed != _items.end()) {
            entry.count += listed->count;
            _items.erase(listed);
        }
        fresh.push_front(std::move(entry));
    }
    _incoming.clear();
    // With 150 fresh entries only the newest 100 stay. With 30 fresh and 90 listed, kept = min(90,
    // 100 - 30) = 70, so the 20 oldest listed rows go.
    const int coming = qMin(int(fresh.size()), capacity);
    fresh.resize(std::size_t(coming));
    const int kept = qMin(int(_items.size()), capacity - coming);
    // After a move, row numbers no longer match what the view holds, so the list is rebuilt under
    // the reset begun above.
    if (moves) {
        _items.resize(std::size_t(kept));
        _items.insert(_items.begin(), std::make_move_iterator(fresh.begin()),
                      std::make_move_iterator(fresh.end()));
        endResetModel();
        return;
    }
    // Rows are trimmed at the end first, then the new ones are inserted at row 0, so each
    // notification matches the list as the view knows it. coming is at least 1 here, because every
    // incoming item pushes one entry into fresh.
    if (kept < int(_items.size())) {
        beginRemoveRows({}, kept, int(_items.size()) - 1);
        _items.resize(std::size_t(kept));
        endRemoveRows();
    }
    beginInsertRows({}, 0, coming - 1);
    _items.insert(_items.begin(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
    endInsertRows();
}

// A rename and a conflict use otherPath as the second name. An error without a path shows only its
// detail. A deselected item with a detail reads as kept on this computer, with the detail in
// parentheses.
QString ActivityModel::describe(const SyncActivity& item) {
    switch (item.kind) {
    case SyncActivity::Kind::uploaded:
        return QStringLiteral("Subido: %1").arg(item.path);
    case SyncActivity::Kind::downloaded:
        return QStringLiteral("Descargado: %1").arg(item.path);
    case SyncActivity::Kind::deleted:
        return QStringLiteral("Eliminado en este equipo: %1").arg(item.path);
    case SyncActivity::Kind::deletedOnServer:
        return QStringLiteral("Eliminado en el servidor: %1").arg(item.path);
    case SyncActivity::Kind::renamed:
        return QStringLiteral("Renombrado: %1 → %2").arg(item.path, item.otherPath);
    case SyncActivity::Kind::conflict:
        return QStringLiteral("Conflicto en %1: se guardó una copia como %2")
            .arg(item.path, item.otherPath);
    case SyncActivity::Kind::error:
        return item.path.isEmpty() ? QStringLiteral("Error: %1").arg(item.detail)
                                   : QStringLiteral("Error en %1: %2").arg(item.path, item.detail);
    case SyncActivity::Kind::ignored:
        return QStringLiteral("Ignorado: %1").arg(item.path);
    case SyncActivity::Kind::outsideSelection:
        return QStringLiteral("No se sube (está en una carpeta que no se sincroniza): %1")
            .arg(item.path);
    case SyncActivity::Kind::deselected:
        return item.detail.isEmpty()
                   ? QStringLiteral("Quitado de este equipo (carpeta no sincronizada): %1")
                         .arg(item.path)
                   : QStringLiteral("Se conserva en este equipo (carpeta no sincronizada): %1 "
                                    "(%2)")
                         .arg(item.path, item.detail);
    }
    // Reached only for a kind outside the enumeration.
    return {};
}

int ActivityModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_items.size());
}

QVariant ActivityModel::data(const QModelIndex& index, int role) const {
    // Rows past the end get an empty value instead of reaching at(), which does no bounds check.
    if (!index.isValid() || index.row() >= int(_items.size()))
        return {};
    const SyncActivity& item = at(index.row());
    const int count = repeats(index.row());
    switch (role) {
    case Qt::DisplayRole: {
        const QString line = QStringLiteral("%1 · %2").arg(
            item.time.toString(QStringLiteral("HH:mm:ss")), describe(item));
        // The count is added only when above 1, which only folded errors reach, e.g. "12:03:04 ·
        // Error en a.txt: … (3 veces)".
        return count > 1 ? QStringLiteral("%1 (%2 veces)").arg(line).arg(count) : line;
    }
    case Qt::DecorationRole:
        return iconFor(item.kind);
    case Qt::ToolTipRole:
        return describe(item);
    default:
        return {};
    }
}

} // namespace ondrel
