#pragma once

// The realtime client: one WebSocket to the server's Reverb endpoint speaking the Pusher
// Channels protocol (version 7), channel authorisation over HTTP, one handler per
// subscribed channel. It knows nothing of files or locks.
//
// Beyond answering the server's pings, the client watches its connection the way the
// reference Pusher client does: any message counts as activity; after the server's
// activity time-out of silence it sends "pusher:ping" and takes a missing "pusher:pong" as
// a dropped connection. A dropped or closed connection is reopened with a growing delay,
// and every channel is subscribed again with a fresh authorisation for the new socket id.

#include "api/json.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QWebSocket;

namespace ondrel {

class ApiClient;

// Time limits of the realtime client; tests shorten them.
struct ReverbTiming {
    // How long `connect` waits for "pusher:connection_established".
    std::chrono::milliseconds establishTimeout{10000};
    // Silence after which we ping, when the server announces no activity time-out
    // (and the upper bound of the one it announces).
    std::chrono::milliseconds activityTimeout{120000};
    // Replaces the server's activity time-out when set (tests).
    std::optional<std::chrono::milliseconds> activityTimeoutOverride{};
    // How long a ping may go unanswered before the connection counts as dropped.
    std::chrono::milliseconds pongTimeout{30000};
    // Reconnection delays: the first, doubled after every failed attempt, up to the last.
    std::chrono::milliseconds firstRetryDelay{1000};
    std::chrono::milliseconds maxRetryDelay{60000};
    // How long a connection must stay up before the next drop starts again from the first
    // delay (and may again be retried at once).
    std::chrono::milliseconds stableAfter{60000};
    // The least wait of a close code that asks for an immediate retry, once that retry
    // has been spent.
    std::chrono::milliseconds minDelayAfterImmediate{1000};
    // How long `disconnect` waits for the server to answer the closing handshake.
    std::chrono::milliseconds closeTimeout{2000};
};

class ReverbClient : public QObject {
    Q_OBJECT
public:
    using Map = json::bj::object;
    // Called with the event name (empty when the message had none) and the decoded data.
    using Handler = std::function<void(const QString& event, const Map& data)>;

    // The value of the "client" parameter of the socket address.
    static constexpr const char* clientName = "ondrel-cloud-qt";

    using Timing = ReverbTiming;

    ReverbClient(QString token, QString baseUrl, QString host, QString key, int port,
                 QString scheme, Timing timing = {}, QObject* parent = nullptr);
    ~ReverbClient() override;

    const QString& host() const { return _host; }
    int port() const { return _port; }
    const QString& key() const { return _key; }
    const QString& token() const { return _token; }
    const QString& baseUrl() const { return _baseUrl; }
    const QString& scheme() const { return _scheme; }
    // The silence after which a ping is sent: the server's announcement, bounded by
    // Timing::activityTimeout.
    std::chrono::milliseconds activityTimeout() const { return _activityTimeout; }

    // "{scheme}://{host}:{port}/app/{key}?protocol=7&client=...&version=1.0&flash=false"
    QString address() const;
    const std::optional<QString>& socketId() const { return _socketId; }
    // Connected: the server gave us a socket id on the socket we have open now.
    bool isConnected() const { return _socketId.has_value(); }
    // The socket open now was established, with or without a socket id.
    bool isLive() const { return _live; }
    // The delay of the reconnection waiting to start, if one is.
    std::optional<std::chrono::milliseconds> pendingReconnect() const;
    // The backoff step the next failed attempt starts from.
    std::chrono::milliseconds nextRetryStep() const { return _retryDelay; }
    // Channels with a handler, whether or not their subscription went through.
    QStringList channels() const;

    // Opens the socket and waits for "pusher:connection_established" (time-out error
    // after Timing::establishTimeout). Fails at once when the address does not parse.
    QCoro::Task<> connect();
    // Registers the handler, authorises the channel and sends the subscribe message.
    // Fails with "sin conexión en tiempo real" without a socket id (nothing registered), or with
    // the authorisation error (the handler stays registered).
    QCoro::Task<> subscribe(QString channel, Handler handler);
    // Removes the handler and sends the unsubscribe message. Never fails.
    QCoro::Task<> unsubscribe(QString channel);
    // Closes the connection for good: no reconnection after it. Handlers stay.
    QCoro::Task<> disconnect();

    struct AuthReply {
        Map object;         // the parsed reply
        QByteArray rawBody; // as received: "auth" and "channel_data" are forwarded from it
    };
    QCoro::Task<AuthReply> _authenticate(QString channel, QString socketId);
    // The subscribe message for a channel, "auth" and "channel_data" copied byte for byte
    // from the authorisation reply.
    static QByteArray _subscribeMessage(const QString& channel, const AuthReply& reply);
    void _send(const Map& message);
    void _sendText(const QByteArray& text);
    void _onMessage(const QString& text);
    static Map _decodeMap(const json::bj::value* value);

Q_SIGNALS:
    // The connection was established or lost. On a re-established connection this comes
    // after every channel has been subscribed again.
    void connectionChanged(bool connected);
    // A reconnection will start after this many milliseconds.
    void reconnectScheduled(qint64 delayMs);
    // A channel whose authorisation failed when the connection came back was subscribed
    // later: what happened on it meanwhile was not heard.
    void channelRestored(const QString& channel);
    // The client stopped reconnecting (closed by us, or told by the server not to retry).
    void closedForGood();
    // Internal: the first "pusher:connection_established", or the end of trying.
    void _connectWaitOver();

private:
    void _openSocket();
    void _onSocketGone(QWebSocket* socket, int closeCode);
    void _dropSocket();
    void _scheduleReconnect(std::chrono::milliseconds delay);
    // The next reconnection delay: the current step of the backoff less a random part of
    // up to half of it, so that clients dropped together do not come back together.
    std::chrono::milliseconds _nextBackoff();
    // Notes why the socket failed (refused, TLS, ...), for the error of `connect`.
    void _noteSocketError(QWebSocket* socket);
    void _onSocketError(QWebSocket* socket, QString reason);
    void _onActivity();
    void _onActivityTimeout();
    QCoro::Task<> _resubscribeAll(QString socketId);
    // Authorises the channel for the socket and subscribes it; false when it did not go
    // through (refused, or the socket or the handler is gone).
    QCoro::Task<bool> _resubscribe(QString channel, QString socketId);

    QString _token;
    QString _baseUrl;
    QString _host;
    QString _key;
    int _port;
    QString _scheme;
    Timing _timing;

    QWebSocket* _socket = nullptr;
    std::optional<QString> _socketId;
    std::map<QString, Handler> _handlers;
    bool _established = false;   // the first "pusher:connection_established" came
    bool _live = false;          // ... and came on the socket open now
    bool _closedForGood = false; // disconnect() ran, or the server said not to retry
    bool _disconnected = false;  // disconnect() ran
    int _lastCloseCode = 0;
    // Why the last socket failed (refused, TLS, ...), for the error of `connect`.
    QString _lastSocketError;
    const QWebSocket* _errorSocket = nullptr; // the socket _lastSocketError is about
    bool _immediateRetrySpent = false;
    std::chrono::milliseconds _activityTimeout;
    std::chrono::milliseconds _retryDelay;
    QTimer _activityTimer;
    QTimer _pongTimer;
    QTimer _retryTimer;
    QTimer _stableTimer;
    // The HTTP side (channel authorisation); shared with requests in flight.
    std::shared_ptr<ApiClient> _http;
};

} // namespace ondrel
