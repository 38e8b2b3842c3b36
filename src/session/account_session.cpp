/*
 * Holds one account's sync engine and swaps it in order. startSync and stopSync both bump a start
 * counter and hand the current engine to the shared RetiredEngines, which stops it in the
 * background. A start builds its engine only once every retired engine has stopped and no later
 * start or stop has bumped the counter. The new engine takes the session's stored settings,
 * forwards its signals through the session, and gets lock hooks bound to the realtime service.
 * connectRealtime installs callbacks on that service that find the session's engine at call time
 * through a guarded pointer, so they follow engine swaps and do nothing once the session is gone.
 */
#include "session/account_session.h"

#include "platform/coroutines.h"
#include "realtime/realtime_service.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_state.h"

namespace ondrel {

namespace {

// The hook of an engine: an office application's lock file disappeared, so the document
// was closed and its edit lock goes back.
std::function<void(QString)> lockFileHook(QPointer<RealtimeService> realtime) {
    // The service is held by QPointer: once it is destroyed, the hook drops the closed-file notice
    // instead of reaching a deleted object.
    return [realtime](QString name) {
        if (realtime)
            startDetached(realtime->handleFileClosed(std::move(name)),
                          QStringLiteral("bloqueo: archivo cerrado"));
    };
}

// The hook of an engine: whether another user holds a file's edit lock, as the realtime
// model knows it.
std::function<bool(const QString&)> lockedByOtherHook(QPointer<RealtimeService> realtime) {
    // A missing service answers false, so without realtime no file counts as locked by another
    // user.
    return [realtime](const QString& uuid) { return realtime && realtime->lockedByOther(uuid); };
}

// The hooks' coroutines take the session by value: a coroutine's lambda captures would be
// gone with the lambda, which the service may replace while the coroutine waits.
QCoro::Task<std::optional<QString>> ensureLocalOf(QPointer<AccountSession> session, QString uuid,
                                                  QString relPath) {
    // The engine is looked up when the coroutine runs, not when the hook was made, so whichever
    // engine is current at that moment fetches the file; with no session or engine the answer is
    // empty.
    if (!session || !session->engine())
        co_return std::nullopt;
    auto fetching = session->engine()->ensureLocal(std::move(uuid), std::move(relPath));
    co_return co_await std::move(fetching);
}

// An immediate run of the current engine (which keeps on screen an error its push met).
QCoro::Task<> syncNowOf(QPointer<AccountSession> session) {
    if (!session || !session->engine())
        co_return;
    auto running = session->engine()->syncNow();
    co_await std::move(running);
}

} // namespace

// A null `retired` gets a yard of this session's own, which orders only this session's engines,
// not those of other sessions.
AccountSession::AccountSession(std::shared_ptr<ApiClient> api, Account account, QString deviceName,
                               QString deviceUuid, SyncState* state,
                               std::shared_ptr<RetiredEngines> retired, QObject* parent)
    : QObject(parent), _api(std::move(api)), _account(std::move(account)),
      _deviceName(std::move(deviceName)), _deviceUuid(std::move(deviceUuid)), _state(state),
      _retired(retired ? std::move(retired) : std::make_shared<RetiredEngines>()) {}

AccountSession::~AccountSession() {
    // The engine goes to the yard rather than being destroyed here, so its stop runs on in the
    // background after the session is gone.
    _retireEngine();
}

// Does nothing with no engine; afterwards _engine is null, so engine() reports none until the next
// start builds one.
void AccountSession::_retireEngine() {
    if (!_engine)
        return;
    // Its last transfers and activity are not this session's any more.
    _engine->disconnect(this);
    _retired->retire(std::move(_engine));
}

QCoro::Task<> AccountSession::_letEngineGo() {
    // Read before retiring, since retiring nulls _engine; engineChanged is sent only when an
    // engine actually went away.
    const bool hadEngine = _engine != nullptr;
    _retireEngine();
    if (hadEngine)
        Q_EMIT engineChanged();
    // Copied into a local shared_ptr so the yard stays alive through the wait even if this session
    // is destroyed while suspended.
    const std::shared_ptr<RetiredEngines> retired = _retired;
    auto stopped = retired->allStopped();
    co_await std::move(stopped);
}

QCoro::Task<> AccountSession::startSync(QString rootFolder) {
    QPointer<AccountSession> self(this);
    // Each start takes a new number, and stopSync also bumps the counter. Example: start A takes
    // 1, then start B takes 2 while A waits; A wakes, sees 1 != 2 and returns, so only B builds an
    // engine.
    const quint64 run = ++_starts;
    auto lettingGo = _letEngineGo();
    co_await std::move(lettingGo);
    // self is checked first because _starts lives in the session, which may have been destroyed
    // during the wait.
    if (!self || run != _starts)
        co_return;
    auto manifest = std::make_unique<Manifest>(manifestPath(rootFolder));
    // The engine is configured before it is connected and started, so settings stored on the
    // session apply from its first pass.
    _engine = std::make_unique<SyncEngine>(_api, _deviceName, _deviceUuid, std::move(manifest),
                                           rootFolder, _state);
    _engine->setTiming(engineTiming);
    _engine->setCommandLine(commandLine);
    _engine->setDryRun(dryRun);
    _engine->setIgnorePatterns(engineIgnore.defaults, engineIgnore.patterns, engineIgnore.report);
    if (engineSelection)
        _engine->chooseSelectionAtStart(*engineSelection);
    _engine->setBandwidthLimits(engineLimits.uploadKBps, engineLimits.downloadKBps);
    connect(_engine.get(), &SyncEngine::activity, this, &AccountSession::activity);
    connect(_engine.get(), &SyncEngine::progress, this, &AccountSession::progress);
    connect(_engine.get(), &SyncEngine::planned, this, &AccountSession::planned);
    connect(_engine.get(), &SyncEngine::sessionExpired, this, &AccountSession::sessionExpired);
    // The hooks capture the realtime service held at this moment; a later connectRealtime rebinds
    // them on the running engine.
    _engine->onLockFileRemoved = lockFileHook(_realtime);
    _engine->setLockedByOther(lockedByOtherHook(_realtime));
    // Emitted before the start is awaited, so front ends can reach the new engine while it starts
    // up.
    Q_EMIT engineChanged();
    auto starting = _engine->start();
    co_await std::move(starting);
}

void AccountSession::setIgnore(Ignore ignore) {
    // Stored first so an engine made later gets it too, then passed on to the running engine if
    // there is one.
    engineIgnore = std::move(ignore);
    if (_engine)
        _engine->setIgnorePatterns(engineIgnore.defaults, engineIgnore.patterns,
                                   engineIgnore.report);
}

void AccountSession::setSelection(sync::SyncSelection choice) {
    // With no engine, the choice waits for the next start. With one, it goes straight to the
    // engine and is not stored, so a later startSync does not apply it again.
    if (!_engine) {
        engineSelection = std::move(choice);
        return;
    }
    startDetached(_engine->chooseSelection(std::move(choice)),
                  QStringLiteral("selección de carpetas"));
}

// With no running engine the path is dropped, not kept for a later start.
void AccountSession::includeInSelection(QString relPath) {
    if (_engine)
        startDetached(_engine->includeInSelection(std::move(relPath)),
                      QStringLiteral("añadir a la selección de carpetas"));
}

void AccountSession::setLimits(Limits limits) {
    engineLimits = limits;
    if (_engine)
        _engine->setBandwidthLimits(engineLimits.uploadKBps, engineLimits.downloadKBps);
}

QCoro::Task<> AccountSession::stopSync() {
    ++_starts; // a start under way gives up
    auto lettingGo = _letEngineGo();
    co_await std::move(lettingGo);
}

void AccountSession::connectRealtime(RealtimeService& service) {
    // Stored so that engines built later get lock hooks bound to this service.
    _realtime = &service;
    const QPointer<AccountSession> self(this);
    // Each callback holds a QPointer to the session and reads _engine only when called, so a
    // service set up once answers for whatever engine is current, and answers empty or false when
    // there is none.
    service.onResolveLocalPath = [self](QString uuid) -> std::optional<QString> {
        if (!self || !self->_engine)
            return std::nullopt;
        return self->_engine->resolveLocalPath(uuid);
    };
    service.onEnsureLocal = [self](QString uuid, QString relPath) {
        return ensureLocalOf(self, std::move(uuid), std::move(relPath));
    };
    service.onRequestSync = [self] { return syncNowOf(self); };
    service.onKeptReadOnly = [self](QString uuid) {
        return self && self->_engine && self->_engine->keepsReadOnly(uuid);
    };
    // Without this, a running engine would keep hooks bound to the previous service, or to none.
    if (_engine) {
        _engine->onLockFileRemoved = lockFileHook(&service);
        _engine->setLockedByOther(lockedByOtherHook(&service));
    }
}

} // namespace ondrel
