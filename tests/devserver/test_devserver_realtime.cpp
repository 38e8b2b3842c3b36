// The reference server's realtime side: Pusher protocol v7 over a real WebSocket,
// channel authorisation, presence members and the editing events.
#include "test_client.h"

#include <devserver/dev_server.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

using namespace ondrel::devserver;
using namespace ondrel::devserver::testing;
using namespace Qt::StringLiterals;

// Realtime checks of the reference server. ServerTest supplies `_server`, `_http`, `startServer`,
// `stopServer` and `waitFor` as used below, and each test slot gets a fresh server from init.
class TestDevServerRealtime : public ServerTest {
    Q_OBJECT

    QJsonObject authorise(const QString& token, const QString& socketId, const QString& channel) {
        // Any refusal becomes an empty object. The subscribe that follows then carries no "auth"
        // field, and the server refuses it.
        const auto r = _http->authoriseChannel(token, socketId, channel);
        return r.status == 200 ? r.json() : QJsonObject();
    }

    // A connected client subscribed to `channel` as the user of `token`.
    std::unique_ptr<PusherSocket> subscribed(const QString& token, const QString& channel) {
        // Connects, authorises over HTTP for the socket id the server assigned, subscribes and
        // waits for the success frame. The helper returns nullptr if any step fails, so callers
        // only need QVERIFY on the pointer.
        auto client = std::make_unique<PusherSocket>(PusherSocket::url(*_server));
        const QString socketId = client->connect();
        // An empty socket id means no connection_established frame arrived, and nothing can be
        // authorised without one.
        if (socketId.isEmpty())
            return nullptr;
        client->subscribe(channel, authorise(token, socketId, channel));
        if (!client->waitEvent(u"pusher_internal:subscription_succeeded"_s, channel))
            return nullptr;
        return client;
    }

private Q_SLOTS:
    // init and cleanup run around every test slot, so no state, socket or lock carries from one
    // test to the next.
    void init() { startServer(); }

    void cleanup() { stopServer(); }

    // Fixed inputs with their expected hex digests, checked against channelSignature with a fixed
    // secret. The private row signs no channel data; the presence row signs the channel-data JSON
    // text exactly as written.
    void signatureKnownAnswers_data() {
        QTest::addColumn<QByteArray>("socketId");
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QByteArray>("channelData");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("private")
            << QByteArray("1234.1234") << QByteArray("private-foobar") << QByteArray()
            << QByteArray("58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4");
        QTest::newRow("presence")
            << QByteArray("1234.1234") << QByteArray("presence-foobar")
            << QByteArray(R"({"user_id":10,"user_info":{"name":"Mr. Channels"}})")
            << QByteArray("31935e7d86dba64c2a90aed31fdc61869f9b22ba9d8863bba239c03ca481bc80");
    }

    void signatureKnownAnswers() {
        QFETCH(QByteArray, socketId);
        QFETCH(QByteArray, channel);
        QFETCH(QByteArray, channelData);
        QFETCH(QByteArray, expected);
        // The test checks the helper on its own here; broadcastingAuth in the REST tests then
        // compares the server's "auth" value against this same helper.
        QCOMPARE(channelSignature("7ad3773142a6692b25b8", socketId, channel, channelData),
                 expected);
    }

    // The handshake frame as the server first sends it, checked without calling connect().
    void connectionEstablished() {
        PusherSocket client(PusherSocket::url(*_server));
        const auto frame = client.waitEvent(u"pusher:connection_established"_s);
        QVERIFY(frame);
        // "data" is a JSON text, not an object.
        QVERIFY(frame->value(u"data"_s).isString());
        // dataOf parses the "data" string into an object, because the protocol sends it as JSON
        // text inside the frame.
        const auto data = PusherSocket::dataOf(*frame);
        // The socket id is two decimal runs joined by one dot, as in "1234.1234"; anything else
        // fails the match.
        QVERIFY(QRegularExpression(u"^\\d+\\.\\d+$"_s)
                    .match(data[u"socket_id"_s].toString())
                    .hasMatch());
        QCOMPARE(data[u"activity_timeout"_s].toInt(), 30);
        // The server counts this client as its only open WebSocket.
        QCOMPARE(_server->webSocketCount(), 1);
    }

    void unknownKeyIsRefused_data() {
        QTest::addColumn<QString>("path");
        // Three refused addresses: the right shape with a different key, an empty key, and a path
        // outside /app/.
        QTest::newRow("other key") << u"/app/0000?protocol=7"_s;
        QTest::newRow("no key") << u"/app/"_s;
        QTest::newRow("other path") << u"/socket"_s;
    }

