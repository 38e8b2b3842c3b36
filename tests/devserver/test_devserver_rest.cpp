// Conformance of the reference server's REST interface: every endpoint with good and bad
// input, over real HTTP, plus the wire record, fault injection and persistence.
#include "test_client.h"

#include <devserver/dev_server.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel::devserver;
using namespace ondrel::devserver::testing;
using namespace Qt::StringLiterals;

// REST conformance tests against a fresh server per test slot. Requests go through `_http` with
// the tokens cached below; in-process calls on `_server` set up data and check stored state.
class TestDevServerRest : public ServerTest {
    Q_OBJECT

    QString _ana;
    // Bearer tokens of the two seeded users, copied in init once the server has started.
    QString _bruno;

    // Creates a folder as `ana()` over HTTP. A missing parent is sent as JSON null, which means
    // top level. The result is the "data" member of the reply.
    QJsonObject createFolder(const QString& name, std::optional<qint64> parent = std::nullopt) {
        const auto r = _http->post(
            u"/api/v1/folders"_s, _ana,
            {{u"name"_s, name}, {u"parent_id"_s, parent ? QJsonValue(*parent) : QJsonValue()}});
        return r.data().toObject();
    }

    // Uploads through initiate / chunk / complete with a small chunk size.
    Reply upload(const QByteArray& content, const QJsonObject& extra, qint64 chunkSize = 7) {
        // Keys in `extra` replace the defaults because insert overwrites: passing "name" renames
        // the upload, and passing "file_uuid" turns it into a new version of that file.
        QJsonObject body{{u"name"_s, u"subida.bin"_s},
                         {u"size"_s, qint64(content.size())},
                         {u"mime_type"_s, u"application/octet-stream"_s},
                         {u"chunk_size"_s, chunkSize}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        const auto init = _http->post(u"/api/v1/files/upload/initiate"_s, _ana, body);
        // A refused initiate is handed back unchanged, so callers can check its status and
        // message.
        if (init.status >= 400)
            return init;
        const QString uuid = init.data()[u"upload_uuid"_s].toString();
        // Offsets step by chunkSize while index i counts from 0. The 36 bytes used below with
        // chunk size 7 give chunks 0 to 5, the last holding one byte. Empty content sends no chunk
        // and goes straight to complete.
        for (qint64 offset = 0, i = 0; offset < content.size(); offset += chunkSize, ++i) {
            const auto r =
                _http->chunk(uuid, _ana, QByteArray::number(i), content.mid(offset, chunkSize));
            // The first chunk not answered with 200 is returned without sending the rest.
            if (r.status != 200)
                return r;
        }
        return _http->post(u"/api/v1/files/upload/"_s + uuid + u"/complete"_s, _ana);
    }

    // Change feed as `ana()` after event id `since`, with a limit of 500 so that all events from
    // one test fit in one page.
    QJsonArray eventsAfter(qint64 since) {
        return _http->get(u"/api/v1/sync/changes?since=%1&limit=500"_s.arg(since), _ana)
            .data()
            .toArray();
    }

    // Returns 0 when there are no events. Tests take it before acting, so eventsAfter returns only
    // the events caused by what follows.
    qint64 lastEventId() {
        const auto all = _server->events();
        return all.isEmpty() ? 0 : all.last()[u"id"_s].toInteger();
    }

private Q_SLOTS:
    void init() {
        ServerOptions options;
        // Every server started in this file, including the extra ones built inside tests, uses
        // 1000 password iterations.
        options.passwordIterations = 1000;
        startServer(options);
        // If the server failed to start, the test has already failed and there are no users to
        // read tokens from.
        if (QTest::currentTestFailed())
            return;
        _ana = _server->ana().token;
        _bruno = _server->bruno().token;
    }

    void cleanup() { stopServer(); }

    // In TLS mode: HTTPS and wss on their ports with a certificate made at the first start
    // into the data folder (its key readable by the owner alone) and the same one after a
    // restart; a client that trusts it signs in, is told "wss" and connects there; a client
    // that trusts only the system's store is refused before anything is served. The same
    // files given by option make another server present the same certificate.
    void tlsModeServesHttpsAndWss() {
        // The temporary folder receives the generated certificate and key and is removed with them
        // when the test ends.
        QTemporaryDir data;
        QVERIFY(data.isValid());
        ServerOptions options;
        options.passwordIterations = 1000;
        options.dataDir = data.path();
        options.tls = true;
        // Held by pointer so it can be destroyed and rebuilt on the same data folder to check that
        // the certificate is reused.
        auto secure = std::make_unique<DevServer>(options);
        QString error;
        QVERIFY2(secure->start(&error), qPrintable(error));
        QCOMPARE(secure->baseUrl(), u"https://127.0.0.1:%1"_s.arg(secure->httpPort()));
        QVERIFY(
            secure->realtimeUrl().startsWith(u"wss://127.0.0.1:%1/app/"_s.arg(secure->wsPort())));
        const QByteArray pem = secure->certificatePem();
        const QString certificate = secure->certificateFile();
        QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE-----"));
        // The certificate file sits directly in the data folder, not in a subfolder.
        QCOMPARE(QFileInfo(certificate).absolutePath(), QFileInfo(data.path()).absoluteFilePath());
        const QString key = data.filePath(u"tls-key.pem"_s);
        // After clearing the owner and user read and write bits, nothing may remain: no group or
        // other access and no execute bit.
        QCOMPARE(QFileInfo(key).permissions() &
                     ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFile::Permissions());

        // A client configured to trust this certificate signs in and is told to use "wss"; the
        // PusherSocket with the same trust then gets a socket id.
        Http trusted(*secure, trusting(pem));
        const auto login = trusted.post(u"/api/v1/auth/login"_s, {},
                                        {{u"email"_s, secure->ana().email},
                                         {u"password"_s, secure->ana().password},
                                         {u"device_name"_s, u"prueba"_s}});
        QCOMPARE(login.status, 200);
        QCOMPARE(login.data()[u"realtime"_s][u"scheme"_s].toString(), u"wss"_s);
        PusherSocket socket(PusherSocket::url(*secure), trusting(pem));
        QVERIFY(!socket.connect().isEmpty());

        // The default configuration trusts only the system store, so the handshake fails. The
        // server recorded no request, so nothing was served.
        Http untrusting(*secure, QSslConfiguration::defaultConfiguration());
        secure->clearRequests();
        const auto refused = untrusting.get(u"/api/v1/auth/me"_s, secure->ana().token);
        QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);
        QVERIFY(secure->requests().isEmpty());

        // The rebuilt server on the same data folder presents the identical PEM, and a token from
        // the first run still works.
        secure.reset();
        secure = std::make_unique<DevServer>(options);
        QVERIFY2(secure->start(&error), qPrintable(error));
        QCOMPARE(secure->certificatePem(), pem);
        QCOMPARE(Http(*secure, trusting(pem)).get(u"/api/v1/auth/me"_s, secure->ana().token).status,
                 200);

        QTemporaryDir elsewhere;
        ServerOptions given;
        given.passwordIterations = 1000;
        given.dataDir = elsewhere.path();
        given.tls = true;
        // Certificate and key are given by path from the first server. The new data folder must
        // stay without a key of its own.
        given.tlsCertFile = certificate;
        given.tlsKeyFile = key;
        DevServer other(given);
        QVERIFY2(other.start(&error), qPrintable(error));
        QCOMPARE(other.certificatePem(), pem);
        QVERIFY(!QFileInfo::exists(elsewhere.filePath(u"tls-key.pem"_s)));
        QCOMPARE(Http(other, trusting(pem)).get(u"/api/v1/auth/me"_s, other.ana().token).status,
                 200);

        // A certificate without its key is not accepted: start fails and fills in the error text.
        given.tlsKeyFile.clear();
        DevServer halfGiven(given);
        QVERIFY(!halfGiven.start(&error));
        QVERIFY(!error.isEmpty());
    }

