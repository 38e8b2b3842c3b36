/*
 * Serves HTTP/1.1 on top of Qt's QAbstractHttpServer, writing every response by hand rather than
 * through Qt's responder. Each request is copied into an HttpRequest, recorded in the shared
 * WireState when recording is on, and checked against injected faults. It is then handed to the
 * handler, whose reply is written raw. Faults can hold, delay or hang a request, replace its
 * reply, cut the body short, drop the connection or drip the body out slowly. File-backed and
 * dripped bodies go through BodyStreamer, which paces writes by how much the socket still has
 * queued.
 */
#include "http_server.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QtHttpServer/QHttpServerRequest>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

namespace {

// Recorded bodies are cut to 1 MiB, while bodySize keeps the full length.
constexpr qint64 kRecordedBodyLimit = 1 << 20;
constexpr qint64 kStreamBlock = 1 << 20;
// Streaming pauses while more than 4 MiB wait in the socket, and blocks are 1 MiB.
constexpr qint64 kStreamHighWater = 4 << 20;

QByteArray methodName(QHttpServerRequest::Method m) {
    switch (m) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    case QHttpServerRequest::Method::Connect:
        return "CONNECT";
    case QHttpServerRequest::Method::Trace:
        return "TRACE";
    default:
        return "UNKNOWN";
    }
}

// Codes not listed get the generic "Status". For example, 418 goes out as "418 Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Content";
    case 423:
        return "Locked";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

// Sends a body (a stored file, or bytes) up to `limit` bytes: in blocks as the connection
// drains, or, with `dripMs`, `dripBytes` bytes every `dripMs` milliseconds.
class BodyStreamer : public QObject {
public:
    // Parented to the socket, so it is destroyed with the socket. When dripping, a block is
    // dripBytes, at least 1. If the source cannot be opened, the connection is aborted, since the
    // headers already promised a Content-Length.
    BodyStreamer(QTcpSocket* socket, std::unique_ptr<QIODevice> source, qint64 limit,
                 bool closeAfter, int dripMs, int dripBytes)
        : QObject(socket), _socket(socket), _source(std::move(source)), _remaining(limit),
          _closeAfter(closeAfter), _block(dripMs > 0 ? std::max(1, dripBytes) : kStreamBlock) {
        if (!_source->open(QIODevice::ReadOnly)) {
            _socket->abort();
            return;
        }
        // Dripping sends one block per tick, still subject to the high-water check.
        if (dripMs > 0) {
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this] { send(1); });
            timer->start(dripMs);
        } else {
            // In drained mode, each write completion triggers a refill.
            connect(socket, &QTcpSocket::bytesWritten, this, [this] { send(-1); });
            // Over TLS the bytes leave when they are encrypted and again when sent.
            if (auto* tls = qobject_cast<QSslSocket*>(socket))
                connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] { send(-1); });
            // Sends the first blocks at once, since no write signal has fired yet.
            send(-1);
        }
    }

private:
    // Sends `blocks` blocks (-1: as many as the connection takes without piling up).
    void send(int blocks) {
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            deleteLater(); // the other end is gone
            return;
        }
        // For example, with 10 MiB to send and nothing queued, four 1 MiB blocks go out before the
        // 4 MiB mark stops the loop. The rest follows on later write signals.
        while (_remaining > 0 && blocks != 0 && pending() < kStreamHighWater) {
            const QByteArray block = _source->read(std::min(_remaining, _block));
            // The source ended before the promised length was reached. Aborting makes the client
            // see a cut connection.
            if (block.isEmpty()) {
                _socket->abort();
                return;
            }
            _remaining -= block.size();
            _socket->write(block);
            --blocks;
        }
        // Disconnecting the signals stops further send() calls before the object is deleted.
        if (_remaining == 0) {
            disconnect(_socket, nullptr, this, nullptr);
            if (_closeAfter)
                _socket->disconnectFromHost();
            deleteLater();
        }
    }

    // What waits to be sent: over TLS, what waits to be encrypted and what was.
    qint64 pending() const {
        const auto* tls = qobject_cast<const QSslSocket*>(_socket);
        return _socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
    }

    QTcpSocket* _socket;
    std::unique_ptr<QIODevice> _source;
    qint64 _remaining;
    bool _closeAfter;
    qint64 _block;
};

} // namespace