    void unknownKeyIsRefused() {
        QFETCH(QString, path);
        // The URL is built by hand on the WebSocket port so that the path under test replaces what
        // PusherSocket::url would produce.
        PusherSocket client(u"ws://127.0.0.1:%1%2"_s.arg(_server->wsPort()).arg(path));
        const auto error = client.waitEvent(u"pusher:error"_s);
        QVERIFY(error);
        // The refusal arrives first as a pusher:error event with code 4001, then as a close frame
        // carrying the same code.
        QCOMPARE(PusherSocket::dataOf(*error)[u"code"_s].toInt(), 4001);
        QVERIFY(client.waitClosed());
        QCOMPARE(client.closeCode(), 4001);
        // A zero timeout: a refused client must never have received connection_established.
        QVERIFY(!client.waitEvent(u"pusher:connection_established"_s, {}, 0));
    }

    void pingIsAnswered() {
        PusherSocket client(PusherSocket::url(*_server));
        QVERIFY(!client.connect().isEmpty());
        // The data is an empty object, not a string; the server still answers with pusher:pong.
        client.send(QJsonObject{{u"event"_s, u"pusher:ping"_s}, {u"data"_s, QJsonObject()}});
        QVERIFY(client.waitEvent(u"pusher:pong"_s));
    }

