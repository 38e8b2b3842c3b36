/*
 * Turns termination signals into the received Qt signal through a socket pair kept in globals,
 * shared by the handler and the one QuitSignals object. The handler writes the signal number as
 * one byte to g_pipe[1]; the notifier on g_pipe[0] wakes the event loop, and its slot drains every
 * pending byte. The constructor installs the handlers only after the pair and the notifier exist,
 * and the destructor restores the defaults before it closes the sockets.
 */
#include "platform/quit_signals.h"

#include "logger.h"

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace ondrel::platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};

// Only what is safe inside a signal handler: one write to a socket.
void onSignal(int signal) {
    // The numbers of all three signals fit in a char: SIGTERM, 15 on Linux, travels as byte 15.
    const char byte = char(signal);
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
}

void setHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // An open read end means another object already owns the handlers; this one stays invalid.
    if (g_pipe[0] >= 0) {
        AppLog::log(QStringLiteral("señales: ya hay quien las atiende en este proceso"));
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        AppLog::log(QStringLiteral("señales: no se pudo preparar la salida ordenada: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    _notifier = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // The socket is non-blocking, so the loop stops once read finds nothing left; several
        // signals between two wake-ups each emit once.
        while (::read(g_pipe[0], &byte, 1) == 1)
            Q_EMIT received(int(byte));
    });
    setHandler(onSignal);
}

QuitSignals::~QuitSignals() {
    if (!_notifier)
        return;
    // The defaults go back before the sockets close, so a late signal never writes to a closed
    // descriptor.
    setHandler(SIG_DFL);
    _notifier.reset();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

} // namespace ondrel::platform
