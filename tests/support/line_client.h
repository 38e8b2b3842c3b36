#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QString>
#include <QTest>

namespace ondrel::testing {

// A client of the socket; every wait spins the event loop, so the server in this thread runs.
class LineClient {
public:
    explicit LineClient(const QString& path) { socket.connectToServer(path); }
    bool connected() {
        return QTest::qWaitFor([this] { return socket.state() == QLocalSocket::ConnectedState; },
                               5000);
    }
    QByteArray ask(const QByteArray& line) {
        socket.write(line + '\n');
        return next();
    }
    // The next line the server writes, without its "\n"; empty when none comes.
    QByteArray next(int ms = 5000) {
        if (!QTest::qWaitFor([this] { return socket.canReadLine(); }, ms))
            return {};
        return socket.readLine().chopped(1);
    }
    bool closedByServer() {
        return QTest::qWaitFor([this] { return socket.state() == QLocalSocket::UnconnectedState; },
                               5000);
    }
    QLocalSocket socket;
};

} // namespace ondrel::testing
