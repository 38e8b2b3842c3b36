#pragma once

// The hooks through which the realtime model reaches the sync engine. The main window
// installs them each time it starts an engine: they are absent until the first engine
// starts, and stopping an engine leaves them in place.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace ondrel {

struct SyncHooks {
    // Path of the file with this uuid in the sync folder, if it is there.
    std::function<std::optional<QString>(QString uuid)> onResolveLocalPath;
    // Fetches the file into the sync folder at the relative path; its local path, if any.
    std::function<QCoro::Task<std::optional<QString>>(QString uuid, QString relPath)> onEnsureLocal;
    // Asks for a synchronisation run now.
    std::function<QCoro::Task<>()> onRequestSync;

    // Runs onRequestSync when it is installed.
    QCoro::Task<> requestSync() const;
};

} // namespace ondrel
