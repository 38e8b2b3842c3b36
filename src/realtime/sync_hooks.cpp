#include "realtime/sync_hooks.h"

namespace ondrel {

QCoro::Task<> SyncHooks::requestSync() const {
    // A copy: the main window may install another engine's hook while this one runs.
    const auto hook = onRequestSync;
    if (!hook)
        co_return;
    auto syncing = hook();
    co_await std::move(syncing);
}

bool SyncHooks::keptReadOnly(const QString& uuid) const {
    return onKeptReadOnly && onKeptReadOnly(uuid);
}

} // namespace ondrel
