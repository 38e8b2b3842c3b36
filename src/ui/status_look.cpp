/*
 * Maps each sync state to the icon and colour it is drawn with, and to what the button beside it
 * does. Each of the two functions is one switch over SyncStatus. Syncing and connecting share one
 * look and one action. Both functions fall back to a default after the switch.
 */
#include "ui/status_look.h"

namespace ondrel {

StatusLook statusLook(SyncStatus status) {
    switch (status) {
    case SyncStatus::synced:
        return {QStringLiteral("check-circle"), QColor(0x16, 0xA3, 0x4A)};
    case SyncStatus::syncing:
    case SyncStatus::connecting:
        return {QStringLiteral("sync"), QColor(0x25, 0x63, 0xEB)};
    case SyncStatus::paused:
        return {QStringLiteral("pause-circle"), QColor(0xD9, 0x77, 0x06)};
    case SyncStatus::error:
        return {QStringLiteral("alert-circle"), QColor(0xDC, 0x26, 0x26)};
    case SyncStatus::disconnected:
        // Disconnected breaks out to the fallback look below, as does any value the switch does
        // not list.
        break;
    }
    return {QStringLiteral("cloud-off"), QColor(0x64, 0x74, 0x8B)};
}

StatusAction statusAction(SyncStatus status) {
    switch (status) {
    case SyncStatus::syncing:
    case SyncStatus::connecting:
        return StatusAction::pause;
    case SyncStatus::paused:
        return StatusAction::resume;
    case SyncStatus::error:
    case SyncStatus::disconnected:
        return StatusAction::retry;
    case SyncStatus::synced:
        break;
    }
    return StatusAction::none;
}

} // namespace ondrel
