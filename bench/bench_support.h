#pragma once

// Shared by the benchmarks that run whole scenarios: a meter of event-loop stalls and the
// reference server as a process of its own.

#include <QDir>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTimer>

#include <algorithm>

namespace ondrel::bench {

// The longest gap between the ticks of a 5 ms timer on the event loop.
class StallMeter {
public:
    StallMeter() {
        _timer.setInterval(5);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            _worst = std::max(_worst, now - _last);
            _last = now;
        });
    }
    void start() {
        _worst = 0;
        _clock.start();
        _last = 0;
        _timer.start();
    }
    double stopMs() {
        _timer.stop();
        return double(_worst) / 1e6;
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _worst = 0;
};

// ---- the server, one fresh process per scenario

struct Server {
    QProcess process;
    QString devserver; // the ondrel-devserver program
    QString work;      // its data goes below this folder
    QString url;
    QString data;

    Server(QString devserverProgram, QString workDir)
        : devserver(std::move(devserverProgram)), work(std::move(workDir)) {}

    bool start() {
        data = work + QStringLiteral("/server");
        QDir(data).removeRecursively();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(devserver,
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ws-port"),
                       QStringLiteral("0"), QStringLiteral("--data"), data,
                       QStringLiteral("--seed"), QStringLiteral(":/devserver/seed/test.json")});
        QByteArray out;
        const QRegularExpression rest(QStringLiteral("REST en (http://[^/\\s]+)"));
        for (int i = 0; i < 200 && url.isEmpty(); ++i) {
            process.waitForReadyRead(100);
            out += process.readAll();
            const auto m = rest.match(QString::fromUtf8(out));
            if (m.hasMatch())
                url = m.captured(1);
        }
        return !url.isEmpty();
    }
    ~Server() {
        process.terminate();
        process.waitForFinished(5000);
        QDir(data).removeRecursively();
    }
};

} // namespace ondrel::bench
