/*
 * Accepts WebSocket clients for one app key, gives each a random socket id, keeps each alive with
 * idle pings, and tracks channel subscriptions. onNewConnection checks the URL and wires each
 * socket's signals. onText decodes each message and routes subscribe and unsubscribe. subscribe
 * checks the HMAC signature for private and presence channels and keeps each client's channel map
 * in step with the shared _subscribers index. Presence membership is counted per user key across
 * connections, so a join or leave is announced only on a user's first and last connection. Socket
 * loss and close both end in onDisconnected.
 */
#include "realtime_server.h"

#include "crypto.h"

#include <devserver/dev_server.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

namespace {

// Compact form keeps each frame on one line. It also turns nested objects into the
// JSON-in-a-string that the "data" field carries.
QString jsonText(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Builds the text key for a presence user id, so the number 7 and the string "7" both give "7".
// Any other JSON type gives an empty key, which subscribe refuses.
QString userKeyOf(const QJsonValue& id) {
    if (id.isString())
        return id.toString();
    if (id.isDouble())
        return QString::number(id.toInteger());
    return {};
}

} // namespace

// The WebSocket server is a child of this object. Secure mode is chosen once here from
// settings.tls, so switching between ws and wss needs a new RealtimeServer.
RealtimeServer::RealtimeServer(RealtimeSettings settings, QObject* parent)
    : QObject(parent), _settings(std::move(settings)),
      _server(new QWebSocketServer(
          u"ondrel-devserver"_s,
          _settings.tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this)) {
    if (_settings.tls)
        _server->setSslConfiguration(*_settings.tls);
    connect(_server, &QWebSocketServer::newConnection, this, &RealtimeServer::onNewConnection);
}

RealtimeServer::~RealtimeServer() {
    close();
}

// On failure the error text names the address, the port and the server's error string. error may
// be null.
bool RealtimeServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (_server->listen(address, port))
        return true;
    if (error)
        *error =
            u"WebSocket %1:%2: %3"_s.arg(address.toString()).arg(port).arg(_server->errorString());
    return false;
}

quint16 RealtimeServer::port() const {
    return _server->serverPort();
}

// Stops accepting, then tears down every client at once. Each socket is first disconnected from
// this object, so the abort cannot also reach onDisconnected through the signal. onDisconnected is
// then called directly, so member_removed events and map cleanup happen now. The loop runs over a
// copy of the keys because onDisconnected erases from _clients.
void RealtimeServer::close() {
    _server->close();
    const auto sockets = _clients.keys();
    for (QWebSocket* socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        onDisconnected(socket);
    }
}

