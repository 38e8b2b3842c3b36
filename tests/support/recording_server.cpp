/*
 * Answers each HTTP request with a reply the test programmed, and records the request before
 * answering. handleRequest copies the method, the decoded and the encoded path, the encoded query,
 * the headers and the body into the public requests list. It then looks up a reply by method plus
 * path-and-query, then by method plus path, and finally falls back to the default set through
 * otherwise. The reply goes out as a raw HTTP/1.1 response on the socket: whole, cut in half, one
 * byte at a time, or not at all, as its flags ask.
 */
#include "recording_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace ondrel::testing {

namespace {
// Maps the request method to the text that routes are keyed by; a method not listed becomes
// "OTHER", so a route for it must be programmed with that text.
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
    default:
        return "OTHER";
    }
}

// A status without an entry still gets the phrase "Status", so the status line always has a code
// and a phrase.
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
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}
} // namespace

// Scans in arrival order, so with a repeated header the first value wins; an absent header and an
// empty one both give an empty array, which hasHeader tells apart.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Port 0 lets the system pick a free loopback port; baseUrl is built from the port kept here.
RecordingServer::RecordingServer() {
    _port = listen(QHostAddress::LocalHost, 0);
}

QString RecordingServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

void RecordingServer::on(const QByteArray& method, const QString& path, CannedReply reply) {
    _routes.insert({method, path}, std::move(reply));
}

bool RecordingServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    RecordedRequest recorded;
    recorded.method = methodName(request.method());
    recorded.path = request.url().path();
    recorded.rawPath = request.url().path(QUrl::FullyEncoded).toLatin1();
    recorded.rawQuery = request.url().query(QUrl::FullyEncoded).toLatin1();
    recorded.headers = request.headers();
    recorded.body = request.body();
    // The request is recorded before any lookup, so even a hanging or cut reply shows up in
    // requests.
    requests.append(recorded);

    // A route programmed with its query ("/api/v1/sync/changes?since=1&limit=500") first.
    const QString withQuery =
        recorded.path + QLatin1Char('?') + QString::fromLatin1(recorded.rawQuery);
    // For GET /api/v1/sync/changes?since=1&limit=500 the key with the query is tried first, then
    // "/api/v1/sync/changes", then the default; the query is compared in its percent-encoded form.
    const CannedReply canned = _routes.contains({recorded.method, withQuery})
                                   ? _routes.value({recorded.method, withQuery})
                                   : _routes.value({recorded.method, recorded.path}, _default);
    // Nothing is written, so the client waits until its own timeout.
    if (canned.hang)
        return true;
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(canned.status) + ' ' + reasonPhrase(canned.status) +
        "\r\nContent-Type: " + canned.contentType +
        "\r\nContent-Length: " + QByteArray::number(canned.body.size()) +
        (canned.location.isEmpty() ? QByteArray() : "\r\nLocation: " + canned.location) +
        "\r\nConnection: keep-alive\r\n\r\n";
    // The head goes out at once; a timer owned by the socket then sends one body byte per tick,
    // and the QPointer stops it if the socket is gone. A 13-byte body at 100 ms takes about 1.3 s.
    if (canned.dripMs > 0) {
        socket->write(head);
        auto* timer = new QTimer(socket);
        QPointer<QTcpSocket> guard(socket);
        auto sent = std::make_shared<qsizetype>(0);
        const QByteArray body = canned.body;
        QObject::connect(timer, &QTimer::timeout, socket, [guard, timer, sent, body] {
            if (!guard || *sent >= body.size()) {
                timer->stop();
                return;
            }
            guard->write(body.mid(*sent, 1));
            ++*sent;
        });
        timer->start(canned.dripMs);
        return true;
    }
    if (canned.cutShort || canned.stall) {
        // Content-Length announces the whole body while only the first half is written: for a
        // 13-byte body, 6 bytes go.
        socket->write(head + canned.body.left(canned.body.size() / 2));
        if (canned.cutShort)
            socket->disconnectFromHost();
        return true;
    }
    socket->write(head + canned.body);
    return true;
}

// Forwarded so that a request reaching here is recorded and answered like any other.
void RecordingServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    handleRequest(request, socket);
}

} // namespace ondrel::testing
