/*
 * Turns each SyncActivity kind into the fixed lower-case name that logs print; the two-word kinds
 * take an underscore, so deletedOnServer becomes "deleted_on_server".
 */
#include "sync_engine/sync_activity.h"

namespace ondrel {

QString SyncActivity::kindName(Kind kind) {
    switch (kind) {
    case Kind::uploaded:
        return QStringLiteral("uploaded");
    case Kind::downloaded:
        return QStringLiteral("downloaded");
    case Kind::deleted:
        return QStringLiteral("deleted");
    case Kind::deletedOnServer:
        return QStringLiteral("deleted_on_server");
    case Kind::renamed:
        return QStringLiteral("renamed");
    case Kind::conflict:
        return QStringLiteral("conflict");
    case Kind::error:
        return QStringLiteral("error");
    case Kind::ignored:
        return QStringLiteral("ignored");
    case Kind::outsideSelection:
        return QStringLiteral("outside_selection");
    case Kind::deselected:
        return QStringLiteral("deselected");
    }
    // Every enumerator returns above, so this is reached only for a value outside the enum, which
    // gets an empty name.
    return {};
}

} // namespace ondrel
