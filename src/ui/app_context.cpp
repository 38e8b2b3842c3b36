#include "ui/app_context.h"

#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"

namespace ondrel {

AppContext::AppContext(HostServices& host, std::unique_ptr<SecureStore> secureStore,
                       QObject* parent)
    : QObject(parent), _host(host), _secureStore(std::move(secureStore)),
      _appState(std::make_unique<AppState>(host, *_secureStore)) {}

AppContext::~AppContext() {
    if (_realtime)
        _realtime->dispose();
}

RealtimeService& AppContext::realtimeService() {
    if (!_realtime)
        _realtime = std::make_unique<RealtimeService>();
    return *_realtime;
}

} // namespace ondrel

namespace ondrel {

SyncState& AppContext::syncState() {
    if (!_syncState)
        _syncState = std::make_unique<SyncState>();
    return *_syncState;
}

} // namespace ondrel
