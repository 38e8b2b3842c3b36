#pragma once

// The recording server, able to hold back the replies of one route until the test lets
// them go (to answer a request after the state it was made in has changed).

#include "recording_server.h"

#include <QHttpServerRequest>
#include <QPointer>
#include <QTcpSocket>

namespace ondrel::testing {

class HoldingServer : public RecordingServer {
public:
    // POST requests to this path wait for release() while `holding` is above zero; each
    // held request counts it down.
    QString heldPath;
    int holding = 0;

    int heldCount() const { return int(_held.size()); }

    // Answers the oldest held request.
    void release(const CannedReply& canned) {
        if (_held.isEmpty())
            return;
        QPointer<QTcpSocket> socket = _held.takeFirst();
        if (!socket)
            return;
        socket->write("HTTP/1.1 " + QByteArray::number(canned.status) +
                      " Status\r\nContent-Type: " + canned.contentType +
                      "\r\nContent-Length: " + QByteArray::number(canned.body.size()) +
                      "\r\nConnection: keep-alive\r\n\r\n" + canned.body);
    }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override {
        if (holding > 0 && request.url().path() == heldPath &&
            request.method() == QHttpServerRequest::Method::Post) {
            --holding;
            RecordedRequest recorded;
            recorded.method = "POST";
            recorded.path = heldPath;
            recorded.headers = request.headers();
            recorded.body = request.body();
            requests.append(recorded);
            _held.append(socket);
            return true;
        }
        return RecordingServer::handleRequest(request, socket);
    }

private:
    QList<QPointer<QTcpSocket>> _held;
};

} // namespace ondrel::testing
