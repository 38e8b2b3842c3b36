/*
 * Lets one process per user own a local socket and take requests from later starts. claim first
 * tries to connect. If something answers, it sends its message and returns false; otherwise it
 * clears any stale socket and listens. _read reads accepted connections line by line and turns
 * "activate" and well-formed "action" lines into signals.
 */
#include "single_instance.h"

#include "file_manager/protocol.h"

#include <QDir>
#include <QLocalSocket>

#include <unistd.h>

namespace ondrel::host {

namespace {
// Bounds both the connect attempt and the write in claim.
constexpr int kWaitMs = 1000;
// A later start says little: more is not read.
constexpr qsizetype kMaxMessage = 4 * ondrel::fm::maxLineBytes;
} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), _name(std::move(name)) {
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection. Each socket is read when data arrives and once more
        // when it disconnects, then deleted later.
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
                _read(socket);
                socket->deleteLater();
            });
        }
    });
}

QByteArray SingleInstance::activateMessage() {
    return QByteArrayLiteral("activate\n");
}

QByteArray SingleInstance::fileActionMessage(const QString& action, const QString& absolutePath) {
    return "action " + action.toUtf8() + ' ' + fm::encodePath(absolutePath) + '\n';
}

void SingleInstance::_read(QLocalSocket* socket) {
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(kMaxMessage).trimmed();
        if (line == "activate") {
            Q_EMIT activationRequested();
            continue;
        }
        const QList<QByteArray> parts = line.split(' ');
        const std::optional<QString> path =
            parts.size() == 3 ? fm::decodePath(parts.at(2)) : std::nullopt;
        // A line is acted on only with exactly three space-separated parts, "action" first and a
        // path that decodes; anything else is dropped silently.
        if (parts.size() == 3 && parts.at(0) == "action" && path)
            Q_EMIT fileActionRequested(QString::fromUtf8(parts.at(1)), *path);
    }
    // Bytes past kMaxMessage with no complete line can never be read, so the connection is cut.
    if (socket->bytesAvailable() > kMaxMessage)
        socket->abort();
}

QString SingleInstance::defaultName() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("ondrel-cloud-desktop.socket"));
    return QStringLiteral("ondrel-cloud-desktop-%1").arg(::getuid());
}

bool SingleInstance::claim(const QByteArray& message) {
    QLocalSocket probe;
    probe.connectToServer(_name);
    if (probe.waitForConnected(kWaitMs)) {
        probe.write(message);
        // Waiting for the write before disconnecting lets the message reach the running instance.
        probe.waitForBytesWritten(kWaitMs);
        probe.disconnectFromServer();
        return false;
    }
    // Nobody answers: a socket file left by a crashed instance is stale.
    QLocalServer::removeServer(_name);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    // If listening fails the program still runs, only without the guard.
    _server.listen(_name);
    return true;
}

} // namespace ondrel::host
