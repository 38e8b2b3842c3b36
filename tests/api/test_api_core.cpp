// What every REST call has in common: the address and its query, the reply envelope and
// its errors, sign-in, and the readers of server records.

#include "api/api_client.h"
#include "api/records.h"
#include "api_wire.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace ondrel;
using namespace ondrel::testing;

Q_DECLARE_METATYPE(ondrel::ApiClient::Query)

namespace {
QByteArray jsonOf(const std::optional<json::bj::object>& o) {
    return o ? json::serialize(*o) : QByteArray("<absent>");
}
} // namespace

class ApiCoreTest : public WireTest {
    Q_OBJECT

private Q_SLOTS:
    void init() { startWire(); }
    void cleanup() { stopWire(); }

    void queryEncoding_data() {
        QTest::addColumn<ApiClient::Query>("query");
        QTest::addColumn<QByteArray>("encoded"); // empty: no '?' at all

        using Q = ApiClient::Query;
        const auto text = [](const char* s) { return QString::fromUtf8(s); };
        QTest::newRow("no entries") << Q{} << QByteArray();
        QTest::newRow("space and accent")
            << Q{{text("q"), text("informe año")}, {text("per_page"), qint64(200)}}
            << QByteArray("q=informe+a%C3%B1o&per_page=200");
        QTest::newRow("insertion order kept")
            << Q{{text("z"), qint64(1)}, {text("a"), qint64(2)}} << QByteArray("z=1&a=2");
        QTest::newRow("form delimiters escaped")
            << Q{{text("q"), text("a&b=c")}} << QByteArray("q=a%26b%3Dc");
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
        QTest::newRow("empty text") << Q{{text("q"), QString()}} << QByteArray("q=");
    }
    void queryEncoding() {
        QFETCH(ApiClient::Query, query);
        QFETCH(QByteArray, encoded);

        const QUrl url = _api->_uri(QStringLiteral("/files"), query);
        const QByteArray address = _server->baseUrl().toUtf8() + "/api/v1/files";
        QCOMPARE(url.toEncoded(), encoded.isEmpty() ? address : address + '?' + encoded);
        QCOMPARE(url.hasQuery(), !encoded.isEmpty());

        wait(_api->_send("GET", _api->_headers(url)));
        QCOMPARE(_server->last().path, QStringLiteral("/api/v1/files"));
        QCOMPARE(_server->last().rawQuery, encoded);
    }

