// The Pusher-protocol client against a scripted WebSocket server and a recording HTTP
// server: the socket address, the messages in both directions, the channel authorisation,
// and the watch over the connection (ping, reconnection, fresh authorisation).
#include "holding_server.h"
#include "realtime_tests.h"
#include "scripted_ws_server.h"

#include "api/errors.h"
#include "realtime/reverb_client.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// The route the client posts channel authorisations to; the Fixture's HTTP server answers on it
// and subscribeMessage checks the recorded request path against it, so it has to match the path
// ReverbClient uses.
const QString authPath = QStringLiteral("/api/broadcasting/auth");
// A presence channel used by most tests; the frames in channelEvents, reconnectsAndSubscribesAgain
// and the expected request bodies spell "presence-file.u1" literally, so changing this means
// changing those texts too.
const QString channel = QStringLiteral("presence-file.u1");

// One handler call as recorded by Fixture::recorder: the event name and the data map serialised
// back to JSON, so tests compare exact bytes rather than walking maps.
struct Call {
    QString event;
    QByteArray data;
};

// Gives each test its own HTTP server for authorisations, a scripted WebSocket server and a client
// aimed at both, with token "tok-1", key "appkey" and scheme "ws". Members are destroyed in
// reverse order of declaration, so calls and client go before ws and http, and the client never
// outlives the servers it talks to.
class Fixture {
public:
    // The default authorisation route answers 200 with an auth string; tests that need another
    // answer register the same route again with http.on. The client is built last so ws.port()
    // already holds the listening port; the host is a parameter only so
    // unparsableAddressFailsAtOnce can pass one with a space.
    explicit Fixture(ReverbTiming timing = {}, QString host = QStringLiteral("127.0.0.1")) {
        http.on("POST", authPath, reply(200, R"({"auth":"appkey:firma"})"));
        client = std::make_unique<ReverbClient>(QStringLiteral("tok-1"), http.baseUrl(), host,
                                                QStringLiteral("appkey"), ws.port(),
                                                QStringLiteral("ws"), timing);
    }

    // The returned handler captures this, so it must not be called after the Fixture is gone; each
    // delivered event appends one Call in delivery order.
    ReverbClient::Handler recorder() {
        return [this](const QString& event, const ReverbClient::Map& data) {
            calls.append({event, json::serialize(data)});
        };
    }

    HoldingServer http;
    ScriptedWsServer ws;
    std::unique_ptr<ReverbClient> client;
    // Filled only by recorder handlers; tests wait on its last entry to know that every earlier
    // frame has been handled.
    QList<Call> calls;
};

// The frames this connection received that are subscribe messages.
QStringList subscribeFrames(const QStringList& frames) {
    // Matches the quoted event name as a substring, so member order and spacing inside the frame
    // do not matter; unsubscribe, ping and marker frames are left out.
    QStringList out;
    for (const QString& f : frames)
        if (f.contains(QStringLiteral("\"pusher:subscribe\"")))
            out.append(f);
    return out;
}

} // namespace

// Every slot builds its own Fixture, so nothing carries over between tests; each _data slot feeds
// its rows, by column name, to the slot of the same name through QFETCH.
class TestReverbClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void socketAddress();
    void connectionEstablished_data();
    void connectionEstablished();
    void secondEstablishedReplacesSocketId();
    void announcedActivityTimeoutIsBounded_data();
    void announcedActivityTimeoutIsBounded();
    void establishedWithoutSocketId();
    void pingIsAnsweredWithPong();
    void channelEvents_data();
    void channelEvents();
    void subscribeMessage_data();
    void subscribeMessage();
    void authorisationRefused_data();
    void authorisationRefused();
    void subscribeBeforeEstablished();
    void connectTimesOutThenLateEstablished();
    void unparsableAddressFailsAtOnce();
    void decodeMap_data();
    void decodeMap();
    void reconnectsAndSubscribesAgain();
    void closeCodes_data();
    void closeCodes();
    void retryAtOnceOnlyOnce_data();
    void retryAtOnceOnlyOnce();
    void backoffDoublesUpToTheLimitWithJitter();
    void backoffStartsAgainOnlyAfterAStableConnection_data();
    void backoffStartsAgainOnlyAfterAStableConnection();
    void connectErrorNamesTheCause_data();
    void connectErrorNamesTheCause();
    void refusedResubscriptionIsRetried();
    void silenceIsPingedAndMissingPongDrops();
    void staleAuthorisationIsDropped();
    void disconnectIsFinal();
};

// Checks both the address the client reports and the request the server actually received; the
// query is compared fully encoded, so parameter order and spelling count.
void TestReverbClient::socketAddress() {
    Fixture f;
    wait(f.client->connect());
    QCOMPARE(f.client->address(),
             QStringLiteral("ws://127.0.0.1:%1/app/appkey?protocol=7&client=ondrel-cloud-qt&"
                            "version=1.0&flash=false")
                 .arg(f.ws.port()));
    // A single connect opens exactly one socket.
    QCOMPARE(f.ws.connections.size(), 1);
    const QUrl url = f.ws.connections[0].requestUrl;
    QCOMPARE(url.path(), QStringLiteral("/app/appkey"));
    QCOMPARE(url.query(QUrl::FullyEncoded),
             QStringLiteral("protocol=7&client=ondrel-cloud-qt&version=1.0&flash=false"));
}

