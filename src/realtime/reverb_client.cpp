/*
 * Implements a client for a Pusher-style websocket protocol (protocol 7 over ws or wss). connect()
 * opens a socket and waits until the server's pusher:connection_established frame, a close for
 * good, disconnect() or a timeout. Frames are routed by channel name to the handlers that
 * subscribe() registers, after each channel is authorised through an HTTP POST to the REST server.
 * When the socket drops, the close code picks between stopping, an immediate retry and a growing
 * delay; after a new connection every registered channel is authorised again. _socket is the one
 * live socket: every socket callback compares its own socket against it so that signals from a
 * dropped socket are ignored.
 */
#include "realtime/reverb_client.h"

#include "api/api_client.h"
#include "api/errors.h"
#include "api/tls_trust.h"
#include "logger.h"
#include "platform/coroutines.h"

#include <QCoro/QCoroTimer>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslError>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <exception>

namespace ondrel {

namespace bj = json::bj;
using namespace std::chrono_literals;

namespace {

// Where the members of a JSON object text start and end, so that a value can be passed on
// exactly as it was written. The text has already been parsed, so it is well formed.
class RawObject {
public:
    // Holds only a reference: the text must outlive the object, as reply.rawBody does for the
    // whole of _subscribeMessage.
    explicit RawObject(const QByteArray& text) : _text(text) {}

    // The text of the member's value, or nullopt when the object has no such member. For
    // a key written twice, the last one counts.
    std::optional<QByteArray> member(std::string_view key) const {
        // Example: in {"auth":"k:sig","channel_data":"{}"}, member("auth") gives "k:sig" with its
        // quotes, exactly as written; a text that does not start with '{' gives nullopt.
        qsizetype i = _skipSpace(0);
        if (i >= _text.size() || _text[i] != '{')
            return std::nullopt;
        i = _skipSpace(i + 1);
        std::optional<QByteArray> found;
        // The scan ends at the closing brace or at anything other than a key's opening quote.
        while (i < _text.size() && _text[i] == '"') {
            const qsizetype keyStart = i;
            i = _skipString(i);
            const QByteArray keyText = _text.mid(keyStart, i - keyStart);
            i = _skipSpace(i);
            if (i >= _text.size() || _text[i] != ':')
                return std::nullopt;
            i = _skipSpace(i + 1);
            const qsizetype valueStart = i;
            i = _skipValue(i);
            // found is overwritten on each match, which is why a repeated key yields its last
            // value.
            if (_keyEquals(keyText, key))
                found = _text.mid(valueStart, i - valueStart);
            i = _skipSpace(i);
            if (i < _text.size() && _text[i] == ',')
                i = _skipSpace(i + 1);
        }
        return found;
    }

private:
    static bool _keyEquals(const QByteArray& keyText, std::string_view key) {
        boost::system::error_code ec;
        const bj::value decoded =
            bj::parse(bj::string_view(keyText.constData(), size_t(keyText.size())), ec);
        return !ec && decoded.is_string() && decoded.get_string() == key;
    }
    // These four characters are all the whitespace JSON allows.
    qsizetype _skipSpace(qsizetype i) const {
        while (i < _text.size() &&
               (_text[i] == ' ' || _text[i] == '\t' || _text[i] == '\n' || _text[i] == '\r'))
            ++i;
        return i;
    }
    // From an opening quote to just past the closing one.
    qsizetype _skipString(qsizetype i) const {
        ++i;
        while (i < _text.size() && _text[i] != '"')
            i += _text[i] == '\\' ? 2 : 1;
        // Clamped so that an unterminated string ends at the end of the text, not past it.
        return std::min(i + 1, _text.size());
    }
    qsizetype _skipValue(qsizetype i) const {
        if (i >= _text.size())
            return i;
        const char c = _text[i];
        if (c == '"')
            return _skipString(i);
        if (c == '{' || c == '[') {
            // depth counts brackets of both kinds; strings are skipped whole so brackets inside
            // them do not count. For [1,"]"] the loop stops just after the last ']', where depth
            // returns to 0.
            int depth = 0;
            while (i < _text.size()) {
                const char d = _text[i];
                if (d == '"') {
                    i = _skipString(i);
                    continue;
                }
                if (d == '{' || d == '[')
                    ++depth;
                else if (d == '}' || d == ']')
                    --depth;
                ++i;
                if (depth == 0)
                    break;
            }
            return i;
        }
        // Numbers, true, false and null end at the next separator, closing bracket or whitespace.
        while (i < _text.size() && _text[i] != ',' && _text[i] != '}' && _text[i] != ']' &&
               _text[i] != ' ' && _text[i] != '\t' && _text[i] != '\n' && _text[i] != '\r')
            ++i;
        return i;
    }

