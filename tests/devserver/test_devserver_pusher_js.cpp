// The realtime side checked by pusher-js, a client nobody here wrote: node runs
// tests/js/presence_check.js against a server started in this process.
#include "test_client.h"

#include <devserver/dev_server.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace ondrel::devserver;
using namespace ondrel::devserver::testing;
using namespace Qt::StringLiterals;

// Each test starts its own DevServer and a node process on the same thread. The test passes
// everything the script needs through environment variables, then checks three things: the
// script's exit, its printed output and what the server recorded.
class TestDevServerPusherJs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Node runs presence_check.js with the server address, the WebSocket host and port, the app
    // key, two users' tokens, Bruno's display name and the file's id and uuid. Success needs four
    // things: a normal exit with code 0, the stop line in the output, exactly one recorded channel
    // authorisation and no lock left on the server.
    void presenceAndEditingEvents() {
        const QString node = QStandardPaths::findExecutable(u"node"_s);
        // Both checks fail at once with a hint, before any server is started, instead of failing
        // later inside node.
        QVERIFY2(!node.isEmpty(), "node is not installed: run scripts/setup");
        const QDir js(QStringLiteral(ONDREL_JS_DIR));
        QVERIFY2(QFileInfo::exists(js.filePath(u"node_modules/pusher-js/package.json"_s)),
                 "pusher-js is not installed in tests/js: run scripts/setup");

        // Default options here, unlike the REST tests: no data folder and no TLS are set, so the
        // script reaches plain http and ws addresses.
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // The file belongs to `ana()` and sits at the top level (no folder). Its uuid names the
        // presence channel "presence-file.<uuid>", which the check at the end expects in the
        // authorisation body.
        const auto file = server.createFile(server.ana().id, std::nullopt, u"plan.xlsx"_s, "plan");

        QProcess process;
        process.setWorkingDirectory(js.path());
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(u"ONDREL_BASE_URL"_s, server.baseUrl());
        env.insert(u"ONDREL_WS_HOST"_s, u"127.0.0.1"_s);
        env.insert(u"ONDREL_WS_PORT"_s, QString::number(server.wsPort()));
        env.insert(u"ONDREL_APP_KEY"_s, server.appKey());
        env.insert(u"ONDREL_TOKEN"_s, server.ana().token);
        env.insert(u"ONDREL_USER_ID"_s, QString::number(server.ana().id));
        env.insert(u"ONDREL_OTHER_TOKEN"_s, server.bruno().token);
        env.insert(u"ONDREL_OTHER_NAME"_s, server.bruno().name);
        env.insert(u"ONDREL_FILE_ID"_s, QString::number(file[u"id"_s].toInteger()));
        env.insert(u"ONDREL_FILE_UUID"_s, file[u"uuid"_s].toString());
        // The script's own limit of 30000 ms is half the 60000 ms the test waits at most. A stuck
        // script can therefore give up and print why before it is killed.
        env.insert(u"ONDREL_TIMEOUT_MS"_s, u"30000"_s);
        process.setProcessEnvironment(env);
        // stdout and stderr go into one buffer, so the single readAll below captures everything
        // the script printed for the failure messages.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(node, {js.filePath(u"presence_check.js"_s)});
        QVERIFY(process.waitForStarted());
        // The server lives on this thread: keep its event loop turning while node runs.
        const bool finished =
            waitFor([&] { return process.state() == QProcess::NotRunning; }, 60000);
        // After a timeout the process is killed and reaped, so the state is settled before readAll
        // and the verdict that follows.
        if (!finished) {
            process.kill();
            process.waitForFinished();
        }
        const QByteArray output = process.readAll();
        QVERIFY2(finished, output.constData());
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 output.constData());
        // The payload of the stop event names the user who held the lock, so this line shows the
        // event reached pusher-js with Bruno's name intact, accent included.
        QVERIFY2(output.contains("FileEditingStopped de Bruno Díaz"), output.constData());

        // The authorisation went over HTTP with Ana's bearer token, as a form.
        const auto auth = server.requests("POST", u"/api/broadcasting/auth"_s);
        // Exactly one authorisation POST: the server authorised one channel subscription in the
        // whole run.
        QCOMPARE(auth.size(), 1);
        QCOMPARE(auth.first().header("Authorization"), "Bearer " + server.ana().token.toUtf8());
        // The body is form-encoded, so it is searched for the literal
        // "channel_name=presence-file.<uuid>" pair rather than parsed as JSON.
        QVERIFY(auth.first().body.contains("channel_name=presence-file." +
                                           file[u"uuid"_s].toString().toUtf8()));
        // Any lock taken during the script's run must be gone when it exits.
        QVERIFY(server.locks().isEmpty());
    }
};

// QTEST_GUILESS_MAIN builds main with a QCoreApplication, which is enough for the sockets, timers
// and QProcess used here.
QTEST_GUILESS_MAIN(TestDevServerPusherJs)
#include "test_devserver_pusher_js.moc"
