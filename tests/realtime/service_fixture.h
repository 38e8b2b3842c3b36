#pragma once

// A RealtimeService wired to a recording HTTP server and a scripted WebSocket server, and
// a folder of fake system commands (opener, lsof) that log their arguments.

#include "holding_server.h"
#include "realtime_tests.h"
#include "scripted_ws_server.h"

#include "realtime/realtime_service.h"
#include "realtime/realtime_test_access.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace ondrel::testing {

inline const QString authPath = QStringLiteral("/api/broadcasting/auth");

class ServiceFixture {
public:
    explicit ServiceFixture(RealtimeService::Timing timing = shortTiming()) {
        http.on("POST", authPath, reply(200, R"({"auth":"appkey:firma","channel_data":"{}"})"));
        http.otherwise(reply(200, R"({"data":{"locked":false}})"));
        api = std::make_shared<ApiClient>(http.baseUrl(), QStringLiteral("tok-ana"));
        json::bj::object realtime;
        realtime["host"] = "127.0.0.1";
        realtime["port"] = qint64(ws.port());
        realtime["key"] = "appkey";
        realtime["scheme"] = "ws";
        api->setRealtime(realtime);
        service.setTiming(timing);
    }

    static RealtimeService::Timing shortTiming() {
        RealtimeService::Timing t;
        // Timers that never tick during a test unless the test asks for them.
        t.locks.renewPeriod = std::chrono::hours(1);
        t.locks.closeCheckPeriod = std::chrono::hours(1);
        t.reverb.establishTimeout = std::chrono::seconds(5);
        t.reverb.firstRetryDelay = std::chrono::milliseconds(10);
        return t;
    }

    void connect(qint64 userId = 1) { wait(service.connect(api, userId)); }
    // The API client lent without a realtime connection.
    void lend(qint64 userId = 0) { RealtimeTestAccess::lendApi(service, api, userId); }

    const EditLocks& locks() const { return RealtimeTestAccess::locks(service); }

    // Programs the folder listing (every parent id gets it) and the folder tree.
    void listing(const QByteArray& folders, const QByteArray& files) {
        http.on("GET", QStringLiteral("/api/v1/folders"),
                reply(200, "{\"data\":{\"folders\":" + folders + ",\"files\":" + files + "}}"));
    }
    void tree(const QByteArray& folders) {
        http.on("GET", QStringLiteral("/api/v1/folders/tree"),
                reply(200, "{\"data\":" + folders + "}"));
    }
    void lockStatus(qint64 fileId, const QByteArray& status) {
        http.on("GET", QStringLiteral("/api/v1/files/%1/lock").arg(fileId),
                reply(200, "{\"data\":" + status + "}"));
    }

    int count(const QByteArray& method, const QString& path) const {
        int n = 0;
        for (const RecordedRequest& r : http.requests)
            if (r.method == method && r.path == path)
                ++n;
        return n;
    }

    FileRef file(const QString& uuid) const {
        for (const FileRef& f : service.files())
            if (f->uuid == uuid)
                return f;
        return nullptr;
    }

    HoldingServer http;
    ScriptedWsServer ws;
    std::shared_ptr<ApiClient> api;
    RealtimeService service;
};

// A folder of stand-in commands placed first on PATH: "xdg-open" and "lsof" append their
// arguments to <dir>/<name>.log; xdg-open exits with the number in <dir>/xdg-open.exit and
// notes whether the file it was handed was writable ("rw") or not ("ro") at that moment in
// <dir>/xdg-open.modes (the owner's permission bit, which holds even for root); lsof reports the
// file open while "<path>.abierto" exists.
class FakeCommands {
public:
    FakeCommands() : _savedPath(qgetenv("PATH")) {
        bin = _dir.filePath(QStringLiteral("bin"));
        empty = _dir.filePath(QStringLiteral("vacio"));
        QDir().mkpath(bin);
        QDir().mkpath(empty);
        write(QStringLiteral("xdg-open"),
              "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$0.log\"\n"
              "case $(stat -c %A \"$1\") in ??w*) echo rw ;; *) echo ro ;; esac >> \"$0.modes\"\n"
              "code=$(cat \"$0.exit\" 2>/dev/null || echo 0)\nexit $code\n");
        write(QStringLiteral("lsof"),
              "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$0.log\"\n"
              "if [ -e \"$1.abierto\" ]; then echo \"editor 4242 ana 3u REG 8,1 10 99 $1\"; "
              "exit 0; fi\nexit 1\n");
        usePath(bin + u':' + QString::fromLocal8Bit(_savedPath));
    }
    ~FakeCommands() { qputenv("PATH", _savedPath); }

    void usePath(const QString& path) { qputenv("PATH", path.toLocal8Bit()); }
    // Only the stand-ins, without system commands (lsof and chmod cannot be found).
    void onlyEmptyFolder() { usePath(empty); }
    void setOpenerExit(int code) {
        QFile f(bin + QStringLiteral("/xdg-open.exit"));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::number(code));
    }
    // Each run: its arguments, the count first.
    QStringList log(const QString& name) const { return lines(name + QStringLiteral(".log")); }
    // Each run of the opener: whether the file it opened was writable ("rw") or not ("ro").
    QStringList openedModes() const { return lines(QStringLiteral("xdg-open.modes")); }

    QString bin;
    QString empty;

private:
    QStringList lines(const QString& fileName) const {
        QFile f(bin + u'/' + fileName);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    void write(const QString& name, const QByteArray& script) {
        QFile f(bin + u'/' + name);
        f.open(QIODevice::WriteOnly);
        f.write(script);
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir _dir;
    QByteArray _savedPath;
};

} // namespace ondrel::testing
