#pragma once

// A WebSocket server on loopback that plays a script: it greets every connection with
// "pusher:connection_established" (or not), records each connection's address and every
// frame it receives, and sends or closes when the test says so.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocketServer>

#include <functional>
#include <optional>

class QWebSocket;

namespace ondrel::testing {

class ScriptedWsServer : public QObject {
    Q_OBJECT
public:
    ScriptedWsServer();
    ~ScriptedWsServer() override;

    quint16 port() const;

    // The greeting for connection number n (1-based); nullopt sends nothing. By default
    // "pusher:connection_established" with socket id "n.n" and its data as JSON text.
    std::function<std::optional<QByteArray>(int n)> greeting;
    // Answers "pusher:ping" with "pusher:pong" when true.
    bool answerPings = true;

    struct Connection {
        QPointer<QWebSocket> socket;
        QUrl requestUrl;
        QStringList received;
    };
    QList<Connection> connections;

    // Frames received on every connection, in order.
    QStringList allReceived() const;
    // Sends a text frame on the latest connection.
    void send(const QByteArray& frame);
    // Closes every open connection with this close code.
    void closeAll(int code);
    // Stops listening (connections are refused) and listens again on the same port.
    void stopListening();
    bool listenAgain();
    int openCount() const;

    static QByteArray established(const QString& socketId, bool dataAsText = true,
                                  int activityTimeout = 30);

Q_SIGNALS:
    void frameReceived(int connection, const QString& frame);
    void connected(int connection);

private:
    void _onNewConnection();

    QWebSocketServer _server;
    quint16 _port = 0;
};

} // namespace ondrel::testing
