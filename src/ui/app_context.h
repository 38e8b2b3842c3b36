#pragma once

#include "app_state.h"
#include "platform/host_services.h"
#include "platform/secure_store.h"

#include <QObject>

#include <memory>

namespace ondrel {

class RealtimeService;
class SyncState;

// The shared objects every screen may read, made once by the entry and kept until the
// program ends. AppState exists from the start; the sync state and the realtime service
// join it as getters that create their object at the first request and then hand out
// that same instance for the rest of the run.
class AppContext : public QObject {
    Q_OBJECT
public:
    AppContext(HostServices& host, std::unique_ptr<SecureStore> secureStore,
               QObject* parent = nullptr);
    ~AppContext() override;

    AppState& appState() { return *_appState; }
    HostServices& host() { return _host; }
    // Made at the first request, then the same instance until the program ends, when it
    // is disposed.
    RealtimeService& realtimeService();
    SyncState& syncState();

private:
    // At sign-out: the realtime session of the user who leaves ends, and the next request
    // gets a new service.
    QCoro::Task<> _endRealtimeSession();

    HostServices& _host;
    // Declared before the state that borrows it, so that it is destroyed after it.
    std::unique_ptr<SecureStore> _secureStore;
    std::unique_ptr<AppState> _appState;
    std::unique_ptr<RealtimeService> _realtime;
    std::unique_ptr<SyncState> _syncState;
    bool _realtimeEnded = false;
};

} // namespace ondrel
