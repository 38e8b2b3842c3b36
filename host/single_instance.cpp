#include "single_instance.h"

#include <QDir>
#include <QLocalSocket>

#include <unistd.h>

namespace ondrel::host {

namespace {
constexpr int kWaitMs = 1000;
const QByteArray kActivate = "activate\n";
} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), _name(std::move(name)) {
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            Q_EMIT activationRequested();
        }
    });
}

QString SingleInstance::defaultName() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("ondrel-cloud-desktop.socket"));
    return QStringLiteral("ondrel-cloud-desktop-%1").arg(::getuid());
}

bool SingleInstance::claim() {
    QLocalSocket probe;
    probe.connectToServer(_name);
    if (probe.waitForConnected(kWaitMs)) {
        probe.write(kActivate);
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
