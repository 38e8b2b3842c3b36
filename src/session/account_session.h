#pragma once

#include "api/api_client.h"
#include "session/account.h"
#include "session/retired_engines.h"
#include "sync_engine/sync_activity.h"
#include "sync_engine/sync_engine.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace ondrel {

class RealtimeService;
class SyncState;

// One signed-in account, for every front end (the window, ondrel-cloud-sync): its API
// client, the sync engine of the folder chosen for it and that engine's orderly end, and
// the hooks through which the realtime model reaches the engine. The front ends ask the
// session; none of them builds an engine.
class AccountSession : public QObject {
    Q_OBJECT
public:
    // `retired`, when given, is shared with the sessions before and after this one (the
    // program's), so that an engine of an ended session has stopped before another starts.
    AccountSession(std::shared_ptr<ApiClient> api, Account account, QString deviceName,
                   QString deviceUuid, SyncState* state,
                   std::shared_ptr<RetiredEngines> retired = nullptr, QObject* parent = nullptr);
    // An engine still there is stopped in the background.
    ~AccountSession() override;

    const Account& account() const { return _account; }
    const std::shared_ptr<ApiClient>& api() const { return _api; }
    // The engine of the chosen folder, once started; absent before and after.
    SyncEngine* engine() const { return _engine.get(); }
    const std::shared_ptr<RetiredEngines>& retired() const { return _retired; }

    // For the engines this session makes: their periods (tests shorten them) and where their
    // manifests go (empty: the per-application support directory).
    SyncEngine::Timing engineTiming;
    bool commandLine = false; // their messages say what to do in the command line
    bool dryRun = false;      // they only say what they would do (SyncEngine::setDryRun)
    // What their pushes keep off the server (see SyncEngine::setIgnorePatterns); a change
    // reaches the running engine through setIgnore.
    struct Ignore {
        bool defaults = true;
        QStringList patterns;
        bool report = false;
    };
    Ignore engineIgnore;
    void setIgnore(Ignore ignore);
    // A folder choice for the next engine (the command line's --only and --exclude), taken
    // as it starts and kept beside its manifest; absent: the choice kept there holds.
    std::optional<sync::SyncSelection> engineSelection;
    // The running engine's folder choice changes; a pass follows (see
    // SyncEngine::chooseSelection, includeInSelection).
    void setSelection(sync::SyncSelection choice);
    void includeInSelection(QString relPath);
    // The most their transfers move per second, in kB/s (0: no limit; see
    // SyncEngine::setBandwidthLimits); a change reaches the running engine's transfers.
    struct Limits {
        qint64 uploadKBps = 0;
        qint64 downloadKBps = 0;
    };
    Limits engineLimits;
    void setLimits(Limits limits);
    QString supportDir;

    QString manifestPath(const QString& rootFolder) const {
        return _account.manifestPath(rootFolder, supportDir);
    }

    // Lets the engine there is go (stopped in the background, its manifest saved), waits
    // until no engine runs any more, then makes one for `rootFolder` and starts it. When
    // starts overlap, the latest wins and the others end before making an engine: one engine
    // at most ever runs.
    QCoro::Task<> startSync(QString rootFolder);
    // Lets the engine there is go and waits until it has stopped.
    QCoro::Task<> stopSync();

    // The realtime model's hooks reach this session's engine of the moment: a file opened
    // from the browser is the copy in the sync folder, and the closing of an office document
    // in the sync folder gives its edit lock back.
    void connectRealtime(RealtimeService& service);

Q_SIGNALS:
    // What the current engine says.
    void activity(const ondrel::SyncActivity& item);
    void progress(const ondrel::SyncProgress& now);
    void planned(const ondrel::sync::PlannedAction& action);
    // Another engine took the place of the one before (or none is left).
    void engineChanged();
    // The server no longer takes this account's sign-in.
    void sessionExpired();

private:
    void _retireEngine();
    // Lets the engine there is go, then waits until no engine of the program runs.
    QCoro::Task<> _letEngineGo();

    std::shared_ptr<ApiClient> _api;
    Account _account;
    QString _deviceName;
    QString _deviceUuid;
    QPointer<SyncState> _state;
    std::shared_ptr<RetiredEngines> _retired;
    std::unique_ptr<SyncEngine> _engine;
    quint64 _starts = 0;
    QPointer<RealtimeService> _realtime;
};

} // namespace ondrel