    // Routes with fixed ids such as 1 or "abc" that need not exist. Each must still answer 401 for
    // a missing or bad token, so the token is checked before any lookup.
    void everyEndpointNeedsAValidToken_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        const QList<std::pair<QByteArray, QString>> endpoints = {
            {"GET", u"/api/v1/auth/me"_s},
            {"GET", u"/api/v1/folders"_s},
            {"GET", u"/api/v1/folders/tree"_s},
            {"POST", u"/api/v1/folders"_s},
            {"PATCH", u"/api/v1/folders/1"_s},
            {"DELETE", u"/api/v1/folders/1"_s},
            {"GET", u"/api/v1/files"_s},
            {"PATCH", u"/api/v1/files/1"_s},
            {"DELETE", u"/api/v1/sync/files/abc"_s},
            {"GET", u"/api/v1/sync/download/abc"_s},
            {"GET", u"/api/v1/sync/changes"_s},
            {"POST", u"/api/v1/sync/devices"_s},
            {"POST", u"/api/v1/files/upload/initiate"_s},
            {"POST", u"/api/v1/files/upload/abc/chunk"_s},
            {"POST", u"/api/v1/files/upload/abc/complete"_s},
            {"POST", u"/api/v1/files/1/lock"_s},
            {"POST", u"/api/v1/files/1/lock/renew"_s},
            {"DELETE", u"/api/v1/files/1/lock"_s},
            {"GET", u"/api/v1/files/1/lock"_s},
            {"GET", u"/api/v1/folders/1/acl"_s},
            {"POST", u"/api/v1/folders/1/acl"_s},
            {"DELETE", u"/api/v1/acl/1"_s},
            {"GET", u"/api/v1/share-links"_s},
            {"POST", u"/api/v1/share-links"_s},
            {"DELETE", u"/api/v1/share-links/1"_s},
            {"GET", u"/api/v1/company/people"_s},
        };
        // The row name is the method and path, as in "GET /api/v1/auth/me".
        for (const auto& [method, path] : endpoints)
            QTest::newRow((method + ' ' + path.toUtf8()).constData()) << method << path;
    }

    void everyEndpointNeedsAValidToken() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        // Both a missing token and a made-up one must give the same 401 and message.
        for (const QString& token : {QString(), u"no-es-un-token"_s}) {
            // Methods that carry a body get "{}", so a 401 cannot come from a missing body.
            const auto r = _http->send(method, path, token,
                                       method == "GET" || method == "DELETE" ? QByteArray() : "{}");
            QCOMPARE(r.status, 401);
            QCOMPARE(r.message(), u"No autenticado"_s);
            // The Content-Type value is compared exactly, with no charset suffix.
            QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        }
    }

    // An unknown path gives 404 with a message. A known path with an unsupported method gives 405
    // rather than 404.
    void unknownRoutesAndMethods() {
        auto r = _http->get(u"/api/v1/no-existe"_s, _ana);
        QCOMPARE(r.status, 404);
        QVERIFY(!r.message().isEmpty());
        r = _http->send("PUT", u"/api/v1/folders"_s, _ana, "{}");
        QCOMPARE(r.status, 405);
    }

    // Login cases. The email matches case-insensitively. A missing password and a missing device
    // name have different messages, and a body that is not JSON gives 400 rather than 422.
    void login_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("good")
            << QByteArray(
                   R"({"email":"ana@ondrel.test","password":"ana-secreta","device_name":"mac"})")
            << 200 << QString();
        QTest::newRow("email in capitals")
            << QByteArray(
                   R"({"email":"ANA@ondrel.test","password":"ana-secreta","device_name":"mac"})")
            << 200 << QString();
        QTest::newRow("wrong password")
            << QByteArray(
                   R"({"email":"ana@ondrel.test","password":"bruno-secreto","device_name":"mac"})")
            << 422 << u"Credenciales incorrectas"_s;
        QTest::newRow("unknown user")
            << QByteArray(
                   R"({"email":"nadie@ondrel.test","password":"ana-secreta","device_name":"mac"})")
            << 422 << u"Credenciales incorrectas"_s;
        QTest::newRow("no password")
            << QByteArray(R"({"email":"ana@ondrel.test","device_name":"mac"})") << 422
            << u"El correo y la contraseña son obligatorios"_s;
        QTest::newRow("no device name")
            << QByteArray(R"({"email":"ana@ondrel.test","password":"ana-secreta"})") << 422
            << u"El nombre del dispositivo es obligatorio"_s;
        QTest::newRow("not JSON") << QByteArray("email=ana") << 400
                                  << u"El cuerpo de la petición no es un objeto JSON válido"_s;
    }

    void login() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Login is the one request sent with no token.
        const auto r = _http->send("POST", u"/api/v1/auth/login"_s, {}, body);
        QCOMPARE(r.status, status);
        // Refusals are checked by status and message only; the remaining checks apply to the good
        // rows.
        if (status != 200) {
            QCOMPARE(r.message(), message);
            return;
        }
        const auto data = r.data().toObject();
        const auto user = data[u"user"_s].toObject();
        QCOMPARE(user[u"id"_s].toInteger(), _server->ana().id);
        QCOMPARE(user[u"name"_s].toString(), u"Ana Torres"_s);
        QCOMPARE(user[u"email"_s].toString(), u"ana@ondrel.test"_s);
        QCOMPARE(user[u"company"_s][u"name"_s].toString(), u"Ondrel Pruebas"_s);
        QVERIFY(user[u"company"_s][u"id"_s].isDouble());
        // Without TLS the realtime block points at the plain WebSocket port with scheme "ws", and
        // carries the server's app key.
        const auto rt = data[u"realtime"_s].toObject();
        QCOMPARE(rt[u"host"_s].toString(), u"127.0.0.1"_s);
        QCOMPARE(rt[u"port"_s].toInt(), int(_server->wsPort()));
        QCOMPARE(rt[u"key"_s].toString(), _server->appKey());
        QCOMPARE(rt[u"scheme"_s].toString(), u"ws"_s);

        // The new token is a valid bearer; "me" carries the user and the realtime settings.
        const QString token = data[u"token"_s].toString();
        QVERIFY(!token.isEmpty());
        const auto me = _http->get(u"/api/v1/auth/me"_s, token);
        QCOMPARE(me.status, 200);
        QCOMPARE(me.data()[u"name"_s].toString(), u"Ana Torres"_s);
        // "me" must return the same realtime object that login gave, compared as a whole.
        QCOMPARE(me.data()[u"realtime"_s].toObject(), rt);
    }

    // The seed bundled as a Qt resource names the app key and secret. The server must use them as
    // given: 64 characters, all lowercase.
    void seededRealtimeKey() {
        // The test seed names its realtime key and secret: the server takes them as given.
        QFile seedFile(u":/devserver/seed/test.json"_s);
        QVERIFY(seedFile.open(QIODevice::ReadOnly));
        const auto app = QJsonDocument::fromJson(seedFile.readAll()).object()[u"app"_s];
        QCOMPARE(_server->appKey(), app[u"key"_s].toString());
        QCOMPARE(_server->appSecret(), app[u"secret"_s].toString());
        QCOMPARE(_server->appKey().size(), 64);
        QCOMPARE(_server->appKey(), _server->appKey().toLower());
    }

    // Listing without parent_id shows only top-level folders; the file inside "Proyectos" does not
    // appear at the top level. With parent_id the listing shows the children and the files. The
    // tree is a flat array of all folders.
    void foldersCreateListTree() {
        const auto top = createFolder(u"Proyectos"_s);
        QVERIFY(top[u"id"_s].isDouble());
        QCOMPARE(top[u"name"_s].toString(), u"Proyectos"_s);
        QVERIFY(top[u"parent_id"_s].isNull());
        const qint64 topId = top[u"id"_s].toInteger();
        const auto child = createFolder(u"Diseño gráfico"_s, topId);
        QCOMPARE(child[u"parent_id"_s].toInteger(), topId);
        _server->createFile(_server->ana().id, topId, u"plano.txt"_s, "plano");

        auto r = _http->get(u"/api/v1/folders"_s, _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"folders"_s].toArray().size(), 1);
        QCOMPARE(r.data()[u"files"_s].toArray().size(), 0);

        r = _http->get(u"/api/v1/folders?parent_id=%1"_s.arg(topId), _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"folders"_s][0][u"name"_s].toString(), u"Diseño gráfico"_s);
        const auto file = r.data()[u"files"_s][0].toObject();
        QCOMPARE(file[u"name"_s].toString(), u"plano.txt"_s);
        for (const auto& key :
             {u"id"_s, u"uuid"_s, u"size"_s, u"mime_type"_s, u"folder_id"_s, u"hash_sha256"_s})
            QVERIFY2(file.contains(key), qPrintable(key));
        // hash_sha256 is the lowercase hex SHA-256 of the stored bytes, here of "plano".
        QCOMPARE(file[u"hash_sha256"_s].toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash("plano", QCryptographicHash::Sha256).toHex()));

        // An unknown parent in the listing is 404, while the same mistake on create
        // (folderCreateWithUnknownParent) is 422.
        r = _http->get(u"/api/v1/folders?parent_id=999999"_s, _ana);
        QCOMPARE(r.status, 404);

        r = _http->get(u"/api/v1/folders/tree"_s, _ana);
        QCOMPARE(r.status, 200);
        const auto tree = r.data().toArray();
        QCOMPARE(tree.size(), 2);
        // Two folders in the tree, with the child after its parent.
        QCOMPARE(tree[1][u"parent_id"_s].toInteger(), topId);
    }

    // Every invalid name with its message. A JSON number counts as invalid, not as missing. The
    // duplicate row clashes with "Existente", which the test creates first.
    void folderNamesAreChecked_data() {
        QTest::addColumn<QJsonValue>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QJsonValue(u""_s) << u"El nombre es obligatorio"_s;
        QTest::newRow("blank") << QJsonValue(u"   "_s) << u"El nombre es obligatorio"_s;
        QTest::newRow("missing") << QJsonValue() << u"El nombre es obligatorio"_s;
        QTest::newRow("slash") << QJsonValue(u"a/b"_s) << u"El nombre no puede contener \"/\""_s;
        QTest::newRow("dot") << QJsonValue(u"."_s) << u"El nombre no es válido"_s;
        QTest::newRow("dot dot") << QJsonValue(u".."_s) << u"El nombre no es válido"_s;
        QTest::newRow("number") << QJsonValue(5) << u"El nombre no es válido"_s;
        QTest::newRow("duplicate") << QJsonValue(u"Existente"_s)
                                   << u"Ya existe una carpeta con ese nombre en esta ubicación"_s;
    }

    void folderNamesAreChecked() {
        QFETCH(QJsonValue, name);
        QFETCH(QString, message);
        const auto existing = createFolder(u"Existente"_s);
        const auto other = createFolder(u"Otra"_s);
        QJsonObject body{{u"parent_id"_s, QJsonValue()}};
        // The "missing" row carries a null QJsonValue, so "name" is left out of the body rather
        // than sent as null.
        if (!name.isNull())
            body.insert(u"name"_s, name);
        auto r = _http->post(u"/api/v1/folders"_s, _ana, body);
        QCOMPARE(r.status, 422);
        QCOMPARE(r.message(), message);
        // The same rule holds for a rename.
        if (!name.isNull()) {
            r = _http->patch(u"/api/v1/folders/%1"_s.arg(other[u"id"_s].toInteger()), _ana,
                             {{u"name"_s, name}});
            QCOMPARE(r.status, 422);
            QCOMPARE(r.message(), message);
        }
        // Both folders created at the start remain, and no refused request added one.
        QCOMPARE(_server->folders().size(), 2);
        Q_UNUSED(existing);
    }

    // Parent 4242 does not exist, so the request is refused with 422 and the parent-specific
    // message.
    void folderCreateWithUnknownParent() {
        const auto r =
            _http->post(u"/api/v1/folders"_s, _ana, {{u"name"_s, u"X"_s}, {u"parent_id"_s, 4242}});
        QCOMPARE(r.status, 422);
        QCOMPARE(r.message(), u"La carpeta superior no existe"_s);
    }

    // Rename, move and delete of a folder tree, including refused moves and a cascading delete,
    // ending with the full event list they produced.
    void folderRenameMoveDelete() {
        const qint64 a = createFolder(u"A"_s)[u"id"_s].toInteger();
        const qint64 b = createFolder(u"B"_s, a)[u"id"_s].toInteger();
        const qint64 c = createFolder(u"C"_s)[u"id"_s].toInteger();
        const auto file = _server->createFile(_server->ana().id, b, u"dentro.txt"_s, "x");
        const qint64 since = lastEventId();

        auto r = _http->patch(u"/api/v1/folders/%1"_s.arg(b), _ana, {{u"name"_s, u"B2"_s}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"name"_s].toString(), u"B2"_s);
        r = _http->patch(u"/api/v1/folders/%1"_s.arg(b), _ana, {{u"parent_id"_s, c}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"parent_id"_s].toInteger(), c);
        // The file follows its folder: after moving B2 into C, its path is C/B2/dentro.txt.
        QVERIFY(_server->fileByPath(u"C/B2/dentro.txt"_s));

        // A folder cannot go below itself, nor into an unknown folder.
        r = _http->patch(u"/api/v1/folders/%1"_s.arg(c), _ana, {{u"parent_id"_s, b}});
        QCOMPARE(r.status, 422);
        QCOMPARE(r.message(), u"No se puede mover una carpeta dentro de sí misma"_s);
        r = _http->patch(u"/api/v1/folders/%1"_s.arg(c), _ana, {{u"parent_id"_s, 99999}});
        QCOMPARE(r.status, 422);
        r = _http->patch(u"/api/v1/folders/99999"_s, _ana, {{u"name"_s, u"Z"_s}});
        QCOMPARE(r.status, 404);
        // Back to the top level with an explicit null.
        r = _http->patch(u"/api/v1/folders/%1"_s.arg(b), _ana, {{u"parent_id"_s, QJsonValue()}});
        QCOMPARE(r.status, 200);
        QVERIFY(r.data()[u"parent_id"_s].isNull());

        // Deleting a folder deletes what it holds, one event each, the folder last.
        r = _http->patch(u"/api/v1/folders/%1"_s.arg(b), _ana, {{u"parent_id"_s, c}});
        r = _http->del(u"/api/v1/folders/%1"_s.arg(c), _ana);
        QCOMPARE(r.status, 200);
        // The file inside the deleted folder loses its stored content; only A remains among the
        // folders.
        QVERIFY(!_server->fileContent(file[u"uuid"_s].toString()));
        QCOMPARE(_server->folders().size(), 1);
        // Trace: rename B, move into C, move to the top, move back; then the delete gives one
        // event for the file, one for B and one for C last. Refused calls add none, which makes 7
        // events.
        QStringList kinds;
        for (const auto& e : eventsAfter(since))
            kinds << e[u"event_type"_s].toString();
        QCOMPARE(kinds, (QStringList{u"folder_renamed"_s, u"folder_moved"_s, u"folder_moved"_s,
                                     u"folder_moved"_s, u"file_deleted"_s, u"folder_deleted"_s,
                                     u"folder_deleted"_s}));
        // A second delete finds nothing and answers 404.
        r = _http->del(u"/api/v1/folders/%1"_s.arg(c), _ana);
        QCOMPARE(r.status, 404);
    }

    // Five files across a folder and the top level. The default page size is 15. Search matches
    // the name case-insensitively, and "+" and %C3%B1 decode to a space and "ñ". With per_page=3,
    // last_page is ceil(5/3)=2. Page 9 is empty but still reported as current_page 9.
    void filesSearchIsPaginated_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("currentPage");
        QTest::addColumn<int>("lastPage");
        QTest::addColumn<int>("perPage");
        QTest::addColumn<int>("total");
        const QStringList all{u"informe año 1.txt"_s, u"informe año 2.txt"_s,
                              u"Informe final.pdf"_s, u"foto.png"_s, u"notas.md"_s};
        QTest::newRow("everything") << u""_s << 200 << all << 1 << 1 << 15 << 5;
        QTest::newRow("q, case-insensitive, form-encoded")
            << u"q=INFORME"_s << 200 << all.mid(0, 3) << 1 << 1 << 15 << 3;
        QTest::newRow("q with space and accent")
            << u"q=informe+a%C3%B1o&per_page=200"_s << 200 << all.mid(0, 2) << 1 << 1 << 200 << 2;
        QTest::newRow("page 2 of 2")
            << u"per_page=3&page=2"_s << 200 << all.mid(3) << 2 << 2 << 3 << 5;
        QTest::newRow("past the end")
            << u"per_page=3&page=9"_s << 200 << QStringList() << 9 << 2 << 3 << 5;
        // Zero, non-numeric and page 0 values are refused with 422, so the numbers in those rows
        // are never compared.
        QTest::newRow("per_page zero")
            << u"per_page=0"_s << 422 << QStringList() << 0 << 0 << 0 << 0;
        QTest::newRow("per_page text")
            << u"per_page=muchos"_s << 422 << QStringList() << 0 << 0 << 0 << 0;
        QTest::newRow("page zero") << u"page=0"_s << 422 << QStringList() << 0 << 0 << 0 << 0;
    }

    void filesSearchIsPaginated() {
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(QStringList, names);
        QFETCH(int, currentPage);
        QFETCH(int, lastPage);
        QFETCH(int, perPage);
        QFETCH(int, total);
        // Three matching files go into a folder and two others to the top level, so the search has
        // to cover every folder.
        const qint64 folder = createFolder(u"Docs"_s)[u"id"_s].toInteger();
        for (const auto& name :
             {u"informe año 1.txt"_s, u"informe año 2.txt"_s, u"Informe final.pdf"_s})
            _server->createFile(_server->ana().id, folder, name, name.toUtf8());
        for (const auto& name : {u"foto.png"_s, u"notas.md"_s})
            _server->createFile(_server->ana().id, std::nullopt, name, name.toUtf8());

        const auto r =
            _http->get(u"/api/v1/files"_s + (query.isEmpty() ? QString() : u"?"_s + query), _ana);
        QCOMPARE(r.status, status);
        if (status != 200) {
            QVERIFY(!r.message().isEmpty());
            return;
        }
        const auto page = r.data().toObject();
        QStringList got;
        // Names are compared in order, so the rows also fix the order of results: here, the order
        // of creation.
        for (const auto& f : page[u"data"_s].toArray())
            got << f[u"name"_s].toString();
        QCOMPARE(got, names);
        QCOMPARE(page[u"current_page"_s].toInt(), currentPage);
        QCOMPARE(page[u"last_page"_s].toInt(), lastPage);
        QCOMPARE(page[u"per_page"_s].toInt(), perPage);
        QCOMPARE(page[u"total"_s].toInt(), total);
    }

    // Rename, move, two refused changes and a delete of one file. Only the three successful
    // changes add events, all carrying the file's uuid and its unchanged hash.
    void fileRenameMoveDelete() {
        const qint64 folder = createFolder(u"Destino"_s)[u"id"_s].toInteger();
        const auto file =
            _server->createFile(_server->ana().id, std::nullopt, u"a.txt"_s, "contenido");
        _server->createFile(_server->ana().id, folder, u"ocupado.txt"_s, "otro");
        const qint64 id = file[u"id"_s].toInteger();
        const QString uuid = file[u"uuid"_s].toString();
        const qint64 since = lastEventId();

        auto r = _http->patch(u"/api/v1/files/%1"_s.arg(id), _ana, {{u"name"_s, u"b.txt"_s}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"name"_s].toString(), u"b.txt"_s);
        r = _http->patch(u"/api/v1/files/%1"_s.arg(id), _ana, {{u"folder_id"_s, folder}});
        QCOMPARE(r.status, 200);
        QVERIFY(_server->fileByPath(u"Destino/b.txt"_s));
        // After the move, "ocupado.txt" already exists in Destino, so the rename clashes.
        r = _http->patch(u"/api/v1/files/%1"_s.arg(id), _ana, {{u"name"_s, u"ocupado.txt"_s}});
        QCOMPARE(r.status, 422);
        QCOMPARE(r.message(), u"Ya existe un archivo con ese nombre en esta ubicación"_s);
        r = _http->patch(u"/api/v1/files/%1"_s.arg(id), _ana, {{u"name"_s, u"x/y"_s}});
        QCOMPARE(r.status, 422);
        r = _http->patch(u"/api/v1/files/%1"_s.arg(id), _ana, {{u"folder_id"_s, 9999}});
        QCOMPARE(r.status, 422);
        r = _http->patch(u"/api/v1/files/99999"_s, _ana, {{u"name"_s, u"z"_s}});
        QCOMPARE(r.status, 404);

        // The sync delete route addresses the file by uuid, not by id.
        r = _http->del(u"/api/v1/sync/files/"_s + uuid, _ana);
        QCOMPARE(r.status, 200);
        QVERIFY(!_server->fileContent(uuid));
        r = _http->del(u"/api/v1/sync/files/"_s + uuid, _ana);
        QCOMPARE(r.status, 404);

        const auto events = eventsAfter(since);
        QCOMPARE(events.size(), 3);
        QCOMPARE(events[0][u"event_type"_s].toString(), u"file_renamed"_s);
        QCOMPARE(events[0][u"metadata"_s][u"name"_s].toString(), u"b.txt"_s);
        // The rename happened while the file was still at the top level, so that event's folder_id
        // is null.
        QVERIFY(events[0][u"metadata"_s][u"folder_id"_s].isNull());
        QCOMPARE(events[1][u"event_type"_s].toString(), u"file_moved"_s);
        QCOMPARE(events[1][u"metadata"_s][u"folder_id"_s].toInteger(), folder);
        QCOMPARE(events[2][u"event_type"_s].toString(), u"file_deleted"_s);
        for (const auto& e : events) {
            QCOMPARE(e[u"resource_type"_s].toString(), u"file"_s);
            QCOMPARE(e[u"metadata"_s][u"uuid"_s].toString(), uuid);
            QCOMPARE(e[u"metadata"_s][u"hash_sha256"_s].toString(),
                     file[u"hash_sha256"_s].toString());
        }
    }

    // A file a little over 3 MiB, with contents that vary from byte to byte. The download must
    // return all of it with a matching Content-Length.
    void downloadStreamsStoredBytes() {
        QByteArray content(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 % 251);
        const auto file =
            _server->createFile(_server->ana().id, std::nullopt, u"datos.bin"_s, content);
        auto r = _http->get(u"/api/v1/sync/download/"_s + file[u"uuid"_s].toString(), _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.header("Content-Length").toLongLong(), content.size());
        QVERIFY(r.body == content);

        // An empty file downloads as 200 with an empty body, not as 404 or 204.
        const auto empty = _server->createFile(_server->ana().id, std::nullopt, u"vacío.txt"_s, {});
        r = _http->get(u"/api/v1/sync/download/"_s + empty[u"uuid"_s].toString(), _ana);
        QCOMPARE(r.status, 200);
        QVERIFY(r.body.isEmpty());

        r = _http->get(u"/api/v1/sync/download/no-existe"_s, _ana);
        QCOMPARE(r.status, 404);
        QCOMPARE(r.message(), u"Archivo no encontrado"_s);
    }

    // A new upload answers 201. A second upload naming the same file_uuid answers 200 and keeps
    // the uuid, id and folder while replacing the bytes, and it adds a file_updated event with the
    // new hash.
    void uploadNewFileAndNewVersion() {
        const qint64 folder = createFolder(u"Subidas"_s)[u"id"_s].toInteger();
        const QByteArray content = "abcdefghijklmnopqrstuvwxyz0123456789";
        auto r = upload(content, {{u"folder_id"_s, folder}});
        QCOMPARE(r.status, 201);
        const auto record = r.data().toObject();
        const QString uuid = record[u"uuid"_s].toString();
        QCOMPARE(record[u"size"_s].toInteger(), content.size());
        QCOMPARE(record[u"folder_id"_s].toInteger(), folder);
        QCOMPARE(record[u"hash_sha256"_s].toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
        QCOMPARE(_server->fileContent(uuid).value(), content);
        QCOMPARE(_server->events().last()[u"event_type"_s].toString(), u"file_created"_s);

        // A new version of the same file keeps its uuid, id and place.
        const QByteArray second = "segunda versión, más larga que la primera";
        r = upload(second, {{u"file_uuid"_s, uuid}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"uuid"_s].toString(), uuid);
        QCOMPARE(r.data()[u"id"_s].toInteger(), record[u"id"_s].toInteger());
        QCOMPARE(r.data()[u"folder_id"_s].toInteger(), folder);
        QCOMPARE(_server->fileContent(uuid).value(), second);
        const auto event = _server->events().last().toObject();
        QCOMPARE(event[u"event_type"_s].toString(), u"file_updated"_s);
        QCOMPARE(event[u"metadata"_s][u"hash_sha256"_s].toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(second, QCryptographicHash::Sha256).toHex()));

        // Zero bytes: initiate and complete, no chunk. Top level without folder_id.
        r = upload({}, {{u"name"_s, u"vacío.txt"_s}});
        QCOMPARE(r.status, 201);
        QCOMPARE(r.data()[u"size"_s].toInteger(), 0);
        QVERIFY(r.data()[u"folder_id"_s].isNull());
        QCOMPARE(r.data()[u"hash_sha256"_s].toString(),
                 u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
    }

    // The client's chunk size is used as given: 10485761 bytes in chunks of 10485760 give offsets
    // 0 and 10485760, so two chunks.
    void uploadWithTheClientChunkSize() {
        // 10 MiB + 1 byte: chunk 0 of 10485760 bytes, chunk 1 of one byte.
        QByteArray content(10485761, 'z');
        // Only the last byte differs, so the hash check proves the one-byte final chunk was
        // stored.
        content[10485760] = 'Z';
        auto r = upload(content, {}, 10485760);
        QCOMPARE(r.status, 201);
        QCOMPARE(_server->fileContent(r.data()[u"uuid"_s].toString())->size(), content.size());
        QCOMPARE(r.data()[u"hash_sha256"_s].toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    }

    // Each row makes one step fail: initiate, chunk or complete. Status and message come from the
    // step that fails.
    void uploadRejectsBadInput_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("initiate without size")
            << u"no-size"_s << 422 << u"El tamaño no es válido"_s;
        QTest::newRow("initiate negative size")
            << u"negative-size"_s << 422 << u"El tamaño no es válido"_s;
        QTest::newRow("initiate bad name")
            << u"bad-name"_s << 422 << u"El nombre no puede contener \"/\""_s;
        QTest::newRow("initiate unknown folder")
            << u"unknown-folder"_s << 422 << u"La carpeta indicada no existe"_s;
        QTest::newRow("initiate unknown file_uuid")
            << u"unknown-file"_s << 422 << u"El archivo indicado no existe"_s;
        QTest::newRow("initiate duplicate name")
            << u"duplicate"_s << 422 << u"Ya existe un archivo con ese nombre en esta ubicación"_s;
        QTest::newRow("chunk index out of range")
            << u"index-high"_s << 422 << u"Índice de fragmento fuera de rango"_s;
        QTest::newRow("chunk index negative")
            << u"index-negative"_s << 422 << u"Índice de fragmento fuera de rango"_s;
        QTest::newRow("chunk index not a number")
            << u"index-text"_s << 422 << u"El índice del fragmento no es válido"_s;
        QTest::newRow("chunk without index")
            << u"no-index"_s << 422 << u"Falta el índice del fragmento"_s;
        QTest::newRow("chunk without bytes") << u"no-chunk"_s << 422 << u"Falta el fragmento"_s;
        QTest::newRow("chunk too big")
            << u"too-big"_s << 422 << u"El fragmento es mayor de lo esperado"_s;
        QTest::newRow("chunk of unknown upload")
            << u"unknown-upload"_s << 404 << u"Subida no encontrada"_s;
        QTest::newRow("chunk of another user")
            << u"other-user"_s << 404 << u"Subida no encontrada"_s;
        QTest::newRow("complete with a chunk missing")
            << u"missing-chunk"_s << 422 << u"El tamaño recibido no coincide con el declarado"_s;
        QTest::newRow("complete with a short chunk")
            << u"short-chunk"_s << 422 << u"El tamaño recibido no coincide con el declarado"_s;
        QTest::newRow("complete twice") << u"twice"_s << 404 << u"Subida no encontrada"_s;
    }

    void uploadRejectsBadInput() {
        QFETCH(QString, step);
        QFETCH(int, status);
        QFETCH(QString, message);
        _server->createFile(_server->ana().id, std::nullopt, u"ya-existe.txt"_s, "x");
        // 10 bytes in chunks of 4 make total_chunks 3: two of 4 bytes and a last one of 2. Valid
        // indexes run from 0 to 2.
        QJsonObject body{{u"name"_s, u"f.bin"_s}, {u"size"_s, 10}, {u"chunk_size"_s, 4}};
        if (step == u"no-size"_s)
            body.remove(u"size"_s);
        else if (step == u"negative-size"_s)
            body[u"size"_s] = -1;
        else if (step == u"bad-name"_s)
            body[u"name"_s] = u"a/b"_s;
        else if (step == u"unknown-folder"_s)
            body[u"folder_id"_s] = 777;
        else if (step == u"unknown-file"_s)
            body[u"file_uuid"_s] = u"no-existe"_s;
        else if (step == u"duplicate"_s)
            body[u"name"_s] = u"ya-existe.txt"_s;
        auto r = _http->post(u"/api/v1/files/upload/initiate"_s, _ana, body);
        // Rows about chunks or complete expect initiate to succeed. If it does not, the row fails
        // right here against that row's expected message.
        if (r.status != 201) {
            QCOMPARE(r.status, status);
            QCOMPARE(r.message(), message);
            return;
        }
        QCOMPARE(r.data()[u"total_chunks"_s].toInt(), 3);
        const QString uuid = r.data()[u"upload_uuid"_s].toString();
        const QString complete = u"/api/v1/files/upload/"_s + uuid + u"/complete"_s;
        // "3" is one past the last index. "too-big" sends 3 bytes to chunk 2, which may hold only
        // 2.
        if (step == u"index-high"_s)
            r = _http->chunk(uuid, _ana, "3", "ab");
        else if (step == u"index-negative"_s)
            r = _http->chunk(uuid, _ana, "-1", "ab");
        else if (step == u"index-text"_s)
            r = _http->chunk(uuid, _ana, "uno", "ab");
        else if (step == u"no-index"_s)
            r = _http->chunk(uuid, _ana, "0", "abcd", false, true);
        else if (step == u"no-chunk"_s)
            r = _http->chunk(uuid, _ana, "0", {}, true, false);
        else if (step == u"too-big"_s)
            r = _http->chunk(uuid, _ana, "2", "abc");
        else if (step == u"unknown-upload"_s)
            r = _http->chunk(u"no-existe"_s, _ana, "0", "abcd");
        else if (step == u"other-user"_s)
            r = _http->chunk(uuid, _bruno, "0", "abcd");
        else if (step == u"missing-chunk"_s) {
            // 4 + 2 bytes received against 10 declared, with chunk 1 never sent.
            _http->chunk(uuid, _ana, "0", "abcd");
            _http->chunk(uuid, _ana, "2", "ij");
            r = _http->post(complete, _ana);
        } else if (step == u"short-chunk"_s) {
            // 3 + 4 + 2 = 9 bytes against 10 declared.
            _http->chunk(uuid, _ana, "0", "abc");
            _http->chunk(uuid, _ana, "1", "efgh");
            _http->chunk(uuid, _ana, "2", "ij");
            r = _http->post(complete, _ana);
        } else if (step == u"twice"_s) {
            _http->chunk(uuid, _ana, "0", "abcd");
            _http->chunk(uuid, _ana, "1", "efgh");
            _http->chunk(uuid, _ana, "2", "ij");
            // The first complete succeeds and removes the upload, so the second one finds nothing
            // and answers 404.
            QCOMPARE(_http->post(complete, _ana).status, 201);
            r = _http->post(complete, _ana);
        }
        QCOMPARE(r.status, status);
        QCOMPARE(r.message(), message);
        // Apart from "twice", which stored a file, only the pre-existing "ya-existe.txt" is left.
        if (step != u"twice"_s)
            QCOMPARE(_server->files().size(), 1);
    }

    // Chunks of 3 bytes sent in any order, again, or short; "complete" asks too early (422).
    // The stored bytes are the last sent for each index, and the reported hash is theirs.
    void uploadStoresAndHashesTheLastBytesOfEachChunk_data() {
        // Each step is "index=bytes" or "complete". Stored contents of 9 or 6 bytes mean 3 or 2
        // chunks of 3 bytes. In "short chunk sent again in full", 2 + 3 = 5 bytes make the early
        // complete fail. Resending chunk 0 as "abc" brings it to 6, matching the declared size.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("stored");
        struct Case {
            const char* name;
            const char* steps;
            const char* stored;
        };
        const Case cases[] = {
            {"in order", "0=abc 1=DEF 2=ghi", "abcDEFghi"},
            {"last chunk first", "2=ghi 0=abc 1=DEF", "abcDEFghi"},
            {"a gap filled later", "0=abc 2=ghi 1=DEF", "abcDEFghi"},
            {"first chunk retried", "1=DEF 0=xyz 0=abc", "abcDEF"},
            {"first chunk retried after the rest", "0=xyz 1=DEF 0=abc", "abcDEF"},
            {"middle chunk retried after the rest", "0=abc 1=xyz 2=ghi 1=DEF", "abcDEFghi"},
            {"last chunk retried", "0=abc 1=xyz 1=DEF", "abcDEF"},
            {"completed too early, then the rest", "0=abc complete 1=DEF", "abcDEF"},
            {"short chunk sent again in full", "0=ab 1=DEF complete 0=abc", "abcDEF"},
        };
        for (const Case& c : cases)
            QTest::newRow(c.name) << QString::fromLatin1(c.steps).split(u' ')
                                  << QByteArray(c.stored);
    }

    void uploadStoresAndHashesTheLastBytesOfEachChunk() {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, stored);
        const auto init = _http->post(
            u"/api/v1/files/upload/initiate"_s, _ana,
            {{u"name"_s, u"r.bin"_s}, {u"size"_s, stored.size()}, {u"chunk_size"_s, 3}});
        const QString uuid = init.data()[u"upload_uuid"_s].toString();
        const QString complete = u"/api/v1/files/upload/"_s + uuid + u"/complete"_s;
        for (const QString& step : steps) {
            if (step == u"complete"_s) {
                const auto r = _http->post(complete, _ana);
                QCOMPARE(r.status, 422);
                QCOMPARE(r.message(), u"El tamaño recibido no coincide con el declarado"_s);
                continue;
            }
            // "0=abc" splits into index "0" and bytes "abc".
            const QStringList chunk = step.split(u'=');
            QCOMPARE(_http->chunk(uuid, _ana, chunk[0].toLatin1(), chunk[1].toLatin1()).status,
                     200);
        }
        const auto r = _http->post(complete, _ana);
        QCOMPARE(r.status, 201);
        // The stored bytes and the reported hash must both reflect the last bytes sent for each
        // index. Earlier attempts such as "xyz" must leave no trace.
        QCOMPARE(_server->fileContent(r.data()[u"uuid"_s].toString()).value(), stored);
        QCOMPARE(r.data()[u"hash_sha256"_s].toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(stored, QCryptographicHash::Sha256).toHex()));
    }

    // Four events from in-process calls: folder created, file created, an update by `bruno()`, and
    // a rename. All of them appear in `ana()`'s feed with strictly rising ids.
    void changeFeed() {
        const qint64 folder =
            _server->createFolder(_server->ana().id, u"F"_s, std::nullopt)[u"id"_s].toInteger();
        const auto file = _server->createFile(_server->ana().id, folder, u"a.txt"_s, "1");
        _server->updateFile(_server->bruno().id, file[u"uuid"_s].toString(), "2");
        _server->renameFolder(_server->ana().id, folder, u"G"_s);

        auto r = _http->get(u"/api/v1/sync/changes?since=0&limit=500"_s, _ana);
        QCOMPARE(r.status, 200);
        auto events = r.data().toArray();
        QCOMPARE(events.size(), 4);
        qint64 previous = 0;
        for (const auto& e : events) {
            QVERIFY(e[u"id"_s].toInteger() > previous);
            previous = e[u"id"_s].toInteger();
        }
        QCOMPARE(events[0][u"event_type"_s].toString(), u"folder_created"_s);
        QCOMPARE(events[0][u"resource_type"_s].toString(), u"folder"_s);
        // The folder_created metadata is compared whole, so it must hold exactly id, name and
        // parent_id and nothing more.
        QCOMPARE(
            events[0][u"metadata"_s].toObject(),
            (QJsonObject{{u"id"_s, folder}, {u"name"_s, u"F"_s}, {u"parent_id"_s, QJsonValue()}}));
        QCOMPARE(events[1][u"event_type"_s].toString(), u"file_created"_s);
        QCOMPARE(events[1][u"metadata"_s][u"folder_id"_s].toInteger(), folder);
        QCOMPARE(events[1][u"metadata"_s][u"name"_s].toString(), u"a.txt"_s);
        QCOMPARE(events[2][u"event_type"_s].toString(), u"file_updated"_s);
        QCOMPARE(
            events[2][u"metadata"_s][u"hash_sha256"_s].toString(),
            QString::fromLatin1(QCryptographicHash::hash("2", QCryptographicHash::Sha256).toHex()));
        QCOMPARE(events[3][u"event_type"_s].toString(), u"folder_renamed"_s);
        QCOMPARE(events[3][u"metadata"_s][u"name"_s].toString(), u"G"_s);

        // "since" is exclusive, "limit" caps the page.
        r = _http->get(
            u"/api/v1/sync/changes?since=%1&limit=2"_s.arg(events[0][u"id"_s].toInteger()), _ana);
        // since is exclusive: after the first event's id, the feed starts at the second event, and
        // limit 2 stops after the third.
        QCOMPARE(r.data().toArray().size(), 2);
        QCOMPARE(r.data()[0][u"id"_s].toInteger(), events[1][u"id"_s].toInteger());
        // Asking after the last id gives an empty array, not an error.
        r = _http->get(u"/api/v1/sync/changes?since=%1"_s.arg(previous), _ana);
        QCOMPARE(r.data().toArray().size(), 0);

        // A negative or non-numeric since and a zero or non-numeric limit are each refused.
        for (const auto& bad : {u"since=-1"_s, u"since=ayer"_s, u"limit=0"_s, u"limit=x"_s}) {
            r = _http->get(u"/api/v1/sync/changes?"_s + bad, _ana);
            QCOMPARE(r.status, 422);
        }
    }

    // Registering a device is idempotent by device_uuid: the first call gives 201 and a repeat
    // gives 200 with the same id. A null version is kept as null, and a body without device_uuid
    // is refused.
    void deviceRegistration() {
        const QJsonObject body{{u"device_uuid"_s, u"0d3c2b1a-aaaa-bbbb-cccc-123456789012"_s},
                               {u"name"_s, u"portátil"_s},
                               {u"platform"_s, u"macos"_s},
                               {u"version"_s, QJsonValue()}};
        auto r = _http->post(u"/api/v1/sync/devices"_s, _ana, body);
        QCOMPARE(r.status, 201);
        QCOMPARE(r.data()[u"device_uuid"_s].toString(), body[u"device_uuid"_s].toString());
        QCOMPARE(r.data()[u"platform"_s].toString(), u"macos"_s);
        QVERIFY(r.data()[u"version"_s].isNull());
        const qint64 id = r.data()[u"id"_s].toInteger();
        r = _http->post(u"/api/v1/sync/devices"_s, _ana, body);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"id"_s].toInteger(), id);
        r = _http->post(u"/api/v1/sync/devices"_s, _ana, {{u"name"_s, u"x"_s}});
        QCOMPARE(r.status, 422);
        QCOMPARE(r.message(), u"El identificador del dispositivo es obligatorio"_s);
    }

    // Lock state, acquisition, renewal and release, by the holder and by another user.
    void locks() {
        const auto file =
            _server->createFile(_server->ana().id, std::nullopt, u"doc.docx"_s, "doc");
        const QString base = u"/api/v1/files/%1/lock"_s.arg(file[u"id"_s].toInteger());

        // A file with no lock reports locked false, owned_by_me false and locked_by null.
        auto r = _http->get(base, _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"locked"_s], QJsonValue(false));
        QCOMPARE(r.data()[u"owned_by_me"_s], QJsonValue(false));
        QVERIFY(r.data()[u"locked_by"_s].isNull());

        QCOMPARE(_http->post(base, _ana).status, 200);
        r = _http->get(base, _ana);
        QCOMPARE(r.data()[u"locked"_s], QJsonValue(true));
        QCOMPARE(r.data()[u"locked_by"_s].toString(), u"Ana Torres"_s);
        QCOMPARE(r.data()[u"owned_by_me"_s], QJsonValue(true));
        r = _http->get(base, _bruno);
        // Another user sees the lock as held but not as theirs.
        QCOMPARE(r.data()[u"locked"_s], QJsonValue(true));
        QCOMPARE(r.data()[u"owned_by_me"_s], QJsonValue(false));

        // Another user meets 409 on acquire, renew and release; the holder can re-acquire.
        r = _http->post(base, _bruno);
        QCOMPARE(r.status, 409);
        QCOMPARE(r.message(), u"El documento está siendo editado por otro usuario"_s);
        QCOMPARE(_http->post(base + u"/renew"_s, _bruno).status, 409);
        QCOMPARE(_http->del(base, _bruno).status, 409);
        QCOMPARE(_http->post(base, _ana).status, 200);
        QCOMPARE(_http->post(base + u"/renew"_s, _ana).status, 200);

        // The in-process record of the lock carries the file id, the holder's id and name, and a
        // non-empty expiry time.
        const auto lock = _server->locks().first().toObject();
        QCOMPARE(lock[u"file_id"_s].toInteger(), file[u"id"_s].toInteger());
        QCOMPARE(lock[u"user_id"_s].toInteger(), _server->ana().id);
        QCOMPARE(lock[u"user_name"_s].toString(), u"Ana Torres"_s);
        QVERIFY(!lock[u"expires_at"_s].toString().isEmpty());

        QCOMPARE(_http->del(base, _ana).status, 200);
        QVERIFY(_server->locks().isEmpty());
        // Renewing a released lock is 409, but releasing a lock that is not held is still 200.
        QCOMPARE(_http->post(base + u"/renew"_s, _ana).status, 409);
        QCOMPARE(_http->del(base, _ana).status, 200);

        // An unknown file id gives 404 for reading, taking and releasing its lock.
        for (const auto& method : {QByteArray("GET"), QByteArray("POST"), QByteArray("DELETE")})
            QCOMPARE(_http->send(method, u"/api/v1/files/4242/lock"_s, _ana).status, 404);
    }

    // Lock lifetime and forced expiry, done in process.
    void lockExpires() {
        const auto file = _server->createFile(_server->ana().id, std::nullopt, u"doc.txt"_s, "doc");
        const qint64 id = file[u"id"_s].toInteger();
        // With a 1 s lifetime, Bruno's lock blocks Ana only until the server expires it. The wait
        // allows up to 10 s for that.
        _server->setLockTtlSeconds(1);
        QVERIFY(_server->acquireLock(_server->bruno().id, id));
        QVERIFY(!_server->acquireLock(_server->ana().id, id));
        QVERIFY(waitFor([&] { return _server->locks().isEmpty(); }, 10000));
        QVERIFY(_server->acquireLock(_server->ana().id, id));
        // With a 120 s lifetime the fresh lock would still be valid, yet expireLocks clears it
        // anyway.
        _server->setLockTtlSeconds(120);
        QVERIFY(_server->acquireLock(_server->ana().id, id));
        _server->expireLocks();
        QVERIFY(_server->locks().isEmpty());
    }

    // Access entries on a folder for a group and a user: creation, replacement, listing,
    // validation and deletion.
    void accessLists() {
        const qint64 folder = createFolder(u"Compartida"_s)[u"id"_s].toInteger();
        const QString path = u"/api/v1/folders/%1/acl"_s.arg(folder);
        const qint64 group = _server->groupId(u"Diseño"_s);
        // groupId returns a positive id for the seeded group; an unknown name gives -1, as
        // inProcessApi checks.
        QVERIFY(group > 0);

        auto r = _http->post(path, _ana,
                             {{u"subject_type"_s, u"group"_s},
                              {u"subject_id"_s, group},
                              {u"permissions"_s, QJsonArray{u"VIEW"_s, u"DOWNLOAD"_s}}});
        // The reply names the subject and returns the permissions in the order they were sent.
        QCOMPARE(r.status, 201);
        QCOMPARE(r.data()[u"subject_name"_s].toString(), u"Diseño"_s);
        QCOMPARE(r.data()[u"permissions"_s].toArray(), (QJsonArray{u"VIEW"_s, u"DOWNLOAD"_s}));
        const qint64 entry = r.data()[u"id"_s].toInteger();
        r = _http->post(path, _ana,
                        {{u"subject_type"_s, u"user"_s},
                         {u"subject_id"_s, _server->bruno().id},
                         {u"permissions"_s, QJsonArray{u"EDIT"_s}}});
        QCOMPARE(r.status, 201);
        // The same subject again replaces its permissions.
        r = _http->post(path, _ana,
                        {{u"subject_type"_s, u"group"_s},
                         {u"subject_id"_s, group},
                         {u"permissions"_s, QJsonArray{u"MANAGE"_s}}});
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"id"_s].toInteger(), entry);

        r = _http->get(path, _ana);
        QCOMPARE(r.status, 200);
        const auto entries = r.data().toArray();
        // Two entries, listed in creation order: the group first, now holding MANAGE only, then
        // the user.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0][u"permissions"_s].toArray(), QJsonArray{u"MANAGE"_s});
        QCOMPARE(entries[1][u"subject_name"_s].toString(), u"Bruno Díaz"_s);

        // Each body breaks one rule: an unknown subject type, an unknown user, a missing subject
        // id, an empty permission list, or an unknown permission, which the message names.
        const QList<std::pair<QJsonObject, QString>> bad = {
            {{{u"subject_type"_s, u"equipo"_s},
              {u"subject_id"_s, group},
              {u"permissions"_s, QJsonArray{u"VIEW"_s}}},
             u"El tipo de destinatario no es válido"_s},
            {{{u"subject_type"_s, u"user"_s},
              {u"subject_id"_s, 9999},
              {u"permissions"_s, QJsonArray{u"VIEW"_s}}},
             u"El destinatario no existe"_s},
            {{{u"subject_type"_s, u"user"_s}, {u"permissions"_s, QJsonArray{u"VIEW"_s}}},
             u"El destinatario es obligatorio"_s},
            {{{u"subject_type"_s, u"group"_s},
              {u"subject_id"_s, group},
              {u"permissions"_s, QJsonArray{}}},
             u"Indica al menos un permiso"_s},
            {{{u"subject_type"_s, u"group"_s},
              {u"subject_id"_s, group},
              {u"permissions"_s, QJsonArray{u"FLY"_s}}},
             u"Permiso no válido: FLY"_s},
        };
        for (const auto& [body, message] : bad) {
            r = _http->post(path, _ana, body);
            QCOMPARE(r.status, 422);
            QCOMPARE(r.message(), message);
        }
        QCOMPARE(_http->get(u"/api/v1/folders/9999/acl"_s, _ana).status, 404);
        // An unknown folder gives 404 even with an empty body, so the folder is checked before the
        // body is validated.
        QCOMPARE(_http->post(u"/api/v1/folders/9999/acl"_s, _ana, {}).status, 404);

        QCOMPARE(_http->del(u"/api/v1/acl/%1"_s.arg(entry), _ana).status, 200);
        QCOMPARE(_http->get(path, _ana).data().toArray().size(), 1);
        // Deleting the same entry twice gives 200 and then 404.
        QCOMPARE(_http->del(u"/api/v1/acl/%1"_s.arg(entry), _ana).status, 404);
    }

    // Share links for a file and a folder. Each link's url is the base address plus "/s/" plus its
    // token, and that address serves the file without a bearer token.
    void shareLinks() {
        const qint64 folder = createFolder(u"Fotos"_s)[u"id"_s].toInteger();
        const auto file = _server->createFile(_server->ana().id, folder, u"playa.jpg"_s, "jpeg");
        auto r = _http->post(u"/api/v1/share-links"_s, _ana,
                             {{u"resource_type"_s, u"file"_s},
                              {u"resource_id"_s, file[u"id"_s].toInteger()},
                              {u"allow_download"_s, true}});
        QCOMPARE(r.status, 201);
        const auto link = r.data().toObject();
        QCOMPARE(link[u"resource_type"_s].toString(), u"file"_s);
        QCOMPARE(link[u"resource_id"_s].toInteger(), file[u"id"_s].toInteger());
        const QString token = link[u"token"_s].toString();
        // At least 16 characters are required of the token; its exact form is not checked.
        QVERIFY(token.size() >= 16);
        QCOMPARE(link[u"url"_s].toString(), _server->baseUrl() + u"/s/"_s + token);
        r = _http->post(u"/api/v1/share-links"_s, _ana,
                        {{u"resource_type"_s, u"folder"_s},
                         {u"resource_id"_s, folder},
                         {u"allow_download"_s, true}});
        QCOMPARE(r.status, 201);
        const qint64 folderLink = r.data()[u"id"_s].toInteger();

        // The public address serves the file.
        QCOMPARE(_http->get(u"/s/"_s + token, {}).body, QByteArray("jpeg"));

        r = _http->get(u"/api/v1/share-links"_s, _ana);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.data()[u"total"_s].toInt(), 2);
        QCOMPARE(r.data()[u"data"_s].toArray().size(), 2);
        // The q search matches the shared file's name "playa.jpg". With per_page=1 the single hit
        // is the file link.
        r = _http->get(u"/api/v1/share-links?q=playa&per_page=1&page=1"_s, _ana);
        QCOMPARE(r.data()[u"total"_s].toInt(), 1);
        QCOMPARE(r.data()[u"data"_s][0][u"token"_s].toString(), token);

        // An unknown resource type, an unknown folder and a missing resource_id are each refused
        // with a message.
        for (const auto& body :
             {QJsonObject{{u"resource_type"_s, u"disco"_s}, {u"resource_id"_s, folder}},
              QJsonObject{{u"resource_type"_s, u"folder"_s}, {u"resource_id"_s, 9999}},
              QJsonObject{{u"resource_type"_s, u"folder"_s}}}) {
            r = _http->post(u"/api/v1/share-links"_s, _ana, body);
            QCOMPARE(r.status, 422);
            QVERIFY(!r.message().isEmpty());
        }
        QCOMPARE(_http->del(u"/api/v1/share-links/%1"_s.arg(folderLink), _ana).status, 200);
        QCOMPARE(_http->del(u"/api/v1/share-links/%1"_s.arg(folderLink), _ana).status, 404);
        // After deleting the folder link, one link is left.
        QCOMPARE(_http->get(u"/api/v1/share-links"_s, _ana).data()[u"total"_s].toInt(), 1);
    }

    // The people list holds every user, including one created during the test, in this order,
    // together with the single seeded group and its id.
    void companyPeople() {
        _server->createUser(u"Carmen Ruiz"_s, u"carmen@ondrel.test"_s, u"carmen-secreta"_s);
        const auto r = _http->get(u"/api/v1/company/people"_s, _ana);
        QCOMPARE(r.status, 200);
        QStringList users;
        for (const auto& u : r.data()[u"users"_s].toArray())
            users << u[u"name"_s].toString();
        QCOMPARE(users, (QStringList{u"Ana Torres"_s, u"Bruno Díaz"_s, u"Carmen Ruiz"_s}));
        const auto groups = r.data()[u"groups"_s].toArray();
        QCOMPARE(groups.size(), 1);
        QCOMPARE(groups[0][u"name"_s].toString(), u"Diseño"_s);
        QCOMPARE(groups[0][u"id"_s].toInteger(), _server->groupId(u"Diseño"_s));
    }

    // Channel authorisation as JSON. channel_data holds the user's id and name. auth is "<app
    // key>:<signature>" computed over the socket id, the channel and the channel_data text exactly
    // as returned.
    void broadcastingAuth() {
        const auto file = _server->createFile(_server->ana().id, std::nullopt, u"a.txt"_s, "a");
        const QString channel = u"presence-file."_s + file[u"uuid"_s].toString();
        auto r = _http->authoriseChannel(_ana, u"1234.1234"_s, channel);
        QCOMPARE(r.status, 200);
        const auto json = r.json();
        const QString channelData = json[u"channel_data"_s].toString();
        QCOMPARE(QJsonDocument::fromJson(channelData.toUtf8()).object(),
                 (QJsonObject{{u"user_id"_s, _server->ana().id},
                              {u"user_info"_s, QJsonObject{{u"name"_s, u"Ana Torres"_s}}}}));
        QCOMPARE(json[u"auth"_s].toString(), _server->appKey() + u':' +
                                                 QString::fromLatin1(channelSignature(
                                                     _server->appSecret().toUtf8(), "1234.1234",
                                                     channel.toUtf8(), channelData.toUtf8())));

        // Unlike the REST routes, a missing or invalid token here gives 403, not 401.
        for (const QString& token : {QString(), u"falso"_s}) {
            r = _http->authoriseChannel(token, u"1234.1234"_s, channel);
            QCOMPARE(r.status, 403);
        }
        // A presence channel for a file that does not exist is refused with 403.
        r = _http->authoriseChannel(_ana, u"1234.1234"_s, u"presence-file.no-existe"_s);
        QCOMPARE(r.status, 403);
        // A form without channel_name gives 422, and a socket id without the digits.digits form
        // also gives 422.
        r = _http->send("POST", u"/api/broadcasting/auth"_s, _ana, "socket_id=1234.1234",
                        "application/x-www-form-urlencoded");
        QCOMPARE(r.status, 422);
        r = _http->authoriseChannel(_ana, u"abc"_s, channel);
        QCOMPARE(r.status, 422);
    }

    // With this key and secret, the reply for the private channel is exactly {"auth": ...}, with
    // no channel_data. Its digest equals the one in the "private" row of signatureKnownAnswers.
    void broadcastingAuthKnownAnswer() {
        // The published example: key 278d425bdf160c739803, secret 7ad3773142a6692b25b8.
        ServerOptions options;
        options.passwordIterations = 1000;
        options.appKey = u"271c8979086df088d0c2"_s;
        options.appSecret = u"7ada5a610fc98c20e325"_s;
        DevServer server(options);
        QVERIFY(server.start());
        Http http(server);
        const auto r = http.send("POST", u"/api/broadcasting/auth"_s, server.ana().token,
                                 "socket_id=1234.1234&channel_name=private-foobar",
                                 "application/x-www-form-urlencoded");
        QCOMPARE(r.status, 200);
        QCOMPARE(
            r.json(),
            (QJsonObject{
                {u"auth"_s,
                 u"271c8979086df088d0c2:58df8b0c36d6982b82c3ecf6b4662e34fe8c25bba48f5369f135bf843651c3a4"_s}}));
    }

    void requestsAreRecordedAsSent() {
        _server->clearRequests();
        QTcpSocket socket;
        const QByteArray body = R"({"name":"Grabada","parent_id":null})";
        // A request written by hand: query parameters out of order with percent and plus encoding,
        // an unusual header with a non-ASCII value, and Connection: close.
        const auto exchange = rawRequest(_server->httpPort(),
                                         "POST /api/v1/folders?b=2&a=%C3%B1+x HTTP/1.1\r\n"
                                         "Host: 127.0.0.1\r\n"
                                         "X-Zeta: último\r\n"
                                         "Authorization: Bearer " +
                                             _ana.toUtf8() +
                                             "\r\n"
                                             "Content-Type: application/json\r\n"
                                             "Connection: close\r\n"
                                             "Content-Length: " +
                                             QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QVERIFY(exchange.received.startsWith("HTTP/1.1 201"));
        const auto recorded = _server->requests("POST", u"/api/v1/folders"_s);
        QCOMPARE(recorded.size(), 1);
        const auto& r = recorded.first();
        QCOMPARE(r.method, QByteArray("POST"));
        // The recorded path leaves out the query, and rawQuery keeps the query bytes undecoded as
        // they were sent.
        QCOMPARE(r.path, u"/api/v1/folders"_s);
        QCOMPARE(r.rawQuery, QByteArray("b=2&a=%C3%B1+x"));
        QCOMPARE(r.body, body);
        QCOMPARE(r.bodySize, body.size());
        QList<QByteArray> names;
        for (const auto& h : r.headers)
            names << h.first;
        // Headers are kept in the order sent and with their original spelling. header() then finds
        // "X-Zeta" when asked for "x-zeta".
        QCOMPARE(names, (QList<QByteArray>{"Host", "X-Zeta", "Authorization", "Content-Type",
                                           "Connection", "Content-Length"}));
        QCOMPARE(r.header("x-zeta"), QByteArray("último"));
        // Requests are filtered by method as well as path, so no GET to the same path is found.
        QVERIFY(_server->requests("GET", u"/api/v1/folders"_s).isEmpty());

        // Large bodies keep their size but only the first MiB.
        _http->send("POST", u"/api/v1/folders"_s, _ana, QByteArray(2 * 1024 * 1024, ' '));
        QCOMPARE(_server->requests().last().bodySize, 2 * 1024 * 1024);
        QCOMPARE(_server->requests().last().body.size(), 1024 * 1024);
        _server->clearRequests();
        QVERIFY(_server->requests().isEmpty());
    }

    // A fault with times = 2 answers the next two matching calls with 503 and the default message;
    // the third call is served normally.
    void faultStatusForNextCalls() {
        Fault fault;
        fault.status = 503;
        fault.times = 2;
        _server->injectFault("GET", u"/api/v1/folders"_s, fault);
        auto r = _http->get(u"/api/v1/folders"_s, _ana);
        QCOMPARE(r.status, 503);
        QCOMPARE(r.message(), u"Fallo inyectado"_s);
        QCOMPARE(_http->get(u"/api/v1/folders"_s, _ana).status, 503);
        QCOMPARE(_http->get(u"/api/v1/folders"_s, _ana).status, 200);

        // Prefix wildcard, any method, own body; the operation is not performed.
        fault = {};
        fault.status = 500;
        fault.body = R"({"message":"Disco lleno"})";
        // times = -1 keeps the fault active until clearFaults. Method "*" matches any method, and
        // the fault's own body supplies the message.
        fault.times = -1;
        _server->injectFault("*", u"/api/v1/fold*"_s, fault);
        r = _http->post(u"/api/v1/folders"_s, _ana,
                        {{u"name"_s, u"X"_s}, {u"parent_id"_s, QJsonValue()}});
        QCOMPARE(r.status, 500);
        QCOMPARE(r.message(), u"Disco lleno"_s);
        QCOMPARE(_http->get(u"/api/v1/folders/tree"_s, _ana).status, 500);
        // "/api/v1/fold*" does not match "/api/v1/files". The faulted POST created no folder.
        QCOMPARE(_http->get(u"/api/v1/files"_s, _ana).status, 200);
        QVERIFY(_server->folders().isEmpty());
        _server->clearFaults();
        QCOMPARE(_http->get(u"/api/v1/folders"_s, _ana).status, 200);
    }

    // A '*' anywhere in a fault's path stands for any text; the rest must match exactly.
    void faultPathPatterns_data() {
        // The "*" matches any text, but the parts before and after it must fit without overlap.
        // "/api/v1/files/" is 14 characters and "/lock" is 5, so a path needs at least 19
        // characters; "/api/v1/files/lock" has 18.
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        QTest::newRow("exact") << u"/api/v1/folders"_s << u"/api/v1/folders"_s << true;
        QTest::newRow("exact, longer path")
            << u"/api/v1/folders"_s << u"/api/v1/folders/tree"_s << false;
        QTest::newRow("prefix") << u"/api/v1/fold*"_s << u"/api/v1/folders/tree"_s << true;
        QTest::newRow("inside") << u"/api/v1/files/*/lock"_s << u"/api/v1/files/7/lock"_s << true;
        QTest::newRow("inside, other end")
            << u"/api/v1/files/*/lock"_s << u"/api/v1/files/7/lock/renew"_s << false;
        QTest::newRow("inside, ends overlapping")
            << u"/api/v1/files/*/lock"_s << u"/api/v1/files/lock"_s << false;
    }
    void faultPathPatterns() {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(bool, matches);
        Fault fault;
        fault.status = 503;
        _server->injectFault("GET", pattern, fault);
        // Only the status is compared. A fault with neither times nor a body set still turns the
        // matching request into a 503.
        QCOMPARE(_http->get(path, _ana).status == 503, matches);
    }

    // A held request is neither served nor answered until released; then it is served.
    void faultHold() {
        Fault fault;
        fault.hold = true;
        _server->injectFault("POST", u"/api/v1/folders"_s, fault);
        // The spy is created before the request is sent, so the signal cannot be emitted before
        // anyone listens for it.
        QSignalSpy held(_server.get(), &DevServer::requestHeld);
        QNetworkRequest request(QUrl(_server->baseUrl() + u"/api/v1/folders"_s));
        request.setRawHeader("Authorization", "Bearer " + _ana.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        // The request goes through the raw network manager, so the test can look at the unfinished
        // reply; finish then collects the result.
        QNetworkReply* reply =
            _http->nam().post(request, QByteArray(R"({"name":"Retenida","parent_id":null})"));
        QVERIFY(held.wait(30000));
        QCOMPARE(_server->heldCount(), 1);
        QVERIFY(!reply->isFinished());
        QVERIFY(_server->folders().isEmpty());
        _server->releaseHeld();
        QCOMPARE(_server->heldCount(), 0);
        const auto r = _http->finish(reply);
        QCOMPARE(r.status, 201);
        QCOMPARE(_server->folders().size(), 1);
    }

    // A 300 ms delay: after 100 ms nothing has been answered or created; afterwards the request is
    // served normally.
    void faultDelay() {
        Fault fault;
        fault.delayMs = 300;
        _server->injectFault("POST", u"/api/v1/folders"_s, fault);
        QNetworkRequest request(QUrl(_server->baseUrl() + u"/api/v1/folders"_s));
        request.setRawHeader("Authorization", "Bearer " + _ana.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QNetworkReply* reply =
            _http->nam().post(request, QByteArray(R"({"name":"Lenta","parent_id":null})"));
        // Not served before the delay has passed, then served normally.
        QTest::qWait(100);
        QVERIFY(!reply->isFinished());
        QVERIFY(_server->folders().isEmpty());
        const auto r = _http->finish(reply);
        QCOMPARE(r.status, 201);
        QCOMPARE(_server->folders().size(), 1);
    }

    // Three faults on the connection itself. "cut" serves the request and sends a response cut
    // short. "drop" serves it and closes without sending anything. "hang" neither serves nor
    // closes.
    void faultOnTheConnection_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("performed");
        QTest::newRow("cut short") << u"cut"_s << true;
        QTest::newRow("drop after serving") << u"drop"_s << true;
        QTest::newRow("hang") << u"hang"_s << false;
    }

    void faultOnTheConnection() {
        QFETCH(QString, kind);
        QFETCH(bool, performed);
        Fault fault;
        fault.cutShort = kind == u"cut"_s;
        fault.dropAfterServing = kind == u"drop"_s;
        fault.hang = kind == u"hang"_s;
        _server->injectFault("POST", u"/api/v1/folders"_s, fault);
        const QByteArray body = R"({"name":"Cortada","parent_id":null})";
        const auto exchange = rawRequest(
            _server->httpPort(),
            "POST /api/v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                _ana.toUtf8() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body,
            kind == u"hang"_s ? 500 : 5000);
        QCOMPARE(_server->folders().size(), performed ? 1 : 0);
        if (kind == u"cut"_s) {
            QVERIFY(exchange.closedByServer);
            const qsizetype split = exchange.received.indexOf("\r\n\r\n");
            QVERIFY(exchange.received.startsWith("HTTP/1.1 201"));
            const QByteArray head = exchange.received.left(split);
            // The value starts 16 characters after its name, which is the length of
            // "Content-Length: ".
            const qsizetype at = head.indexOf("Content-Length: ") + 16;
            const qint64 declared = head.mid(at, head.indexOf("\r\n", at) - at).toLongLong();
            // The body is whatever follows the "\r\n\r\n" that ends the head: its position plus 4
            // bytes.
            const qint64 got = exchange.received.size() - split - 4;
            QVERIFY(got > 0);
            QVERIFY(got < declared);
        } else if (kind == u"drop"_s) {
            QVERIFY(exchange.closedByServer);
            QVERIFY(exchange.received.isEmpty());
        } else {
            QVERIFY(!exchange.closedByServer);
            QVERIFY(exchange.received.isEmpty());
        }
        // Only one request was affected.
        QCOMPARE(_http->get(u"/api/v1/folders"_s, _ana).status, 200);
    }

    // A cut fault on a 4 MiB download ends the reply with a network error and fewer bytes than
    // stored.
    void faultCutsAStreamedDownload() {
        const QByteArray content(4 * 1024 * 1024, 'd');
        const auto file =
            _server->createFile(_server->ana().id, std::nullopt, u"grande.bin"_s, content);
        Fault fault;
        fault.cutShort = true;
        _server->injectFault("GET", u"/api/v1/sync/download/*"_s, fault);
        const auto r = _http->get(u"/api/v1/sync/download/"_s + file[u"uuid"_s].toString(), _ana);
        QVERIFY(r.error != QNetworkReply::NoError);
        QVERIFY(r.body.size() < content.size());
    }

    // State kept in the data folder: folders, file content, paths, events, locks and issued
    // tokens, plus the stored password, which login checks.
    void stateSurvivesARestart() {
        QTemporaryDir dir;
        ServerOptions options;
        options.passwordIterations = 1000;
        options.dataDir = dir.path();
        QString uuid;
        QString oldToken;
        {
            // The first server exists only inside this block. It is destroyed before the second
            // starts on the same folder.
            DevServer first(options);
            QVERIFY(first.start());
            oldToken = first.ana().token;
            const qint64 folder =
                first.createFolder(first.ana().id, u"Persistente"_s, std::nullopt)[u"id"_s]
                    .toInteger();
            uuid = first.createFile(first.ana().id, folder, u"dato.txt"_s, "guardado")[u"uuid"_s]
                       .toString();
            QVERIFY(first.acquireLock(first.bruno().id, first.files()[0][u"id"_s].toInteger()));
        }
        DevServer second(options);
        QVERIFY(second.start());
        QCOMPARE(second.folders().size(), 1);
        QCOMPARE(second.fileContent(uuid).value(), QByteArray("guardado"));
        QVERIFY(second.fileByPath(u"Persistente/dato.txt"_s));
        // Two events, one for the folder and one for the file; taking the lock adds none.
        QCOMPARE(second.events().size(), 2);
        QCOMPARE(second.locks().size(), 1);
        Http http(second);
        QCOMPARE(http.get(u"/api/v1/auth/me"_s, oldToken).status, 200);
        const auto login = http.post(u"/api/v1/auth/login"_s, {},
                                     {{u"email"_s, u"ana@ondrel.test"_s},
                                      {u"password"_s, u"ana-secreta"_s},
                                      {u"device_name"_s, u"mac"_s}});
        QCOMPARE(login.status, 200);
    }

    // The in-process calls change state as the HTTP routes do and produce the same event kinds,
    // one per successful change.
    void inProcessApi() {
        const qint64 ana = _server->ana().id;
        const qint64 a = _server->createFolder(ana, u"A"_s, std::nullopt)[u"id"_s].toInteger();
        const qint64 b = _server->createFolder(ana, u"B"_s, a)[u"id"_s].toInteger();
        const auto file = _server->createFile(ana, b, u"n.txt"_s, "uno");
        const QString uuid = file[u"uuid"_s].toString();
        QCOMPARE(_server->folderByPath(u"A/B"_s).value()[u"id"_s].toInteger(), b);
        QCOMPARE(_server->fileByPath(u"A/B/n.txt"_s).value()[u"uuid"_s].toString(), uuid);
        QVERIFY(!_server->fileByPath(u"A/n.txt"_s));

        // Refused operations change nothing.
        QVERIFY(_server->createFolder(ana, u"A"_s, std::nullopt).isEmpty());
        QVERIFY(_server->createFile(ana, 4242, u"x"_s, "x").isEmpty());

        // After these calls m.txt and B are at the top level and A is renamed A2.
        _server->renameFile(ana, uuid, u"m.txt"_s);
        _server->moveFile(ana, uuid, std::nullopt);
        _server->moveFolder(ana, b, std::nullopt);
        _server->renameFolder(ana, a, u"A2"_s);
        QVERIFY(_server->fileByPath(u"m.txt"_s));
        QVERIFY(_server->folderByPath(u"B"_s));
        QVERIFY(_server->folderByPath(u"A2"_s));
        // An update by another user returns the record with version 2 and replaces the bytes.
        QCOMPARE(_server->updateFile(_server->bruno().id, uuid, "dos")[u"version"_s].toInt(), 2);
        QCOMPARE(_server->fileContent(uuid).value(), QByteArray("dos"));
        _server->deleteFile(ana, uuid);
        // The file was already deleted, so removing B adds only its own folder_deleted, and A2 is
        // the one folder left.
        _server->deleteFolder(ana, b);
        QVERIFY(_server->files().isEmpty());
        QCOMPARE(_server->folders().size(), 1);

        // Two folder_created events, then file_created, followed by one event per call above in
        // call order, ten events in all.
        QStringList kinds;
        for (const auto& e : _server->events())
            kinds << e[u"event_type"_s].toString();
        QCOMPARE(kinds, (QStringList{u"folder_created"_s, u"folder_created"_s, u"file_created"_s,
                                     u"file_renamed"_s, u"file_moved"_s, u"folder_moved"_s,
                                     u"folder_renamed"_s, u"file_updated"_s, u"file_deleted"_s,
                                     u"folder_deleted"_s}));

        // createUser returns a token that the HTTP side accepts at once.
        const auto carmen = _server->createUser(u"Carmen Ruiz"_s, u"carmen@ondrel.test"_s, u"c"_s);
        QCOMPARE(_http->get(u"/api/v1/auth/me"_s, carmen.token).data()[u"name"_s].toString(),
                 u"Carmen Ruiz"_s);
        QCOMPARE(_server->groupId(u"Nadie"_s), -1);
    }
};

// Builds main with a QCoreApplication, which is enough for the network classes, timers and
// QSignalSpy used here.
QTEST_GUILESS_MAIN(TestDevServerRest)
#include "test_devserver_rest.moc"
