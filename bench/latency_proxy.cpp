// A TCP proxy that holds every piece of data for a set time in each direction, to play a
// distant server on loopback: with --delay-ms 10 a request and its reply take 20 ms more
// than they would directly (one round trip). Bytes keep their order; nothing is dropped.
//
// latency_proxy --target HOST:PORT --delay-ms N [--port P]
// Prints "proxy en 127.0.0.1:P" once listening, then "conexión N" for every connection
// accepted, so that a script can count how many connections a client opened.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <deque>

namespace {

constexpr qint64 kReadBlock = 1 << 20;
// Reading from one side stops while this much waits for the other side.
constexpr qint64 kHighWater = 16 << 20;

QElapsedTimer g_clock;

// One direction of a connection: what `from` sends reaches `to` `delayMs` later.
class Lane : public QObject {
public:
    Lane(QTcpSocket* from, QTcpSocket* to, int delayMs, QObject* parent)
        : QObject(parent), _from(from), _to(to), _delayMs(delayMs) {
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        connect(&_timer, &QTimer::timeout, this, &Lane::deliver);
        connect(from, &QTcpSocket::readyRead, this, &Lane::take);
        connect(to, &QTcpSocket::bytesWritten, this, &Lane::take);
    }

    bool drained() const { return _queue.empty() && _from->bytesAvailable() == 0; }
    std::function<void()> onDrained;

    void take() {
        while (_from->bytesAvailable() > 0 && _waiting + _to->bytesToWrite() < kHighWater) {
            QByteArray bytes = _from->read(kReadBlock);
            if (bytes.isEmpty())
                break;
            _waiting += bytes.size();
            _queue.push_back({g_clock.elapsed() + _delayMs, std::move(bytes)});
        }
        schedule();
    }

private:
    struct Piece {
        qint64 dueMs;
        QByteArray bytes;
    };

    void schedule() {
        if (_queue.empty() || _timer.isActive())
            return;
        _timer.start(int(std::max<qint64>(0, _queue.front().dueMs - g_clock.elapsed())));
    }

    void deliver() {
        const qint64 now = g_clock.elapsed();
        while (!_queue.empty() && _queue.front().dueMs <= now) {
            _waiting -= _queue.front().bytes.size();
            _to->write(_queue.front().bytes);
            _queue.pop_front();
        }
        schedule();
        if (drained() && onDrained)
            onDrained();
    }

    QTcpSocket* _from;
    QTcpSocket* _to;
    int _delayMs;
    QTimer _timer;
    std::deque<Piece> _queue;
    qint64 _waiting = 0;
};

// Both directions of one client connection; closes one side once the other has closed
// and everything it sent was delivered.
class Link : public QObject {
public:
    Link(QTcpSocket* client, const QHostAddress& host, quint16 port, int delayMs)
        : _client(client), _server(new QTcpSocket(this)) {
        client->setParent(this);
        client->setReadBufferSize(kReadBlock);
        _server->setReadBufferSize(kReadBlock);
        _up = new Lane(client, _server, delayMs, this);
        _down = new Lane(_server, client, delayMs, this);
        connect(client, &QTcpSocket::disconnected, this,
                [this] { closeWhenDrained(_up, _server); });
        connect(_server, &QTcpSocket::disconnected, this,
                [this] { closeWhenDrained(_down, _client); });
        connect(client, &QTcpSocket::errorOccurred, this,
                [this] { closeWhenDrained(_up, _server); });
        connect(_server, &QTcpSocket::errorOccurred, this,
                [this] { closeWhenDrained(_down, _client); });
        _server->connectToHost(host, port);
    }

private:
    void closeWhenDrained(Lane* lane, QTcpSocket* other) {
        lane->take();
        auto finish = [this, other] {
            other->disconnectFromHost();
            if (_client->state() == QAbstractSocket::UnconnectedState &&
                _server->state() == QAbstractSocket::UnconnectedState)
                deleteLater();
            else
                QTimer::singleShot(1000, this, &QObject::deleteLater);
        };
        if (lane->drained())
            finish();
        else
            lane->onDrained = finish;
    }

    QTcpSocket* _client;
    QTcpSocket* _server;
    Lane* _up = nullptr;
    Lane* _down = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Proxy TCP con retardo"));
    parser.addHelpOption();
    const QCommandLineOption target(QStringLiteral("target"), QStringLiteral("Destino."),
                                    QStringLiteral("HOST:PORT"));
    const QCommandLineOption delay(QStringLiteral("delay-ms"),
                                   QStringLiteral("Retardo en cada sentido (ms)."),
                                   QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Puerto de escucha."),
                                  QStringLiteral("PORT"), QStringLiteral("0"));
    parser.addOptions({target, delay, port});
    parser.process(app);
    const QStringList hostPort = parser.value(target).split(QLatin1Char(':'));
    if (hostPort.size() != 2) {
        std::fprintf(stderr, "latency_proxy: --target HOST:PORT\n");
        return 2;
    }
    const QHostAddress host(hostPort[0]);
    const auto targetPort = quint16(hostPort[1].toUInt());
    const int delayMs = parser.value(delay).toInt();
    g_clock.start();

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, quint16(parser.value(port).toUInt()))) {
        std::fprintf(stderr, "latency_proxy: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* client = server.nextPendingConnection()) {
            std::printf("conexión %d\n", ++connections);
            std::fflush(stdout);
            new Link(client, host, targetPort, delayMs);
        }
    });
    std::printf("proxy en 127.0.0.1:%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}