// The established message may carry its data as JSON text or as a nested object; both rows must
// give the same socket id.
void TestReverbClient::connectionEstablished_data() {
    QTest::addColumn<bool>("dataAsText");
    QTest::newRow("data as JSON text") << true;
    QTest::newRow("data as object") << false;
}

void TestReverbClient::connectionEstablished() {
    QFETCH(bool, dataAsText);
    Fixture f;
    // Returning a frame makes the server greet each new connection with it; returning
    // std::nullopt, as subscribeBeforeEstablished does, leaves the client waiting for the
    // established message.
    f.ws.greeting = [&](int) -> std::optional<QByteArray> {
        return ScriptedWsServer::established(QStringLiteral("123.456"), dataAsText);
    };
    // The spy is attached before connect, so exactly one entry, true, shows that connect reports
    // the connection once and reports no drop first.
    QSignalSpy changes(f.client.get(), &ReverbClient::connectionChanged);
    wait(f.client->connect());
    QCOMPARE(f.client->socketId(), std::optional<QString>(QStringLiteral("123.456")));
    QVERIFY(f.client->isConnected());
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes[0][0].toBool(), true);
}

// The silence after which the client pings is what the server announces, in whole seconds,
// bounded by the client's own limit (120 s by default); what is not a positive number
// leaves the limit. A huge number is bounded before it is turned into milliseconds.
void TestReverbClient::announcedActivityTimeoutIsBounded_data() {
    // Worked rows: "2.9" is cut to 2 s and gives 2000; "121" and every huge value give the 120000
    // limit, because bounding happens before multiplying by 1000 (1e18 s times 1000 would not fit
    // in qint64); zero, negatives and the quoted text "30" are not positive numbers, so the limit
    // stays.
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<qint64>("expectedMs");
    QTest::newRow("30 seconds") << QByteArray("30") << qint64(30000);
    QTest::newRow("a fraction is truncated") << QByteArray("2.9") << qint64(2000);
    QTest::newRow("the limit itself") << QByteArray("120") << qint64(120000);
    QTest::newRow("past the limit") << QByteArray("121") << qint64(120000);
    QTest::newRow("1e300") << QByteArray("1e300") << qint64(120000);
    QTest::newRow("1e18 seconds") << QByteArray("1e18") << qint64(120000);
    QTest::newRow("the largest integer") << QByteArray("9223372036854775807") << qint64(120000);
    QTest::newRow("larger than any integer")
        << QByteArray("18446744073709551615") << qint64(120000);
    QTest::newRow("zero") << QByteArray("0") << qint64(120000);
    QTest::newRow("negative") << QByteArray("-5") << qint64(120000);
    QTest::newRow("-1e300") << QByteArray("-1e300") << qint64(120000);
    QTest::newRow("a text") << QByteArray("\"30\"") << qint64(120000);
}

void TestReverbClient::announcedActivityTimeoutIsBounded() {
    QFETCH(QByteArray, announced);
    QFETCH(qint64, expectedMs);
    Fixture f;
    // Built from raw bytes so the announced value lands in the JSON unquoted, as a number of any
    // size, or as text in the last row.
    f.ws.greeting = [&](int) -> std::optional<QByteArray> {
        return R"({"event":"pusher:connection_established","data":{"socket_id":"1.1",)"
               R"("activity_timeout":)" +
               announced + "}}";
    };
    wait(f.client->connect());
    QVERIFY(f.client->isConnected());
    // activityTimeout() is compared in milliseconds, the unit of expectedMs.
    QCOMPARE(f.client->activityTimeout().count(), expectedMs);
    // The watch still runs: no ping right away (a wrapped time-out would ping at once).
    QTest::qWait(50);
    QCOMPARE(f.ws.connections[0].received, QStringList());
}

// A second connection_established on the same open socket replaces the id without reconnecting, so
// the connection count stays at one.
void TestReverbClient::secondEstablishedReplacesSocketId() {
    Fixture f;
    wait(f.client->connect());
    // "1.1" is the socket id of the server's default greeting, the one every Fixture test starts
    // from.
    QCOMPARE(f.client->socketId(), std::optional<QString>(QStringLiteral("1.1")));
    f.ws.send(ScriptedWsServer::established(QStringLiteral("9.9"), false));
    QTRY_COMPARE(f.client->socketId(), std::optional<QString>(QStringLiteral("9.9")));
    QVERIFY(f.client->isConnected());
    QCOMPARE(f.ws.connections.size(), 1);
}

