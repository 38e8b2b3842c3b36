// The chunk sender on the wire: against the in-process reference server, directly or through
// a small TCP relay that counts connections and can cut them, and what the server stored
// or refused. Every case runs over http and over https (the server's own certificate,
// trusted as a user's --ca-cert would make it).

#include "api/chunk_sender.h"
#include "api/errors.h"
#include "api/tls_trust.h"
#include "api_wire.h"
#include "sync_engine/server/upload_thread.h"
#include "sync_engine/sync_engine.h"

#include <devserver/dev_server.h>

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QHostInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;
namespace dev = ondrel::devserver;

namespace {

// Relays TCP connections to the server, counting them. `cutAfter` > 0 cuts each new
// connection (both ways, with a reset) once that many bytes came from the client.
class Relay : public QTcpServer {
public:
    // Relays to the server at `target`, keeping its scheme: TLS passes through untouched.
    explicit Relay(const QUrl& target) : _target(quint16(target.port())), _scheme(target.scheme()) {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, &Relay::_accept);
    }
    QString baseUrl() const { return u"%1://127.0.0.1:%2"_s.arg(_scheme).arg(serverPort()); }
    int accepted = 0;
    qint64 cutAfter = 0;
    // Closes every relayed connection, as a server does with idle ones.
    void closeAll() {
        for (const auto& s : _sockets)
            if (s)
                s->disconnectFromHost();
    }

private:
    void _accept() {
        while (QTcpSocket* client = nextPendingConnection()) {
            ++accepted;
            auto* server = new QTcpSocket(this);
            server->connectToHost(QHostAddress::LocalHost, _target);
            _sockets << client << server;
            auto fromClient = std::make_shared<qint64>(0);
            const qint64 limit = cutAfter;
            connect(client, &QTcpSocket::readyRead, server, [client, server, fromClient, limit] {
                const QByteArray bytes = client->readAll();
                *fromClient += bytes.size();
                if (limit > 0 && *fromClient > limit) {
                    client->abort();
                    server->abort();
                    return;
                }
                server->write(bytes);
            });
            connect(server, &QTcpSocket::readyRead, client,
                    [client, server] { client->write(server->readAll()); });
            connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        }
    }
    quint16 _target;
    QString _scheme;
    QList<QPointer<QTcpSocket>> _sockets;
};

} // namespace

class TestChunkSender : public QObject {
    Q_OBJECT

    std::unique_ptr<dev::DevServer> _plain;
    std::unique_ptr<dev::DevServer> _secure;
    QTemporaryDir _dir;

    // The server of the case's scheme.
    dev::DevServer* server() const {
        QFETCH_GLOBAL(bool, tls);
        return tls ? _secure.get() : _plain.get();
    }

    std::shared_ptr<ApiClient> client(const QString& baseUrl) const {
        return std::make_shared<ApiClient>(baseUrl, server()->ana().token);
    }

