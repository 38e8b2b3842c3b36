#pragma once

#include <QObject>
#include <QString>

namespace ondrel {

enum class SyncStatus { disconnected, connecting, syncing, synced, paused, error };

// What the sync engine is doing, for the screens: the state, a line under it and the
// number of uploads under way. One instance serves the whole run; changed() follows
// every update and every change of `pending`.
class SyncState : public QObject {
    Q_OBJECT
public:
    explicit SyncState(QObject* parent = nullptr) : QObject(parent) {}

    SyncStatus status = SyncStatus::disconnected;
    QString message;
    qint64 pending = 0;
    // Files the last push would have deleted on the server and held back because there were
    // too many at once; 0 when none wait. The screens offer to confirm or to restore them.
    qint64 heldDeletions = 0;
    // New local files and folders (the topmost) found where the folder selection syncs
    // nothing, as the last push saw them: never uploaded; the screens offer to bring them in.
    QStringList outsideSelection;

    // Sets the state and replaces the message (cleared when none is given).
    void update(SyncStatus status, QString message = {});
    // Adds `delta` to `pending` and notifies.
    void addPending(qint64 delta);
    // Sets `heldDeletions` and notifies when it changed.
    void setHeldDeletions(qint64 count);
    // Sets `outsideSelection` and notifies when it changed.
    void setOutsideSelection(QStringList paths);

    static QString label(SyncStatus status);

Q_SIGNALS:
    void changed();
};

} // namespace ondrel