// The data is text holding an empty object, so there is no socket_id: connect still succeeds, but
// subscribe refuses before any HTTP request, since the authorisation body needs a socket id.
void TestReverbClient::establishedWithoutSocketId() {
    Fixture f;
    f.ws.greeting = [](int) -> std::optional<QByteArray> {
        return QByteArray(R"({"event":"pusher:connection_established","data":"{}"})");
    };
    wait(f.client->connect());
    QCOMPARE(f.client->socketId(), std::nullopt);
    // errorOf yields the message of the error the call raised; the text is compared whole.
    const QString error = errorOf([&] { wait(f.client->subscribe(channel, f.recorder())); });
    QCOMPARE(error, QStringLiteral("sin conexión en tiempo real"));
    QVERIFY(f.http.requests.isEmpty());
}

// A ping with data and one without are both answered; each pong is compared as exact text, so
// member order and the empty data object count.
void TestReverbClient::pingIsAnsweredWithPong() {
    Fixture f;
    wait(f.client->connect());
    f.ws.send(R"({"event":"pusher:ping","data":{}})");
    f.ws.send(R"({"event":"pusher:ping"})");
    QTRY_COMPARE(f.ws.connections[0].received.size(), 2);
    for (const QString& frame : f.ws.connections[0].received)
        QCOMPARE(frame, QStringLiteral(R"({"event":"pusher:pong","data":{}})"));
}

// Delivered rows give the event name and the data reserialised: a missing name arrives as an empty
// string, and null, a number, or text holding a list all become an empty object. The channel
// filter drops events for channels without a handler, frames without a channel, pusher:error,
// non-JSON and a top-level list.
void TestReverbClient::channelEvents_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("data");

    QTest::newRow("data as JSON text")
        << QByteArray(R"({"event":"FileEditingStarted","channel":"presence-file.u1",)"
                      R"("data":"{\"user\":{\"id\":2,\"name\":\"Bruno\"}}"})")
        << true << QStringLiteral("FileEditingStarted")
        << QByteArray(R"({"user":{"id":2,"name":"Bruno"}})");
    QTest::newRow("data as object")
        << QByteArray(R"({"event":"FileEditingStopped","channel":"presence-file.u1",)"
                      R"("data":{"user":{"id":2}}})")
        << true << QStringLiteral("FileEditingStopped") << QByteArray(R"({"user":{"id":2}})");
    QTest::newRow("no event name") << QByteArray(R"({"channel":"presence-file.u1","data":{"a":1}})")
                                   << true << QString() << QByteArray(R"({"a":1})");
    QTest::newRow("data null") << QByteArray(
                                      R"({"event":"X","channel":"presence-file.u1","data":null})")
                               << true << QStringLiteral("X") << QByteArray("{}");
    QTest::newRow("data a number")
        << QByteArray(R"({"event":"X","channel":"presence-file.u1","data":5})") << true
        << QStringLiteral("X") << QByteArray("{}");
    QTest::newRow("data text that is a list")
        << QByteArray(R"({"event":"X","channel":"presence-file.u1","data":"[1]"})") << true
        << QStringLiteral("X") << QByteArray("{}");
    QTest::newRow("channel without handler")
        << QByteArray(R"({"event":"X","channel":"presence-file.other","data":{}})") << false
        << QString() << QByteArray();
    QTest::newRow("no channel") << QByteArray(R"({"event":"X","data":{}})") << false << QString()
                                << QByteArray();
    QTest::newRow("pusher:error on the channel")
        << QByteArray(R"({"event":"pusher:error","channel":"presence-file.u1","data":{}})") << false
        << QString() << QByteArray();
    QTest::newRow("not JSON") << QByteArray("hola") << false << QString() << QByteArray();
    QTest::newRow("a JSON list") << QByteArray(R"([{"channel":"presence-file.u1"}])") << false
                                 << QString() << QByteArray();
}

void TestReverbClient::channelEvents() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, delivered);
    QFETCH(QString, event);
    QFETCH(QByteArray, data);

    Fixture f;
    wait(f.client->connect());
    wait(f.client->subscribe(channel, f.recorder()));
    // The tested frame and the Fin event travel in order on one socket, so once Fin is recorded
    // the tested frame has already been delivered or dropped; calls is then 2 if it was delivered,
    // else 1.
    f.ws.send(frame);
    // A last event that is always delivered: everything before it has been handled.
    f.ws.send(R"({"event":"Fin","channel":"presence-file.u1","data":{}})");
    QTRY_VERIFY(!f.calls.isEmpty() && f.calls.last().event == QStringLiteral("Fin"));
    QCOMPARE(f.calls.size(), delivered ? 2 : 1);
    if (delivered) {
        QCOMPARE(f.calls[0].event, event);
        QCOMPARE(f.calls[0].data, data);
    }
}

