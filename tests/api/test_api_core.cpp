// What every REST call has in common: the address and its query, the reply envelope and
// its errors, sign-in, and the readers of server records.

#include "api/api_client.h"
#include "api/records.h"
#include "api_wire.h"

#include <QBuffer>
#include <QTest>

#include <functional>
#include <memory>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

// Registers the query and canned-reply types so that QTest data columns can carry them.
Q_DECLARE_METATYPE(ondrel::ApiClient::Query)
Q_DECLARE_METATYPE(ondrel::testing::CannedReply)

namespace {
// Renders an optional object as JSON text, or as the marker "<absent>" when it is empty, so the
// login table can compare the client's realtime settings as bytes whether they are present or not.
QByteArray jsonOf(const std::optional<json::bj::object>& o) {
    return o ? json::serialize(*o) : QByteArray("<absent>");
}
} // namespace

// Each test function gets a fresh recording server and a fresh client through init and cleanup.
// Because WireTest is built with its default argument, the client goes through Qt's HTTP layer.
class ApiCoreTest : public WireTest {
    Q_OBJECT

private Q_SLOTS:
    void init() { startWire(); }
    void cleanup() { stopWire(); }

    // Each row pairs a query, kept in insertion order, with the exact bytes expected after '?'.
    // Spaces become '+', the delimiters '&', '=', '%', '+', '/', '?' and '#' are percent-escaped,
    // and unreserved characters stay as they are. Multi-byte characters are escaped per UTF-8
    // byte, so 'ñ' becomes %C3%B1.
    void queryEncoding_data() {
        QTest::addColumn<ApiClient::Query>("query");
        QTest::addColumn<QByteArray>("encoded"); // empty: no '?' at all

        using Q = ApiClient::Query;
        const auto text = [](const char* s) { return QString::fromUtf8(s); };
        // An empty query must give no '?' at all; hasQuery is checked below for this.
        QTest::newRow("no entries") << Q{} << QByteArray();
        QTest::newRow("space and accent")
            << Q{{text("q"), text("informe año")}, {text("per_page"), qint64(200)}}
            << QByteArray("q=informe+a%C3%B1o&per_page=200");
        QTest::newRow("insertion order kept")
            << Q{{text("z"), qint64(1)}, {text("a"), qint64(2)}} << QByteArray("z=1&a=2");
        QTest::newRow("form delimiters escaped")
            << Q{{text("q"), text("a&b=c")}} << QByteArray("q=a%26b%3Dc");
        // Traced: '%' gives %25, each space gives '+', and '+' gives %2B, so "50% + 1" becomes
        // 50%25+%2B+1.
        QTest::newRow("percent and plus escaped")
            << Q{{text("q"), text("50% + 1")}} << QByteArray("q=50%25+%2B+1");
        QTest::newRow("url delimiters escaped")
            << Q{{text("q"), text("x/y?z#w")}} << QByteArray("q=x%2Fy%3Fz%23w");
        QTest::newRow("unreserved kept")
            << Q{{text("q"), text("Az09*-._~")}} << QByteArray("q=Az09*-._~");
        QTest::newRow("multi-byte")
            << Q{{text("q"), text("€ 😀")}} << QByteArray("q=%E2%82%AC+%F0%9F%98%80");
        QTest::newRow("key encoded too")
            << Q{{text("mi clave"), qint64(1)}} << QByteArray("mi+clave=1");
        QTest::newRow("negative integer")
            << Q{{text("since"), qint64(-5)}} << QByteArray("since=-5");
        // A null QString still writes its key, with an empty value.
        QTest::newRow("empty text") << Q{{text("q"), QString()}} << QByteArray("q=");
    }
    // Checks the query twice: once as QUrl renders it, and once as the server receives it after a
    // real request.
    void queryEncoding() {
        QFETCH(ApiClient::Query, query);
        QFETCH(QByteArray, encoded);

        // _uri puts /api/v1 in front of the path, so the comparison pins the whole address, for
        // example base + "/api/v1/files?z=1&a=2".
        const QUrl url = _api->_uri(QStringLiteral("/files"), query);
        const QByteArray address = _server->baseUrl().toUtf8() + "/api/v1/files";
        QCOMPARE(url.toEncoded(), encoded.isEmpty() ? address : address + '?' + encoded);
        QCOMPARE(url.hasQuery(), !encoded.isEmpty());

        // Sending the URL for real makes the server's raw query prove that the bytes pass through
        // the HTTP layer unchanged, and not only in QUrl's rendering.
        wait(_api->_send("GET", _api->_headers(url)));
        QCOMPARE(_server->last().path, QStringLiteral("/api/v1/files"));
        QCOMPARE(_server->last().rawQuery, encoded);
    }

