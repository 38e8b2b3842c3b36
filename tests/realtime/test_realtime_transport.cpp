// Which transport the realtime connection uses: beside an https API it is always wss,
// whatever the server's realtime settings announce, so that nothing of the session travels
// in clear. A raw TCP listener stands in for the realtime server and keeps the first bytes
// of each connection: a TLS handshake starts with a handshake record (0x16 0x03), a
// WebSocket in clear with "GET /app/".

#include "realtime_tests.h"

#include "api/api_client.h"
#include "realtime/realtime_service.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Keeps what every connection sends first and answers nothing.
class FirstBytes : public QObject {
public:
    FirstBytes() {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                received.append(QByteArray());
                const qsizetype at = received.size() - 1;
                QObject::connect(socket, &QTcpSocket::readyRead, this,
                                 [this, socket, at] { received[at] += socket->readAll(); });
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    QList<QByteArray> received;

private:
    QTcpServer _server;
};

} // namespace

class TestRealtimeTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void encryptedApiMeansEncryptedRealtime_data() {
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("announced"); // the realtime "scheme", "" when absent
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("told"); // in the error, besides the failure itself
        const QString inClear =
            u"El servidor ofrece la conexión en tiempo real sin cifrar (%1), y con https solo "
            u"se usa cifrada (wss)"_s;
        QTest::newRow("https, the server announces ws")
            << u"https"_s << u"ws"_s << true << inClear.arg(u"ws"_s);
        QTest::newRow("https, the server announces WS")
            << u"https"_s << u"WS"_s << true << inClear.arg(u"WS"_s);
        QTest::newRow("https, no scheme announced") << u"https"_s << QString() << true << QString();
        QTest::newRow("https, wss announced") << u"https"_s << u"wss"_s << true << QString();
        QTest::newRow("http, ws announced: in clear like the API")
            << u"http"_s << u"ws"_s << false << QString();
        QTest::newRow("http, wss announced") << u"http"_s << u"wss"_s << true << QString();
    }
    void encryptedApiMeansEncryptedRealtime() {
        QFETCH(QString, api);
        QFETCH(QString, announced);
        QFETCH(bool, tls);
        QFETCH(QString, told);
        FirstBytes realtime;
        // Nothing answers on the API's port: the connection must not need it.
        auto client = std::make_shared<ApiClient>(api + u"://127.0.0.1:1"_s, u"tok-secreto"_s);
        json::bj::object settings;
        settings["host"] = "127.0.0.1";
        settings["port"] = qint64(realtime.port());
        settings["key"] = "appkey";
        if (!announced.isEmpty())
            settings["scheme"] = announced.toStdString();
        client->setRealtime(settings);
        RealtimeService service;
        RealtimeService::Timing timing;
        timing.reverb.establishTimeout = 800ms;
        timing.reverb.firstRetryDelay = 10s;
        service.setTiming(timing);

        const QString error = errorOf([&] { wait(service.connect(client, 1)); });
        QVERIFY2(!error.isEmpty(), "the stand-in never answers: the connection cannot open");
        QVERIFY2(error.contains(told), qPrintable(error));
        QTRY_VERIFY(!realtime.received.isEmpty() && !realtime.received.constFirst().isEmpty());
        const QByteArray first = realtime.received.constFirst();
        if (tls) {
            QCOMPARE(first.left(2), QByteArray("\x16\x03"));
            QVERIFY(!first.contains("GET /app/"));
        } else {
            QVERIFY2(first.startsWith("GET /app/appkey?"), first.constData());
        }
        QVERIFY(!first.contains("tok-secreto"));
    }
};

REALTIME_TEST(TestRealtimeTransport)
#include "test_realtime_transport.moc"
