#include "app_context.h"

#include "platform/coroutines.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"

#include <QPointer>

namespace ondrel {

AppContext::AppContext(HostServices& host, std::unique_ptr<SecureStore> secureStore,
                       QObject* parent)
    : QObject(parent), _host(host), _secureStore(std::move(secureStore)),
      _appState(std::make_unique<AppState>(host, *_secureStore)) {
    _appState->onSignOut = [this] { return _endSession(); };
}

AppContext::~AppContext() {
    _session.reset(); // its engine stops (in the background, as the program ends)
    if (_realtime)
        _realtime->dispose();
}

RealtimeService& AppContext::realtimeService() {
    if (_realtime && _realtimeEnded) {
        // Asked for after a sign-out: the old service goes once control is back in the event
        // loop, so that nothing still running on it is cut short.
        _realtime->dispose();
        _realtime.release()->deleteLater();
    }
    _realtimeEnded = false;
    if (!_realtime)
        _realtime = std::make_unique<RealtimeService>();
    return *_realtime;
}

SyncState& AppContext::syncState() {
    if (!_syncState)
        _syncState = std::make_unique<SyncState>();
    return *_syncState;
}

AccountSession* AppContext::session() {
    const AppState& app = *_appState;
    if (!app.api)
        return nullptr;
    if (_session && _session->api() == app.api)
        return _session.get();
    // A new sign-in: the session of the one before, if any, lets its engine go.
    _session = std::make_unique<AccountSession>(app.api, app.account(), app.deviceName(),
                                                app.deviceUuid, &syncState(), _retired);
    SyncEngine::Timing timing;
    if (enginePeriodic)
        timing.periodic = *enginePeriodic;
    if (engineDebounce)
        timing.debounce = *engineDebounce;
    if (engineSettle)
        timing.settle = *engineSettle;
    _session->engineTiming = timing;
    _session->engineIgnore = {app.ignoreDefaults, app.ignorePatterns, app.reportIgnored};
    _session->engineLimits = {app.uploadLimitKBps, app.downloadLimitKBps};
    _session->connectRealtime(realtimeService());
    connect(_session.get(), &AccountSession::sessionExpired, this, [this] {
        startDetached(_appState->expireSession(), QStringLiteral("sesión caducada"));
    });
    return _session.get();
}

QCoro::Task<> AppContext::setIgnore(bool defaults, QStringList patterns, bool report) {
    if (_session)
        _session->setIgnore({defaults, patterns, report});
    auto keeping = _appState->setIgnore(defaults, std::move(patterns), report);
    co_await std::move(keeping);
}

QCoro::Task<> AppContext::setBandwidthLimits(qint64 uploadKBps, qint64 downloadKBps) {
    if (_session)
        _session->setLimits({uploadKBps, downloadKBps});
    auto keeping = _appState->setBandwidthLimits(uploadKBps, downloadKBps);
    co_await std::move(keeping);
}

QCoro::Task<> AppContext::stopEngines() {
    // Kept here: the context may go while this waits.
    const std::shared_ptr<RetiredEngines> retired = _retired;
    if (_session) {
        auto stopping = _session->stopSync();
        co_await std::move(stopping);
    }
    // Also those of a sign-out or a change of folder just before.
    auto stopped = retired->allStopped();
    co_await std::move(stopped);
}

QCoro::Task<> AppContext::_endSession() {
    QPointer<AppContext> self(this);
    // The realtime session first: the locks it gives back still find the engine's copies.
    if (_realtime && !_realtimeEnded) {
        QPointer<RealtimeService> service = _realtime.get();
        co_await service->signOut();
        if (!self)
            co_return;
        _realtimeEnded = true;
    }
    _session.reset();
}

} // namespace ondrel