    const QByteArray& _text;
};

// Gives nullopt when the member is absent or is not a string, so a numeric socket_id counts as no
// socket_id.
std::optional<QString> textMember(const bj::object& o, std::string_view key) {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end() || !it->value().is_string())
        return std::nullopt;
    return json::toQString(it->value().get_string());
}

// A close code from 4000 to 4099 makes _onSocketGone stop for good; one from 4200 to 4299 asks for
// an immediate retry.
bool isStopCode(int code) {
    return code >= 4000 && code <= 4099;
}
bool isRetryAtOnceCode(int code) {
    return code >= 4200 && code <= 4299;
}

} // namespace

// A separate ApiClient on the same base URL carries the channel authorisation requests.
ReverbClient::ReverbClient(QString token, QString baseUrl, QString host, QString key, int port,
                           QString scheme, Timing timing, QObject* parent)
    : QObject(parent), _token(std::move(token)), _baseUrl(std::move(baseUrl)),
      _host(std::move(host)), _key(std::move(key)), _port(port), _scheme(std::move(scheme)),
      _timing(timing),
      _activityTimeout(timing.activityTimeoutOverride.value_or(timing.activityTimeout)),
      _retryDelay(timing.firstRetryDelay), _http(std::make_shared<ApiClient>(_baseUrl)) {
    // All four timers are single-shot; each is started again explicitly where needed.
    _activityTimer.setSingleShot(true);
    _pongTimer.setSingleShot(true);
    _retryTimer.setSingleShot(true);
    _stableTimer.setSingleShot(true);
    // Once a connection has lasted stableAfter, the backoff goes back to its first delay and the
    // one immediate retry is available again.
    QObject::connect(&_stableTimer, &QTimer::timeout, this, [this] {
        _retryDelay = _timing.firstRetryDelay;
        _immediateRetrySpent = false;
    });
    QObject::connect(&_activityTimer, &QTimer::timeout, this, &ReverbClient::_onActivityTimeout);
    QObject::connect(&_pongTimer, &QTimer::timeout, this, [this] {
        // The ping went unanswered: the connection is gone even if the socket says not.
        if (_socket)
            _onSocketGone(_socket, QWebSocketProtocol::CloseCodeAbnormalDisconnection);
    });
    // A new socket is opened only when none exists and the client has not been closed for good.
    QObject::connect(&_retryTimer, &QTimer::timeout, this, [this] {
        if (!_closedForGood && !_socket)
            _openSocket();
    });
}

ReverbClient::~ReverbClient() {
    // Signals are cut first so that the abort does not call back into an object being destroyed.
    if (_socket) {
        QObject::disconnect(_socket, nullptr, this, nullptr);
        _socket->abort();
    }
}

QString ReverbClient::address() const {
    return _scheme + QStringLiteral("://") + _host + u':' + QString::number(_port) +
           QStringLiteral("/app/") + _key + QStringLiteral("?protocol=7&client=") +
           QString::fromLatin1(clientName) + QStringLiteral("&version=1.0&flash=false");
}

// Every registered channel, including those whose subscription is still waiting for authorisation.
QStringList ReverbClient::channels() const {
    QStringList names;
    for (const auto& [name, handler] : _handlers)
        names.append(name);
    return names;
}

