/*
 * Runs the sync command. It checks the folder and an optional CA certificate file, and takes the
 * server from --server or else from the desktop program's stored sign-in. It then signs in, asking
 * again with growing waits while the server is out of reach unless --once is set. Next it drives
 * an AccountSession through one pass or until a stop is requested, and at the end signs out any
 * token that did not come from the desktop program. Messages and a progress line redrawn in place
 * go to standard error; JSON activity lines and dry-run plan lines go to standard output. A failed
 * write to standard output becomes a stop request, and _outputClosed then forces an error exit
 * code.
 */
#include "sync_command.h"

#include "api/errors.h"
#include "api/tls_trust.h"
#include "app_state.h"
#include "platform/control_characters.h"
#include "platform/coroutines.h"
#include "session/account_session.h"
#include "sign_in.h"
#include "sync_engine/sync_engine.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace ondrel::cli {

namespace {

// How many times a single run waits for files still being written before it gives up.
constexpr int kSettleRounds = 5;

// The waits between sign-in attempts while the server is out of reach: doubled each time.
constexpr std::chrono::milliseconds kFirstRetry{2000};
// The ceiling for the doubling: the waits run 2, 4, 8, 16, 32, 60, 60… seconds.
constexpr std::chrono::milliseconds kLastRetry{60000};

// Writes the text as given; callers escape control characters themselves so that the progress
// line's own escape sequence still reaches the terminal.
void writeErr(const QString& text) {
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Decimal units (1000 bytes to a kB) with one digit after the separator, in Spanish number format.
QString size(qint64 bytes) {
    return QLocale(QLocale::Spanish).formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace

SyncCommand::SyncCommand(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
    // The progress line is drawn only for a person watching: with stderr redirected, its carriage
    // returns would clutter a log.
    _terminal = !_options.quiet && ::isatty(STDERR_FILENO);
}

SyncCommand::~SyncCommand() = default;

// The notice is shown only on the first request, but the signal is emitted every time, so any wait
// that is still pending ends.
void SyncCommand::requestStop() {
    if (!_stopRequested)
        _message(QStringLiteral("Parando en un punto seguro… (Ctrl+C otra vez para salir ya)"));
    _stopRequested = true;
    Q_EMIT stopRequested();
}

// Reported only once, and with always set so that it shows even under --quiet; the stop it
// requests makes the run end with an error code.
void SyncCommand::_outputLost(int error) {
    if (_outputClosed)
        return;
    _outputClosed = true;
    _message(QStringLiteral("No se puede escribir en la salida estándar (%1): se para la "
                            "sincronización.")
                 .arg(QString::fromLocal8Bit(std::strerror(error))),
             true);
    requestStop();
}

// The progress line is cleared first and redrawn after, so the message sits on its own line
// instead of being mixed into the progress text.
void SyncCommand::_message(const QString& text, bool always) {
    if (_options.quiet && !always)
        return;
    _clearProgressLine();
    writeErr(escapeControlCharacters(text) + QLatin1Char('\n'));
    _drawProgressLine();
}

// Returns one of the exit codes: usage problems, refused sign-in, unreachable server, sync error
// or success.
QCoro::Task<int> SyncCommand::run() {
    QPointer<SyncCommand> self(this);
    const QFileInfo folder(_options.folder);
    if (!folder.isDir()) {
        _message(QStringLiteral("No existe la carpeta \"%1\".").arg(_options.folder), true);
        co_return exitUsage;
    }
    // The folder is kept as a cleaned absolute path, so later messages and the session all use the
    // same form.
    _folder = QDir::cleanPath(folder.absoluteFilePath());
    if (_options.caCert) {
        try {
            tls::trustCertificateFile(*_options.caCert);
        } catch (const Error& e) {
            _message(e.text(), true);
            co_return exitUsage;
        }
    }

    const DesktopSignIn desktop = readDesktopSignIn();
    // --server wins over the address the desktop program stored.
    const std::optional<QString> server = _options.server ? _options.server : desktop.serverUrl;
    if (!server) {
        _message(QStringLiteral("Falta --server: la dirección del servidor (el programa de "
                                "escritorio no tiene ninguna guardada).\n") +
                     usageHint(),
                 true);
        co_return exitUsage;
    }
    const QString serverUrl = normaliseServerUrl(*server);
    if (serverUrl.isEmpty()) {
        _message(QStringLiteral("La dirección del servidor está vacía."), true);
        co_return exitUsage;
    }
    const QString deviceName = QSysInfo::machineHostName();
    // A server out of reach at the start (a computer up before its network) is asked again,
    // less and less often; a single pass gives up at once.
    std::optional<QString> password;
    auto pause = kFirstRetry;
    SignInResult signedIn;
    // The loop ends on a client, on any failure other than unreachable, under --once, or when a
    // stop is asked. The password of the last attempt is passed on so standard input or the
    // terminal is not asked a second time.
    for (;;) {
        auto signingIn = signIn(_options, serverUrl, deviceName, desktop, password);
        signedIn = co_await std::move(signingIn);
        // The command may be destroyed while the coroutine is suspended; the QPointer is then
        // null, and no member can be touched.
        if (!self)
            co_return exitSyncError;
        if (signedIn.api || signedIn.failure != SignInFailure::unreachable || _options.once ||
            _stopRequested)
            break;
        password = signedIn.password;
        _message(QStringLiteral("%1. Se vuelve a intentar en %2 s.")
                     .arg(signedIn.error)
                     .arg(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
        SignalWait waiting(this, &SyncCommand::stopRequested, pause,
                           [this] { return _stopRequested; });
        co_await waiting;
        if (!self)
            co_return exitSyncError;
        // A stop during the wait between attempts is not a failure, unless standard output was
        // lost.
        if (_stopRequested)
            co_return _outputClosed ? exitSyncError : exitSynced;
        // Example: after a 32 s wait the next one is min(64 s, 60 s) = 60 s.
        pause = std::min(pause * 2, kLastRetry);
    }
    // Refused and unreachable get their own exit codes; usage problems and the none case fall
    // through to exitUsage.
    if (!signedIn.api) {
        _message(signedIn.error, true);
        switch (signedIn.failure) {
        case SignInFailure::refused:
            co_return exitSignInRefused;
        case SignInFailure::unreachable:
            co_return exitUnreachable;
        case SignInFailure::none:
        case SignInFailure::usage:
            break;
        }
        co_return exitUsage;
    }
    // A stop arrived during sign-in. A token made for this run is still given back, and under
    // --once the interrupted pass counts as an error.
    if (_stopRequested) {
        if (!signedIn.fromDesktop)
            co_await _signOut(signedIn.api);
        co_return _options.once || _outputClosed ? exitSyncError : exitSynced;
    }

    // Without a stored device identity a new one is made; it is saved for the desktop program too,
    // except in a dry run.
    QString deviceUuid = desktop.deviceUuid.value_or(QString());
    if (deviceUuid.isEmpty()) {
        deviceUuid = AppState::_generateUuid();
        if (!_options.dryRun) // a dry run registers no device and writes no preference
            storeDeviceUuid(deviceUuid);
    }
    const Account account{serverUrl, signedIn.userId};
    auto syncing = _sync(signedIn.api, account, deviceName, deviceUuid);
    const int status = co_await std::move(syncing);
    // The desktop program's sign-in stays; a token made for this run goes.
    if (!signedIn.fromDesktop)
        co_await _signOut(signedIn.api);
    co_return status;
}

QCoro::Task<> SyncCommand::_signOut(std::shared_ptr<ApiClient> api) {
    QPointer<SyncCommand> self(this);
    auto signingOut = signOut(std::move(api));
    const std::optional<QString> failure = co_await std::move(signingOut);
    if (self && failure)
        _message(
            QStringLiteral("Aviso: no se pudo cerrar la sesión en el servidor: %1").arg(*failure));
}

QCoro::Task<int> SyncCommand::_sync(std::shared_ptr<ApiClient> api, Account account,
                                    QString deviceName, QString deviceUuid) {
    QPointer<SyncCommand> self(this);
    // The same session as the desktop program's: the same manifest, hash cache and lock.
    AccountSession session(api, std::move(account), deviceName, deviceUuid, &_state);
    session.commandLine = true;
    // A folder selection is passed only when the options choose folders; otherwise the session
    // keeps its own.
    if (_options.choosesFolders()) {
        sync::SyncSelection choice;
        choice.only = _options.only;
        for (const QString& rel : _options.exclude)
            choice.excluded.push_back({rel, std::nullopt});
        session.engineSelection = choice;
    }
    session.engineLimits = {_options.limitUpKBps, _options.limitDownKBps};
    session.dryRun = _options.dryRun;
    connect(&session, &AccountSession::activity, this, &SyncCommand::_onActivity);
    connect(&session, &AccountSession::planned, this, &SyncCommand::_onPlanned);
    connect(&session, &AccountSession::progress, this, &SyncCommand::_onProgress);
    connect(&_state, &SyncState::changed, this, &SyncCommand::_drawProgressLine);
    // A signal during the first pass stops the engine at its next safe point.
    const auto stopConnection = connect(this, &SyncCommand::stopRequested, &session, [&session] {
        if (SyncEngine* engine = session.engine()) // awaited below, once start has returned
            startDetached(engine->stop(), QStringLiteral("sync: parar"));
    });

    auto starting = session.startSync(_folder);
    co_await std::move(starting);
    // A start that failed leaves no engine, and there is nothing to wait for or stop.
    if (!self || !session.engine())
        co_return exitSyncError;
    SyncEngine& engine = *session.engine();

    // Files modified moments before the run are sent once they have stopped changing; a
    // single pass must not end with them left behind.
    for (int round = 0; _options.once && !_options.dryRun && engine.isRunning() &&
                        !_stopRequested && engine.unsettledFiles() > 0 && round < kSettleRounds;
         ++round) {
        // Each round waits the engine's settle time plus its margin and then runs another pass. At
        // most kSettleRounds (5) rounds are made before files still changing are given up on.
        QCoro::Task<> settling =
            QCoro::sleepFor(engine.timing().settle + SyncEngine::Timing::settleMargin);
        co_await std::move(settling);
        if (!self)
            co_return exitSyncError;
        if (_stopRequested)
            break;
        QCoro::Task<> again = engine.syncNow();
        co_await std::move(again);
        if (!self)
            co_return exitSyncError;
    }
    // Files still changing after every round are recorded in _errors, so the single pass below is
    // judged failed.
    if (_options.once && !_options.dryRun && engine.isRunning() && !_stopRequested &&
        engine.unsettledFiles() > 0) {
        const QString line =
            QStringLiteral("%1 archivos siguen cambiando y no se subieron; vuelve a ejecutar "
                           "cuando terminen de escribirse.")
                .arg(engine.unsettledFiles());
        _errors.append(line);
        _message(QStringLiteral("Error: %1").arg(line), true);
    }

    if (engine.isRunning() && !_stopRequested && engine.heldDeletions() > 0) {
        // With both options given, --confirm-deletions is the one carried out.
        if (_options.confirmDeletions || _options.restoreDeletions) {
            // The error that announced them is answered by what follows.
            _errors.clear();
            QCoro::Task<> acting =
                _options.confirmDeletions ? engine.confirmDeletions() : engine.restoreDeletions();
            co_await std::move(acting);
            if (!self)
                co_return exitSyncError;
        } else {
            _message(
                QStringLiteral("Para hacer esos borrados en el servidor, vuelve a ejecutar con "
                               "--confirm-deletions; para recuperar los archivos, con "
                               "--restore-deletions."),
                true);
        }
    }

    disconnect(stopConnection);

    // A continuous run stopped by the user ends as synced; only --once treats a stop as an
    // interruption.
    int status = exitSynced;
    if (_stopRequested) {
        co_await session.stopSync();
        if (!self)
            co_return exitSyncError;
        _endProgressLine();
        if (_options.once) {
            _message(QStringLiteral("Sincronización interrumpida; lo ya sincronizado queda "
                                    "guardado."),
                     true);
            status = exitSyncError;
        }
    } else if (!engine.isRunning()) {
        _endProgressLine();
        _message(QStringLiteral("No se pudo sincronizar: %1").arg(_state.message), true);
        status = exitSyncError;
        co_await session.stopSync();
        if (!self)
            co_return exitSyncError;
    } else {
        // In continuous mode the engine keeps syncing until a stop request wakes this wait.
        if (!_options.once) {
            _message(QStringLiteral("Sincronizando \"%1\"; Ctrl+C para parar.").arg(_folder));
            SignalWait ended(this, &SyncCommand::stopRequested);
            co_await ended;
            if (!self)
                co_return exitSyncError;
        }
        // A pass failed if the state ended in error or any error line was collected, including the
        // unsettled-files line recorded above.
        const bool failed = _state.status == SyncStatus::error || !_errors.isEmpty();
        co_await session.stopSync();
        if (!self)
            co_return exitSyncError;
        _endProgressLine();
        if (_options.dryRun) {
            // The closing line is part of what was asked for: on standard output, unless
            // that holds JSON.
            if (_options.logJson)
                _message(_plan.summary());
            else
                _writeOut(escapeControlCharacters(_plan.summary()).toUtf8() + '\n');
            if (failed)
                status = exitSyncError;
        } else if (_options.once) {
            if (failed) {
                _message(QStringLiteral("La carpeta no quedó sincronizada."), true);
                status = exitSyncError;
            } else {
                _message(QStringLiteral("Carpeta sincronizada."));
            }
        }
    }
    // Lost standard output overrides any other outcome, since the actions written after it were
    // not seen.
    co_return _outputClosed ? exitSyncError : status;
}

// Errors are also kept in _errors for the final verdict. With --log-json every activity, of any
// kind, is written as one JSON object per line on standard output.
void SyncCommand::_onActivity(const SyncActivity& item) {
    if (item.kind == SyncActivity::Kind::error) {
        const QString line = item.path.isEmpty()
                                 ? item.detail
                                 : QStringLiteral("%1: %2").arg(item.path, item.detail);
        _errors.append(line);
        _message(QStringLiteral("Error: %1").arg(line), true);
    } else if (item.kind == SyncActivity::Kind::outsideSelection) {
        _message(QStringLiteral("Aviso: \"%1\" no se sube: está en una carpeta que no se "
                                "sincroniza (añádela con --only o quítala de --exclude).")
                     .arg(item.path));
    } else if (item.kind == SyncActivity::Kind::deselected && !item.detail.isEmpty()) {
        _message(QStringLiteral("Aviso: \"%1\" se conserva en este equipo aunque su carpeta ya "
                                "no se sincroniza: %2")
                     .arg(item.path, item.detail));
    }
    if (!_options.logJson)
        return;
    json::bj::object o;
    // With the offset from UTC, so that lines read the same anywhere.
    const QDateTime time = item.time.toOffsetFromUtc(item.time.offsetFromUtc());
    o["time"] = json::toJson(time.toString(Qt::ISODateWithMs));
    o["action"] = json::toJson(SyncActivity::kindName(item.kind));
    o["path"] = json::toJson(item.path);
    if (!item.otherPath.isEmpty())
        o["other_path"] = json::toJson(item.otherPath);
    if (!item.detail.isEmpty())
        o["detail"] = json::toJson(item.detail);
    _writeOut(json::serialize(o) + '\n');
}

// Every planned action is counted for the closing summary, whether it is printed as text or as
// JSON.
void SyncCommand::_onPlanned(const sync::PlannedAction& action) {
    _plan.add(action);
    if (_options.logJson)
        _writeOut(json::serialize(plannedJson(action, QDateTime::currentDateTime())) + '\n');
    else
        _writeOut(escapeControlCharacters(plannedLine(action)).toUtf8() + '\n');
}

// Actions go to standard output so they can be piped; a short write or a failed flush means they
// no longer reach anyone.
void SyncCommand::_writeOut(const QByteArray& line) {
    // Standard output may be the terminal the progress line is drawn on.
    const bool sameTerminal = _progressShown && ::isatty(STDOUT_FILENO);
    if (sameTerminal)
        _clearProgressLine();
    // Whoever read it is gone (`| head -1`): the actions would be lost from now on.
    if (std::fwrite(line.constData(), 1, size_t(line.size()), stdout) != size_t(line.size()) ||
        std::fflush(stdout) != 0) {
        // errno is saved at once, since clearerr and the message writing that follows may change
        // it.
        const int error = errno;
        std::clearerr(stdout);
        _outputLost(error);
    }
    if (sameTerminal)
        _drawProgressLine();
}

void SyncCommand::_onProgress(const SyncProgress& now) {
    // The speed clock restarts when a transfer begins or bytesDone goes down (another file).
    // Example: 1 MB at the restart and 3 MB done 2000 ms later gives (3−1) MB × 1000 / 2000 = 1
    // MB/s.
    if (now.active && (!_progress.active || now.bytesDone < _progress.bytesDone)) {
        _transferClock.start();
        _transferStartBytes = now.bytesDone;
    }
    _progress = now;
    _drawProgressLine();
}

void SyncCommand::_drawProgressLine() {
    if (!_terminal)
        return;
    QString line = SyncState::label(_state.status);
    if (_progress.active) {
        line += QStringLiteral(" · %1 %2")
                    .arg(_progress.upload ? QStringLiteral("subiendo") : QStringLiteral("bajando"),
                         _progress.file);
        line += QStringLiteral(" · %1 de %2")
                    .arg(size(_progress.bytesDone), size(_progress.bytesTotal));
        // With no time elapsed yet, no speed is shown, which also avoids dividing by zero.
        const qint64 ms = _transferClock.isValid() ? _transferClock.elapsed() : 0;
        if (ms > 0)
            line += QStringLiteral(" · %1/s").arg(
                size((_progress.bytesDone - _transferStartBytes) * 1000 / ms));
    } else if (!_state.message.isEmpty()) {
        line += QStringLiteral(" · ") + _state.message;
    }
    // The carriage return goes back to the start of the line and ESC[K erases to its end, so each
    // draw replaces the previous one.
    writeErr(QStringLiteral("\r\x1b[K") + escapeControlCharacters(line));
    _progressShown = true;
}

// The engine has stopped: its last states are not news.
void SyncCommand::_endProgressLine() {
    _clearProgressLine();
    // Turning _terminal off keeps later messages from drawing the line again after they are
    // written.
    _terminal = false;
}

// Nothing is written when no line is shown, so clearing costs nothing on redirected output.
void SyncCommand::_clearProgressLine() {
    if (!_progressShown)
        return;
    writeErr(QStringLiteral("\r\x1b[K"));
    _progressShown = false;
}

} // namespace ondrel::cli
