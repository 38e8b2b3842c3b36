#include "session/retired_engines.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "sync_engine/sync_engine.h"

namespace ondrel {

void RetiredEngines::retire(std::unique_ptr<SyncEngine> engine) {
    if (!engine)
        return;
    ++_stopping;
    startDetached(_stopThenRelease(QPointer<RetiredEngines>(this), std::move(engine)),
                  QStringLiteral("sync: parar"));
}

QCoro::Task<> RetiredEngines::allStopped() {
    QPointer<RetiredEngines> self(this);
    while (self && _stopping > 0) {
        SignalWait ended(this, &RetiredEngines::engineStopped);
        co_await ended;
    }
}

QCoro::Task<> RetiredEngines::_stopThenRelease(QPointer<RetiredEngines> yard,
                                               std::unique_ptr<SyncEngine> engine) {
    try {
        auto stopping = engine->stop();
        co_await std::move(stopping);
    } catch (const std::exception& e) {
        // The engine is done with either way; what went wrong is kept in the log.
        AppLog::log(QStringLiteral("sync: al parar: %1").arg(errorText(e)));
    }
    // Not deleted here: this may run inside one of the engine's own signals.
    engine.release()->deleteLater();
    if (yard) {
        --yard->_stopping;
        Q_EMIT yard->engineStopped();
    }
}

} // namespace ondrel
