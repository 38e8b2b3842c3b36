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
    // Whether the sync engine keeps the file with this uuid read-only in the sync folder
    // (its folder lets the user neither change nor add files).
    std::function<bool(QString uuid)> onKeptReadOnly;

    // Runs onRequestSync when it is installed.
    QCoro::Task<> requestSync() const;
    // Asks onKeptReadOnly when it is installed (false otherwise).
    bool keptReadOnly(const QString& uuid) const;
};

} // namespace ondrel
