#pragma once

#include "api/api_client.h"
#include "options.h"
#include "planned_printer.h"
#include "session/account.h"
#include "sync_engine/sync_activity.h"
#include "sync_engine/sync_state.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>

#include <memory>

namespace ondrel {
class SyncEngine;
}

namespace ondrel::cli {

// One run of the program: sign in, then keep the folder in sync (or one pass with --once)
// with the same engine, manifest and hash cache as the desktop program. Reports to standard
// error (messages, the progress line on a terminal) and, with --log-json, to standard output.
class SyncCommand : public QObject {
    Q_OBJECT
public:
    explicit SyncCommand(Options options, QObject* parent = nullptr);
    ~SyncCommand() override;

    // The exit status.
    QCoro::Task<int> run();
    // SIGINT, SIGTERM, SIGHUP: the engine stops at its next safe point and saves its manifest.
    void requestStop();

Q_SIGNALS:
    void stopRequested();

private:
    QCoro::Task<int> _sync(std::shared_ptr<ApiClient> api, Account account, QString deviceName,
                           QString deviceUuid);
    // Gives back a token this run made; a failure is said, the outcome stays.
    QCoro::Task<> _signOut(std::shared_ptr<ApiClient> api);
    void _onActivity(const SyncActivity& item);
    void _onPlanned(const sync::PlannedAction& action);
    // A line on standard output (a --log-json object, a dry run's action).
    void _writeOut(const QByteArray& line);
    void _onProgress(const SyncProgress& now);
    void _drawProgressLine();
    void _clearProgressLine();
    void _endProgressLine();
    void _message(const QString& text, bool always = false);
    // Standard output cannot be written (`errno` given): the run stops as on a signal, and
    // fails.
    void _outputLost(int error);

    Options _options;
    QString _folder;
    SyncState _state;
    bool _stopRequested = false;
    bool _outputClosed = false;
    bool _progressShown = false;
    bool _terminal = false;
    SyncProgress _progress;
    QElapsedTimer _transferClock;
    qint64 _transferStartBytes = 0;
    QStringList _errors;
    PlanTally _plan;
};

} // namespace ondrel::cli