QCoro::Task<> ReverbClient::connect() {
    // The address is checked strictly before any socket is opened, so a bad host or scheme fails
    // at once with NetworkError.
    const QUrl url(address(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw NetworkError(QStringLiteral("dirección de tiempo real no válida: %1").arg(address()));
    // A second call while a socket exists opens nothing and only waits.
    if (!_socket && !_closedForGood)
        _openSocket();

    QPointer<ReverbClient> self(this);
    // _connectWaitOver is emitted on establishment, on a close for good and by disconnect();
    // otherwise the wait ends after establishTimeout.
    SignalWait wait(this, &ReverbClient::_connectWaitOver, _timing.establishTimeout,
                    [this] { return _established || _closedForGood; });
    co_await wait;
    if (!self)
        throw StateError(QStringLiteral("sin conexión en tiempo real"));
    // The checks go in priority order: established, then disconnected by the caller, then closed
    // by the server's code, then the timeout.
    if (_established)
        co_return;
    if (_disconnected)
        throw StateError(QStringLiteral("sin conexión en tiempo real"));
    if (_closedForGood)
        throw NetworkError(
            QStringLiteral("el servidor cerró la conexión (%1)").arg(_lastCloseCode));
    // On a timeout the socket and its retries keep running; a later establishment still emits
    // connectionChanged(true). Example: with a 10 s timeout and a refused connection the text
    // reads "el servidor no respondió en 10 segundos: conexión rechazada por h:p".
    const QString timeout =
        QStringLiteral("el servidor no respondió en %1 segundos")
            .arg(
                std::chrono::duration_cast<std::chrono::seconds>(_timing.establishTimeout).count());
    if (!_lastSocketError.isEmpty())
        throw TimeoutError(timeout + QStringLiteral(": ") + _lastSocketError);
    throw TimeoutError(timeout);
}

void ReverbClient::_openSocket() {
    // The socket is a child of this client; each handler below captures it to tell it apart from a
    // later socket.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    _socket = socket;
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, socket](const QString& text) {
                         if (socket == _socket)
                             _onMessage(text);
                     });
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket == _socket)
            _onActivity();
    });
    // No socket check here: _onSocketError performs it.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError) { _noteSocketError(socket); });
    // The certificate errors arrive before the handshake failure, and the rule in _onSocketError
    // keeps this more precise text.
    QObject::connect(
        socket, &QWebSocket::sslErrors, this, [this, socket](const QList<QSslError>& errors) {
            _onSocketError(
                socket, QStringLiteral("error de TLS: %1")
                            .arg(networkErrorText(QNetworkReply::SslHandshakeFailedError, errors)));
        });
    // Both the disconnected signal and the move to UnconnectedState lead to _onSocketGone;
    // whichever comes second is ignored, because _dropSocket has already cleared _socket by then.
    QObject::connect(socket, &QWebSocket::disconnected, this,
                     [this, socket] { _onSocketGone(socket, socket->closeCode()); });
    QObject::connect(socket, &QWebSocket::stateChanged, this,
                     [this, socket](QAbstractSocket::SocketState state) {
                         if (state == QAbstractSocket::UnconnectedState)
                             _onSocketGone(socket, socket->closeCode());
                     });
    socket->setSslConfiguration(tls::clientConfiguration());
    socket->open(QUrl(address(), QUrl::StrictMode));
}

// Turns Qt's error code into a user-facing text with the host and port, and records it as the
// reason for a later timeout.
void ReverbClient::_noteSocketError(QWebSocket* socket) {
    QString reason;
    switch (socket->error()) {
    case QAbstractSocket::UnknownSocketError:
        // A close without error reports UnknownSocketError, so the call from _onSocketGone records
        // nothing in that case.
        return; // nothing went wrong on this socket
    case QAbstractSocket::ConnectionRefusedError:
        reason = QStringLiteral("conexión rechazada por %1:%2").arg(_host).arg(_port);
        break;
    case QAbstractSocket::HostNotFoundError:
        reason = QStringLiteral("no se encontró el servidor %1").arg(_host);
        break;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        reason = QStringLiteral("error de TLS: %1")
                     .arg(networkErrorText(QNetworkReply::SslHandshakeFailedError));
        break;
    case QAbstractSocket::RemoteHostClosedError:
        reason = QStringLiteral("%1:%2 cerró la conexión").arg(_host).arg(_port);
        break;
    case QAbstractSocket::SocketTimeoutError:
        reason = QStringLiteral("%1:%2 no respondió a tiempo").arg(_host).arg(_port);
        break;
    default:
        reason = QStringLiteral("error de red con %1:%2").arg(_host).arg(_port);
    }
    // Qt's own text, in English, for whoever reads the log.
    AppLog::log(
        QStringLiteral("realtime: %1:%2: %3").arg(_host).arg(_port).arg(socket->errorString()));
    _onSocketError(socket, reason);
}

