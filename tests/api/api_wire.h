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
// With `direct`, the client sends its requests over its own sockets (ApiClient::setDirect)
// instead of Qt's HTTP layer: the same tests then hold both ways.
class WireTest : public QObject {
public:
    explicit WireTest(bool direct = false) : _direct(direct) {}

protected:
    const bool _direct;
    std::unique_ptr<RecordingServer> _server;
    std::shared_ptr<ApiClient> _api;

    std::shared_ptr<ApiClient> client(const QString& baseUrl) const {
        auto api = std::make_shared<ApiClient>(baseUrl, QStringLiteral("t0k3n"));
        api->setDirect(_direct);
        return api;
    }
    void startWire() {
        _server = std::make_unique<RecordingServer>();
        _api = client(_server->baseUrl());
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

// What the client made of a reply, written out as JSON with every member the type holds (in
// a fixed order), so that a table of cases can compare it as text.
json::bj::value described(const RemoteFolder& f);
json::bj::value described(const RemoteFile& f);
json::bj::value described(const ChangeEvent& e);
json::bj::value described(const AccessEntry& a);
json::bj::value described(const ShareLink& l);
json::bj::value described(const Person& p);
inline json::bj::value described(qint64 n) {
    return n;
}
inline json::bj::value described(const QString& text) {
    return json::toJson(text);
}
inline json::bj::value described(const std::optional<QString>& text) {
    return json::toJson(text);
}
inline json::bj::value described(const RemoteFolder& f) {
    json::bj::object o;
    o["id"] = f.id;
    o["name"] = json::toJson(f.name);
    o["parent_id"] = json::toJson(f.parentId);
    return o;
}
inline json::bj::value described(const RemoteFile& f) {
    json::bj::object o;
    o["id"] = f.id;
    o["uuid"] = json::toJson(f.uuid);
    o["name"] = json::toJson(f.name);
    o["size"] = f.size;
    o["mime_type"] = json::toJson(f.mimeType);
    o["hash_sha256"] = json::toJson(f.hash);
    if (f.folderKnown)
        o["folder_id"] = json::toJson(f.folderId);
    return o;
}
template <typename T> json::bj::value described(const std::vector<T>& list) {
    json::bj::array out;
    for (const T& item : list)
        out.push_back(described(item));
    return out;
}
inline json::bj::value described(const FolderListing& l) {
    json::bj::object o;
    o["folders"] = described(l.folders);
    o["files"] = described(l.files);
    return o;
}
inline json::bj::value described(const ChangeEvent& e) {
    static const char* kinds[] = {"file_changed", "file_deleted", "folder_changed",
                                  "folder_deleted"};
    json::bj::object o;
    o["id"] = e.id;
    o["kind"] = kinds[int(e.kind)];
    if (e.error)
        o["error"] = json::toJson(*e.error);
    const auto put = [&](const char* key, const auto& value) {
        if (value)
            o[key] = json::toJson(value);
    };
    put("uuid", e.uuid);
    put("name", e.name);
    put("hash", e.hash);
    put("folder_id", e.folderId);
    if (!e.isFolderEvent())
        o["size"] = e.size;
    put("folder", e.folder);
    put("parent_id", e.parentId);
    put("at_ms", e.atMs);
    return o;
}
inline json::bj::value described(const LockStatus& l) {
    json::bj::object o;
    o["locked"] = l.locked;
    o["locked_by"] = json::toJson(l.lockedBy);
    o["owned_by_me"] = l.ownedByMe;
    return o;
}
inline json::bj::value described(const QStringList& texts) {
    json::bj::array out;
    for (const QString& t : texts)
        out.push_back(json::toJson(t));
    return out;
}
inline json::bj::value described(const AccessEntry& a) {
    json::bj::object o;
    o["id"] = json::toJson(a.id);
    o["subject_name"] = json::toJson(a.subjectName);
    o["subject_type"] = json::toJson(a.subjectType);
    o["subject_id"] = json::toJson(a.subjectId);
    o["permissions"] = described(a.permissions);
    return o;
}
inline json::bj::value described(const ShareLink& l) {
    json::bj::object o;
    o["id"] = json::toJson(l.id);
    o["resource_type"] = json::toJson(l.resourceType);
    o["resource_id"] = json::toJson(l.resourceId);
    o["url"] = json::toJson(l.url);
    o["token"] = json::toJson(l.token);
    return o;
}
inline json::bj::value described(const Person& p) {
    json::bj::object o;
    o["id"] = json::toJson(p.id);
    o["name"] = json::toJson(p.name);
    return o;
}
inline json::bj::value described(const CompanyPeople& p) {
    json::bj::object o;
    o["users"] = described(p.users);
    o["groups"] = described(p.groups);
    return o;
}
// The user record as received (it is kept whole).
inline json::bj::value described(const UserRecord& u) {
    return u.record;
}

// A call's result as the bytes the tests compare: JSON text, raw bytes, or nothing.
template <typename T> QCoro::Task<QByteArray> asBytes(QCoro::Task<T> task) {
    co_return json::serialize(described(co_await std::move(task)));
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

// The text a NetworkError carries when Qt's own network layer fails a GET of `url` that way:
// the user's text for Qt's error (Qt's English one goes to the log).
inline QString networkFailureText(const QUrl& url) {
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(url));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QString text = ondrel::networkErrorText(reply->error());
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
