#include "http_server.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QtHttpServer/QHttpServerRequest>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

namespace {

constexpr qint64 kRecordedBodyLimit = 1 << 20;
constexpr qint64 kStreamBlock = 1 << 20;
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

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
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

// Sends a stored file in blocks as the connection drains, up to `limit` bytes.
class FileStreamer : public QObject {
public:
    FileStreamer(QTcpSocket* socket, const QString& path, qint64 limit, bool closeAfter)
        : QObject(socket), _socket(socket), _file(path), _remaining(limit),
          _closeAfter(closeAfter) {
        if (!_file.open(QIODevice::ReadOnly)) {
            _socket->abort();
            return;
        }
        connect(socket, &QTcpSocket::bytesWritten, this, &FileStreamer::pump);
        pump();
    }

private:
    void pump() {
        while (_remaining > 0 && _socket->bytesToWrite() < kStreamHighWater) {
            const QByteArray block = _file.read(std::min(_remaining, kStreamBlock));
            if (block.isEmpty()) {
                _socket->abort();
                return;
            }
            _remaining -= block.size();
            _socket->write(block);
        }
        if (_remaining == 0) {
            disconnect(_socket, nullptr, this, nullptr);
            if (_closeAfter)
                _socket->disconnectFromHost();
            deleteLater();
        }
    }

    QTcpSocket* _socket;
    QFile _file;
    qint64 _remaining;
    bool _closeAfter;
};

} // namespace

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

bool HttpFrontend::listenOn(const QHostAddress& address, quint16 port, QString* error) {
    auto* tcp = new QTcpServer(this);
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

void HttpFrontend::abortConnections() {
    for (QTcpServer* server : servers()) {
        server->close();
        for (QTcpSocket* socket : server->findChildren<QTcpSocket*>())
            socket->abort();
    }
}

bool HttpFrontend::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    HttpRequest r;
    r.method = methodName(request.method());
    r.path = request.url().path();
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

    serve(r, socket, _wire->takeFault(r.method, r.path));
    return true;
}

void HttpFrontend::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    write(socket, HttpReply::message(404, u"Ruta no encontrada"_s), true, Mode::Normal);
}

void HttpFrontend::serve(const HttpRequest& request, QPointer<QTcpSocket> socket,
                         std::optional<Fault> fault) {
    const bool keepAlive = request.header("Connection").toLower() != "close";
    auto proceed = [this, request, socket, fault, keepAlive] {
        if (fault && fault->hang)
            return;
        if (fault && fault->status != 0) {
            HttpReply reply;
            reply.status = fault->status;
            reply.body =
                fault->body.isNull() ? QByteArray(R"({"message":"Fallo inyectado"})") : fault->body;
            if (socket)
                write(socket, reply, keepAlive, Mode::Normal);
            return;
        }
        const Mode mode = !fault                    ? Mode::Normal
                          : fault->cutShort         ? Mode::CutShort
                          : fault->dropAfterServing ? Mode::Drop
                                                    : Mode::Normal;
        _handler(request, [socket, keepAlive, mode](HttpReply reply) {
            if (socket)
                write(socket, reply, keepAlive, mode);
        });
    };
    if (fault && fault->hold) {
        _wire->held.append([self = QPointer<HttpFrontend>(this), proceed] {
            if (self)
                proceed();
        });
        if (_wire->onHeld)
            _wire->onHeld();
    } else if (fault && fault->delayMs > 0) {
        QTimer::singleShot(fault->delayMs, this, proceed);
    } else {
        proceed();
    }
}

void HttpFrontend::write(QTcpSocket* socket, const HttpReply& reply, bool keepAlive, Mode mode) {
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
    if (streamed) {
        if (sent > 0) {
            new FileStreamer(socket, reply.filePath, sent, closeAfter);
            return;
        }
    } else {
        socket->write(reply.body.constData(), sent);
    }
    if (closeAfter) {
        socket->flush();
        socket->disconnectFromHost();
    }
}

} // namespace ondrel::devserver