void TestReverbClient::subscribeMessage_data() {
    QTest::addColumn<QByteArray>("authReply");
    QTest::addColumn<QString>("expected");

    // The channel data is passed on exactly as written, escapes and spacing included.
    QTest::newRow("presence reply")
        << QByteArray(R"({"auth":"appkey:f1rma", "channel_data" : )"
                      R"("{\"user_id\":2,\"user_info\":{\"name\":\"Bruno D\u00edaz \/ B\"}}"})")
        << QStringLiteral(
               R"({"event":"pusher:subscribe","data":{"channel":"presence-file.u1",)"
               R"("auth":"appkey:f1rma","channel_data":)"
               R"("{\"user_id\":2,\"user_info\":{\"name\":\"Bruno D\u00edaz \/ B\"}}"}})");
    // The brace inside the string "}" checks that the copied object does not end at the first
    // closing brace.
    QTest::newRow("channel data as an object")
        << QByteArray(R"({"channel_data":{"user_id":2, "x":[1,{"y":"}"}]},"auth":"k:s"})")
        << QStringLiteral(R"({"event":"pusher:subscribe","data":{"channel":"presence-file.u1",)"
                          R"("auth":"k:s","channel_data":{"user_id":2, "x":[1,{"y":"}"}]}}})");
    QTest::newRow("no channel_data")
        << QByteArray(R"({"auth":"k:s"})")
        << QStringLiteral(R"({"event":"pusher:subscribe","data":{"channel":"presence-file.u1",)"
                          R"("auth":"k:s"}})");
    QTest::newRow("no auth")
        << QByteArray(R"({"channel_data":"{}"})")
        << QStringLiteral(R"({"event":"pusher:subscribe","data":{"channel":"presence-file.u1",)"
                          R"("auth":null,"channel_data":"{}"}})");
}

void TestReverbClient::subscribeMessage() {
    QFETCH(QByteArray, authReply);
    QFETCH(QString, expected);

    Fixture f;
    f.http.on("POST", authPath, reply(200, authReply));
    wait(f.client->connect());
    wait(f.client->subscribe(channel, f.recorder()));

    // Exactly one request: connect itself makes no HTTP call, only subscribe does.
    QCOMPARE(f.http.requests.size(), 1);
    const RecordedRequest& auth = f.http.last();
    QCOMPARE(auth.method, QByteArray("POST"));
    QCOMPARE(auth.path, authPath);
    // Bearer token, JSON accept and a form-encoded body carrying the socket id from the greeting,
    // "1.1", and the channel name.
    QCOMPARE(auth.header("Authorization"), QByteArray("Bearer tok-1"));
    QCOMPARE(auth.header("Accept"), QByteArray("application/json"));
    QCOMPARE(auth.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(auth.body, QByteArray("socket_id=1.1&channel_name=presence-file.u1"));

    // The subscribe frame is the first and only frame the client has sent on this connection.
    QTRY_COMPARE(f.ws.connections[0].received.size(), 1);
    QCOMPARE(f.ws.connections[0].received[0], expected);

    wait(f.client->unsubscribe(channel));
    QTRY_COMPARE(f.ws.connections[0].received.size(), 2);
    QCOMPARE(
        f.ws.connections[0].received[1],
        QStringLiteral(R"({"event":"pusher:unsubscribe","data":{"channel":"presence-file.u1"}})"));
    // After unsubscribe the channel is no longer listed.
    QCOMPARE(f.client->channels(), QStringList());
}

// Only 200 counts as success: 201 with a valid auth body and 204 with none are refused just like
// 403, and the error names the channel and the status.
void TestReverbClient::authorisationRefused_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("201") << 201 << QByteArray(R"({"auth":"k:s"})");
    QTest::newRow("204") << 204 << QByteArray();
    QTest::newRow("403") << 403 << QByteArray(R"({"message":"Prohibido"})");
}

void TestReverbClient::authorisationRefused() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    Fixture f;
    f.http.on("POST", authPath, reply(status, body));
    wait(f.client->connect());
    const QString error = errorOf([&] { wait(f.client->subscribe(channel, f.recorder())); });
    QCOMPARE(error,
             QStringLiteral("No se pudo autenticar el canal presence-file.u1 (%1)").arg(status));
    // A refused authorisation still leaves the channel in channels().
    QCOMPARE(f.client->channels(), QStringList{channel});
    // Nothing was sent: a ping now is the first frame the server sees.
    f.client->_send(json::parse(R"({"event":"marca","data":{}})").as_object());
    QTRY_COMPARE(f.ws.connections[0].received.size(), 1);
    QCOMPARE(f.ws.connections[0].received[0], QStringLiteral(R"({"event":"marca","data":{}})"));
}

// The greeting is suppressed, so the socket is open but not established: subscribe then fails at
// once, makes no HTTP request and, unlike a refused authorisation, does not list the channel. When
// the greeting finally arrives, connect completes and still nothing was sent, so the failed
// subscribe is not replayed.
void TestReverbClient::subscribeBeforeEstablished() {
    // ReverbTiming is built with designated initialisers, which C++20 requires in the order the
    // fields are declared.
    Fixture f(ReverbTiming{.establishTimeout = 5s});
    f.ws.greeting = [](int) { return std::optional<QByteArray>(); };
    // The connect task is kept and only awaited after the late greeting; the 5 s timeout leaves
    // room for the steps in between.
    auto connecting = f.client->connect();
    QTRY_COMPARE(f.ws.connections.size(), 1);
    const QString error = errorOf([&] { wait(f.client->subscribe(channel, f.recorder())); });
    QCOMPARE(error, QStringLiteral("sin conexión en tiempo real"));
    QVERIFY(f.http.requests.isEmpty());
    QCOMPARE(f.client->channels(), QStringList());
    f.ws.send(ScriptedWsServer::established(QStringLiteral("2.2")));
    wait(std::move(connecting));
    QCOMPARE(f.ws.connections[0].received, QStringList());
}

