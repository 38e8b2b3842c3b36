// ondrel-cloud-sync: the sync engine without a window, for servers, scripts and the terminal.

#include "options.h"
#include "sync_command.h"

#include "logger.h"
#include "platform/control_characters.h"
#include "platform/memory.h"
#include "session/account.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopSignals = 0;

// The first signal asks for a stop at a safe point; a second Ctrl+C ends the program at once
// (the manifest on disk is always a whole one, and the kernel lets the folder's lock go).
void onSignal(int sig) {
    if (sig == SIGINT && g_stopSignals > 0) {
        ::signal(SIGINT, SIG_DFL);
        ::raise(SIGINT);
        return;
    }
    g_stopSignals = g_stopSignals + 1;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

QCoro::Task<> runAndExit(ondrel::cli::SyncCommand* command) {
    const int status = co_await command->run();
    // Queued: run() may end before the event loop has started.
    QMetaObject::invokeMethod(
        qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
}

} // namespace

int main(int argc, char** argv) {
    ondrel::platform::configureAllocator();
    QCoreApplication app(argc, argv);
    // The desktop program's names: the same support folder, hence the same manifests.
    QCoreApplication::setApplicationName(ondrel::settings::application);
    QCoreApplication::setOrganizationName(ondrel::settings::organization);

    const auto parsed = ondrel::cli::parseOptions(QCoreApplication::arguments());
    if (parsed.help || parsed.version) {
        const QString text =
            parsed.help ? ondrel::cli::usageText() : ondrel::cli::versionText() + QLatin1Char('\n');
        std::fputs(text.toUtf8().constData(), stdout);
        return std::fflush(stdout) == 0 ? ondrel::cli::exitSynced : ondrel::cli::exitSyncError;
    }
    if (!parsed.options) {
        std::fprintf(stderr, "ondrel-cloud-sync: %s\n%s\n",
                     ondrel::escapeControlCharacters(parsed.error).toUtf8().constData(),
                     ondrel::cli::usageHint().toUtf8().constData());
        return ondrel::cli::exitUsage;
    }
    // The diagnostic lines: where the desktop program writes its own, or the terminal.
    if (parsed.options->verbose)
        ondrel::AppLog::toStandardError();
    else
        ondrel::AppLog::init();

    ondrel::cli::SyncCommand command(*parsed.options);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        std::perror("socketpair");
        return ondrel::cli::exitSyncError;
    }
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &command, [&command] {
        char byte;
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
        command.requestStop();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal (SIGHUP) ends the run as SIGTERM does.
    sigaction(SIGHUP, &action, nullptr);
    // A reader of standard output that went away shows as EPIPE on the next write, which
    // stops the run at a safe point instead of killing it mid-pass.
    ::signal(SIGPIPE, SIG_IGN);

    runAndExit(&command);
    return app.exec();
}