void ReverbClient::_onSocketError(QWebSocket* socket, QString reason) {
    // The certificate's own complaint is more telling than the handshake failure that
    // follows it.
    if (socket != _socket)
        return;
    // A new socket is not this _errorSocket, so its first reason is always recorded.
    if (socket == _errorSocket && _lastSocketError.startsWith(QStringLiteral("error de TLS")))
        return;
    _errorSocket = socket;
    _lastSocketError = std::move(reason);
}

// _socket is cleared and the signals cut before the abort, so the abort cannot call _onSocketGone
// again; deleteLater is used because this may run inside one of that socket's own signals.
void ReverbClient::_dropSocket() {
    if (!_socket)
        return;
    QWebSocket* socket = _socket;
    _socket = nullptr;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

// Example: code 4001 stops for good; a first 4200 retries after 0 ms; another 4200 before the
// connection becomes stable waits at least minDelayAfterImmediate; code 1006 waits for the next
// backoff step.
void ReverbClient::_onSocketGone(QWebSocket* socket, int closeCode) {
    if (socket != _socket)
        return;
    // The socket may tell why before or after it says it is gone.
    _noteSocketError(socket);
    _dropSocket();
    _activityTimer.stop();
    _pongTimer.stop();
    _stableTimer.stop();
    _lastCloseCode = closeCode;
    _live = false;
    // Only a connection that reached connection_established, and so got a socket id, reports its
    // loss.
    const bool wasConnected = _socketId.has_value();
    _socketId.reset();
    // Decide what comes next before telling anyone, so listeners see the plan.
    bool stop = false;
    if (!_closedForGood) {
        if (isStopCode(closeCode)) {
            stop = true;
            _closedForGood = true;
        } else if (isRetryAtOnceCode(closeCode) && !_immediateRetrySpent) {
            _immediateRetrySpent = true;
            _scheduleReconnect(0ms);
        } else if (isRetryAtOnceCode(closeCode)) {
            _scheduleReconnect(std::max(_nextBackoff(), _timing.minDelayAfterImmediate));
        } else {
            _scheduleReconnect(_nextBackoff());
        }
    }
    if (wasConnected)
        Q_EMIT connectionChanged(false);
    if (stop) {
        // This lets a pending connect() end now with the server's close code.
        Q_EMIT _connectWaitOver();
        Q_EMIT closedForGood();
    }
}

void ReverbClient::_scheduleReconnect(std::chrono::milliseconds delay) {
    _retryTimer.start(delay);
    // The delay is reported in milliseconds; 0 means an immediate retry.
    Q_EMIT reconnectScheduled(qint64(delay.count()));
}

// Example: with a first delay of 1000 ms, the first call returns between 500 and 1000 ms and the
// next step becomes 2000 ms; the step doubles up to maxRetryDelay, and the random jitter removes
// up to half of it.
std::chrono::milliseconds ReverbClient::_nextBackoff() {
    const std::chrono::milliseconds step = _retryDelay;
    _retryDelay = std::min(_retryDelay * 2, _timing.maxRetryDelay);
    const qint64 spread = step.count() / 2;
    const qint64 jitter = spread > 0 ? QRandomGenerator::global()->bounded(spread + 1) : 0;
    return std::chrono::milliseconds(step.count() - jitter);
}

// Gives the full interval the retry was scheduled with, not the time left.
std::optional<std::chrono::milliseconds> ReverbClient::pendingReconnect() const {
    if (!_retryTimer.isActive())
        return std::nullopt;
    return _retryTimer.intervalAsDuration();
}

// Any traffic counts as a sign of life: it cancels the wait for a pong and starts the idle period
// again.
void ReverbClient::_onActivity() {
    _pongTimer.stop();
    if (_socket)
        _activityTimer.start(_activityTimeout);
}

// After an idle period a ping is sent; if nothing arrives within pongTimeout, the pong timer drops
// the socket.
void ReverbClient::_onActivityTimeout() {
    if (!_socket)
        return;
    bj::object ping;
    ping["event"] = "pusher:ping";
    ping["data"] = bj::object();
    _send(ping);
    _pongTimer.start(_timing.pongTimeout);
}

void ReverbClient::_onMessage(const QString& text) {
    // Every frame, even one that is not valid JSON, counts as activity.
    _onActivity();
    bj::value parsed;
    try {
        parsed = json::parse(text.toUtf8());
    } catch (const std::exception&) {
        return; // a frame that is not JSON is dropped, as the protocol has it
    }
    if (!parsed.is_object())
        return;
    const bj::object& message = parsed.get_object();
    const std::optional<QString> event = textMember(message, "event");
    const std::optional<QString> channel = textMember(message, "channel");
    const auto dataIt = message.find("data");
    const bj::value* data = dataIt == message.end() ? nullptr : &dataIt->value();

    // The data member may be an object or a JSON-encoded string; _decodeMap accepts both.
    if (event == QStringLiteral("pusher:connection_established")) {
        const Map decoded = _decodeMap(data);
        const bool wasConnected = _socketId.has_value();
        if (const auto socketId = textMember(decoded, "socket_id"))
            _socketId = socketId;
        if (!_timing.activityTimeoutOverride) {
            const auto it = decoded.find("activity_timeout");
            if (it != decoded.end() && json::isNumber(it->value())) {
                // Bounded while still a count of seconds: a huge value must not overflow on
                // its way to milliseconds.
                const qint64 seconds = json::truncate(it->value());
                const qint64 most =
                    std::chrono::duration_cast<std::chrono::seconds>(_timing.activityTimeout)
                        .count();
                // Example: with activityTimeout 60 s, a server value of 30 gives 30 s, 120 gives
                // 60 s, and 0 or a negative value leaves the timeout as it was.
                if (seconds > 0)
                    _activityTimeout =
                        seconds >= most ? _timing.activityTimeout : std::chrono::seconds(seconds);
            }
        }
        // The backoff starts again only once this connection has lasted: a server that
        // accepts and drops at once is not hit at the first delay again and again.
        _stableTimer.start(_timing.stableAfter);
        _lastSocketError.clear();
        _live = true;
        _onActivity();
        // The first establishment ends connect()'s wait; connectionChanged(true) is sent only when
        // a socket id came with it.
        if (!_established) {
            _established = true;
            Q_EMIT _connectWaitOver();
            if (_socketId)
                Q_EMIT connectionChanged(true);
        } else if (!wasConnected && _socketId) {
            // A new connection after a drop: its channels need a fresh authorisation.
            startDetached(_resubscribeAll(*_socketId),
                          QStringLiteral("realtime: suscripción de nuevo a los canales"));
        }
        return;
    }
    if (event == QStringLiteral("pusher:ping")) {
        bj::object pong;
        pong["event"] = "pusher:pong";
        pong["data"] = bj::object();
        _send(pong);
        return;
    }
    // Error frames are not passed to any handler.
    if (event == QStringLiteral("pusher:error"))
        return;
    // Frames without a channel, or for a channel with no handler, are dropped.
    if (!channel)
        return;
    const auto it = _handlers.find(*channel);
    if (it == _handlers.end())
        return;
    // A copy: the handler may unsubscribe its own channel.
    const Handler handler = it->second;
    handler(event.value_or(QString()), _decodeMap(data));
}

// An object is copied; a string is parsed and kept only if it holds an object, as in
// "{\"socket_id\":\"1.2\"}"; anything else gives an empty map.
ReverbClient::Map ReverbClient::_decodeMap(const bj::value* value) {
    if (!value)
        return {};
    if (value->is_object())
        return value->get_object();
    if (value->is_string()) {
        const auto& text = value->get_string();
        boost::system::error_code ec;
        bj::value parsed = bj::parse(text, ec);
        if (!ec && parsed.is_object())
            return std::move(parsed.get_object());
    }
    return {};
}

QCoro::Task<> ReverbClient::subscribe(QString channel, Handler handler) {
    if (!_socketId)
        throw StateError(QStringLiteral("sin conexión en tiempo real"));
    const QString socketId = *_socketId;
    // The handler is registered before authorisation, so a drop while waiting still leaves the
    // channel in the set that _resubscribeAll covers. On a failed authorisation it stays
    // registered and the error reaches the caller.
    _handlers[channel] = std::move(handler);

    QPointer<ReverbClient> self(this);
    std::optional<AuthReply> reply;
    std::exception_ptr failure;
    try {
        reply = co_await _authenticate(channel, socketId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Authorised for a socket that is gone: the reply is worthless, and the channel is
    // subscribed again with the next socket id (it is registered).
    if (_socketId != socketId)
        co_return;
    if (failure)
        std::rethrow_exception(failure);
    if (_handlers.find(channel) == _handlers.end())
        co_return; // unsubscribed while we waited
    _sendText(_subscribeMessage(channel, *reply));
}

// The first pass tries every channel once, then reports the connection as up; channelRestored is
// sent only for channels that succeed in the later rounds.
QCoro::Task<> ReverbClient::_resubscribeAll(QString socketId) {
    QPointer<ReverbClient> self(this);
    QStringList failed;
    for (const QString& channel : channels()) {
        if (_socketId != socketId)
            co_return; // dropped again; the next connection starts over
        const bool sent = co_await _resubscribe(channel, socketId);
        if (!self)
            co_return;
        if (!sent && _handlers.find(channel) != _handlers.end())
            failed.append(channel);
    }
    if (_socketId != socketId)
        co_return;
    Q_EMIT connectionChanged(true);
    // self is checked after the emit because a listener may destroy this client.
    if (!self || failed.isEmpty())
        co_return;

    // A refused authorisation (a server still starting answers 502 for a while) is asked
    // again with a growing delay until it goes through or this connection ends.
    std::chrono::milliseconds delay = _timing.firstRetryDelay;
    while (!failed.isEmpty()) {
        auto pause = QCoro::sleepFor(delay);
        co_await pause;
        if (!self || _socketId != socketId)
            co_return;
        delay = std::min(delay * 2, _timing.maxRetryDelay);
        // failed is emptied here so that each round collects only the channels that fail again.
        const QStringList pending = std::exchange(failed, {});
        for (const QString& channel : pending) {
            if (_handlers.find(channel) == _handlers.end())
                continue; // unsubscribed meanwhile
            const bool sent = co_await _resubscribe(channel, socketId);
            if (!self || _socketId != socketId)
                co_return;
            if (sent)
                Q_EMIT channelRestored(channel);
            else if (_handlers.find(channel) != _handlers.end())
                failed.append(channel);
        }
    }
}

// Returns true only when the subscribe frame was sent on the same socket for a channel that is
// still registered; an authorisation failure is logged, not thrown.
QCoro::Task<bool> ReverbClient::_resubscribe(QString channel, QString socketId) {
    QPointer<ReverbClient> self(this);
    std::optional<AuthReply> reply;
    try {
        auto authorising = _authenticate(channel, socketId);
        reply = co_await std::move(authorising);
    } catch (const std::exception& e) {
        // Not subscribed: the caller tries again later.
        AppLog::log(QStringLiteral("realtime: no se pudo autorizar de nuevo el canal %1: %2")
                        .arg(channel, errorText(e)));
    }
    if (!self || !reply || _socketId != socketId || _handlers.find(channel) == _handlers.end())
        co_return false;
    _sendText(_subscribeMessage(channel, *reply));
    co_return true;
}

QCoro::Task<> ReverbClient::unsubscribe(QString channel) {
    // The handler goes first, so no event reaches it after this call; the unsubscribe frame is not
    // sent when there is no socket.
    _handlers.erase(channel);
    bj::object data;
    data["channel"] = json::toJson(channel);
    bj::object message;
    message["event"] = "pusher:unsubscribe";
    message["data"] = std::move(data);
    _send(message);
    co_return;
}

// The flags are set first so that the retry timer, a pending connect() and _onSocketGone all see
// the client as finished.
QCoro::Task<> ReverbClient::disconnect() {
    _closedForGood = true;
    _disconnected = true;
    _retryTimer.stop();
    _activityTimer.stop();
    _pongTimer.stop();
    _stableTimer.stop();
    const bool wasConnected = _socketId.has_value();
    _socketId.reset();
    _live = false;
    Q_EMIT _connectWaitOver();
    if (wasConnected)
        Q_EMIT connectionChanged(false);
    if (!_socket)
        co_return;
    QPointer<QWebSocket> socket = _socket;
    _socket = nullptr;
    QObject::disconnect(socket, nullptr, this, nullptr);
    // A connected socket gets a proper close and up to closeTimeout to complete it; the QPointer
    // covers the socket being deleted during the wait.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        socket->close();
        SignalWait closed(socket.data(), &QWebSocket::disconnected, _timing.closeTimeout, [socket] {
            return socket->state() == QAbstractSocket::UnconnectedState;
        });
        co_await closed;
    }
    if (socket) {
        socket->abort();
        socket->deleteLater();
    }
}

// Sends the socket id and channel name as a form to /api/broadcasting/auth with the user's bearer
// token. A status other than 200 throws ApiException, and a body that is not a JSON object throws
// FormatError. The raw body is kept beside the parsed object.
QCoro::Task<ReverbClient::AuthReply> ReverbClient::_authenticate(QString channel,
                                                                 QString socketId) {
    // Keeps the HTTP client alive for this request even if we go away meanwhile.
    const std::shared_ptr<ApiClient> http = _http;
    QNetworkRequest request(QUrl(_baseUrl + QStringLiteral("/api/broadcasting/auth")));
    request.setRawHeader("Authorization", "Bearer " + _token.toUtf8());
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
    const QByteArray body =
        "socket_id=" + formEncode(socketId) + "&channel_name=" + formEncode(channel);
    const ApiClient::Reply reply = co_await http->_send("POST", request, body);
    if (reply.status != 200)
        throw ApiException(QStringLiteral("No se pudo autenticar el canal %1 (%2)")
                               .arg(channel)
                               .arg(reply.status));
    bj::value parsed = json::parse(reply.body);
    if (!parsed.is_object())
        throw FormatError(
            QStringLiteral("Respuesta inesperada del servidor: no es un objeto JSON"));
    co_return AuthReply{std::move(parsed.get_object()), reply.body};
}

// Built as text so that auth and channel_data pass byte for byte as the server wrote them;
// serializing them again could change the bytes the signature was made over. Example:
// {"event":"pusher:subscribe","data":{"channel":"c","auth":"k:sig"}}. A reply without auth sends
// null.
QByteArray ReverbClient::_subscribeMessage(const QString& channel, const AuthReply& reply) {
    const RawObject raw(reply.rawBody);
    QByteArray text = R"({"event":"pusher:subscribe","data":{"channel":)";
    text += json::serialize(json::toJson(channel));
    text += R"(,"auth":)";
    text += raw.member("auth").value_or(QByteArrayLiteral("null"));
    if (const auto channelData = raw.member("channel_data")) {
        text += R"(,"channel_data":)";
        text += *channelData;
    }
    text += "}}";
    return text;
}

void ReverbClient::_send(const Map& message) {
    _sendText(json::serialize(message));
}

// With no socket the frame is dropped.
void ReverbClient::_sendText(const QByteArray& text) {
    if (_socket)
        _socket->sendTextMessage(QString::fromUtf8(text));
}

} // namespace ondrel
