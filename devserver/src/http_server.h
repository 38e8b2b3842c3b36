// HTTP/1.1 front end on Qt HttpServer. Parsing is QAbstractHttpServer's; replies are
// written straight onto the connection so that a reply can be late, cut short, dropped
// or streamed from a file, and every request is recorded as it arrived.
#pragma once

#include <devserver/dev_server.h>

#include <QHostAddress>
#include <QJsonValue>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QtHttpServer/QAbstractHttpServer>

#include <functional>

namespace ondrel::devserver {

struct HttpRequest {
    QByteArray method;
    QString path;
    QByteArray rawQuery;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    // Query items decoded as an HTML form does ('+' is a space), in order.
    QList<std::pair<QString, QString>> queryItems() const;
    std::optional<QString> queryValue(const QString& key) const;
};

struct HttpReply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QString filePath; // when set, the body is streamed from this file
    qint64 fileSize = 0;

    static HttpReply json(int status, const QJsonValue& value);
    static HttpReply data(int status, const QJsonValue& value); // {"data": value}
    static HttpReply message(int status, const QString& message);
};

using ReplyFn = std::function<void(HttpReply)>;
using RequestHandler = std::function<void(const HttpRequest&, ReplyFn)>;

// Requests and faults outlive a restart of the front end.
struct WireState {
    bool record = true;
    QList<RecordedRequest> requests;
    struct Entry {
        QByteArray method;
        QString path;
        Fault fault;
    };
    QList<Entry> faults;

    std::optional<Fault> takeFault(const QByteArray& method, const QString& path);

    // Requests kept by a `hold` fault, each served when released.
    QList<std::function<void()>> held;
    std::function<void()> onHeld;
};

class HttpFrontend : public QAbstractHttpServer {
    Q_OBJECT
public:
    HttpFrontend(WireState* wire, RequestHandler handler, QObject* parent = nullptr);
    ~HttpFrontend() override;

    // With `tls`, every connection speaks HTTPS with that certificate.
    bool listenOn(const QHostAddress& address, quint16 port,
                  const std::optional<QSslConfiguration>& tls, QString* error);
    quint16 port() const { return _port; }
    void abortConnections();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    enum class Mode { Normal, CutShort, Drop };
    // How a reply goes onto the connection.
    struct Delivery {
        Mode mode = Mode::Normal;
        int dripMs = 0; // > 0: the body `dripBytes` bytes at a time, this far apart
        int dripBytes = 1;
    };
    void serve(const HttpRequest& request, QPointer<QTcpSocket> socket, std::optional<Fault> fault);
    static HttpReply injectedReply(const Fault& fault);
    static void write(QTcpSocket* socket, const HttpReply& reply, bool keepAlive,
                      Delivery delivery);

    WireState* _wire;
    RequestHandler _handler;
    quint16 _port = 0;
};

} // namespace ondrel::devserver