    // The server pings a socket after 200 ms of silence and drops it if no pong comes within 1500
    // ms. startServer is called again with these options, so the server from init is not the one
    // used.
    void idleClientsArePingedAndSilentOnesDropped() {
        ServerOptions options;
        options.idlePingMs = 200;
        options.pongTimeoutMs = 1500;
        startServer(options);
        PusherSocket silent(PusherSocket::url(*_server));
        PusherSocket answering(PusherSocket::url(*_server));
        QVERIFY(!silent.connect().isEmpty());
        QVERIFY(!answering.connect().isEmpty());
        // The answering client sees three pings in a row, answering each; the silent one
        // is closed with 4201 after its first ping.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(answering.waitEvent(u"pusher:ping"_s));
            answering.send(QJsonObject{{u"event"_s, u"pusher:pong"_s}, {u"data"_s, QJsonObject()}});
        }
        QVERIFY(silent.waitEvent(u"pusher:ping"_s));
        QVERIFY(silent.waitClosed());
        QCOMPARE(silent.closeCode(), 4201);
        QVERIFY(!answering.closed());
        // The close is seen by the server asynchronously, so the count is polled until only the
        // answering socket remains.
        QVERIFY(waitFor([&] { return _server->webSocketCount() == 1; }));
    }

    // Each row spoils one part of the subscription: the signature, the key, the whole "auth"
    // field, or the socket id the signature was made for. The empty row is the control case that
    // must succeed.
    void privateChannelSignatureIsChecked_data() {
        QTest::addColumn<QString>("tamper");
        QTest::newRow("good") << QString();
        QTest::newRow("wrong signature") << u"signature"_s;
        QTest::newRow("wrong key") << u"key"_s;
        QTest::newRow("no auth") << u"missing"_s;
        QTest::newRow("signed for another socket") << u"socket"_s;
    }

    void privateChannelSignatureIsChecked() {
        QFETCH(QString, tamper);
        PusherSocket client(PusherSocket::url(*_server));
        const QString socketId = client.connect();
        QVERIFY(!socketId.isEmpty());
        const QString channel = u"private-equipo"_s;
        QJsonObject auth =
            authorise(_server->ana().token, tamper == u"socket"_s ? u"1.2"_s : socketId, channel);
        QString value = auth[u"auth"_s].toString();
        if (tamper == u"signature"_s)
            value.replace(value.size() - 1, 1, value.endsWith(u'0') ? u"1"_s : u"0"_s);
        else if (tamper == u"key"_s)
            value = u"otra-clave"_s + value.mid(value.indexOf(u':'));
        auth[u"auth"_s] = value;
        if (tamper == u"missing"_s)
            auth.remove(u"auth"_s);
        client.subscribe(channel, auth);
        if (tamper.isEmpty()) {
            const auto ok = client.waitEvent(u"pusher_internal:subscription_succeeded"_s, channel);
            QVERIFY(ok);
            // The success frame's data is a JSON string here as well, even for a private channel.
            QVERIFY(ok->value(u"data"_s).isString());
            return;
        }
        const auto error = client.waitEvent(u"pusher:error"_s);
        QVERIFY(error);
        // 4009 is the code checked for every refused subscription in these tests.
        QCOMPARE(PusherSocket::dataOf(*error)[u"code"_s].toInt(), 4009);
        // Not subscribed: a good subscription afterwards is the first success seen.
        client.subscribe(channel, authorise(_server->ana().token, socketId, channel));
        QVERIFY(client.waitEvent(u"pusher_internal:subscription_succeeded"_s, channel));
        QVERIFY(!client.waitEvent(u"pusher_internal:subscription_succeeded"_s, channel, 200));
    }

    void presenceChannelDataMustBeAsSigned() {
        const auto file = _server->createFile(_server->ana().id, std::nullopt, u"a.txt"_s, "a");
        const QString channel = u"presence-file."_s + file[u"uuid"_s].toString();
        PusherSocket client(PusherSocket::url(*_server));
        const QString socketId = client.connect();
        auto auth = authorise(_server->ana().token, socketId, channel);
        // Same meaning, different text: the signature covers the text exactly as sent.
        auth[u"channel_data"_s] = auth[u"channel_data"_s].toString().replace(u","_s, u", "_s);
        client.subscribe(channel, auth);
        const auto error = client.waitEvent(u"pusher:error"_s);
        QVERIFY(error);
        QCOMPARE(PusherSocket::dataOf(*error)[u"code"_s].toInt(), 4009);
    }

    // Presence lists, member_added and member_removed, followed through two users and a second
    // connection for one of them.
    void presenceMembers() {
        const auto file = _server->createFile(_server->ana().id, std::nullopt, u"a.txt"_s, "a");
        const QString channel = u"presence-file."_s + file[u"uuid"_s].toString();
        const QString anaId = QString::number(_server->ana().id);
        const QString brunoId = QString::number(_server->bruno().id);

        auto ana = std::make_unique<PusherSocket>(PusherSocket::url(*_server));
        const QString anaSocket = ana->connect();
        ana->subscribe(channel, authorise(_server->ana().token, anaSocket, channel));
        auto succeeded = ana->waitEvent(u"pusher_internal:subscription_succeeded"_s, channel);
        QVERIFY(succeeded);
        auto presence = PusherSocket::dataOf(*succeeded)[u"presence"_s].toObject();
        // The first subscriber sees only itself: count 1, its id in "ids", and a "hash" keyed by
        // the id as a string.
        QCOMPARE(presence[u"count"_s].toInt(), 1);
        QCOMPARE(presence[u"ids"_s].toArray(), QJsonArray{_server->ana().id});
        QCOMPARE(presence[u"hash"_s][anaId][u"name"_s].toString(), u"Ana Torres"_s);

        auto bruno = std::make_unique<PusherSocket>(PusherSocket::url(*_server));
        const QString brunoSocket = bruno->connect();
        bruno->subscribe(channel, authorise(_server->bruno().token, brunoSocket, channel));
        succeeded = bruno->waitEvent(u"pusher_internal:subscription_succeeded"_s, channel);
        QVERIFY(succeeded);
        presence = PusherSocket::dataOf(*succeeded)[u"presence"_s].toObject();
        // Bruno's view already includes Ana, so the count is 2.
        QCOMPARE(presence[u"count"_s].toInt(), 2);
        QCOMPARE(presence[u"hash"_s][brunoId][u"name"_s].toString(), u"Bruno Díaz"_s);

        // The existing member is told of the newcomer with the same user_id and user_info that the
        // server signed. The newcomer gets no member_added about itself (checked next).
        const auto added = ana->waitEvent(u"pusher_internal:member_added"_s, channel);
        QVERIFY(added);
        QCOMPARE(PusherSocket::dataOf(*added),
                 (QJsonObject{{u"user_id"_s, _server->bruno().id},
                              {u"user_info"_s, QJsonObject{{u"name"_s, u"Bruno Díaz"_s}}}}));
        QVERIFY(!bruno->waitEvent(u"pusher_internal:member_added"_s, channel, 100));

        // Bruno's second connection adds no member; leaving it removes none.
        auto brunoAgain = subscribed(_server->bruno().token, channel);
        QVERIFY(brunoAgain);
        brunoAgain->send(QJsonObject{{u"event"_s, u"pusher:unsubscribe"_s},
                                     {u"data"_s, QJsonObject{{u"channel"_s, channel}}}});
        QVERIFY(!ana->waitEvent(u"pusher_internal:member_added"_s, channel, 200));
        QVERIFY(!ana->waitEvent(u"pusher_internal:member_removed"_s, channel, 0));

        // Closing Bruno's last connection removes him.
        bruno.reset();
        const auto removed = ana->waitEvent(u"pusher_internal:member_removed"_s, channel);
        QVERIFY(removed);
        QCOMPARE(PusherSocket::dataOf(*removed)[u"user_id"_s].toInteger(), _server->bruno().id);
    }

    // Lock actions over HTTP and in process, as seen by a subscriber on the file's presence
    // channel.
    void editingEventsOnTheFileChannel() {
        const auto file =
            _server->createFile(_server->ana().id, std::nullopt, u"informe.docx"_s, "doc");
        const qint64 fileId = file[u"id"_s].toInteger();
        const QString channel = u"presence-file."_s + file[u"uuid"_s].toString();
        auto ana = subscribed(_server->ana().token, channel);
        QVERIFY(ana);
        // The payload every editing event carries: the lock holder's id and name under "user".
        const QJsonObject bruno{
            {u"user"_s, QJsonObject{{u"id"_s, _server->bruno().id}, {u"name"_s, u"Bruno Díaz"_s}}}};

        // Bruno takes the lock through REST, and Ana, already subscribed, must receive
        // FileEditingStarted.
        QCOMPARE(_http->post(u"/api/v1/files/%1/lock"_s.arg(fileId), _server->bruno().token).status,
                 200);
        auto frame = ana->waitEvent(u"FileEditingStarted"_s, channel);
        QVERIFY(frame);
        QVERIFY(frame->value(u"data"_s).isString());
        QCOMPARE(PusherSocket::dataOf(*frame), bruno);
        // Renewing or re-acquiring is not a new start.
        QCOMPARE(_http->post(u"/api/v1/files/%1/lock/renew"_s.arg(fileId), _server->bruno().token)
                     .status,
                 200);
        QCOMPARE(_http->post(u"/api/v1/files/%1/lock"_s.arg(fileId), _server->bruno().token).status,
                 200);

        // Releasing the lock broadcasts FileEditingStopped with the same payload.
        QCOMPARE(_http->del(u"/api/v1/files/%1/lock"_s.arg(fileId), _server->bruno().token).status,
                 200);
        frame = ana->waitEvent(u"FileEditingStopped"_s, channel);
        QVERIFY(frame);
        QCOMPARE(PusherSocket::dataOf(*frame), bruno);
        // The renew and the re-acquire above must not have queued another FileEditingStarted.
        QVERIFY(!ana->waitEvent(u"FileEditingStarted"_s, channel, 0));

        // acquireLock in process broadcasts like the REST call. expireLocks then ends the lock at
        // once, sending FileLockExpired instead of FileEditingStopped.
        QVERIFY(_server->acquireLock(_server->bruno().id, fileId));
        QVERIFY(ana->waitEvent(u"FileEditingStarted"_s, channel));
        _server->expireLocks();
        frame = ana->waitEvent(u"FileLockExpired"_s, channel);
        QVERIFY(frame);
        QCOMPARE(PusherSocket::dataOf(*frame), bruno);
    }

    // With a 1 s lock lifetime the server expires the lock by itself. The 10000 ms wait allows for
    // however often the server checks for expiry.
    void lockExpiryIsBroadcast() {
        ServerOptions options;
        options.lockTtlSeconds = 1;
        startServer(options);
        const auto file = _server->createFile(_server->ana().id, std::nullopt, u"a.txt"_s, "a");
        const QString channel = u"presence-file."_s + file[u"uuid"_s].toString();
        auto ana = subscribed(_server->ana().token, channel);
        QVERIFY(ana);
        QVERIFY(_server->acquireLock(_server->bruno().id, file[u"id"_s].toInteger()));
        QVERIFY(ana->waitEvent(u"FileEditingStarted"_s, channel));
        QVERIFY(ana->waitEvent(u"FileLockExpired"_s, channel, 10000));
        QVERIFY(_server->locks().isEmpty());
    }

    // closeAllWebSockets sends the given close code to every client and empties the count; the
    // listener stays open afterwards.
    void closeAllWebSockets() {
        PusherSocket one(PusherSocket::url(*_server));
        PusherSocket two(PusherSocket::url(*_server));
        QVERIFY(!one.connect().isEmpty());
        QVERIFY(!two.connect().isEmpty());
        QCOMPARE(_server->webSocketCount(), 2);
        _server->closeAllWebSockets(4200);
        QVERIFY(one.waitClosed());
        QVERIFY(two.waitClosed());
        QCOMPARE(one.closeCode(), 4200);
        QCOMPARE(two.closeCode(), 4200);
        // Polled, because the server updates its count only after each close completes.
        QVERIFY(waitFor([&] { return _server->webSocketCount() == 0; }));
        // New connections are still accepted.
        PusherSocket three(PusherSocket::url(*_server));
        QVERIFY(!three.connect().isEmpty());
    }
};

// Runs without a GUI application object; a QCoreApplication drives the sockets and timers.
QTEST_GUILESS_MAIN(TestDevServerRealtime)
#include "test_devserver_realtime.moc"
