#pragma once

#include "api/records.h"
#include "sync_engine/manifest/selection.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

class QWidget;

namespace ondrel {

// "Elegir carpetas": the server's folders with check boxes and the setting for new top-level
// folders. Gives the choice made, or nothing when the dialog was cancelled.
QCoro::Task<std::optional<sync::SyncSelection>>
askFolderChoice(QWidget* parent, std::vector<RemoteFolder> tree, sync::SyncSelection current);

} // namespace ondrel
