#pragma once

// Helpers shared by the API wire tests: a recording server with a client for it, run a call
// and classify how it ended, and pick out of a recorded request the headers that the program
// (not the HTTP layer) sets.

#include "api/api_client.h"
#include "api/errors.h"
#include "recording_server.h"
#include "wait.h"

#include <QByteArrayList>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QTcpServer>

#include <algorithm>
#include <memory>

namespace ondrel::testing {

// The text a format or type error of a reply starts with.
inline const QString unexpectedReply = QStringLiteral("Respuesta inesperada del servidor");

// Base of the tests against the recording server: a fresh server for each test function and a
// client that signs its calls with "Bearer t0k3n". Call startWire() from init() and
// stopWire() from cleanup().
class WireTest : public QObject {
protected:
    std::unique_ptr<RecordingServer> _server;
    std::shared_ptr<ApiClient> _api;

    void startWire() {
        _server = std::make_unique<RecordingServer>();
        _api = std::make_shared<ApiClient>(_server->baseUrl(), QStringLiteral("t0k3n"));
    }
    void stopWire() {
        _api.reset();
        _server.reset();
    }
};

// How a call ended: "ok" with its result as bytes, or the error's class and text.
struct Outcome {
    QString kind;
    QString text;
    QByteArray result;
};

inline Outcome outcomeOf(QCoro::Task<QByteArray> task) {
    try {
        return {QStringLiteral("ok"), {}, wait(std::move(task))};
    } catch (const ApiException& e) {
        return {QStringLiteral("ApiException"), e.text(), {}};
    } catch (const FormatError& e) {
        return {QStringLiteral("FormatError"), e.text(), {}};
    } catch (const TypeError& e) {
        return {QStringLiteral("TypeError"), e.text(), {}};
    } catch (const NetworkError& e) {
        return {QStringLiteral("NetworkError"), e.text(), {}};
    } catch (const TimeoutError& e) {
        return {QStringLiteral("TimeoutError"), e.text(), {}};
    } catch (const Error& e) {
        return {QStringLiteral("Error"), e.text(), {}};
    } catch (const std::exception& e) {
        return {QStringLiteral("std::exception"), QString::fromUtf8(e.what()), {}};
    }
}

// A call's result as the bytes the tests compare: JSON text, raw bytes, or nothing.
inline QCoro::Task<QByteArray> asBytes(QCoro::Task<json::bj::object> task) {
    co_return json::serialize(co_await std::move(task));
}
inline QCoro::Task<QByteArray> asBytes(QCoro::Task<json::bj::array> task) {
    co_return json::serialize(co_await std::move(task));
}
inline QCoro::Task<QByteArray> asBytes(QCoro::Task<> task) {
    co_await std::move(task);
    co_return QByteArray();
}
inline QCoro::Task<QByteArray> asBytes(QCoro::Task<QByteArray> task) {
    co_return co_await std::move(task);
}

// The headers of a request as "Name: value" lines, sorted, without those that Qt's HTTP
// layer adds on its own (host, connection handling, compression, language, agent).
inline QByteArrayList programHeaders(const RecordedRequest& request) {
    static const QByteArrayList transport = {"host", "connection", "accept-encoding",
                                             "accept-language", "user-agent"};
    QByteArrayList lines;
    for (const auto& [name, value] : request.headers)
        if (!transport.contains(name.toLower()))
            lines.append(name + ": " + value);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The text Qt's own network layer gives for a GET of `url` (to compare NetworkError with).
inline QString qtErrorText(const QUrl& url) {
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(url));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QString text = reply->errorString();
    delete reply;
    return text;
}

// A loopback address where nothing listens.
inline QString closedPortUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// Bytes that differ from position to position (and are not text), for body checks.
inline QByteArray pattern(qint64 size, int seed = 0) {
    QByteArray bytes(size, Qt::Uninitialized);
    char* out = bytes.data();
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 7 + seed + i / 251) % 256);
    return bytes;
}

} // namespace ondrel::testing
