#pragma once

// A small HTTP server for wire tests: each route answers what the test programmed, and
// every request is recorded as it came over the wire.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

namespace ondrel::testing {

struct RecordedRequest {
    QByteArray method;
    QString path;       // decoded
    QByteArray rawPath; // as sent, percent-encoding kept
    QByteArray rawQuery;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name (case-insensitive), or an empty array.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

struct CannedReply {
    int status = 200;
    QByteArray body = "{\"data\":null}";
    QByteArray contentType = "application/json";
    bool hang = false;        // never answer
    bool cutShort = false;    // announce the whole body, send half of it, close the connection
    bool stall = false;       // announce the whole body, send half of it, then nothing more
    QByteArray location = {}; // sent as a Location header when set (for redirects)
    int dripMs = 0;           // send the body one byte every dripMs milliseconds
};

class RecordingServer : public QAbstractHttpServer {
public:
    RecordingServer();
    QString baseUrl() const;

    // Programs the reply for METHOD PATH ("/api/v1/folders"), or for one query of it
    // ("/api/v1/sync/changes?since=1&limit=500", which wins); later calls replace it.
    void on(const QByteArray& method, const QString& path, CannedReply reply);
    // The reply for every route not programmed.
    void otherwise(CannedReply reply) { _default = std::move(reply); }

    QList<RecordedRequest> requests;
    const RecordedRequest& last() const { return requests.constLast(); }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    quint16 _port = 0;
    QMap<QPair<QByteArray, QString>, CannedReply> _routes;
    CannedReply _default;
};

// Shorthand for a JSON reply.
inline CannedReply reply(int status, const QByteArray& body) {
    return CannedReply{status, body, "application/json", false};
}

} // namespace ondrel::testing