// With a 100 ms timeout and no greeting, connect throws TimeoutError; the socket is not closed, so
// the greeting sent afterwards still sets the socket id on the same single connection.
void TestReverbClient::connectTimesOutThenLateEstablished() {
    Fixture f(ReverbTiming{.establishTimeout = 100ms});
    f.ws.greeting = [](int) { return std::optional<QByteArray>(); };
    bool timedOut = false;
    try {
        wait(f.client->connect());
    } catch (const TimeoutError&) {
        timedOut = true;
    }
    QVERIFY(timedOut);
    QCOMPARE(f.client->socketId(), std::nullopt);
    // The half-open socket stays: a late greeting still connects the client.
    f.ws.send(ScriptedWsServer::established(QStringLiteral("5.5")));
    QTRY_COMPARE(f.client->socketId(), std::optional<QString>(QStringLiteral("5.5")));
    QCOMPARE(f.ws.connections.size(), 1);
}

// The space makes the host unparsable, so connect fails before any socket is opened and the server
// sees no connection.
void TestReverbClient::unparsableAddressFailsAtOnce() {
    Fixture f({}, QStringLiteral("bad host"));
    const QString error = errorOf([&] { wait(f.client->connect()); });
    QVERIFY2(error.startsWith(QStringLiteral("dirección de tiempo real no válida")),
             qPrintable(error));
    QCOMPARE(f.ws.connections.size(), 0);
}

// Only an object, or text that parses to an object, yields members; the "b","a" rows show that
// member order is kept rather than sorted.
void TestReverbClient::decodeMap_data() {
    QTest::addColumn<QByteArray>("message"); // the "data" member inside an object, or none
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("missing") << QByteArray("{}") << QByteArray("{}");
    QTest::newRow("null") << QByteArray(R"({"data":null})") << QByteArray("{}");
    QTest::newRow("object") << QByteArray(R"({"data":{"b":1,"a":2}})")
                            << QByteArray(R"({"b":1,"a":2})");
    QTest::newRow("text holding an object")
        << QByteArray(R"({"data":"{\"b\":1,\"a\":2}"})") << QByteArray(R"({"b":1,"a":2})");
    QTest::newRow("text holding a list") << QByteArray(R"({"data":"[1,2]"})") << QByteArray("{}");
    QTest::newRow("text not JSON") << QByteArray(R"({"data":"{nope"})") << QByteArray("{}");
    QTest::newRow("number") << QByteArray(R"({"data":3})") << QByteArray("{}");
    QTest::newRow("list") << QByteArray(R"({"data":[{"a":1}]})") << QByteArray("{}");
}

void TestReverbClient::decodeMap() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    const auto parsed = json::parse(message).as_object();
    const auto it = parsed.find("data");
    // _decodeMap takes a pointer to the value, with nullptr standing for a missing member, which
    // the "missing" row covers.
    const auto decoded = ReverbClient::_decodeMap(it == parsed.end() ? nullptr : &it->value());
    QCOMPARE(json::serialize(decoded), expected);
}

// Close code 4200 brings the client back at once (see closeCodes). The spy is attached and the
// request log cleared after both subscriptions, so only the drop, the return and the
// re-authorisations are counted.
void TestReverbClient::reconnectsAndSubscribesAgain() {
    Fixture f;
    wait(f.client->connect());
    wait(f.client->subscribe(channel, f.recorder()));
    wait(f.client->subscribe(QStringLiteral("presence-file.u2"), f.recorder()));
    QSignalSpy changes(f.client.get(), &ReverbClient::connectionChanged);
    f.http.requests.clear();

    f.ws.closeAll(4200);
    QTRY_COMPARE(changes.size(), 2);
    QCOMPARE(changes[0][0].toBool(), false);
    QCOMPARE(changes[1][0].toBool(), true);
    // The second connection is greeted with socket id "2.2", which the re-authorisation bodies
    // must carry.
    QCOMPARE(f.ws.connections.size(), 2);
    QCOMPARE(f.client->socketId(), std::optional<QString>(QStringLiteral("2.2")));

    // Each channel was authorised again, for the new socket id, before "connected".
    QCOMPARE(f.http.requests.size(), 2);
    QCOMPARE(f.http.requests[0].body, QByteArray("socket_id=2.2&channel_name=presence-file.u1"));
    QCOMPARE(f.http.requests[1].body, QByteArray("socket_id=2.2&channel_name=presence-file.u2"));
    // Both channels are subscribed again on the new connection, one subscribe frame each.
    QTRY_COMPARE(subscribeFrames(f.ws.connections[1].received).size(), 2);

    // Events on the new connection reach the same handlers.
    f.ws.send(R"({"event":"Hola","channel":"presence-file.u2","data":{}})");
    QTRY_COMPARE(f.calls.size(), 1);
    QCOMPARE(f.calls[0].event, QStringLiteral("Hola"));
}