// Compares names case-insensitively and returns the first match, or empty bytes when the header is
// absent.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// Empty parts are skipped, and a part without '=' gets an empty value. '+' becomes a space before
// percent-decoding, so "a=1+2&b&c=%2B" gives (a,"1 2"), (b,""), (c,"+").
QList<std::pair<QString, QString>> HttpRequest::queryItems() const {
    QList<std::pair<QString, QString>> out;
    for (const QByteArray& part : rawQuery.split('&')) {
        if (part.isEmpty())
            continue;
        const qsizetype eq = part.indexOf('=');
        QByteArray key = eq < 0 ? part : part.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        key.replace('+', ' ');
        value.replace('+', ' ');
        out.append({QUrl::fromPercentEncoding(key), QUrl::fromPercentEncoding(value)});
    }
    return out;
}

// Returns the first occurrence of the key.
std::optional<QString> HttpRequest::queryValue(const QString& key) const {
    for (const auto& [k, v] : queryItems())
        if (k == key)
            return v;
    return std::nullopt;
}

HttpReply HttpReply::json(int status, const QJsonValue& value) {
    HttpReply r;
    r.status = status;
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

// Wraps the value as {"data": value}.
HttpReply HttpReply::data(int status, const QJsonValue& value) {
    return json(status, QJsonObject{{u"data"_s, value}});
}

HttpReply HttpReply::message(int status, const QString& message) {
    return json(status, QJsonObject{{u"message"_s, message}});
}

std::optional<Fault> WireState::takeFault(const QByteArray& method, const QString& path) {
    for (qsizetype i = 0; i < faults.size(); ++i) {
        auto& e = faults[i];
        const bool methodMatches =
            e.method == "*" || e.method.compare(method, Qt::CaseInsensitive) == 0;
        const qsizetype star = e.path.indexOf(u'*');
        const bool pathMatches = star < 0 ? path == e.path
                                          : path.size() >= e.path.size() - 1 &&
                                                path.startsWith(e.path.left(star)) &&
                                                path.endsWith(QStringView(e.path).mid(star + 1));
        if (!methodMatches || !pathMatches)
            continue;
        Fault f = e.fault;
        // A positive count is decremented, and the entry is removed when it reaches zero. The
        // returned copy is taken beforehand. Entries with other counts never expire.
        if (e.fault.times > 0 && --e.fault.times == 0)
            faults.removeAt(i);
        return f;
    }
    return std::nullopt;
}

HttpFrontend::HttpFrontend(WireState* wire, RequestHandler handler, QObject* parent)
    : QAbstractHttpServer(parent), _wire(wire), _handler(std::move(handler)) {}

HttpFrontend::~HttpFrontend() {
    abortConnections();
}

// Uses a TLS server when a configuration is given. The listener is deleted on failure. A requested
// port of 0 is read back as the bound one.
bool HttpFrontend::listenOn(const QHostAddress& address, quint16 port,
                            const std::optional<QSslConfiguration>& tls, QString* error) {
    QTcpServer* tcp = nullptr;
    if (tls) {
        auto* secure = new QSslServer(this);
        secure->setSslConfiguration(*tls);
        tcp = secure;
    } else {
        tcp = new QTcpServer(this);
    }
    if (!tcp->listen(address, port)) {
        if (error)
            *error = u"HTTP %1:%2: %3"_s.arg(address.toString()).arg(port).arg(tcp->errorString());
        delete tcp;
        return false;
    }
    _port = tcp->serverPort();
    bind(tcp);
    return true;
}

// Closes each listener and aborts the sockets owned by it, so no reply is sent after destruction.
void HttpFrontend::abortConnections() {
    for (QTcpServer* server : servers()) {
        server->close();
        for (QTcpSocket* socket : server->findChildren<QTcpSocket*>())
            socket->abort();
    }
}

// Always returns true, marking every request as handled here.
bool HttpFrontend::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpRequest r;
    r.method = methodName(request.method());
    r.path = request.url().path();
    // The query is kept percent-encoded, so queryItems() decodes it exactly once.
    r.rawQuery = request.url().query(QUrl::FullyEncoded).toLatin1();
    for (const auto& h : request.headers())
        r.headers.append({h.first, h.second});
    r.body = request.body();

    if (_wire->record) {
        RecordedRequest rec;
        rec.method = r.method;
        rec.path = r.path;
        rec.rawQuery = r.rawQuery;
        rec.headers = r.headers;
        rec.body = r.body.left(kRecordedBodyLimit);
        rec.bodySize = r.body.size();
        _wire->requests.append(rec);
    }

    // Faulted requests are recorded too, because the fault lookup comes after recording.
    serve(r, socket, _wire->takeFault(r.method, r.path));
    return true;
}

void HttpFrontend::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    write(socket, HttpReply::message(404, u"Ruta no encontrada"_s), true, {});
}

