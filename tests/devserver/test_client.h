// Small blocking clients for the reference server's tests: HTTP over QNetworkAccessManager,
// raw HTTP over a TCP socket (to see exactly what the server sends), a Pusher-protocol
// WebSocket that queues every frame it receives, and the fixture of a server per test.
#pragma once

#include <devserver/dev_server.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <optional>

namespace ondrel::devserver::testing {

using namespace Qt::StringLiterals;

// Everything a test needs from a finished `QNetworkReply`, copied out so the reply itself can be
// deleted in `finish`.
struct Reply {
    int status = 0;
    QByteArray body;
    // Holds `TimeoutError` when `finish` gave up waiting, even though Qt then reports the abort as
    // its own error.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QNetworkReply::RawHeaderPair> headers;

    // Parses `body` on every call. A body that is not JSON, or is a JSON array, gives an empty
    // object, so `data()` is then undefined and `message()` is empty.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QJsonValue data() const { return json().value(u"data"_s); }
    QString message() const { return json().value(u"message"_s).toString(); }
    // Finds the header case-insensitively and returns the first match. It returns an empty array
    // when the header is absent.
    QByteArray header(const QByteArray& name) const {
        for (const auto& [k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return {};
    }
};

// Polls `done` while letting the event loop run for up to 20 ms each round. It returns false only
// once more than `timeoutMs` have passed with `done` still false. A predicate already true returns
// at once, even with a zero timeout.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A client's TLS settings that trust `certificatePem` (a server's own certificate) alone.
inline QSslConfiguration trusting(const QByteArray& certificatePem) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the CA list instead of adding to it, so the system's authorities are no longer
    // trusted on connections with this configuration.
    configuration.setCaCertificates(QSslCertificate::fromData(certificatePem));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

// One `QNetworkAccessManager` per instance. Every request is sent and then waited on in `finish`
// before the call returns, so replies never overlap.
class Http {
public:
    explicit Http(const DevServer& server) : _base(server.baseUrl()) {}
    // Over https, every request with these TLS settings.
    Http(const DevServer& server, QSslConfiguration tls)
        : _base(server.baseUrl()), _tls(std::move(tls)) {}

    // path may carry a query ("/api/v1/files?q=a"); an empty token sends no Authorization.
    Reply send(const QByteArray& method, const QString& path, const QString& token = {},
               const QByteArray& body = {}, const QByteArray& contentType = "application/json") {
        // `path` is appended as text to the base URL, so a query in it reaches the server
        // unchanged. `path` is expected to begin with "/".
        QNetworkRequest request(QUrl(_base + path));
        if (_tls)
            request.setSslConfiguration(*_tls);
        request.setRawHeader("Accept", "application/json");
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        // POST and PATCH always announce a content type, even with an empty body. GET and DELETE
        // do so only when a body is given.
        if (!body.isEmpty() || method == "POST" || method == "PATCH")
            request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        // `sendCustomRequest` carries any verb, DELETE included, through the same path.
        return finish(_nam.sendCustomRequest(request, method, body));
    }

    Reply get(const QString& path, const QString& token) { return send("GET", path, token); }
    Reply del(const QString& path, const QString& token) { return send("DELETE", path, token); }
    Reply post(const QString& path, const QString& token, const QJsonObject& body = {}) {
        // An empty `QJsonObject` serialises as "{}", so a POST without fields still sends a JSON
        // body.
        return send("POST", path, token, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    Reply patch(const QString& path, const QString& token, const QJsonObject& body) {
        return send("PATCH", path, token, QJsonDocument(body).toJson(QJsonDocument::Compact));
    }

    // Channel authorisation as a Pusher client asks for it: a form with the socket and channel.
    Reply authoriseChannel(const QString& token, const QString& socketId, const QString& channel) {
        // Sends the form that channel authorisation expects, with both values percent-encoded; a
        // socket id such as "1234.1234" keeps its dot.
        return send("POST", u"/api/broadcasting/auth"_s, token,
                    "socket_id=" + QUrl::toPercentEncoding(socketId) +
                        "&channel_name=" + QUrl::toPercentEncoding(channel),
                    "application/x-www-form-urlencoded");
    }

    // A chunk as the client sends it: "index" then "chunk" (file name "chunk").
    Reply chunk(const QString& uploadUuid, const QString& token, const QByteArray& index,
                const QByteArray& bytes, bool withIndex = true, bool withChunk = true) {
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        // Leaving out the index or the chunk part lets tests provoke the server's validation of a
        // malformed upload.
        if (withIndex) {
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QByteArray(R"(form-data; name="index")"));
            part.setBody(index);
            multi->append(part);
        }
        if (withChunk) {
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QByteArray(R"(form-data; name="chunk"; filename="chunk")"));
            part.setHeader(QNetworkRequest::ContentTypeHeader,
                           QByteArray("application/octet-stream"));
            part.setBody(bytes);
            multi->append(part);
        }
        QNetworkRequest request(
            QUrl(_base + u"/api/v1/files/upload/"_s + uploadUuid + u"/chunk"_s));
        if (_tls)
            request.setSslConfiguration(*_tls);
        request.setRawHeader("Accept", "application/json");
        // Unlike `send`, the token is always sent; an empty one becomes "Bearer ".
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply* reply = _nam.post(request, multi);
        multi->setParent(reply);
        return finish(reply);
    }

    // Waits for the reply, then aborts it and records `TimeoutError` if it is still running. The
    // status, body and headers are read in both cases. A status of 0 means no HTTP status line
    // arrived, because `toInt` of an invalid attribute gives 0.
    Reply finish(QNetworkReply* reply, int timeoutMs = 30000) {
        const bool done = waitFor([reply] { return reply->isFinished(); }, timeoutMs);
        Reply out;
        if (!done) {
            reply->abort();
            out.error = QNetworkReply::TimeoutError;
        } else {
            out.error = reply->error();
        }
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.headers = reply->rawHeaderPairs();
        // `deleteLater` rather than `delete`, since the reply may still be inside its own signal
        // processing; it goes at the next event-loop pass.
        reply->deleteLater();
        return out;
    }

    // Gives tests access to the same manager for requests these helpers do not build.
    QNetworkAccessManager& nam() { return _nam; }

private:
    QString _base;
    // Empty means Qt's default TLS configuration for https bases.
    std::optional<QSslConfiguration> _tls;
    QNetworkAccessManager _nam;
};

// Sends one raw request and collects everything the server writes until it closes the
// connection or `timeoutMs` passes.
struct RawExchange {
    QByteArray received;
    bool closedByServer = false;
};

// Opens its own socket to 127.0.0.1. If no connection is made within 5 s, it returns an empty
// exchange with `closedByServer` false.
inline RawExchange rawRequest(quint16 port, const QByteArray& request, int timeoutMs = 5000) {
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, port);
    RawExchange out;
    if (!socket.waitForConnected(5000))
        return out;
    socket.write(request);
    QElapsedTimer clock;
    clock.start();
    // Reads in 10 ms rounds of the event loop. The loop stops early only when the socket is
    // unconnected; on timeout `closedByServer` stays false.
    while (clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        out.received += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            out.closedByServer = true;
            break;
        }
    }
    // Picks up bytes that arrived together with the close.
    out.received += socket.readAll();
    return out;
}

// A Pusher-protocol client that keeps every decoded frame.
class PusherSocket {
public:
    // `tls`: the TLS settings of a wss address.
    explicit PusherSocket(const QString& url, std::optional<QSslConfiguration> tls = {})
        : _socket(std::make_unique<QWebSocket>()) {
        // Set before `open` so the handshake uses these settings.
        if (tls)
            _socket->setSslConfiguration(*tls);
        QObject::connect(_socket.get(), &QWebSocket::textMessageReceived,
                         [this](const QString& text) {
                             // Every text frame is parsed and queued. A frame that is not a JSON
                             // object is queued as an empty object.
                             _frames.append(QJsonDocument::fromJson(text.toUtf8()).object());
                         });
        QObject::connect(_socket.get(), &QWebSocket::disconnected, [this] {
            _closed = true;
            // The close code is read inside the disconnect handler, while the socket still holds
            // it.
            _closeCode = int(_socket->closeCode());
        });
        _socket->open(QUrl(url));
    }

