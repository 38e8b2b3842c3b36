#include "ui/app_context.h"

#include "platform/coroutines.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

namespace ondrel {

AppContext::AppContext(HostServices& host, std::unique_ptr<SecureStore> secureStore,
                       QObject* parent)
    : QObject(parent), _host(host), _secureStore(std::move(secureStore)),
      _appState(std::make_unique<AppState>(host, *_secureStore)) {
    _appState->onSignOut = [this] { return _endRealtimeSession(); };
}

AppContext::~AppContext() {
    if (_realtime)
        _realtime->dispose();
}

RealtimeService& AppContext::realtimeService() {
    if (_realtime && _realtimeEnded) {
        // Asked for after a sign-out: the old service goes once control is back in the
        // event loop, so that nothing still running on it is cut short.
        _realtime->dispose();
        _realtime.release()->deleteLater();
    }
    _realtimeEnded = false;
    if (!_realtime)
        _realtime = std::make_unique<RealtimeService>();
    return *_realtime;
}

QCoro::Task<> AppContext::_endRealtimeSession() {
    if (!_realtime || _realtimeEnded)
        co_return;
    QPointer<AppContext> self(this);
    QPointer<RealtimeService> service = _realtime.get();
    co_await service->signOut();
    if (self)
        _realtimeEnded = true;
}

} // namespace ondrel

namespace ondrel {

SyncState& AppContext::syncState() {
    if (!_syncState)
        _syncState = std::make_unique<SyncState>();
    return *_syncState;
}

} // namespace ondrel

namespace ondrel {

QCoro::Task<> AppContext::_stopThenRelease(QPointer<AppContext> context,
                                           std::unique_ptr<SyncEngine> engine) {
    try {
        auto stopping = engine->stop();
        co_await std::move(stopping);
    } catch (const std::exception&) {
        // stop() reports its own trouble in the log; the engine is done with either way.
    }
    // Not deleted here: this may run inside one of the engine's own signals.
    engine.release()->deleteLater();
    if (context)
        context->_engineStopped();
}

void AppContext::retireEngine(std::unique_ptr<SyncEngine> engine) {
    if (!engine)
        return;
    ++_stoppingEngines;
    _stopThenRelease(QPointer<AppContext>(this), std::move(engine));
}

QCoro::Task<> AppContext::enginesStopped() {
    QPointer<AppContext> self(this);
    while (self && _stoppingEngines > 0) {
        SignalWait ended(this, &AppContext::engineStopped);
        co_await ended;
    }
}

void AppContext::_engineStopped() {
    --_stoppingEngines;
    Q_EMIT engineStopped();
}

} // namespace ondrel
