#pragma once

#include "app_state.h"
#include "platform/host_services.h"
#include "platform/secure_store.h"
#include "session/account_session.h"
#include "session/retired_engines.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

namespace ondrel {

class RealtimeService;
class SyncState;

// The shared objects every screen may read, made once by the entry and kept until the
// program ends. AppState exists from the start; the sync state and the realtime service
// join it as getters that create their object at the first request and then hand out that
// same instance for the rest of the run. While somebody is signed in, the account's session
// holds the sync engine; the screens ask it for one, and build none.
class AppContext : public QObject {
    Q_OBJECT
public:
    AppContext(HostServices& host, std::unique_ptr<SecureStore> secureStore,
               QObject* parent = nullptr);
    ~AppContext() override;

    AppState& appState() { return *_appState; }
    HostServices& host() { return _host; }
    // Made at the first request, then the same instance until the program ends, when it is
    // disposed.
    RealtimeService& realtimeService();
    SyncState& syncState();

    // The session of the account signed in now, made at the first request after each
    // sign-in; absent while nobody is signed in. It ends at sign-out.
    AccountSession* session();
    // Keeps the choice and hands it to the running engine, if any.
    QCoro::Task<> setIgnore(bool defaults, QStringList patterns, bool report);
    // Likewise for the bandwidth limits (kB/s; 0: none), which apply to transfers under way.
    QCoro::Task<> setBandwidthLimits(qint64 uploadKBps, qint64 downloadKBps);
    // The same session when it has been made already; never makes one.
    AccountSession* currentSession() const {
        return _session && _session->api() == _appState->api ? _session.get() : nullptr;
    }
    // Engines of ended sessions (or let go for another folder) still stopping.
    int stoppingEngines() const { return _retired->stopping(); }
    // The end of the run (the program quits, signed in or not): the session's engine stops
    // at its next safe point and saves its manifest; completes once no engine runs any
    // more. The sign-in stays for the next run.
    QCoro::Task<> stopEngines();

    // The periodic pass and the push after file-system events of the engines the sessions
    // make; absent = the engine's own (tests shorten them).
    std::optional<std::chrono::milliseconds> enginePeriodic;
    std::optional<std::chrono::milliseconds> engineDebounce;
    std::optional<std::chrono::milliseconds> engineSettle;
    // Whether the desktop offers a tray; absent = ask the desktop (tests say it).
    std::optional<bool> trayAvailable;

private:
    // At sign-out: the realtime session of the user who leaves ends (its locks go back),
    // and so does the account's session (its engine stops); the next request gets new ones.
    QCoro::Task<> _endSession();

    HostServices& _host;
    // Declared before the state that borrows it, so that it is destroyed after it.
    std::unique_ptr<SecureStore> _secureStore;
    std::unique_ptr<AppState> _appState;
    std::unique_ptr<RealtimeService> _realtime;
    std::unique_ptr<SyncState> _syncState;
    std::shared_ptr<RetiredEngines> _retired = std::make_shared<RetiredEngines>();
    std::unique_ptr<AccountSession> _session;
    bool _realtimeEnded = false;
};

} // namespace ondrel
