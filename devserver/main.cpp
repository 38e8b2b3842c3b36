// ondrel-devserver: the reference server as a program, for the demo and benchmarks.
#include <devserver/dev_server.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Both ends start at -1 and are filled by socketpair() in main(), before any handler is installed;
// the handler writes to end 1 and the event loop reads end 0.
int g_signalPipe[2] = {-1, -1};

// Only write() runs inside the handler, because it is async-signal-safe; the quit itself happens
// later on the event loop, when the notifier sees the byte. A failed write is ignored, as a
// handler has no way to report it.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &byte, 1);
}

// Every upload chunk passes through buffers of its whole size (the socket's, the request
// body). By default the C library maps each of them afresh and unmaps it when freed, so every
// chunk pays a page fault per 4 KiB touched: most of the server's CPU per gigabyte received.
// Keeping such blocks on the heap, and the freed heap unreturned up to a bound, lets the next
// chunk reuse the same pages.
void keepChunkBuffersMapped() {
    // 32 << 20 is 32 MiB: a default 10 MiB upload chunk and its buffers now come from the heap,
    // while a chunk near the 100 MiB maximum still gets a mapping of its own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // the most the C library accepts on 64-bit
    // Up to 256 MiB of freed memory at the top of the heap stays with the process instead of going
    // back to the system, so the next chunk finds its pages already mapped.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// The flush after every line lets a parent process reading through a pipe see each line at once,
// since standard output is fully buffered when it is not a terminal.
void printLine(const QString& text) {
    std::fputs(qPrintable(text + u'\n'), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Called before anything allocates, Qt's own start-up included, so that every allocation
    // follows the new thresholds.
    keepChunkBuffersMapped();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"ondrel-devserver"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        u"Servidor de referencia de Ondrel Cloud (REST y tiempo real)"_s);
    parser.addHelpOption();
    const QCommandLineOption host(u"host"_s, u"Dirección de escucha."_s, u"HOST"_s, u"127.0.0.1"_s);
    const QCommandLineOption port(u"port"_s, u"Puerto HTTP."_s, u"PORT"_s, u"8000"_s);
    const QCommandLineOption wsPort(u"ws-port"_s, u"Puerto WebSocket."_s, u"PORT"_s, u"8080"_s);
    const QCommandLineOption data(u"data"_s, u"Carpeta de datos."_s, u"DIR"_s);
    const QCommandLineOption seed(u"seed"_s, u"Semilla JSON (por defecto la de demostración)."_s,
                                  u"FILE"_s);
    const QCommandLineOption lockTtl(u"lock-ttl"_s, u"Caducidad de los bloqueos en segundos."_s,
                                     u"SECONDS"_s, u"120"_s);
    const QCommandLineOption appKey(u"app-key"_s, u"Clave de la aplicación de tiempo real."_s,
                                    u"KEY"_s);
    const QCommandLineOption appSecret(u"app-secret"_s,
                                       u"Secreto de la aplicación de tiempo real."_s, u"SECRET"_s);
    const QCommandLineOption tls(
        u"tls"_s, u"HTTPS y wss; sin --tls-cert, con un certificado autofirmado para localhost "
                  u"y 127.0.0.1 que se genera la primera vez en la carpeta de datos."_s);
    const QCommandLineOption tlsCert(
        u"tls-cert"_s, u"Certificado del servidor, PEM (implica --tls)."_s, u"FILE"_s);
    const QCommandLineOption tlsKey(
        u"tls-key"_s, u"Clave privada del certificado, PEM (implica --tls)."_s, u"FILE"_s);
    parser.addOptions(
        {host, port, wsPort, data, seed, lockTtl, appKey, appSecret, tls, tlsCert, tlsKey});
    // process() ends the program by itself on --help or an unknown option, so nothing below runs
    // in those cases.
    parser.process(app);

    ondrel::devserver::ServerOptions options;
    options.host = parser.value(host);
    bool ok = true;
    // toUInt() sets ok to false on text that is not a number. The default of 8000 is a fixed port;
    // 0 would ask for a free one.
    options.port = quint16(parser.value(port).toUInt(&ok));
    bool ok2 = true;
    options.wsPort = quint16(parser.value(wsPort).toUInt(&ok2));
    bool ok3 = true;
    options.lockTtlSeconds = parser.value(lockTtl).toInt(&ok3);
    // A malformed port or TTL and a TTL of zero or less all end the same way: one message and exit
    // status 2, before any socket is opened.
    if (!ok || !ok2 || !ok3 || options.lockTtlSeconds <= 0) {
        std::fputs("ondrel-devserver: --port, --ws-port y --lock-ttl esperan números\n", stderr);
        return 2;
    }
    // Without --data the folder is persistent, under the platform's generic data location, so
    // accounts, files and generated keys survive restarts; only an empty dataDir gets a temporary
    // folder that is removed afterwards.
    options.dataDir =
        parser.isSet(data)
            ? parser.value(data)
            : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                  .filePath(u"ondrel-devserver"_s);
    // The ":/" prefix names a Qt resource built into the program, so the demo seed needs no file
    // next to it.
    options.seedFile = parser.isSet(seed) ? parser.value(seed) : u":/devserver/seed/demo.json"_s;
    options.appKey = parser.value(appKey);
    // Stored hashes keep their own round count, so accounts hashed with another count still verify
    // after this change.
    options.passwordIterations = 210000;
    options.recordRequests = false;
    options.appSecret = parser.value(appSecret);
    options.tlsCertFile = parser.value(tlsCert);
    options.tlsKeyFile = parser.value(tlsKey);
    // Giving only --tls-cert or only --tls-key also turns TLS on; with both empty, the server
    // makes its own self-signed certificate.
    options.tls = parser.isSet(tls) || parser.isSet(tlsCert) || parser.isSet(tlsKey);

    // Made before sigaction(), so a signal can never reach onSignal() while the write end is still
    // -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        // Each byte written by onSignal() is read here one at a time; two quick signals leave a
        // second byte that fires the notifier again.
        [[maybe_unused]] const auto n = ::read(g_signalPipe[0], &byte, 1);
        printLine(u"ondrel-devserver: parando"_s);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR. Only SIGINT and SIGTERM are caught; every other signal keeps its default action.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // Lives on main()'s stack, so it is destroyed after the explicit stop() below and before
    // QCoreApplication goes away.
    ondrel::devserver::DevServer server(options);
    QString error;
    // start() binds the HTTP and WebSocket ports; a port already in use ends here with status 1
    // and the server's own message.
    if (!server.start(&error)) {
        std::fprintf(stderr, "ondrel-devserver: %s\n", qPrintable(error));
        return 1;
    }
    printLine(u"ondrel-devserver: REST en %1/api/v1"_s.arg(server.baseUrl()));
    printLine(u"ondrel-devserver: tiempo real en %1"_s.arg(server.realtimeUrl()));
    // certificateFile() is empty without TLS, so this line is printed only for an HTTPS server.
    if (!server.certificateFile().isEmpty())
        printLine(u"ondrel-devserver: certificado TLS en %1"_s.arg(server.certificateFile()));
    printLine(u"ondrel-devserver: datos en %1"_s.arg(server.dataDir()));
    printLine(u"ondrel-devserver: cuentas de demostración:"_s);
    // The passwords come as accounts() holds them in plain text, so anyone who can read this
    // output can sign in as any demo account.
    for (const auto& account : server.accounts())
        printLine(
            u"  %1 <%2>  contraseña: %3"_s.arg(account.name, account.email, account.password));

    // exec() returns only after the notifier's handler calls quit(); rc is the value given to
    // quit, 0 by default.
    const int rc = app.exec();
    // The server is stopped before the final line, so "parado" is printed only once its ports are
    // closed.
    server.stop();
    printLine(u"ondrel-devserver: parado"_s);
    return rc;
}