    QString writeFile(const QString& name, const QByteArray& bytes) const {
        const QString path = _dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

    // Initiates an upload of `size` bytes named `name`; its upload uuid.
    static QString initiate(ApiClient& api, const QString& name, qint64 size) {
        return wait(api.initiateUpload(std::nullopt, name, size));
    }

    int chunkRequests() const {
        int n = 0;
        for (const auto& r : server()->requests("POST", u"/api/v1/files/upload/"_s))
            n += r.path.endsWith(u"/chunk"_s) ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    void initTestCase_data() {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https") << true;
    }
    void initTestCase() {
        _plain = std::make_unique<dev::DevServer>();
        dev::ServerOptions secure;
        secure.tls = true;
        _secure = std::make_unique<dev::DevServer>(secure);
        QString error;
        QVERIFY2(_plain->start(&error), qPrintable(error));
        QVERIFY2(_secure->start(&error), qPrintable(error));
        QVERIFY(_secure->baseUrl().startsWith(u"https://"_s));
        QVERIFY(!_secure->certificatePem().isEmpty());
        tls::trustCertificateFile(_secure->certificateFile());
        QVERIFY(_dir.isValid());
    }
    void cleanupTestCase() {
        tls::resetTrust();
        _plain.reset();
        _secure.reset();
    }
    void cleanup() {
        server()->clearFaults();
        tls::trustCertificateFile(_secure->certificateFile());
    }

    // Every chunk of a file, from the file or from memory: the server assembles exactly the
    // file, and each request carries the client's headers and the two form parts.
    void storedBytesEqualTheFile_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("one byte, from the file") << qint64(1) << true;
        QTest::newRow("one chunk exactly, from the file") << ApiClient::chunkSize << true;
        QTest::newRow("two chunks and a bit, from the file")
            << 2 * ApiClient::chunkSize + 12345 << true;
        QTest::newRow("two chunks and a bit, from memory")
            << 2 * ApiClient::chunkSize + 12345 << false;
    }
    void storedBytesEqualTheFile() {
        QFETCH(qint64, size);
        QFETCH(bool, fromFile);
        const QByteArray content = pattern(size, int(size % 97) + (fromFile ? 1 : 2));
        const QString name = u"envio-%1-%2.bin"_s.arg(size).arg(fromFile);
        const QString path = writeFile(name, content);
        QVERIFY(!path.isEmpty());
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        auto api = client(server()->baseUrl());
        ChunkSender sender(api);
        const QString upload = initiate(*api, name, size);
        server()->clearRequests();
        qint64 index = 0;
        for (qint64 offset = 0; offset < size; offset += ApiClient::chunkSize, ++index) {
            const qint64 length = std::min(ApiClient::chunkSize, size - offset);
            const ChunkBytes bytes = fromFile ? ChunkBytes::ofFile(fd, offset, length)
                                              : ChunkBytes::inMemory(content, offset, length);
            wait(sender.uploadChunk(upload, index, bytes));
        }
        ::close(fd);
        const auto uuid = wait(api->completeUpload(upload, size));
        QVERIFY(uuid);
        QVERIFY(server()->fileContent(*uuid) == content);

        const auto chunks =
            server()->requests("POST", u"/api/v1/files/upload/%1/chunk"_s.arg(upload));
        QCOMPARE(chunks.size(), int(index));
        for (int i = 0; i < chunks.size(); ++i) {
            const auto& r = chunks[i];
            QCOMPARE(r.header("Accept"), QByteArray("application/json"));
            QCOMPARE(r.header("Authorization"), "Bearer " + server()->ana().token.toUtf8());
            const QByteArray type = r.header("Content-Type");
            QVERIFY2(type.startsWith("multipart/form-data; boundary="), type.constData());
            const QByteArray boundary = type.mid(type.indexOf('=') + 1);
            QVERIFY(r.body.startsWith(ApiClient::chunkFormHead(boundary, i)));
            const qint64 length = std::min(ApiClient::chunkSize, size - i * ApiClient::chunkSize);
            const qint64 formSize = ApiClient::chunkFormHead(boundary, i).size() + length +
                                    ApiClient::chunkFormTail(boundary).size();
            QCOMPARE(r.bodySize, formSize);
        }
        // All chunks of the upload went over one connection.
        QCOMPARE(sender.connectionsOpened(), 1);
    }

    // Chunks after the first reuse the connection; one the server closed while idle is
    // replaced without the caller noticing. Counted on the wire by a relay.
    void keepAliveAcrossChunks() {
        Relay relay(QUrl(server()->baseUrl()));
        auto api = client(relay.baseUrl());
        ChunkSender sender(api);
        const QByteArray content = pattern(4000, 7);
        const QString upload = initiate(*api, u"vivo.bin"_s, 4000);
        const int before = relay.accepted;
        // The one chunk of this upload, sent again and again (the server keeps the last).
        const auto sendChunk = [&] {
            wait(sender.uploadChunk(upload, 0, ChunkBytes::inMemory(content, 0, 4000)));
        };
        sendChunk();
        sendChunk();
        sendChunk();
        QCOMPARE(relay.accepted - before, 1);

        relay.closeAll();
        QTest::qWait(50); // let the close reach the client's socket
        sendChunk();
        sendChunk();
        QCOMPARE(relay.accepted - before, 2);
        QCOMPARE(sender.connectionsOpened(), 2);

        const auto record = wait(api->completeUpload(upload, 4000));
        QVERIFY(record && server()->fileContent(*record) == content);
    }

    // A kept connection that the server drops just as the next request goes out (too late
    // for the check before reuse) costs nothing but a new connection: the request is sent
    // again there, once.
    void aReusedConnectionDroppedOnArrivalIsReplaced() {
        Relay relay(QUrl(server()->baseUrl()));
        auto api = client(relay.baseUrl());
        const QByteArray content = pattern(4000, 8);
        const QString upload = initiate(*api, u"reintento.bin"_s, 4000);
        ChunkSender sender(api);
        server()->clearRequests();
        relay.cutAfter = 6000; // the first request passes, the second one does not
        wait(sender.uploadChunk(upload, 0, ChunkBytes::inMemory(content, 0, 4000)));
        relay.cutAfter = 0;
        const int before = relay.accepted;
        const Outcome again = outcomeOf(
            asBytes(sender.uploadChunk(upload, 0, ChunkBytes::inMemory(content, 0, 4000))));
        QCOMPARE(again.kind + again.text, u"ok"_s);
        QCOMPARE(relay.accepted - before, 1);
        QCOMPARE(chunkRequests(), 2);
        const auto record = wait(api->completeUpload(upload, 4000));
        QVERIFY(record && server()->fileContent(*record) == content);
    }

    // A connection cut while the chunk is on its way fails the call with a network error
    // (not a crash from a broken pipe, not a success); the server stored no chunk, and the
    // next call goes through on a new connection.
    void connectionDroppedMidChunk_data() {
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("from the file") << true;
        QTest::newRow("from memory") << false;
    }
    void connectionDroppedMidChunk() {
        QFETCH(bool, fromFile);
        const qint64 size = 8 * 1024 * 1024;
        const QByteArray content = pattern(size, fromFile ? 3 : 4);
        const QString path = writeFile(u"cortado.bin"_s, content);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        Relay relay(QUrl(server()->baseUrl()));
        relay.cutAfter = 256 * 1024;
        auto api = client(server()->baseUrl());
        const QString upload = initiate(*api, u"cortado-%1.bin"_s.arg(fromFile), size);
        auto relayed = client(relay.baseUrl());
        ChunkSender sender(relayed);
        server()->clearRequests();
        const auto bytes = [&] {
            return fromFile ? ChunkBytes::ofFile(fd, 0, size)
                            : ChunkBytes::inMemory(content, 0, size);
        };
        const Outcome cut = outcomeOf(asBytes(sender.uploadChunk(upload, 0, bytes())));
        QCOMPARE(cut.kind, u"NetworkError"_s);
        QCOMPARE(chunkRequests(), 0);

        relay.cutAfter = 0;
        const Outcome next = outcomeOf(asBytes(sender.uploadChunk(upload, 0, bytes())));
        ::close(fd);
        QCOMPARE(next.kind + next.text, u"ok"_s);
        QCOMPARE(chunkRequests(), 1);
        const auto record = wait(api->completeUpload(upload, size));
        QVERIFY(record && server()->fileContent(*record) == content);
    }

    // An answer of 400 or more is the server's message as ApiException, as for every call;
    // the connection stays usable for the next chunk.
    void failureStatusCarriesTheMessage_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("422 with a message")
            << 422 << QByteArray(R"({"message":"Índice de fragmento no válido"})")
            << u"Índice de fragmento no válido"_s;
        QTest::newRow("500 without one") << 500 << QByteArray("{}") << u"Error"_s;
        QTest::newRow("503 with a message")
            << 503 << QByteArray(R"({"message":"Servidor ocupado"})") << u"Servidor ocupado"_s;
    }
    void failureStatusCarriesTheMessage() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        auto api = client(server()->baseUrl());
        ChunkSender sender(api);
        const QByteArray content = pattern(3000, status);
        const QString upload = initiate(*api, u"rechazo-%1.bin"_s.arg(status), 3000);
        dev::Fault fault;
        fault.status = status;
        fault.body = body;
        server()->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, fault);
        const Outcome refused = outcomeOf(
            asBytes(sender.uploadChunk(upload, 0, ChunkBytes::inMemory(content, 0, 3000))));
        QCOMPARE(refused.kind + u": "_s + refused.text, u"ApiException: "_s + message);
        wait(sender.uploadChunk(upload, 0, ChunkBytes::inMemory(content, 0, 3000)));
        QCOMPARE(sender.connectionsOpened(), 1);
    }

    // An upload the server does not know is refused with its own message.
    void unknownUploadIsRefused() {
        auto api = client(server()->baseUrl());
        ChunkSender sender(api);
        const Outcome refused = outcomeOf(
            asBytes(sender.uploadChunk(u"no-existe"_s, 0, ChunkBytes::inMemory("abc", 0, 3))));
        QCOMPARE(refused.kind, u"ApiException"_s);
        QVERIFY(!refused.text.isEmpty());
    }

    // Silence longer than the client's limit is a time-out, as for the client's own calls;
    // a reply cut short is a network error.
    void silenceAndCutReplies_data() {
        QTest::addColumn<bool>("hang");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("no answer")
            << true << u"TimeoutError: El servidor no respondió en 1 segundo"_s;
        QTest::newRow("answer cut short")
            << false << u"NetworkError: El servidor cerró la conexión a mitad de la respuesta"_s;
    }
    void silenceAndCutReplies() {
        QFETCH(bool, hang);
        QFETCH(QString, outcome);
        auto api = client(server()->baseUrl());
        api->setInactivityTimeout(std::chrono::milliseconds(300));
        ChunkSender sender(api);
        const QString upload = initiate(*api, u"callado-%1.bin"_s.arg(hang), 3);
        dev::Fault fault;
        fault.hang = hang;
        fault.cutShort = !hang;
        server()->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, fault);
        const Outcome result =
            outcomeOf(asBytes(sender.uploadChunk(upload, 0, ChunkBytes::inMemory("abc", 0, 3))));
        QCOMPARE(result.kind + u": "_s + result.text, outcome);
    }

    // A file that ends before its chunk does (it shrank while being sent) is reported as
    // such, never sent short; the next chunk goes through.
    void aFileThatShrankIsNotSentShort() {
        const QString path = writeFile(u"encoge.bin"_s, pattern(5000, 9));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        auto api = client(server()->baseUrl());
        ChunkSender sender(api);
        const QString upload = initiate(*api, u"encoge.bin"_s, 8000);
        server()->clearRequests();
        bool shrank = false;
        try {
            wait(sender.uploadChunk(upload, 0, ChunkBytes::ofFile(fd, 0, 8000)));
        } catch (const ChunkSender::SourceShrank&) {
            shrank = true;
        }
        QVERIFY(shrank);
        QCOMPARE(chunkRequests(), 0);
        wait(sender.uploadChunk(upload, 0, ChunkBytes::ofFile(fd, 0, 5000)));
        ::close(fd);
        QCOMPARE(chunkRequests(), 1);
    }

    // A server whose certificate nobody trusts (no --ca-cert, not in the system's store) is
    // refused at the handshake with the client's own words for it, and gets no request; so is
    // one reached by a name its certificate is not for.
    void anUntrustedServerGetsNothing_data() {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QList<QSslError::SslError>>("problems");
        QTest::newRow("not trusted")
            << false << u"127.0.0.1"_s
            << QList<QSslError::SslError>{QSslError::SelfSignedCertificate};
        QTest::newRow("trusted, of another name")
            << true << QHostInfo::localHostName()
            << QList<QSslError::SslError>{QSslError::HostNameMismatch};
    }
    void anUntrustedServerGetsNothing() {
        QFETCH_GLOBAL(bool, tls);
        if (!tls)
            QSKIP("plain http has no certificate to refuse");
        QFETCH(bool, trusted);
        QFETCH(QString, host);
        QFETCH(QList<QSslError::SslError>, problems);
        auto api = client(server()->baseUrl());
        const QString upload = initiate(*api, u"desconfiado.bin"_s, 3);
        if (!trusted)
            tls::resetTrust();
        const QHostInfo found = QHostInfo::fromName(host);
        if (trusted && (found.error() != QHostInfo::NoError ||
                        !found.addresses().contains(QHostAddress(QHostAddress::LocalHost))))
            QSKIP("this computer's name does not lead to 127.0.0.1");
        server()->clearRequests();
        QUrl url(server()->baseUrl());
        url.setHost(host);
        ChunkSender sender(client(url.toString()));
        const Outcome refused =
            outcomeOf(asBytes(sender.uploadChunk(upload, 0, ChunkBytes::inMemory("abc", 0, 3))));
        QList<QSslError> expected;
        for (const QSslError::SslError problem : problems)
            expected.append(QSslError(problem));
        QCOMPARE(refused.kind + u": "_s + refused.text,
                 u"NetworkError: "_s +
                     networkErrorText(QNetworkReply::SslHandshakeFailedError, expected));
        QCOMPARE(chunkRequests(), 0);
        QCOMPARE(sender.connectionsOpened(), 0);
    }

    // Through the upload thread: once cancelled, no further chunk is sent and the upload
    // is not completed.
    void cancelBetweenChunks() {
        const qint64 size = 3 * ApiClient::chunkSize;
        const QString path = writeFile(u"cancelado.bin"_s, pattern(size, 11));
        sync::UploadThread uploads(server()->baseUrl(), server()->ana().token);
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto sent = std::make_shared<std::atomic<qint64>>(0);
        sync::UploadBasis settled;
        settled.settleNs = 0;
        dev::Fault hold;
        hold.hold = true;
        server()->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, hold);
        server()->clearRequests();
        QSignalSpy held(server(), &dev::DevServer::requestHeld);
        QFuture<sync::UploadOutcome> future = uploads.upload(
            path, size, u"cancelado.bin"_s, std::nullopt, std::nullopt, cancel, sent, settled);
        QVERIFY(held.count() > 0 || held.wait(30000));
        cancel->store(true);
        server()->releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(future.isFinished(), 30000);
        bool interrupted = false;
        try {
            future.result();
        } catch (const SyncEngine::Interrupted&) {
            interrupted = true;
        }
        QVERIFY(interrupted);
        QCOMPARE(chunkRequests(), 1);
        QCOMPARE(sent->load(), ApiClient::chunkSize);
        QCOMPARE(server()
                     ->requests("POST", u"/api/v1/files/upload/"_s)
                     .constLast()
                     .path.endsWith(u"/complete"_s),
                 false);
        QVERIFY(!server()->fileByPath(u"cancelado.bin"_s));
    }
};

QTEST_GUILESS_MAIN(TestChunkSender)
#include "test_chunk_sender.moc"
