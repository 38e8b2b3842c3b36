// Pusher protocol v7 over QWebSocketServer: connection set-up, ping/pong and idle
// clients, private and presence channels checked against the app secret, broadcasts.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTimer>

#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace ondrel::devserver {

struct RealtimeSettings {
    QByteArray appKey;
    QByteArray appSecret;
    // Sent to clients in the connection handshake as activity_timeout, in seconds.
    int activityTimeoutSeconds = 30;
    // Milliseconds of silence before the server pings a client.
    int idlePingMs = 30000;
    // Milliseconds to wait for any reply after a server ping before closing with 4201.
    int pongTimeoutMs = 30000;
    // wss with this certificate; plain ws without.
    std::optional<QSslConfiguration> tls;
};

class RealtimeServer : public QObject {
    Q_OBJECT
public:
    explicit RealtimeServer(RealtimeSettings settings, QObject* parent = nullptr);
    ~RealtimeServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;
    void close();

    void broadcast(const QString& channel, const QString& event, const QJsonObject& data);
    void closeAll(int code);
    // Counts only accepted clients. Sockets refused for a wrong app key or protocol never enter
    // _clients.
    int connectionCount() const { return int(_clients.size()); }

private:
    // A presence member. userKey compares users across connections; userId and userInfo are echoed
    // in presence payloads and member events.
    struct Member {
        QString userKey; // user_id as text
        QJsonValue userId;
        QJsonObject userInfo;
    };
    // Per-connection state, held by value in _clients. Both timers are children of the socket.
    struct Client {
        QWebSocket* socket = nullptr;
        QString socketId;
        QHash<QString, std::optional<Member>> channels; // presence channels carry the member
        QTimer* idleTimer = nullptr;
        QTimer* pongTimer = nullptr;
    };

    void onNewConnection();
    void onText(QWebSocket* socket, const QString& text);
    void onDisconnected(QWebSocket* socket);
    void subscribe(Client& client, const QJsonObject& data);
    void unsubscribe(Client& client, const QString& channel);
    void send(QWebSocket* socket, const QJsonObject& message);
    void sendError(QWebSocket* socket, int code, const QString& message);
    QJsonObject presenceData(const QString& channel) const;
    bool hasMember(const QString& channel, const QString& userKey, const QWebSocket* except) const;
    void touch(Client& client);

    RealtimeSettings _settings;
    QWebSocketServer* _server;
    // The set of live clients. Every socket in _subscribers is also a key here.
    QHash<QWebSocket*, Client> _clients;
    // Reverse index from each channel to its sockets. subscribe and unsubscribe keep it in step
    // with each Client's channels, and a channel with no sockets is removed.
    QHash<QString, QSet<QWebSocket*>> _subscribers;
};

} // namespace ondrel::devserver
