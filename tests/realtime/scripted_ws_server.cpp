/*
 * A WebSocket test server on a loopback port. It greets each new client with a scripted first
 * frame, records every text frame per connection, and optionally answers pings. Tests can push
 * frames to the newest client, close every open connection, or stop and resume listening on the
 * same port. Connections are numbered from 1 in arrival order, and that number is what connected
 * and frameReceived carry.
 */
#include "scripted_ws_server.h"

#include <QHostAddress>
#include <QWebSocket>

namespace ondrel::testing {

ScriptedWsServer::ScriptedWsServer()
    : _server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
    // By default connection n gets socket id n.n, so connection 3 gets 3.3. A greeting that
    // returns no value sends nothing.
    greeting = [](int n) -> std::optional<QByteArray> {
        return established(QStringLiteral("%1.%1").arg(n));
    };
    // Port 0 lets the system choose; the chosen port is kept so that listenAgain reuses it.
    _server.listen(QHostAddress::LocalHost, 0);
    _port = _server.serverPort();
    QObject::connect(&_server, &QWebSocketServer::newConnection, this,
                     &ScriptedWsServer::_onNewConnection);
}

ScriptedWsServer::~ScriptedWsServer() {
    for (const Connection& c : connections)
        if (c.socket)
            c.socket->abort();
}

quint16 ScriptedWsServer::port() const {
    return _port;
}

QByteArray ScriptedWsServer::established(const QString& socketId, bool dataAsText,
                                         int activityTimeout) {
    // With dataAsText, data is embedded as a JSON string with its quotes escaped; otherwise it is
    // embedded as an object.
    const QByteArray data = "{\"socket_id\":\"" + socketId.toUtf8() +
                            "\",\"activity_timeout\":" + QByteArray::number(activityTimeout) + "}";
    QByteArray quoted = data;
    quoted.replace('"', "\\\"");
    return "{\"event\":\"pusher:connection_established\",\"data\":" +
           (dataAsText ? '"' + quoted + '"' : data) + "}";
}

void ScriptedWsServer::_onNewConnection() {
    while (QWebSocket* socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        connections.append({socket, socket->requestUrl(), {}});
        // The index is read after the append, so it is 1-based. The handler captures the number
        // rather than a reference because the list can grow and move its elements.
        const int index = int(connections.size());
        QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                         [this, index, socket](const QString& frame) {
                             connections[index - 1].received.append(frame);
                             if (answerPings && frame.contains(QStringLiteral("\"pusher:ping\"")))
                                 socket->sendTextMessage(
                                     QStringLiteral("{\"event\":\"pusher:pong\",\"data\":{}}"));
                             Q_EMIT frameReceived(index, frame);
                         });
        if (const auto hello = greeting(index))
            socket->sendTextMessage(QString::fromUtf8(*hello));
        Q_EMIT connected(index);
    }
}

QStringList ScriptedWsServer::allReceived() const {
    QStringList all;
    for (const Connection& c : connections)
        all += c.received;
    return all;
}

// Only the newest connection receives the frame. Nothing is sent when there is none or its socket
// is gone.
void ScriptedWsServer::send(const QByteArray& frame) {
    if (!connections.isEmpty() && connections.last().socket)
        connections.last().socket->sendTextMessage(QString::fromUtf8(frame));
}

void ScriptedWsServer::closeAll(int code) {
    for (const Connection& c : connections)
        if (c.socket && c.socket->state() == QAbstractSocket::ConnectedState)
            c.socket->close(QWebSocketProtocol::CloseCode(code), QStringLiteral("cerrado"));
}

void ScriptedWsServer::stopListening() {
    _server.close();
}

bool ScriptedWsServer::listenAgain() {
    // Returns false if the saved port can no longer be bound.
    return _server.listen(QHostAddress::LocalHost, _port);
}

int ScriptedWsServer::openCount() const {
    int open = 0;
    for (const Connection& c : connections)
        if (c.socket && c.socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    return open;
}

} // namespace ondrel::testing