// 4001 and 4099 stop for good and emit closedForGood; 4200 and 4299 plan an immediate return; 4100
// and 1000 wait the first delay, which jitter may cut by up to half, so with 700 ms the plan lies
// between 350 and 700.
void TestReverbClient::closeCodes_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("retries");
    QTest::addColumn<qint64>("minDelayMs"); // the first delay less up to half of it
    QTest::addColumn<qint64>("delayMs");
    QTest::newRow("4001: do not come back") << 4001 << false << qint64(0) << qint64(0);
    QTest::newRow("4099: do not come back") << 4099 << false << qint64(0) << qint64(0);
    QTest::newRow("4100: back after the delay") << 4100 << true << qint64(350) << qint64(700);
    QTest::newRow("4200: back at once") << 4200 << true << qint64(0) << qint64(0);
    QTest::newRow("4299: back at once") << 4299 << true << qint64(0) << qint64(0);
    QTest::newRow("1000: back after the delay") << 1000 << true << qint64(350) << qint64(700);
}

void TestReverbClient::closeCodes() {
    QFETCH(int, code);
    QFETCH(bool, retries);
    QFETCH(qint64, minDelayMs);
    QFETCH(qint64, delayMs);

    Fixture f(ReverbTiming{.firstRetryDelay = 700ms});
    wait(f.client->connect());
    // The outer optional records that the drop was seen; the inner one is pendingReconnect() at
    // that moment, nullopt meaning no return is planned. It is read inside the
    // connectionChanged(false) handler so the plan is captured before the retry runs and clears
    // it.
    std::optional<std::optional<std::chrono::milliseconds>> planWhenDropped;
    QObject::connect(f.client.get(), &ReverbClient::connectionChanged, f.client.get(),
                     [&](bool up) {
                         if (!up)
                             planWhenDropped = f.client->pendingReconnect();
                     });
    QSignalSpy gaveUp(f.client.get(), &ReverbClient::closedForGood);
    f.ws.closeAll(code);
    QTRY_VERIFY(planWhenDropped.has_value());
    if (retries) {
        // A missing plan becomes -1 ms and so fails the range check instead of passing as zero.
        const qint64 planned = planWhenDropped->value_or(-1ms).count();
        QVERIFY2(planned >= minDelayMs && planned <= delayMs, qPrintable(QString::number(planned)));
        QTRY_VERIFY(f.client->isConnected());
        QCOMPARE(f.ws.connections.size(), 2);
        QCOMPARE(gaveUp.size(), 0);
    } else {
        QCOMPARE(*planWhenDropped, std::nullopt);
        QCOMPARE(gaveUp.size(), 1);
        QCOMPARE(f.client->pendingReconnect(), std::nullopt);
    }
}

void TestReverbClient::retryAtOnceOnlyOnce_data() {
    QTest::addColumn<int>("code");
    QTest::newRow("4200") << 4200;
    QTest::newRow("4299") << 4299;
}

// The first drop schedules 0 ms; the client reconnects and is dropped again before the connection
// counts as stable, so the second schedule must be at least 300 ms, which with a 20 ms first delay
// can only come from minDelayAfterImmediate.
void TestReverbClient::retryAtOnceOnlyOnce() {
    QFETCH(int, code);
    Fixture f(ReverbTiming{.firstRetryDelay = 20ms, .minDelayAfterImmediate = 300ms});
    wait(f.client->connect());
    QSignalSpy scheduled(f.client.get(), &ReverbClient::reconnectScheduled);
    f.ws.closeAll(code);
    QTRY_VERIFY(f.client->isConnected() && f.ws.connections.size() == 2);
    // Dropped again before the connection lasted: the immediate retry is spent.
    f.ws.closeAll(code);
    QTRY_COMPARE(scheduled.size(), 2);
    QCOMPARE(scheduled[0][0].toLongLong(), qint64(0));
    QVERIFY2(scheduled[1][0].toLongLong() >= 300, qPrintable(scheduled[1][0].toString()));
}

// The server stops listening, so every retry fails and the delay keeps doubling: 20, 40, then 80,
// capped by maxRetryDelay. Each scheduled delay must lie between half its step and the step
// itself.
void TestReverbClient::backoffDoublesUpToTheLimitWithJitter() {
    Fixture f(ReverbTiming{.firstRetryDelay = 20ms, .maxRetryDelay = 80ms});
    wait(f.client->connect());
    QSignalSpy scheduled(f.client.get(), &ReverbClient::reconnectScheduled);
    f.ws.stopListening();
    f.ws.closeAll(1001);
    QTRY_VERIFY(scheduled.size() >= 9);
    const QList<qint64> steps{20, 40, 80, 80, 80, 80, 80, 80, 80};
    QSet<qint64> atTheLimit;
    for (int i = 0; i < steps.size(); ++i) {
        const qint64 delay = scheduled[i][0].toLongLong();
        QVERIFY2(delay <= steps[i] && delay >= steps[i] / 2,
                 qPrintable(QStringLiteral("%1: %2").arg(i).arg(delay)));
        if (steps[i] == 80)
            atTheLimit.insert(delay);
    }
    // Clients dropped together do not all come back after the same delay.
    QVERIFY(atTheLimit.size() > 1);
}