    // Uses "wss" when the server's base URL is https and "ws" otherwise. An empty `key` falls back
    // to the server's app key. The query carries the Pusher client parameters (protocol 7).
    static QString url(const DevServer& server, const QString& key = {}) {
        return u"%1://127.0.0.1:%2/app/%3?protocol=7&client=qt-test&version=1.0&flash=false"_s
            .arg(server.baseUrl().startsWith(u"https:"_s) ? u"wss"_s : u"ws"_s)
            .arg(server.wsPort())
            .arg(key.isEmpty() ? server.appKey() : key);
    }

    // Waits for the next frame with this event (and channel, when given), dropping
    // nothing: frames before it stay queued for later waits.
    std::optional<QJsonObject> waitEvent(const QString& event, const QString& channel = {},
                                         int timeoutMs = 10000) {
        // Scans the queue oldest first and removes only the first match. Later matching frames
        // stay for the next wait.
        std::optional<QJsonObject> found;
        waitFor(
            [&] {
                for (qsizetype i = 0; i < _frames.size(); ++i) {
                    const auto& f = _frames[i];
                    if (f.value(u"event"_s).toString() == event &&
                        (channel.isEmpty() || f.value(u"channel"_s).toString() == channel)) {
                        found = f;
                        _frames.removeAt(i);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        // Empty when no matching frame arrived within `timeoutMs`.
        return found;
    }

    // The "data" of a frame, decoded from its JSON text.
    static QJsonObject dataOf(const QJsonObject& frame) {
        const auto d = frame.value(u"data"_s);
        // The Pusher protocol usually sends "data" as a JSON-encoded string, but an object is
        // taken as it is. Anything else gives an empty object.
        return d.isString() ? QJsonDocument::fromJson(d.toString().toUtf8()).object()
                            : d.toObject();
    }

    QString connect() {
        const auto established = waitEvent(u"pusher:connection_established"_s);
        // Returns an empty string when the connection is not established within the default 10 s.
        return established ? dataOf(*established).value(u"socket_id"_s).toString() : QString();
    }

    void send(const QJsonObject& message) {
        _socket->sendTextMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }

    void subscribe(const QString& channel, const QJsonObject& auth) {
        // `auth` is the JSON of a channel authorisation reply. "channel_data" is copied only when
        // that reply has it.
        QJsonObject data{{u"channel"_s, channel}, {u"auth"_s, auth.value(u"auth"_s)}};
        if (auth.contains(u"channel_data"_s))
            data.insert(u"channel_data"_s, auth.value(u"channel_data"_s));
        send(QJsonObject{{u"event"_s, u"pusher:subscribe"_s}, {u"data"_s, data}});
    }

    bool waitClosed(int timeoutMs = 10000) {
        return waitFor([this] { return _closed; }, timeoutMs);
    }

    // Returned by reference so tests can inspect or clear the queue directly.
    QList<QJsonObject>& frames() { return _frames; }
    bool closed() const { return _closed; }
    int closeCode() const { return _closeCode; }
    QWebSocket& socket() { return *_socket; }

private:
    // The lambdas connected in the constructor capture `this`. The socket is owned here and
    // destroyed with the object, which also ends those connections.
    std::unique_ptr<QWebSocket> _socket;
    QList<QJsonObject> _frames;
    bool _closed = false;
    int _closeCode = 0;
};

// Base of the tests that run a reference server for each test function, with an HTTP client
// for it.
class ServerTest : public QObject {
protected:
    std::unique_ptr<DevServer> _server;
    std::unique_ptr<Http> _http;

    // Starts a new server in place of the one before (if any).
    void startServer(ServerOptions options = {}) {
        // The client is rebuilt after the new server starts, because it copies the server's base
        // URL, which may change with a new server.
        _http.reset();
        _server = std::make_unique<DevServer>(options);
        QString error;
        // On failure `QVERIFY2` returns from this helper and leaves `_http` null. Callers check
        // `QTest::currentTestFailed()` before going on.
        QVERIFY2(_server->start(&error), qPrintable(error));
        _http = std::make_unique<Http>(*_server);
    }
    void stopServer() {
        // Drops the client before the server it talks to.
        _http.reset();
        _server.reset();
    }
};

} // namespace ondrel::devserver::testing
