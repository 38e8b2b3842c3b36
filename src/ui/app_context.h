#pragma once

#include "app_state.h"
#include "platform/coroutines.h"
#include "platform/host_services.h"
#include "platform/secure_store.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

namespace ondrel {

class RealtimeService;
class SyncEngine;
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

    // A sync engine that a main window lets go (sign-out, another folder): stopped here,
    // and kept until its stop, the save of its manifest included, has ended.
    void retireEngine(std::unique_ptr<SyncEngine> engine);
    // Completes once every retired engine has stopped, so that the next engine never
    // works beside the one before it.
    QCoro::Task<> enginesStopped();
    int stoppingEngines() const { return _stoppingEngines; }

    // The periodic pass and the push after file-system events of the engines the main
    // window makes; absent = the engine's own (tests shorten them).
    std::optional<std::chrono::milliseconds> enginePeriodic;
    std::optional<std::chrono::milliseconds> engineDebounce;
    std::optional<std::chrono::milliseconds> engineSettle;
    // Whether the desktop offers a tray; absent = ask the desktop (tests say it).
    std::optional<bool> trayAvailable;

Q_SIGNALS:
    void engineStopped();

private:
    // At sign-out: the realtime session of the user who leaves ends, and the next request
    // gets a new service.
    QCoro::Task<> _endRealtimeSession();
    void _engineStopped();
    static QCoro::Task<> _stopThenRelease(QPointer<AppContext> context,
                                          std::unique_ptr<SyncEngine> engine);

    HostServices& _host;
    // Declared before the state that borrows it, so that it is destroyed after it.
    std::unique_ptr<SecureStore> _secureStore;
    std::unique_ptr<AppState> _appState;
    std::unique_ptr<RealtimeService> _realtime;
    std::unique_ptr<SyncState> _syncState;
    bool _realtimeEnded = false;
    int _stoppingEngines = 0;
};

} // namespace ondrel
