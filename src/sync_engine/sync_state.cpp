/*
 * Changes the state that the screens read, then emits changed() so they redraw. update() and
 * addPending() always emit, while the two setters emit only when the value differs. label() maps
 * each status to its Spanish display text.
 */
#include "sync_engine/sync_state.h"

namespace ondrel {

void SyncState::update(SyncStatus newStatus, QString newMessage) {
    status = newStatus;
    message = std::move(newMessage);
    Q_EMIT changed();
}

void SyncState::addPending(qint64 delta) {
    pending += delta;
    Q_EMIT changed();
}

void SyncState::setOutsideSelection(QStringList paths) {
    // An equal list skips the signal, so reporting the same paths again causes no redraw.
    if (paths == outsideSelection)
        return;
    outsideSelection = std::move(paths);
    Q_EMIT changed();
}

void SyncState::setHeldDeletions(qint64 count) {
    if (heldDeletions == count)
        return;
    heldDeletions = count;
    Q_EMIT changed();
}

QString SyncState::label(SyncStatus status) {
    switch (status) {
    case SyncStatus::disconnected:
        return QStringLiteral("Desconectado");
    case SyncStatus::connecting:
        return QStringLiteral("Conectando\u2026");
    case SyncStatus::syncing:
        return QStringLiteral("Sincronizando\u2026");
    case SyncStatus::synced:
        return QStringLiteral("Sincronizado");
    case SyncStatus::paused:
        return QStringLiteral("Pausado");
    case SyncStatus::error:
        return QStringLiteral("Error");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer, and
    // gives an empty label.
    return {};
}

} // namespace ondrel