    // The reply envelope, through `me` (a `_decode` endpoint that wants an object).
    void envelope_data() {
        // kind is the exception class named by outcomeOf, text is its message, and result is the
        // bytes of the decoded data member, which stay empty on failure.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("result");

        const QByteArray json = "application/json";
        const QString ok = QStringLiteral("ok");
        const QString api = QStringLiteral("ApiException");
        const QString format = QStringLiteral("FormatError");
        const QString type = QStringLiteral("TypeError");
        const QString none;
        const QByteArray nothing;
        // On success only the value under data comes back; sibling members such as extra are
        // dropped.
        QTest::newRow("200 data object")
            << 200 << QByteArray(R"({"data":{"realtime":{"host":"h"}},"extra":1})") << json << ok
            << none << QByteArray(R"({"realtime":{"host":"h"}})");
        QTest::newRow("201 counts as success")
            << 201 << QByteArray(R"({"data":{}})") << json << ok << none << QByteArray("{}");
        // The body is read as UTF-8 even when the Content-Type names another charset.
        QTest::newRow("UTF-8 whatever the charset")
            << 200 << QByteArray(R"({"data":{"name":"Año"}})")
            << QByteArray("application/json; charset=iso-8859-1") << ok << none
            << QByteArray(R"({"name":"Año"})");
        QTest::newRow("422 message exactly")
            << 422 << QByteArray(R"({"message":"El nombre ya existe","errors":{}})") << json << api
            << QStringLiteral("El nombre ya existe") << nothing;
        // When an error reply has no usable message, the text falls back to "Error". A numeric
        // message is written out as its number, so 42 gives "42" and 1.5 gives "1.5".
        QTest::newRow("500 empty object")
            << 500 << QByteArray("{}") << json << api << QStringLiteral("Error") << nothing;
        QTest::newRow("400 null message") << 400 << QByteArray(R"({"message":null})") << json << api
                                          << QStringLiteral("Error") << nothing;
        QTest::newRow("400 number message") << 400 << QByteArray(R"({"message":42})") << json << api
                                            << QStringLiteral("42") << nothing;
        QTest::newRow("400 fractional message") << 400 << QByteArray(R"({"message":1.5})") << json
                                                << api << QStringLiteral("1.5") << nothing;
        QTest::newRow("401 without challenge")
            << 401 << QByteArray(R"({"message":"No autenticado"})") << json << api
            << QStringLiteral("No autenticado") << nothing;
        // The status decides the outcome: a 404 is an error even when the body has a data member.
        QTest::newRow("404 message beside data")
            << 404 << QByteArray(R"({"data":{},"message":"No existe"})") << json << api
            << QStringLiteral("No existe") << nothing;
        // A body that is not a JSON object gives a FormatError whatever the status, including an
        // empty body, cut JSON, a list or a string.
        QTest::newRow("500 HTML page")
            << 500 << QByteArray("<!DOCTYPE html><html><body>Server Error</body></html>")
            << QByteArray("text/html") << format << none << nothing;
        QTest::newRow("200 HTML page") << 200 << QByteArray("<html></html>")
                                       << QByteArray("text/html") << format << none << nothing;
        QTest::newRow("200 empty body") << 200 << QByteArray() << json << format << none << nothing;
        QTest::newRow("200 cut JSON")
            << 200 << QByteArray(R"({"data":)") << json << format << none << nothing;
        QTest::newRow("200 list") << 200 << QByteArray("[1,2]") << json << format << none
                                  << nothing;
        QTest::newRow("422 list") << 422 << QByteArray("[]") << json << format << none << nothing;
        QTest::newRow("200 string")
            << 200 << QByteArray(R"("texto")") << json << format << none << nothing;
        // A JSON object without an object under data is a TypeError rather than a FormatError.
        QTest::newRow("200 without data")
            << 200 << QByteArray(R"({"message":"ok"})") << json << type << none << nothing;
        QTest::newRow("200 null data")
            << 200 << QByteArray(R"({"data":null})") << json << type << none << nothing;
        QTest::newRow("200 list data")
            << 200 << QByteArray(R"({"data":[]})") << json << type << none << nothing;
    }
    // Serves the row's reply on the me endpoint, classifies how the call ended, and then checks
    // that one failure does not spoil the next call.
    void envelope() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QByteArray, result);

        _server->on("GET", QStringLiteral("/api/v1/auth/me"),
                    CannedReply{status, body, contentType});
        // asBytes turns the decoded value into JSON text, so that it can be compared with the
        // row's result bytes.
        const Outcome outcome = outcomeOf(asBytes(_api->me()));
        QCOMPARE(outcome.kind, kind);
        // Format and type errors are checked only by their shared opening, since the rest of the
        // text names the particular detail.
        if (kind == QStringLiteral("FormatError") || kind == QStringLiteral("TypeError"))
            QVERIFY2(outcome.text.startsWith(unexpectedReply), qPrintable(outcome.text));
        else
            QCOMPARE(outcome.text, text);
        QCOMPARE(outcome.result, result);
        // The client keeps no error state: the next call goes out as usual.
        _server->on("GET", QStringLiteral("/api/v1/auth/me"), reply(200, R"({"data":{}})"));
        QCOMPARE(outcomeOf(asBytes(_api->me())).kind, QStringLiteral("ok"));
    }

    // token and realtime record the client's state after the call. The client starts with the
    // token "viejo" and realtime {"host":"antes"}, so a row that expects those values shows the
    // call left them untouched.
    void login_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QString>("token");       // "<absent>" when the client has none
        QTest::addColumn<QByteArray>("realtime"); // "<absent>" likewise

        const QString ok = QStringLiteral("ok");
        const QString type = QStringLiteral("TypeError");
        const QString absent = QStringLiteral("<absent>");
        const QString old = QStringLiteral("viejo");
        const QByteArray oldRealtime = R"({"host":"antes"})";
        const QByteArray noUser;
        QTest::newRow("token, user and realtime")
            << 200
            << QByteArray(R"({"data":{"token":"nuevo","user":{"id":1,"name":"Ana",)"
                          R"("company":{"name":"Ondrel"}},"realtime":{"host":"rt","port":8080}}})")
            << ok << QByteArray(R"({"id":1,"name":"Ana","company":{"name":"Ondrel"}})")
            << QStringLiteral("nuevo") << QByteArray(R"({"host":"rt","port":8080})");
        // A successful login without token or realtime clears both, rather than keeping the old
        // ones.
        QTest::newRow("no token, no realtime")
            << 200 << QByteArray(R"({"data":{"user":{"id":1}}})") << ok << QByteArray(R"({"id":1})")
            << absent << QByteArray("<absent>");
        QTest::newRow("null realtime")
            << 200 << QByteArray(R"({"data":{"token":"n","user":{"id":1},"realtime":null}})") << ok
            << QByteArray(R"({"id":1})") << QStringLiteral("n") << QByteArray("<absent>");
        // These rows show the order in which the reply is applied: token, then realtime, then
        // user. A realtime of the wrong type fails after the new token is stored but before
        // realtime changes. A missing user fails after both have been stored.
        QTest::newRow("realtime of another type")
            << 200 << QByteArray(R"({"data":{"token":"n","user":{"id":1},"realtime":"rt"}})")
            << type << noUser << QStringLiteral("n") << oldRealtime;
        QTest::newRow("user missing, client already changed")
            << 200 << QByteArray(R"({"data":{"token":"n","realtime":{"key":"k"}}})") << type
            << noUser << QStringLiteral("n") << QByteArray(R"({"key":"k"})");
        QTest::newRow("user a list")
            << 200 << QByteArray(R"({"data":{"token":"n","user":[]}})") << type << noUser
            << QStringLiteral("n") << QByteArray("<absent>");
        // A token of the wrong type fails before anything changes.
        QTest::newRow("token a number") << 200 << QByteArray(R"({"data":{"token":5,"user":{}}})")
                                        << type << noUser << old << oldRealtime;
        QTest::newRow("data a list")
            << 200 << QByteArray(R"({"data":[]})") << type << noUser << old << oldRealtime;
        // An API error leaves the token and realtime as they were.
        QTest::newRow("wrong password")
            << 422 << QByteArray(R"({"message":"Credenciales incorrectas"})")
            << QStringLiteral("ApiException") << noUser << old << oldRealtime;
    }
    // Logs in with a client seeded with old state, then checks the outcome, the state the client
    // kept, the exact request it sent, and the header that later calls carry.
    void login() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QByteArray, user);
        QFETCH(QString, token);
        QFETCH(QByteArray, realtime);

        // This test uses its own client rather than the shared _api, seeded with a prior token and
        // realtime so that the rows can tell kept state from replaced state.
        auto api = std::make_shared<ApiClient>(_server->baseUrl(), QStringLiteral("viejo"));
        api->setRealtime(json::parse(R"({"host":"antes"})").as_object());
        _server->on("POST", QStringLiteral("/api/v1/auth/login"), reply(status, body));
        const Outcome outcome = outcomeOf(
            asBytes(api->login(QStringLiteral("mac-ana"), QStringLiteral("ana@ondrel.test"),
                               QStringLiteral("contraseña secreta"))));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.result, user);
        // value_or turns a missing token into the column's "<absent>" marker.
        QCOMPARE(api->token().value_or(QStringLiteral("<absent>")), token);
        QCOMPARE(jsonOf(api->realtime()), realtime);

        // Exactly Accept and Content-Type, although the client held a token.
        const RecordedRequest& sent = _server->last();
        // The password holds a non-ASCII character, so the Content-Length below counts the UTF-8
        // bytes of this QByteArray, not the characters.
        const QByteArray expectedBody =
            R"({"email":"ana@ondrel.test","password":"contraseña secreta","device_name":"mac-ana"})";
        QCOMPARE(programHeaders(sent),
                 (QByteArrayList{"Accept: application/json",
                                 "Content-Length: " + QByteArray::number(expectedBody.size()),
                                 "Content-Type: application/json"}));
        QCOMPARE(sent.body, expectedBody);

        // Later calls carry whatever token the client now holds.
        outcomeOf(asBytes(api->folderTree()));
        // The folder-tree call's outcome is ignored; only its Authorization header matters here,
        // and it must be absent when the login cleared the token.
        if (token == QStringLiteral("<absent>"))
            QVERIFY(!_server->last().hasHeader("Authorization"));
        else
            QCOMPARE(_server->last().header("Authorization"), "Bearer " + token.toUtf8());
    }

    // A server address without scheme or host gives an address the HTTP layer refuses.
    void unencryptedAddresses_data() {
        // travelsUnencrypted is true for plain http to any host except loopback. The scheme is
        // matched without regard to case, https never counts, and neither does an empty address.
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("unencrypted");
        QTest::newRow("http to another host") << QStringLiteral("http://nube.ondrel.es") << true;
        QTest::newRow("http to a LAN address")
            << QStringLiteral("http://192.168.1.20:8000") << true;
        QTest::newRow("HTTP in capitals") << QStringLiteral("HTTP://nube.ondrel.es") << true;
        QTest::newRow("https") << QStringLiteral("https://nube.ondrel.es") << false;
        QTest::newRow("localhost") << QStringLiteral("http://localhost:8000") << false;
        QTest::newRow("loopback v4") << QStringLiteral("http://127.0.0.1:8000") << false;
        QTest::newRow("loopback v4, other") << QStringLiteral("http://127.1.2.3") << false;
        QTest::newRow("loopback v6") << QStringLiteral("http://[::1]:8000") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void unencryptedAddresses() {
        QFETCH(QString, address);
        QTEST(travelsUnencrypted(address), "unencrypted");
    }

    void unusableAddress_data() {
        QTest::addColumn<QString>("baseUrl");
        QTest::newRow("empty") << QString();
        QTest::newRow("no scheme") << QStringLiteral("servidor.ejemplo");
        QTest::newRow("no host") << QStringLiteral("http://");
    }
    // The expected text comes from Qt's own network manager failing on the same URL, so the test
    // holds for whatever error Qt gives for that address. The recording server must receive no
    // request.
    void unusableAddress() {
        QFETCH(QString, baseUrl);
        ApiClient api(baseUrl, QStringLiteral("t0k3n"));
        const QString expected = networkFailureText(api._uri(QStringLiteral("/auth/me")));
        const Outcome outcome = outcomeOf(asBytes(api.me()));
        QCOMPARE(outcome.kind, QStringLiteral("NetworkError"));
        QCOMPARE(outcome.text, expected);
        QVERIFY(_server->requests.isEmpty());
    }

    // Server records are read in one place, each rule once: what each type makes of a record,
    // or the type error it raises.
    // Replies that must not be taken as they come: a redirect for a file, a body that
    // trickles for ever, a reply too large to read whole; and ids that would change a path.
    void untrustedReplies_data() {
        // Each row names the call to make, the reply served to any request, and the exception
        // class and exact text expected.
        QTest::addColumn<QString>("call");
        QTest::addColumn<CannedReply>("served");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        // The redirect points somewhere else; the checks below require that it is not followed and
        // that its page is not written out.
        CannedReply redirect{302, "<html><body>Movido</body></html>", "text/html"};
        redirect.location = "http://127.0.0.1:9/robado";
        QTest::newRow("download redirected")
            << u"download"_s << redirect << u"ApiException"_s << u"Error al descargar"_s;
        QTest::newRow("streamed download redirected")
            << u"downloadTo"_s << redirect << u"ApiException"_s << u"Error al descargar"_s;
        // dripMs makes the server send this body slowly, so the reply cannot finish within the
        // deadline the test sets.
        CannedReply drip = reply(200, "{\"data\":[" + QByteArray(400, ' ') + "]}");
        drip.dripMs = 5;
        QTest::newRow("a body that trickles")
            << u"folders"_s << drip << u"TimeoutError"_s
            << u"El servidor no terminó de responder a tiempo (1 s)"_s;
        // 3u << 20 spaces make a body of more than 3 MiB, past the 2 MiB cap the test sets, so the
        // reply is refused as a FormatError.
        QTest::newRow("a reply over the cap")
            << u"folders"_s << reply(200, "{\"data\":[" + QByteArray(3u << 20, ' ') + "]}")
            << u"FormatError"_s << u"Respuesta inesperada del servidor: pasa de 2 MiB"_s;
    }
    // The short deadline and the 2 MiB reply cap set here apply to every row, and each row's reply
    // is served to whatever request arrives.
    void untrustedReplies() {
        QFETCH(QString, call);
        QFETCH(CannedReply, served);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        _server->otherwise(served);
        _api->setDeadlineBase(std::chrono::milliseconds(300));
        _api->setMaxReplyBytes(qint64(2) << 20);
        // The sink stands for the file that downloadTo writes into, and it must stay empty.
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        // download already yields bytes and goes straight to outcomeOf; the other two calls go
        // through asBytes.
        const auto run = [&]() -> QCoro::Task<QByteArray> {
            if (call == u"download"_s)
                return _api->download(u"u1"_s);
            if (call == u"downloadTo"_s)
                return asBytes(_api->downloadTo(u"u1"_s, &sink));
            return asBytes(_api->folderTree());
        };
        const Outcome outcome = outcomeOf(run());
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.text, text);
        QCOMPARE(sink.data(), QByteArray());   // not a byte of the page in the file
        QCOMPARE(_server->requests.size(), 1); // and the redirect not followed
    }
    // A refused download reports a fixed message, while the server's own words are kept apart as
    // the reason and the status as 404.
    void aDeclinedDownloadKeepsTheServersWords() {
        _server->otherwise(reply(404, R"({"message":"Archivo no encontrado"})"));
        try {
            wait(_api->download(u"u1"_s));
            QFAIL("a 404 passed for a file");
        } catch (const ApiException& e) {
            QCOMPARE(e.status(), 404);
            QCOMPARE(e.message(), u"Error al descargar"_s);
            QCOMPARE(e.reason(), u"Archivo no encontrado"_s);
        }
    }
    // An id holding '?', '=', '/', '#' and '..' is escaped as a single path segment, so it neither
    // adds a query nor climbs to another endpoint. The raw path shows each of these delimiters
    // percent-encoded.
    void idsStayOnePathSegment() {
        _server->otherwise(reply(200, "{\"data\":null}"));
        wait(_api->deleteFile(u"a?b=1/../../auth/logout#x"_s));
        QCOMPARE(_server->last().rawPath,
                 QByteArray("/api/v1/sync/files/a%3Fb%3D1%2F..%2F..%2Fauth%2Flogout%23x"));
        QCOMPARE(_server->last().rawQuery, QByteArray());
    }

    // What a folder record says the user may do there: read from "my_permissions", and
    // everything when the server does not say.
    void folderPermissions_data() {
        // known says whether a permission list was read; writes and shares are the answers of
        // grantsWriting and holds("SHARE").
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("writes");
        QTest::addColumn<bool>("shares");
        // When the list is absent, null or not an array, everything is allowed.
        QTest::newRow("absent") << QByteArray(R"({"id":1})") << false << true << true;
        QTest::newRow("null") << QByteArray(R"({"id":1,"my_permissions":null})") << false << true
                              << true;
        QTest::newRow("a text") << QByteArray(R"({"id":1,"my_permissions":"VIEW"})") << false
                                << true << true;
        // An empty list grants nothing.
        QTest::newRow("empty") << QByteArray(R"({"id":1,"my_permissions":[]})") << true << false
                               << false;
        QTest::newRow("view and download")
            << QByteArray(R"({"id":1,"my_permissions":["VIEW","DOWNLOAD"]})") << true << false
            << false;
        // Either UPLOAD or EDIT grants writing, but neither grants sharing.
        QTest::newRow("upload alone")
            << QByteArray(R"({"id":1,"my_permissions":["VIEW","UPLOAD"]})") << true << true
            << false;
        QTest::newRow("edit alone")
            << QByteArray(R"({"id":1,"my_permissions":["EDIT"]})") << true << true << false;
        // MANAGE alone answers yes to every code.
        QTest::newRow("manage holds every code")
            << QByteArray(R"({"id":1,"my_permissions":["MANAGE"]})") << true << true << true;
        // Codes match exactly: "edit" and "UPLOAD " with its trailing space count for nothing, so
        // only SHARE takes effect.
        QTest::newRow("codes are exact")
            << QByteArray(R"({"id":1,"my_permissions":["edit","UPLOAD ","SHARE"]})") << true
            << false << true;
        // Members that are not text are skipped, leaving VIEW, which allows neither writing nor
        // sharing.
        QTest::newRow("other values skipped")
            << QByteArray(R"({"id":1,"my_permissions":[3,null,"VIEW"]})") << true << false << false;
    }
    // Parses the record as a folder and asks it the three questions from the row.
    void folderPermissions() {
        QFETCH(QByteArray, record);
        QFETCH(bool, known);
        QFETCH(bool, writes);
        QFETCH(bool, shares);
        const RemoteFolder folder = RemoteFolder::parse(json::parse(record));
        QCOMPARE(folder.permissions.has_value(), known);
        QCOMPARE(folder.grantsWriting(), writes);
        QCOMPARE(folder.holds(QStringLiteral("SHARE")), shares);
        // VIEW must hold whenever the list is unknown; when the list is known, it may or may not.
        QVERIFY(folder.holds(QStringLiteral("VIEW")) || known);
    }

    // expected is the described() JSON of the parsed record, or "TypeError" when parsing must
    // throw one. The helpers below write expected records in described()'s fixed member order.
    void records_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QByteArray>("expected"); // as described(), or "TypeError"

        const QByteArray type = "TypeError";
        const auto row = [](const char* name, const char* kind, const char* record,
                            const QByteArray& expected) {
            QTest::newRow(name) << QString::fromUtf8(kind) << QByteArray(record) << expected;
        };
        // Builds the expected folder JSON from raw JSON text for each value, so "null" passes
        // through as a JSON null.
        const auto folder = [](const char* id, const char* name, const char* parent) {
            return QByteArray(R"({"id":)") + id + R"(,"name":)" + name + R"(,"parent_id":)" +
                   parent + "}";
        };
        row("id integer", "folder", R"({"id":12,"name":"a"})", folder("12", R"("a")", "null"));
        // Fractional ids are truncated toward zero: 5.9 gives 5 and -5.9 gives -5.
        row("id truncated", "folder", R"({"id":5.9})", folder("5", "null", "null"));
        row("negative id truncated", "folder", R"({"id":-5.9})", folder("-5", "null", "null"));
        // An id given as text is not converted. A missing or null id, or a record that is not an
        // object, throws.
        row("id as text", "folder", R"({"id":"5"})", type);
        row("id missing", "folder", R"({"name":"a"})", type);
        row("id null", "folder", R"({"id":null})", type);
        row("not an object", "folder", R"([1])", type);
        row("folder name", "folder", R"({"id":1,"name":"Año"})", folder("1", R"("Año")", "null"));
        // A listing still shows a folder whose name it cannot read.
        row("folder name a number", "folder", R"({"id":1,"name":3})", folder("1", "null", "null"));
        row("parent id", "folder", R"({"id":1,"parent_id":3})", folder("1", "null", "3"));
        // A folder name of the wrong type is only dropped, but a parent id given as text is an
        // error.
        row("parent id as text", "folder", R"({"id":1,"parent_id":"3"})", type);

        // Every expected file record starts with the same id, uuid and name, followed by the
        // members the row passes in.
        const auto file = [](const char* extra) {
            return QByteArray(R"({"id":1,"uuid":"u","name":"a.txt",)") + extra + "}";
        };
        row("file, the members read", "file",
            R"({"id":1,"uuid":"u","name":"a.txt","size":12,"mime_type":"text/plain",)"
            R"("hash_sha256":"ab","folder_id":4})",
            file(R"("size":12,"mime_type":"text/plain","hash_sha256":"ab","folder_id":4)"));
        // A file name of the wrong type throws, where a folder name of the wrong type is only
        // dropped.
        row("file name a number", "file", R"({"id":1,"uuid":"u","name":3})", type);
        row("uuid missing", "file", R"({"id":1,"name":"a.txt"})", type);
        // An id stands in request paths: only the form ids have is taken.
        row("uuid a path", "file", R"({"id":1,"uuid":"../../auth/logout","name":"a"})", type);
        row("uuid with a query", "file", R"({"id":1,"uuid":"u?x=1","name":"a"})", type);
        // A uuid of 65 characters is rejected, while the one-letter "u" used in the other rows
        // passes.
        row("uuid too long", "file",
            (R"({"id":1,"name":"a","uuid":")" + QByteArray(65, 'a') + R"("})").constData(), type);
        // When the optional members are absent, size reads as 0, mime type and hash as null, and
        // folder_id is left out entirely.
        row("uuid of a uuid's form", "file",
            R"({"id":1,"uuid":"9f1c0a2e-5b7d-4c3a-8e21-0f6d9b4a7c55","name":"a.txt"})",
            R"({"id":1,"uuid":"9f1c0a2e-5b7d-4c3a-8e21-0f6d9b4a7c55","name":"a.txt","size":0,)"
            R"("mime_type":null,"hash_sha256":null})");
        // A null size reads as 0, and 12.7 is truncated to 12.
        row("size null", "file", R"({"id":1,"uuid":"u","name":"a.txt","size":null})",
            file(R"("size":0,"mime_type":null,"hash_sha256":null)"));
        row("size fractional", "file", R"({"id":1,"uuid":"u","name":"a.txt","size":12.7})",
            file(R"("size":12,"mime_type":null,"hash_sha256":null)"));
        row("size as text", "file", R"({"id":1,"uuid":"u","name":"a.txt","size":"12"})", type);
        row("hash a number", "file", R"({"id":1,"uuid":"u","name":"a.txt","hash_sha256":1})", type);
        // An explicit null folder_id is kept in the output, marking a file known to be at the top
        // level. A folder_id given as text is treated like an absent one.
        row("at the top level", "file", R"({"id":1,"uuid":"u","name":"a.txt","folder_id":null})",
            file(R"("size":0,"mime_type":null,"hash_sha256":null,"folder_id":null)"));
        // A folder id that is not a number says nothing about where the file is.
        row("folder id as text", "file", R"({"id":1,"uuid":"u","name":"a.txt","folder_id":"3"})",
            file(R"("size":0,"mime_type":null,"hash_sha256":null)"));

        // Missing or null lists read as empty. A list of the wrong type, or a file that cannot be
        // read, fails the whole listing.
        row("listing without lists", "listing", R"({})", R"({"folders":[],"files":[]})");
        row("listing with null lists", "listing", R"({"folders":null,"files":null})",
            R"({"folders":[],"files":[]})");
        row("listing with a folder", "listing", R"({"folders":[{"id":2,"name":"b"}]})",
            R"({"folders":[{"id":2,"name":"b","parent_id":null}],"files":[]})");
        row("listing whose files are a text", "listing", R"({"files":"x"})", type);
        row("listing with a file without a uuid", "listing", R"({"files":[{"id":1,"name":"a"}]})",
            type);

        // locked counts only for a JSON true, so 1 and "true" both read as false. A missing
        // owned_by_me reads as false, while a locked_by of the wrong type throws.
        row("locked 1", "lock", R"({"locked":1})",
            R"({"locked":false,"locked_by":null,"owned_by_me":false})");
        row("locked true, owned by me missing", "lock", R"({"locked":true,"locked_by":"Ana"})",
            R"({"locked":true,"locked_by":"Ana","owned_by_me":false})");
        row("locked as text", "lock", R"({"locked":"true","owned_by_me":true})",
            R"({"locked":false,"locked_by":null,"owned_by_me":true})");
        row("locked by a number", "lock", R"({"locked":true,"locked_by":4})", type);

        const auto entry = [](const char* name, const char* permissions) {
            return QByteArray(R"({"id":3,"subject_name":)") + name +
                   R"(,"subject_type":"user","subject_id":9,"permissions":)" + permissions + "}";
        };
        // subject_name takes text, or a number written out as text ("42"). A null name stays null,
        // and missing or null permissions read as empty.
        row("subject name text", "access",
            R"({"id":3,"subject_name":"Diseño","subject_type":"user","subject_id":9,)"
            R"("permissions":["VIEW","EDIT"]})",
            entry(R"("Diseño")", R"(["VIEW","EDIT"])"));
        row("subject name a number", "access",
            R"({"id":3,"subject_name":42,"subject_type":"user","subject_id":9})",
            entry(R"("42")", "[]"));
        row("subject name null, permissions null", "access",
            R"({"id":3,"subject_name":null,"subject_type":"user","subject_id":9,)"
            R"("permissions":null})",
            entry("null", "[]"));
        // An entry the dialog cannot fully read is still shown, and can still be taken away.
        row("a permission a number", "access",
            R"({"id":3,"subject_type":"user","subject_id":9,"permissions":["VIEW",1]})",
            entry("null", "[]"));
        // An entry id given as text becomes null rather than failing, and subject_type then
        // defaults to an empty text.
        row("entry id as text", "access", R"({"id":"3"})",
            R"({"id":null,"subject_name":null,"subject_type":"","subject_id":null,)"
            R"("permissions":[]})");

        row("link", "link",
            R"({"id":5,"resource_type":"file","resource_id":34,"url":"nube.ondrel.es/s/t","token":"t"})",
            R"({"id":5,"resource_type":"file","resource_id":34,"url":"nube.ondrel.es/s/t","token":"t"})");
        // Unlike record ids, a fractional resource id is not truncated: it reads as null. A null
        // url reads as an empty text.
        row("link to a fractional id", "link",
            R"({"id":5,"resource_type":"file","resource_id":34.5,"url":null,"token":"t"})",
            R"({"id":5,"resource_type":"file","resource_id":null,"url":"","token":"t"})");

        // Null groups read as empty, but a user that is not an object fails the whole record.
        row("people", "people", R"({"users":[{"id":1,"name":"Ana"}],"groups":null})",
            R"({"users":[{"id":1,"name":"Ana"}],"groups":[]})");
        row("people, a user a text", "people", R"({"users":["Ana"]})", type);

        // The kind comes from event_type and resource_type together, and a created file maps to
        // file_changed. The other values come from metadata; the null folder_id is left out, and
        // size is written for file events only.
        row("event with metadata", "event",
            R"({"id":9,"event_type":"file_created","resource_type":"file",)"
            R"("metadata":{"name":"a","uuid":"u","hash_sha256":"ab","folder_id":null,"size":3}})",
            R"({"id":9,"kind":"file_changed","uuid":"u","name":"a","hash":"ab","size":3})");
        // A missing event_type or metadata gives a file_changed event with size 0. The id is
        // truncated here just as record ids are.
        row("event id truncated, metadata null", "event", R"({"id":9.7,"metadata":null})",
            R"({"id":9,"kind":"file_changed","size":0})");
        row("event type missing", "event", R"({"id":9})",
            R"({"id":9,"kind":"file_changed","size":0})");
        row("file deleted", "event", R"({"id":9,"event_type":"file_deleted"})",
            R"({"id":9,"kind":"file_deleted","size":0})");
        // Folder events take folder and parent_id from the metadata's id and parent_id, and carry
        // no size.
        row("folder deleted", "event",
            R"({"id":9,"event_type":"folder_deleted","resource_type":"folder",)"
            R"("metadata":{"id":4,"name":"b","parent_id":2}})",
            R"({"id":9,"kind":"folder_deleted","name":"b","folder":4,"parent_id":2})");
        // A folder event's "file_deleted" is no deletion: the kind goes with the resource.
        row("folder event, a file's deletion", "event",
            R"({"id":9,"event_type":"file_deleted","resource_type":"folder"})",
            R"({"id":9,"kind":"folder_changed"})");
        // A uuid that fails the id check does not throw here: the event keeps the uuid as given,
        // with an error naming the member beside it.
        row("event uuid a path", "event",
            R"({"id":9,"metadata":{"uuid":"../../auth/logout","name":"a"}})",
            "{\"id\":9,\"kind\":\"file_changed\",\"error\":\"Respuesta inesperada del "
            "servidor: \\\"uuid\\\" no es un identificador válido\",\"uuid\":\"../../auth/"
            "logout\",\"name\":\"a\",\"size\":0}");
        // One event the client cannot read does not stop the feed: it carries the problem.
        row("metadata a list", "event", R"({"id":9,"metadata":[]})",
            "{\"id\":9,\"kind\":\"file_changed\",\"error\":\"Respuesta inesperada del "
            "servidor: \\\"metadata\\\" debía ser un objeto y es lista\",\"size\":0}");
        // A created_at in this form becomes at_ms, in milliseconds. Text in any other form, or a
        // number, leaves at_ms out.
        row("event with the time it was stored", "event",
            R"({"id":9,"created_at":"2026-12-17T15:56:21.123Z"})",
            R"({"id":9,"kind":"file_changed","size":0,"at_ms":1797522981123})");
        row("event time in another form", "event", R"({"id":9,"created_at":"ayer por la tarde"})",
            R"({"id":9,"kind":"file_changed","size":0})");
        row("event time a number", "event", R"({"id":9,"created_at":1797522981})",
            R"({"id":9,"kind":"file_changed","size":0})");
        // A missing id, or a record that is not an object, still makes an event throw.
        row("event without id", "event", R"({"metadata":{}})", type);
        row("event not an object", "event", R"(5)", type);
    }
    // Looks up the parser by the row's type name, writes out its result as JSON text, and records
    // a TypeError as the marker "TypeError" once its text's opening has been checked.
    void records() {
        QFETCH(QString, type);
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, expected);

        const json::bj::value value = json::parse(record);
        const QMap<QString, std::function<json::bj::value()>> parsers = {
            {QStringLiteral("folder"), [&] { return described(RemoteFolder::parse(value)); }},
            {QStringLiteral("file"), [&] { return described(RemoteFile::parse(value)); }},
            {QStringLiteral("listing"), [&] { return described(FolderListing::parse(value)); }},
            {QStringLiteral("lock"), [&] { return described(LockStatus::parse(value)); }},
            {QStringLiteral("access"), [&] { return described(AccessEntry::parse(value)); }},
            {QStringLiteral("link"), [&] { return described(ShareLink::parse(value)); }},
            {QStringLiteral("people"), [&] { return described(CompanyPeople::parse(value)); }},
            {QStringLiteral("event"), [&] { return described(ChangeEvent::parse(value)); }},
        };
        // Catches a misspelled type in the table; for an unknown key, the const map would hand
        // back an empty function.
        QVERIFY(parsers.contains(type));
        QByteArray got;
        try {
            got = json::serialize(parsers[type]());
        } catch (const TypeError& e) {
            // Each type error names what was wrong ("Respuesta inesperada del servidor: …" or,
            // for the feed, "Un evento de cambios …").
            QVERIFY2(e.text().startsWith(unexpectedReply) ||
                         e.text().startsWith(QStringLiteral("Un evento de cambios")),
                     qPrintable(e.text()));
            got = "TypeError";
        }
        QCOMPARE(got, expected);
    }
};

// Runs with a core application only, without a GUI one.
QTEST_GUILESS_MAIN(ApiCoreTest)
#include "test_api_core.moc"