    // The reply envelope, through `me` (a `_decode` endpoint that wants an object).
    void envelope_data() {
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
        QTest::newRow("200 data object")
            << 200 << QByteArray(R"({"data":{"realtime":{"host":"h"}},"extra":1})") << json << ok
            << none << QByteArray(R"({"realtime":{"host":"h"}})");
        QTest::newRow("201 counts as success")
            << 201 << QByteArray(R"({"data":{}})") << json << ok << none << QByteArray("{}");
        QTest::newRow("UTF-8 whatever the charset")
            << 200 << QByteArray(R"({"data":{"name":"Año"}})")
            << QByteArray("application/json; charset=iso-8859-1") << ok << none
            << QByteArray(R"({"name":"Año"})");
        QTest::newRow("422 message exactly")
            << 422 << QByteArray(R"({"message":"El nombre ya existe","errors":{}})") << json << api
            << QStringLiteral("El nombre ya existe") << nothing;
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
        QTest::newRow("404 message beside data")
            << 404 << QByteArray(R"({"data":{},"message":"No existe"})") << json << api
            << QStringLiteral("No existe") << nothing;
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
        QTest::newRow("200 without data")
            << 200 << QByteArray(R"({"message":"ok"})") << json << type << none << nothing;
        QTest::newRow("200 null data")
            << 200 << QByteArray(R"({"data":null})") << json << type << none << nothing;
        QTest::newRow("200 list data")
            << 200 << QByteArray(R"({"data":[]})") << json << type << none << nothing;
    }
    void envelope() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QByteArray, result);

        _server->on("GET", QStringLiteral("/api/v1/auth/me"),
                    CannedReply{status, body, contentType});
        const Outcome outcome = outcomeOf(asBytes(_api->me()));
        QCOMPARE(outcome.kind, kind);
        if (kind == QStringLiteral("FormatError") || kind == QStringLiteral("TypeError"))
            QVERIFY2(outcome.text.startsWith(unexpectedReply), qPrintable(outcome.text));
        else
            QCOMPARE(outcome.text, text);
        QCOMPARE(outcome.result, result);
        // The client keeps no error state: the next call goes out as usual.
        _server->on("GET", QStringLiteral("/api/v1/auth/me"), reply(200, R"({"data":{}})"));
        QCOMPARE(outcomeOf(asBytes(_api->me())).kind, QStringLiteral("ok"));
    }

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
        QTest::newRow("no token, no realtime")
            << 200 << QByteArray(R"({"data":{"user":{"id":1}}})") << ok << QByteArray(R"({"id":1})")
            << absent << QByteArray("<absent>");
        QTest::newRow("null realtime")
            << 200 << QByteArray(R"({"data":{"token":"n","user":{"id":1},"realtime":null}})") << ok
            << QByteArray(R"({"id":1})") << QStringLiteral("n") << QByteArray("<absent>");
        QTest::newRow("realtime of another type")
            << 200 << QByteArray(R"({"data":{"token":"n","user":{"id":1},"realtime":"rt"}})")
            << type << noUser << QStringLiteral("n") << oldRealtime;
        QTest::newRow("user missing, client already changed")
            << 200 << QByteArray(R"({"data":{"token":"n","realtime":{"key":"k"}}})") << type
            << noUser << QStringLiteral("n") << QByteArray(R"({"key":"k"})");
        QTest::newRow("user a list")
            << 200 << QByteArray(R"({"data":{"token":"n","user":[]}})") << type << noUser
            << QStringLiteral("n") << QByteArray("<absent>");
        QTest::newRow("token a number") << 200 << QByteArray(R"({"data":{"token":5,"user":{}}})")
                                        << type << noUser << old << oldRealtime;
        QTest::newRow("data a list")
            << 200 << QByteArray(R"({"data":[]})") << type << noUser << old << oldRealtime;
        QTest::newRow("wrong password")
            << 422 << QByteArray(R"({"message":"Credenciales incorrectas"})")
            << QStringLiteral("ApiException") << noUser << old << oldRealtime;
    }
    void login() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QByteArray, user);
        QFETCH(QString, token);
        QFETCH(QByteArray, realtime);

        auto api = std::make_shared<ApiClient>(_server->baseUrl(), QStringLiteral("viejo"));
        api->setRealtime(json::parse(R"({"host":"antes"})").as_object());
        _server->on("POST", QStringLiteral("/api/v1/auth/login"), reply(status, body));
        const Outcome outcome = outcomeOf(
            asBytes(api->login(QStringLiteral("mac-ana"), QStringLiteral("ana@ondrel.test"),
                               QStringLiteral("contraseña secreta"))));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.result, user);
        QCOMPARE(api->token().value_or(QStringLiteral("<absent>")), token);
        QCOMPARE(jsonOf(api->realtime()), realtime);

        // Exactly Accept and Content-Type, although the client held a token.
        const RecordedRequest& sent = _server->last();
        const QByteArray expectedBody =
            R"({"email":"ana@ondrel.test","password":"contraseña secreta","device_name":"mac-ana"})";
        QCOMPARE(programHeaders(sent),
                 (QByteArrayList{"Accept: application/json",
                                 "Content-Length: " + QByteArray::number(expectedBody.size()),
                                 "Content-Type: application/json"}));
        QCOMPARE(sent.body, expectedBody);

        // Later calls carry whatever token the client now holds.
        outcomeOf(asBytes(api->folderTree()));
        if (token == QStringLiteral("<absent>"))
            QVERIFY(!_server->last().hasHeader("Authorization"));
        else
            QCOMPARE(_server->last().header("Authorization"), "Bearer " + token.toUtf8());
    }

    // A server address without scheme or host gives an address the HTTP layer refuses.
    void unencryptedAddresses_data() {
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
    void unusableAddress() {
        QFETCH(QString, baseUrl);
        ApiClient api(baseUrl, QStringLiteral("t0k3n"));
        const QString qtText = qtErrorText(api._uri(QStringLiteral("/auth/me")));
        const Outcome outcome = outcomeOf(asBytes(api.me()));
        QCOMPARE(outcome.kind, QStringLiteral("NetworkError"));
        QCOMPARE(outcome.text, qtText);
        QVERIFY(_server->requests.isEmpty());
    }

    void records_data() {
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("expected"); // the value as text, or "TypeError"

        const QString type = QStringLiteral("TypeError");
        const auto row = [](const char* name, const char* reader, const char* record,
                            const QString& expected) {
            QTest::newRow(name) << QString::fromUtf8(reader) << QByteArray(record) << expected;
        };
        row("id integer", "id", R"({"id":12})", QStringLiteral("12"));
        row("id truncated", "id", R"({"id":5.9})", QStringLiteral("5"));
        row("negative id truncated", "id", R"({"id":-5.9})", QStringLiteral("-5"));
        row("id as text", "id", R"({"id":"5"})", type);
        row("id missing", "id", R"({"name":"a"})", type);
        row("id null", "id", R"({"id":null})", type);
        row("name", "name", R"({"name":"Año"})", QStringLiteral("Año"));
        row("name a number", "name", R"({"name":3})", type);
        row("uuid missing", "uuid", R"({})", type);
        row("size null", "size", R"({"size":null})", QStringLiteral("0"));
        row("size missing", "size", R"({})", QStringLiteral("0"));
        row("size fractional", "size", R"({"size":12.7})", QStringLiteral("12"));
        row("top-level folder", "parentId", R"({"parent_id":null})", QStringLiteral("<none>"));
        row("parent id", "parentId", R"({"parent_id":3})", QStringLiteral("3"));
        row("folder id as text", "folderId", R"({"folder_id":"3"})", type);
        row("hash", "hash", R"({"hash_sha256":"ab"})", QStringLiteral("ab"));
        row("locked 1", "locked", R"({"locked":1})", QStringLiteral("false"));
        row("locked true", "locked", R"({"locked":true})", QStringLiteral("true"));
        row("locked as text", "locked", R"({"locked":"true"})", QStringLiteral("false"));
        row("owned by me missing", "ownedByMe", R"({"locked":true})", QStringLiteral("false"));
        row("locked by null", "lockedBy", R"({"locked_by":null})", QStringLiteral("<none>"));
        row("subject name text", "subjectName", R"({"subject_name":"Diseño"})",
            QStringLiteral("Diseño"));
        row("subject name number", "subjectName", R"({"subject_name":42})", QStringLiteral("42"));
        row("subject name null", "subjectName", R"({"subject_name":null})",
            QStringLiteral("<none>"));
        row("permissions", "permissions", R"({"permissions":["VIEW","EDIT"]})",
            QStringLiteral("VIEW,EDIT"));
        row("permissions null", "permissions", R"({"permissions":null})", QString());
        row("permission a number", "permissions", R"({"permissions":[1]})", type);
        row("metadata", "metadata", R"({"metadata":{"name":"a"}})",
            QStringLiteral(R"({"name":"a"})"));
        row("metadata null", "metadata", R"({"metadata":null})", QStringLiteral("{}"));
        row("metadata missing", "metadata", R"({})", QStringLiteral("{}"));
        row("metadata a list", "metadata", R"({"metadata":[]})", type);
        row("event type missing", "eventType", R"({})", QString());
        row("list null", "files", R"({"files":null})", QStringLiteral("[]"));
        row("list", "files", R"({"files":[{"id":1}]})", QStringLiteral(R"([{"id":1}])"));
        row("list a text", "files", R"({"files":"x"})", type);
    }
    void records() {
        QFETCH(QString, reader);
        QFETCH(QByteArray, record);
        QFETCH(QString, expected);

        using R = records::Object;
        const auto number = [](std::optional<qint64> v) {
            return v ? QString::number(*v) : QStringLiteral("<none>");
        };
        const auto text = [](std::optional<QString> v) {
            return v.value_or(QStringLiteral("<none>"));
        };
        const auto flag = [](bool v) {
            return v ? QStringLiteral("true") : QStringLiteral("false");
        };
        const auto jsonText = [](const auto& v) { return QString::fromUtf8(json::serialize(v)); };
        const QMap<QString, std::function<QString(const R&)>> readers = {
            {QStringLiteral("id"), [&](const R& r) { return number(records::id(r)); }},
            {QStringLiteral("name"), [](const R& r) { return records::name(r); }},
            {QStringLiteral("uuid"), [](const R& r) { return records::uuid(r); }},
            {QStringLiteral("size"), [&](const R& r) { return number(records::size(r)); }},
            {QStringLiteral("parentId"), [&](const R& r) { return number(records::parentId(r)); }},
            {QStringLiteral("folderId"), [&](const R& r) { return number(records::folderId(r)); }},
            {QStringLiteral("hash"), [&](const R& r) { return text(records::hash(r)); }},
            {QStringLiteral("locked"), [&](const R& r) { return flag(records::locked(r)); }},
            {QStringLiteral("ownedByMe"), [&](const R& r) { return flag(records::ownedByMe(r)); }},
            {QStringLiteral("lockedBy"), [&](const R& r) { return text(records::lockedBy(r)); }},
            {QStringLiteral("subjectName"),
             [&](const R& r) { return text(records::subjectName(r)); }},
            {QStringLiteral("permissions"),
             [](const R& r) { return records::permissions(r).join(u','); }},
            {QStringLiteral("metadata"),
             [&](const R& r) { return jsonText(records::metadata(r)); }},
            {QStringLiteral("eventType"), [](const R& r) { return records::eventType(r); }},
            {QStringLiteral("files"),
             [&](const R& r) { return jsonText(records::list(r, "files")); }},
        };
        QVERIFY(readers.contains(reader));
        const R object = json::parse(record).as_object();
        QString got;
        try {
            got = readers[reader](object);
        } catch (const TypeError& e) {
            QVERIFY2(e.text().startsWith(unexpectedReply), qPrintable(e.text()));
            got = QStringLiteral("TypeError");
        }
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(ApiCoreTest)
#include "test_api_core.moc"
