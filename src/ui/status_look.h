#pragma once

#include "sync_engine/sync_state.h"

#include <QColor>
#include <QString>

namespace ondrel {

// How a sync state looks wherever it is shown (the sync screen, the tray): an icon name of
// the icon set and its colour.
struct StatusLook {
    QString icon;
    QColor colour;
};

StatusLook statusLook(SyncStatus status);

// What the control beside a shown state does: pause while work goes on, resume while
// paused, retry after an error or without a connection, nothing once synced.
enum class StatusAction { none, pause, resume, retry };
StatusAction statusAction(SyncStatus status);

} // namespace ondrel
