/*
 * Runs external programs through QProcess as coroutines, and builds the permission, open-file and
 * default-application helpers on that one runner. runCommand starts the process and suspends on a
 * ProcessEnded awaiter until the process finishes or fails to start, then fills a CommandResult.
 * changeMode, isFileOpen and openWithDefaultApp each call it with an argument list of absolute
 * paths. openWithDefaultApp falls back to a process-wide UrlOpener, held in a function-local
 * static that setFallbackOpener replaces.
 */
#include "platform/system_commands.h"

#include "api/errors.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <coroutine>

namespace ondrel::platform {

namespace {

// Suspends until the process has ended, or has failed to start. QProcess reports the
// two through different signals (a failed start never emits finished()).
class ProcessEnded {
public:
    // Copies carry no connections: those are made by the one that is awaited.
    explicit ProcessEnded(QProcess& process) : _process(&process) {}
    // A copy takes only the process pointer, so its waiter and connections start empty and
    // destroying it disconnects nothing of the original.
    ProcessEnded(const ProcessEnded& other) : _process(other._process) {}
    ProcessEnded& operator=(const ProcessEnded&) = delete;
    ~ProcessEnded() { _disconnect(); }

    // A process that has already ended, or never started, is NotRunning: co_await then does not
    // suspend and waits for no signal.
    bool await_ready() const noexcept { return _process->state() == QProcess::NotRunning; }
    // Both lambdas capture `this`, so the awaiter must stay alive until it resumes; runCommand
    // keeps it as a named local across the co_await.
    void await_suspend(std::coroutine_handle<> waiter) {
        _waiter = waiter;
        _finished = QObject::connect(_process, &QProcess::finished, _process,
                                     [this](int, QProcess::ExitStatus) { _resume(); });
        _failed = QObject::connect(_process, &QProcess::errorOccurred, _process,
                                   [this](QProcess::ProcessError error) {
                                       // Only a failed start is handled here; for any other error,
                                       // resuming is left to finished().
                                       if (error == QProcess::FailedToStart)
                                           _resume();
                                   });
    }
    void await_resume() const noexcept {}

private:
    void _disconnect() {
        QObject::disconnect(_finished);
        QObject::disconnect(_failed);
    }
    void _resume() {
        // Disconnecting first means a second signal cannot resume the same coroutine twice.
        _disconnect();
        // Resume from the event loop, not from inside QProcess's own signal emission.
        QTimer::singleShot(0, [waiter = _waiter] { waiter.resume(); });
    }

    QProcess* _process;
    std::coroutine_handle<> _waiter;
    QMetaObject::Connection _finished;
    QMetaObject::Connection _failed;
};

// Empty until the program that has a URL service (the desktop program's windowing layer)
// installs it: this library runs without one, as the command line does.
UrlOpener& fallbackOpener() {
    // Constructed on first use and shared by every caller in the process; an empty std::function
    // tests false.
    static UrlOpener opener;
    return opener;
}

QString absolute(const QString& path) {
    // A relative path resolves against the current working directory; the file need not exist.
    return QFileInfo(path).absoluteFilePath();
}

} // namespace

QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // With input and error output on the null device, the child cannot wait on input and its
    // errors are discarded; only standard output is read back, once the process has ended.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    ProcessEnded ended(process);
    co_await ended;

    CommandResult result;
    // A failed start returns started=false, exitCode=-1 and no output.
    if (process.error() == QProcess::FailedToStart)
        co_return result;
    result.started = true;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // After a crash exitCode() has no meaning, so -1 is reported instead.
    result.exitCode = result.crashed ? -1 : process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    co_return result;
}

QCoro::Task<> changeMode(QString mode, QString path) {
    auto changing = changeMode(std::move(mode), QStringList{std::move(path)});
    co_await std::move(changing);
}

QCoro::Task<> changeMode(QString mode, QStringList paths) {
    // Batches of 200: 450 paths run chmod three times, with 200, 200 and 50 paths after the mode.
    // Each batch ends before the next starts, and a failed batch is logged while the rest still
    // run.
    constexpr qsizetype perCommand = 200;
    // Everything is named before the co_await: GCC 12 mishandles temporaries inside it.
    const QString program = QStringLiteral("chmod");
    for (qsizetype from = 0; from < paths.size(); from += perCommand) {
        // Absolute paths: none can be taken for an option.
        QStringList arguments{mode};
        for (const QString& path : paths.mid(from, perCommand))
            arguments.append(absolute(path));
        const CommandResult result = co_await runCommand(program, arguments);
        // The logged file count is arguments.size() - 1, since the mode is the first argument; a
        // command that never started logs code -1.
        if (!result.started || result.exitCode != 0)
            AppLog::log(QStringLiteral("chmod %1 de %2 archivos: no se pudo (código %3)")
                            .arg(mode)
                            .arg(arguments.size() - 1)
                            .arg(result.exitCode));
    }
}

QCoro::Task<bool> setOwnerWritable(QString path, bool writable) {
    const QFileInfo file(path);
    // When the permission already matches, for example a writable file asked to be writable, false
    // comes back without running chmod.
    if (!file.exists() || file.isSymLink() || file.permission(QFile::WriteOwner) == writable)
        co_return false;
    auto changing = changeMode(writable ? QStringLiteral("u+w") : QStringLiteral("u-w"), path);
    co_await std::move(changing);
    co_return true;
}

QCoro::Task<bool> isFileOpen(QString path) {
    const QString program = QStringLiteral("lsof");
    const QStringList arguments{absolute(path)};
    const CommandResult result = co_await runCommand(program, arguments);
    // lsof's exit code is not looked at, only whether it printed something.
    co_return result.started && !result.standardOutput.trimmed().isEmpty();
}

QString openerProgram() {
#ifdef Q_OS_MACOS
    return QStringLiteral("open");
#else
    return QStringLiteral("xdg-open");
#endif
}

bool openerAvailable() {
    // findExecutable searches the executable search path and returns an empty string when nothing
    // is found.
    return !QStandardPaths::findExecutable(openerProgram()).isEmpty();
}

QCoro::Task<bool> openWithDefaultApp(QString path) {
    const QString target = absolute(path);
    const QString program = openerProgram();
    const QStringList arguments{target};
    const CommandResult result = co_await runCommand(program, arguments);
    // Once the opener has started, its exit status alone decides; the fallback is not tried even
    // when the opener fails.
    if (result.started)
        co_return !result.crashed && result.exitCode == 0;
    const UrlOpener& fallback = fallbackOpener();
    if (!fallback) {
        AppLog::log(QStringLiteral("abrir \"%1\": no se pudo iniciar %2 y no hay otro servicio "
                                   "para abrir archivos")
                        .arg(target, program));
        co_return false;
    }
    // An exception from the installed opener is logged and becomes false, so it does not leave
    // this coroutine.
    try {
        co_return fallback(target);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("abrir \"%1\": %2").arg(target, errorText(e)));
        co_return false;
    }
}

void setFallbackOpener(UrlOpener opener) {
    // Replaces the shared static for all later calls; an empty function removes the fallback.
    fallbackOpener() = std::move(opener);
}

} // namespace ondrel::platform