// With stableAfter at one hour the restored connection never counts as stable, so after 20, 40, 80
// the next step stays at the 80 ms cap; with 50 ms it lasts long enough and the step starts again
// at 20.
void TestReverbClient::backoffStartsAgainOnlyAfterAStableConnection_data() {
    QTest::addColumn<int>("stableAfterMs");
    QTest::addColumn<qint64>("nextStep"); // the backoff step of the next drop

    QTest::newRow("dropped at once after coming back: keeps growing") << 3600000 << qint64(80);
    QTest::newRow("dropped after lasting: starts again") << 50 << qint64(20);
}

void TestReverbClient::backoffStartsAgainOnlyAfterAStableConnection() {
    QFETCH(int, stableAfterMs);
    QFETCH(qint64, nextStep);
    Fixture f(ReverbTiming{.firstRetryDelay = 20ms,
                           .maxRetryDelay = 80ms,
                           .stableAfter = std::chrono::milliseconds(stableAfterMs)});
    wait(f.client->connect());
    QSignalSpy scheduled(f.client.get(), &ReverbClient::reconnectScheduled);
    f.ws.stopListening();
    f.ws.closeAll(1001);
    QTRY_VERIFY(scheduled.size() >= 3); // 20, 40, 80
    // The server listens again so the next scheduled retry can connect.
    QVERIFY(f.ws.listenAgain());
    QTRY_VERIFY(f.client->isConnected());
    // Waited for rather than read at once, because the reset only happens after the connection has
    // lasted stableAfter.
    QTRY_COMPARE(f.client->nextRetryStep().count(), nextStep);
    scheduled.clear();
    f.ws.closeAll(1000);
    QTRY_VERIFY(!scheduled.isEmpty());
    const qint64 delay = scheduled[0][0].toLongLong();
    QVERIFY2(delay <= nextStep && delay >= nextStep / 2, qPrintable(QString::number(delay)));
}

// A plain ws connection to a closed port must report refusal naming the host; a wss connection to
// a server answering plain HTTP must report a TLS error. Both errors start with the same fixed
// prefix.
void TestReverbClient::connectErrorNamesTheCause_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("cause");

    QTest::newRow("connection refused")
        << QStringLiteral("ws") << QStringLiteral("conexión rechazada por 127.0.0.1:");
    QTest::newRow("TLS to a server that answers in plain text")
        << QStringLiteral("wss") << QStringLiteral("error de TLS");
}

void TestReverbClient::connectErrorNamesTheCause() {
    QFETCH(QString, scheme);
    QFETCH(QString, cause);
    HoldingServer http;
    // For "wss": a server that answers every connection in plain HTTP; for "ws": a port
    // that nothing listens on.
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
        while (QTcpSocket* socket = plain.nextPendingConnection())
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    // The port is read before closing, so in the ws row the client aims at a port where nothing
    // listens any more.
    const quint16 port = plain.serverPort();
    if (scheme == QStringLiteral("ws"))
        plain.close();
    ReverbClient client(QStringLiteral("tok-1"), http.baseUrl(), QStringLiteral("127.0.0.1"),
                        QStringLiteral("appkey"), port, scheme,
                        ReverbTiming{.establishTimeout = 600ms, .firstRetryDelay = 100ms});
    const QString error = errorOf([&] { wait(client.connect()); });
    QVERIFY2(error.startsWith(QStringLiteral("el servidor no respondió en")), qPrintable(error));
    QVERIFY2(error.contains(cause), qPrintable(error));
}

// After the reconnection the server answers the authorisation with 502: the client keeps asking,
// emits no channelRestored and sends no subscribe frame. Once the route answers 200 again, the
// channel is restored exactly once, and every request, failed or not, carries the new socket id
// 2.2.
void TestReverbClient::refusedResubscriptionIsRetried() {
    Fixture f(ReverbTiming{.firstRetryDelay = 20ms});
    wait(f.client->connect());
    wait(f.client->subscribe(channel, f.recorder()));
    QSignalSpy restored(f.client.get(), &ReverbClient::channelRestored);
    QSignalSpy changes(f.client.get(), &ReverbClient::connectionChanged);
    // A server coming back answers 502 to the authorisation for a while.
    f.http.on("POST", authPath, reply(502, R"({"message":"Bad Gateway"})"));
    f.http.requests.clear();
    f.ws.closeAll(4200);
    // The connection is reported up again even while the channel's authorisation keeps failing.
    QTRY_COMPARE(changes.size(), 2);
    QTRY_VERIFY(f.http.requests.size() >= 3); // asked again and again
    QCOMPARE(restored.size(), 0);
    QCOMPARE(subscribeFrames(f.ws.connections[1].received), QStringList());

    f.http.on("POST", authPath, reply(200, R"({"auth":"appkey:firma"})"));
    QTRY_COMPARE(restored.size(), 1);
    QCOMPARE(restored[0][0].toString(), channel);
    QTRY_COMPARE(subscribeFrames(f.ws.connections[1].received).size(), 1);
    for (const RecordedRequest& r : f.http.requests)
        QCOMPARE(r.body, QByteArray("socket_id=2.2&channel_name=presence-file.u1"));
    f.ws.send(R"({"event":"Hola","channel":"presence-file.u1","data":{}})");
    QTRY_COMPARE(f.calls.size(), 1);
}