// The connection is kept alive unless the client sent "Connection: close", compared
// case-insensitively. The socket is held as a QPointer so that a late reply to a closed connection
// is dropped.
void HttpFrontend::serve(const HttpRequest& request, QPointer<QTcpSocket> socket,
                         std::optional<Fault> fault) {
    const bool keepAlive = request.header("Connection").toLower() != "close";
    auto proceed = [this, request, socket, fault, keepAlive] {
        // A hang fault leaves the request without any reply.
        if (fault && fault->hang)
            return;
        Delivery delivery;
        if (fault) {
            delivery.mode = fault->cutShort           ? Mode::CutShort
                            : fault->dropAfterServing ? Mode::Drop
                                                      : Mode::Normal;
            delivery.dripMs = fault->dripMs;
            delivery.dripBytes = fault->dripBytes;
        }
        // A fault with a status replaces the handler's reply. That reply keeps the drip settings
        // but is never cut short or dropped.
        if (fault && fault->status != 0) {
            if (socket)
                write(socket, injectedReply(*fault), keepAlive,
                      {Mode::Normal, delivery.dripMs, delivery.dripBytes});
            return;
        }
        _handler(request, [socket, keepAlive, delivery](HttpReply reply) {
            if (socket)
                write(socket, reply, keepAlive, delivery);
        });
    };
    // A hold takes precedence over a delay. The parked closure checks the frontend still exists
    // before serving, since it is released from DevServer.
    if (fault && fault->hold) {
        _wire->held.append([self = QPointer<HttpFrontend>(this), proceed] {
            if (self)
                proceed();
        });
        if (_wire->onHeld)
            _wire->onHeld();
    } else if (fault && fault->delayMs > 0) {
        // The timer is tied to the frontend, so a delayed request is not served after the frontend
        // is gone.
        QTimer::singleShot(fault->delayMs, this, proceed);
    } else {
        proceed();
    }
}

// A null fault body gives a default: an HTML link page for redirects, or a JSON message otherwise.
// A body that is empty but not null is sent as empty. The content type follows the same choice
// unless the fault sets one.
HttpReply HttpFrontend::injectedReply(const Fault& fault) {
    HttpReply reply;
    reply.status = fault.status;
    const bool redirect = !fault.location.isEmpty();
    if (redirect)
        reply.headers.append({"Location", fault.location});
    if (!fault.body.isNull()) {
        reply.body = fault.body;
    } else if (redirect) {
        const QByteArray href = QString::fromUtf8(fault.location).toHtmlEscaped().toUtf8();
        reply.body = "<html><head><title>" + QByteArray::number(fault.status) + ' ' +
                     reasonPhrase(fault.status) + "</title></head><body><a href=\"" + href + "\">" +
                     href + "</a></body></html>\n";
    } else {
        reply.body = R"({"message":"Fallo inyectado"})";
    }
    reply.contentType = !fault.contentType.isEmpty()      ? fault.contentType
                        : redirect && fault.body.isNull() ? QByteArray("text/html; charset=utf-8")
                                                          : QByteArray("application/json");
    return reply;
}

// Drop aborts before any byte is sent. Content-Length always carries the full length, so CutShort
// sends half of it and then closes. For example, a 1001-byte body sends 500 bytes.
void HttpFrontend::write(QTcpSocket* socket, const HttpReply& reply, bool keepAlive,
                         Delivery delivery) {
    const Mode mode = delivery.mode;
    if (mode == Mode::Drop) {
        socket->abort();
        return;
    }
    const bool streamed = !reply.filePath.isEmpty();
    const qint64 length = streamed ? reply.fileSize : reply.body.size();
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (!keepAlive)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);

    const qint64 sent = mode == Mode::CutShort ? length / 2 : length;
    const bool closeAfter = mode == Mode::CutShort || !keepAlive;
    // Files and dripped bodies are streamed. With nothing to send, only the headers go out.
    if (sent > 0 && (streamed || delivery.dripMs > 0)) {
        std::unique_ptr<QIODevice> source;
        if (streamed) {
            source = std::make_unique<QFile>(reply.filePath);
        } else {
            auto buffer = std::make_unique<QBuffer>();
            buffer->setData(reply.body);
            source = std::move(buffer);
        }
        new BodyStreamer(socket, std::move(source), sent, closeAfter, delivery.dripMs,
                         delivery.dripBytes);
        return;
    }
    if (!streamed)
        socket->write(reply.body.constData(), sent);
    // Flushes before disconnecting so the headers and body leave before the close.
    if (closeAfter) {
        socket->flush();
        socket->disconnectFromHost();
    }
}

} // namespace ondrel::devserver
