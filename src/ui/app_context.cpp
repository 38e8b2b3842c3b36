#include "ui/app_context.h"

#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"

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