void TestReverbClient::silenceIsPingedAndMissingPongDrops() {
    // Answered pings keep the connection: a second ping comes on the same connection.
    {
        // A 50 ms override makes the client ping after that much silence; the scripted server
        // answers, and a second ping on the same single connection shows an answered pong restarts
        // the watch instead of dropping.
        Fixture f(ReverbTiming{.activityTimeoutOverride = 50ms, .pongTimeout = 5s});
        wait(f.client->connect());
        QTRY_COMPARE(f.ws.connections[0].received.size(), 2);
        for (const QString& frame : f.ws.connections[0].received)
            QCOMPARE(frame, QStringLiteral(R"({"event":"pusher:ping","data":{}})"));
        QCOMPARE(f.ws.connections.size(), 1);
    }
    // An unanswered ping drops the connection, and the client comes back.
    {
        Fixture f(ReverbTiming{
            .activityTimeoutOverride = 50ms, .pongTimeout = 100ms, .firstRetryDelay = 10ms});
        // With pings unanswered, the 100 ms pong timeout drops the connection and the 10 ms first
        // delay brings the client back; the spy is attached after connect so it sees only that
        // drop and return.
        f.ws.answerPings = false;
        wait(f.client->connect());
        QSignalSpy changes(f.client.get(), &ReverbClient::connectionChanged);
        QTRY_VERIFY(f.ws.connections.size() >= 2);
        QCOMPARE(f.ws.connections[0].received.value(0),
                 QStringLiteral(R"({"event":"pusher:ping","data":{}})"));
        QTRY_VERIFY(changes.size() >= 2);
        QCOMPARE(changes[0][0].toBool(), false);
        QCOMPARE(changes[1][0].toBool(), true);
    }
}

// holding is set to 1 and the first authorisation request is held, while the route is set to
// answer "k:nueva" to later ones. The socket is replaced while the held request is pending; the
// resubscription for socket 2.2 gets "k:nueva", and the held answer "k:vieja", released last, is
// for the old socket and must not be sent.
void TestReverbClient::staleAuthorisationIsDropped() {
    Fixture f;
    wait(f.client->connect());
    f.http.heldPath = authPath;
    f.http.holding = 1;
    f.http.on("POST", authPath, reply(200, R"({"auth":"k:nueva"})"));
    auto subscribing = f.client->subscribe(channel, f.recorder());
    // Waits until the request is really held, so the close happens while it is in flight.
    QTRY_COMPARE(f.http.heldCount(), 1);

    // The socket changes while the authorisation is on its way.
    f.ws.closeAll(4200);
    QTRY_COMPARE(f.ws.connections.size(), 2);
    QTRY_COMPARE(subscribeFrames(f.ws.connections[1].received).size(), 1);
    QVERIFY(f.ws.connections[1].received[0].contains(QStringLiteral("\"auth\":\"k:nueva\"")));
    QCOMPARE(f.http.requests.last().body,
             QByteArray("socket_id=2.2&channel_name=presence-file.u1"));

    // The answer for the old socket id arrives last and is dropped.
    f.http.release(reply(200, R"({"auth":"k:vieja"})"));
    // The subscribe task still completes once its held answer arrives.
    wait(std::move(subscribing));
    // Whatever the client sent before this marker has reached the server when it arrives.
    f.client->_send(json::parse(R"({"event":"marca","data":{}})").as_object());
    QTRY_VERIFY(f.ws.connections[1].received.last().contains(QStringLiteral("marca")));
    // allReceived spans both connections, so exactly one subscribe frame was sent in all.
    QCOMPARE(subscribeFrames(f.ws.allReceived()).size(), 1);
    QVERIFY(!f.ws.allReceived().join(u'\n').contains(QStringLiteral("k:vieja")));
}

// After disconnect there is no socket id, no planned return and no open connection at the server,
// yet the channel stays listed in channels().
void TestReverbClient::disconnectIsFinal() {
    Fixture f;
    wait(f.client->connect());
    wait(f.client->subscribe(channel, f.recorder()));
    wait(f.client->disconnect());
    QCOMPARE(f.client->socketId(), std::nullopt);
    QCOMPARE(f.client->pendingReconnect(), std::nullopt);
    QTRY_COMPARE(f.ws.openCount(), 0);
    QCOMPARE(f.client->channels(), QStringList{channel});
}

REALTIME_TEST(TestReverbClient)
#include "test_reverb_client.moc"