// Drains every pending connection. Reparenting to this ties each socket's lifetime to the server,
// refused sockets included.
void RealtimeServer::onNewConnection() {
    while (QWebSocket* socket = _server->nextPendingConnection()) {
        socket->setParent(this);
        const QUrl url = socket->requestUrl();
        // Only the path /app/<appKey> is accepted. Anything else gets a 4001 error frame and a
        // close, and the socket deletes itself once disconnected without ever entering _clients.
        if (url.path() != u"/app/"_s + QString::fromLatin1(_settings.appKey)) {
            sendError(socket, 4001, u"Application does not exist"_s);
            socket->close(QWebSocketProtocol::CloseCode(4001), u"Application does not exist"_s);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        const QString protocol = QUrlQuery(url).queryItemValue(u"protocol"_s);
        // A missing protocol parameter is accepted. A non-numeric value reads as 0 and is refused
        // like protocol=4, while 7 passes.
        if (!protocol.isEmpty() && protocol.toInt() < 5) {
            sendError(socket, 4007, u"Unsupported protocol version"_s);
            socket->close(QWebSocketProtocol::CloseCode(4007), u"Unsupported protocol version"_s);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        Client client;
        client.socket = socket;
        // Two nine-digit random numbers joined by a dot, e.g. "123456789.987654321". This is the
        // form /api/broadcasting/auth checks, and the id goes into every channel signature.
        client.socketId = u"%1.%2"_s.arg(QRandomGenerator::system()->bounded(100000000, 999999999))
                              .arg(QRandomGenerator::system()->bounded(100000000, 999999999));
        // Both timers are children of the socket, so they die with it. Their lambdas, which
        // capture the raw socket, cannot fire afterwards.
        client.idleTimer = new QTimer(socket);
        client.idleTimer->setSingleShot(true);
        client.pongTimer = new QTimer(socket);
        client.pongTimer->setSingleShot(true);
        // After idlePingMs with no traffic, the server sends its own ping and starts the pong
        // wait. The lookup covers a client already removed by onDisconnected.
        connect(client.idleTimer, &QTimer::timeout, this, [this, socket] {
            auto it = _clients.find(socket);
            if (it == _clients.end())
                return;
            send(socket, QJsonObject{{u"event"_s, u"pusher:ping"_s}, {u"data"_s, u"{}"_s}});
            it->pongTimer->start(_settings.pongTimeoutMs);
        });
        // If nothing calls touch within pongTimeoutMs, the socket is closed with 4201, and the
        // resulting disconnect runs the normal cleanup.
        connect(client.pongTimer, &QTimer::timeout, this, [socket] {
            socket->close(QWebSocketProtocol::CloseCode(4201), u"Pong reply not received"_s);
        });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { onText(socket, text); });
        connect(socket, &QWebSocket::pong, this, [this, socket] {
            if (auto it = _clients.find(socket); it != _clients.end())
                touch(*it);
        });
        connect(socket, &QWebSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        // From here on the entry stored in _clients is used, not the local copy, because touch and
        // the timers work on the stored entry.
        auto& stored = _clients.insert(socket, client).value();
        // The handshake's data field is itself a JSON string holding socket_id and
        // activity_timeout.
        send(socket,
             QJsonObject{{u"event"_s, u"pusher:connection_established"_s},
                         {u"data"_s, jsonText(QJsonObject{{u"socket_id"_s, stored.socketId},
                                                          {u"activity_timeout"_s,
                                                           _settings.activityTimeoutSeconds}})}});
        touch(stored);
    }
}

// Any sign of life (a text frame or a pong) stops a pending pong wait and restarts the idle
// countdown.
void RealtimeServer::touch(Client& client) {
    client.pongTimer->stop();
    client.idleTimer->start(_settings.idlePingMs);
}

void RealtimeServer::onText(QWebSocket* socket, const QString& text) {
    auto it = _clients.find(socket);
    if (it == _clients.end())
        return;
    // Even malformed messages count as activity.
    touch(*it);
    const auto doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject()) {
        sendError(socket, 4200, u"Invalid message format"_s);
        return;
    }
    const QJsonObject message = doc.object();
    const QString event = message.value(u"event"_s).toString();
    QJsonValue dataValue = message.value(u"data"_s);
    // Clients may send data as an object or as a JSON string. A string that is not a JSON object
    // becomes an empty object, so its channel reads as empty and fails the name check.
    if (dataValue.isString())
        dataValue = QJsonDocument::fromJson(dataValue.toString().toUtf8()).object();
    const QJsonObject data = dataValue.toObject();
    if (event == u"pusher:ping"_s) {
        send(socket, QJsonObject{{u"event"_s, u"pusher:pong"_s}, {u"data"_s, u"{}"_s}});
    } else if (event == u"pusher:pong"_s) {
        // Liveness only.
    } else if (event == u"pusher:subscribe"_s) {
        subscribe(*it, data);
    } else if (event == u"pusher:unsubscribe"_s) {
        unsubscribe(*it, data.value(u"channel"_s).toString());
    } else if (event.startsWith(u"client-"_s)) {
        sendError(socket, 4301, u"Client events are not enabled"_s);
    }
}

void RealtimeServer::subscribe(Client& client, const QJsonObject& data) {
    const QString channel = data.value(u"channel"_s).toString();
    // Accepts 1 to 200 characters from the listed set. An empty name or one containing a space
    // fails with 4009.
    static const QRegularExpression validName(u"^[A-Za-z0-9_\\-=@,.;]{1,200}$"_s);
    if (!validName.match(channel).hasMatch()) {
        sendError(client.socket, 4009, u"Invalid channel name"_s);
        return;
    }
    const bool isPresence = channel.startsWith(u"presence-"_s);
    const bool isPrivate = channel.startsWith(u"private-"_s);
    std::optional<Member> member;
    if (isPresence || isPrivate) {
        const QString auth = data.value(u"auth"_s).toString();
        const QString channelData = data.value(u"channel_data"_s).toString();
        // auth must have the form "<key>:<signature>". Without a colon it is refused below,
        // whatever the key.
        const qsizetype colon = auth.indexOf(u':');
        const QByteArray key = auth.left(colon).toLatin1();
        const QByteArray signature = colon < 0 ? QByteArray() : auth.mid(colon + 1).toLatin1();
        // The signature covers the socket id and the channel, plus the raw channel_data for
        // presence channels. So the client must send channel_data exactly as it was signed.
        const QByteArray expected =
            channelSignature(_settings.appSecret, client.socketId.toLatin1(), channel.toUtf8(),
                             isPresence ? channelData.toUtf8() : QByteArray());
        if (colon < 0 || key != _settings.appKey || !constantTimeEquals(signature, expected)) {
            sendError(client.socket, 4009,
                      u"Invalid signature: Expected HMAC SHA256 hex digest of %1:%2"_s.arg(
                          client.socketId, channel));
            return;
        }
        if (isPresence) {
            const auto parsed = QJsonDocument::fromJson(channelData.toUtf8()).object();
            // user_id is read from the signed channel_data, not from any other field the client
            // sends.
            const QString userKey = userKeyOf(parsed.value(u"user_id"_s));
            if (userKey.isEmpty()) {
                sendError(client.socket, 4009, u"Invalid channel_data: user_id is required"_s);
                return;
            }
            member = Member{userKey, parsed.value(u"user_id"_s),
                            parsed.value(u"user_info"_s).toObject()};
        }
    }
    // A repeat subscribe with the same kind of membership and the same user only re-sends
    // subscription_succeeded, with no member events.
    if (client.channels.contains(channel) &&
        client.channels.value(channel).has_value() == member.has_value() &&
        (!member || client.channels.value(channel)->userKey == member->userKey)) {
        // Subscribing again on the same connection only confirms the subscription.
        send(client.socket, QJsonObject{{u"event"_s, u"pusher_internal:subscription_succeeded"_s},
                                        {u"channel"_s, channel},
                                        {u"data"_s, jsonText(isPresence ? presenceData(channel)
                                                                        : QJsonObject{})}});
        return;
    }
    // A repeat with a different user or membership kind is handled as a leave followed by a join,
    // so the old member's removal is announced first.
    if (client.channels.contains(channel))
        unsubscribe(client, channel);
    // Checked before this client is inserted, so a user already present through another connection
    // is not announced again. E.g. user 7 on two tabs: only the first tab's join sends
    // member_added.
    const bool newMember = member && !hasMember(channel, member->userKey, nullptr);
    client.channels.insert(channel, member);
    _subscribers[channel].insert(client.socket);
    // presenceData runs after insertion, so the joining member sees itself in the list.
    const QJsonObject succeeded = isPresence ? presenceData(channel) : QJsonObject{};
    send(client.socket, QJsonObject{{u"event"_s, u"pusher_internal:subscription_succeeded"_s},
                                    {u"channel"_s, channel},
                                    {u"data"_s, jsonText(succeeded)}});
    if (newMember) {
        const QJsonObject added{
            {u"event"_s, u"pusher_internal:member_added"_s},
            {u"channel"_s, channel},
            {u"data"_s, jsonText(QJsonObject{{u"user_id"_s, member->userId},
                                             {u"user_info"_s, member->userInfo}})}};
        // The joiner is skipped because it already has the full list in subscription_succeeded.
        for (QWebSocket* other : _subscribers.value(channel))
            if (other != client.socket)
                send(other, added);
    }
}

// Does nothing for a channel the client is not on. Otherwise removes the client from its own map
// and from the shared index, and drops the channel from _subscribers once nobody is left.
void RealtimeServer::unsubscribe(Client& client, const QString& channel) {
    auto it = client.channels.find(channel);
    if (it == client.channels.end())
        return;
    const std::optional<Member> member = it.value();
    client.channels.erase(it);
    auto subs = _subscribers.find(channel);
    if (subs != _subscribers.end()) {
        subs->remove(client.socket);
        if (subs->isEmpty())
            _subscribers.erase(subs);
    }
    // member_removed goes out only when no remaining connection carries the same user key, and
    // only to the remaining subscribers.
    if (member && !hasMember(channel, member->userKey, nullptr)) {
        const QJsonObject removed{
            {u"event"_s, u"pusher_internal:member_removed"_s},
            {u"channel"_s, channel},
            {u"data"_s, jsonText(QJsonObject{{u"user_id"_s, member->userId}})}};
        for (QWebSocket* other : _subscribers.value(channel))
            send(other, removed);
    }
}

// Scans the channel's subscribers for a presence entry with this user key, skipping except, which
// may be null. Non-presence entries are nullopt and never match.
bool RealtimeServer::hasMember(const QString& channel, const QString& userKey,
                               const QWebSocket* except) const {
    for (QWebSocket* socket : _subscribers.value(channel)) {
        if (socket == except)
            continue;
        const auto& m = _clients.value(socket).channels.value(channel);
        if (m && m->userKey == userKey)
            return true;
    }
    return false;
}

// Builds the presence payload from every subscriber, deduplicated by user key. E.g. two sockets
// for user 7 and one for user 9 give count 2. The order of ids follows QSet iteration and is not
// fixed.
QJsonObject RealtimeServer::presenceData(const QString& channel) const {
    QJsonArray ids;
    QJsonObject hash;
    for (QWebSocket* socket : _subscribers.value(channel)) {
        const auto& m = _clients.value(socket).channels.value(channel);
        if (!m || hash.contains(m->userKey))
            continue;
        ids.append(m->userId);
        hash.insert(m->userKey, m->userInfo);
    }
    return QJsonObject{
        {u"presence"_s, QJsonObject{{u"ids"_s, ids}, {u"hash"_s, hash}, {u"count"_s, ids.size()}}}};
}

// Ignores sockets no longer in _clients, so a second call for the same socket does nothing.
// Leaving each channel first lets member_removed reach the others before the client entry goes.
void RealtimeServer::onDisconnected(QWebSocket* socket) {
    auto it = _clients.find(socket);
    if (it == _clients.end())
        return;
    const auto channels = it->channels.keys();
    for (const QString& channel : channels)
        unsubscribe(*it, channel);
    _clients.erase(it);
    socket->deleteLater();
}

// data is JSON-encoded into a string. A channel with no subscribers sends nothing.
void RealtimeServer::broadcast(const QString& channel, const QString& event,
                               const QJsonObject& data) {
    const QJsonObject message{
        {u"event"_s, event}, {u"channel"_s, channel}, {u"data"_s, jsonText(data)}};
    for (QWebSocket* socket : _subscribers.value(channel))
        send(socket, message);
}

// Sends a close with the given code. Each socket's disconnected signal then runs onDisconnected,
// so _clients shrinks afterwards, not during this loop.
void RealtimeServer::closeAll(int code) {
    const auto sockets = _clients.keys();
    for (QWebSocket* socket : sockets)
        socket->close(QWebSocketProtocol::CloseCode(code), u"Closed by the server"_s);
}

void RealtimeServer::send(QWebSocket* socket, const QJsonObject& message) {
    socket->sendTextMessage(jsonText(message));
}

// Unlike other events, the error's data is a JSON object, not a string.
void RealtimeServer::sendError(QWebSocket* socket, int code, const QString& message) {
    send(socket, QJsonObject{{u"event"_s, u"pusher:error"_s},
                             {u"data"_s, QJsonObject{{u"code"_s, code}, {u"message"_s, message}}}});
}

} // namespace ondrel::devserver
