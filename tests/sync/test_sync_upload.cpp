// Uploads that must not be completed: a file still being written, a file that changes while
// its chunks are on their way, and a file whose server copy got a newer version from someone
// else meanwhile. Real folders, the in-process reference server; requests on hold stand for
// the moment in between.

#include "sync_world.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QSslError>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

enum class Change { RewrittenSameSize, Appended, Truncated, ReplacedByRename };

} // namespace

Q_DECLARE_METATYPE(Change)

class TestSyncUpload : public QObject {
    Q_OBJECT

    SyncWorld w;

    std::unique_ptr<SyncEngine> started(const QString& rootDir = {},
                                        std::chrono::milliseconds settle = {}) {
        auto e = w.engine(rootDir);
        e->setTiming({std::chrono::hours(1), std::chrono::hours(1), settle});
        wait(e->start());
        return e;
    }

    // Runs `task` until the server holds a request of it, then returns the running task.
    QCoro::Task<> untilHeld(QCoro::Task<> task) {
        QSignalSpy held(w.server.get(), &devserver::DevServer::requestHeld);
        if (w.server->heldCount() == 0)
            held.wait(60000);
        return task;
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // A first sync up, then a first sync down into another folder, over http and over https:
    // the server stores exactly the local bytes (each chunk of a file of several arrives once,
    // in order), and the copy made from it holds them too.
    void firstSyncsUpAndDown_data() {
        QTest::addColumn<bool>("secure");
        QTest::addColumn<Files>("files");
        const QByteArray several = blockPattern(2 * ApiClient::chunkSize + 777, 5);
        const Files small{{u"a.txt"_s, "uno"},
                          {u"Docs/b.txt"_s, QByteArray(5000, 'b')},
                          {u"Docs/Fotos/c.bin"_s, QByteArray("\0\1\2\3", 4)}};
        const Files big{{u"grande.bin"_s, several}, {u"Docs/nota.txt"_s, "nota"}};
        for (const bool secure : {false, true}) {
            const char* scheme = secure ? "https" : "http";
            QTest::addRow("%s, small files", scheme) << secure << small;
            QTest::addRow("%s, a file of several chunks", scheme) << secure << big;
        }
    }
    void firstSyncsUpAndDown() {
        QFETCH(bool, secure);
        QFETCH(Files, files);
        w.tearDown();
        QVERIFY(w.setUp(secure));
        QCOMPARE(w.server->baseUrl().startsWith(u"https://"_s), secure);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            w.write(it.key(), it.value());
        w.server->clearRequests();
        auto up = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const auto record = w.server->fileByPath(it.key());
            QVERIFY2(record, qPrintable(it.key()));
            const QString uuid = record->value(u"uuid"_s).toString();
            QVERIFY(w.server->fileContent(uuid) == it.value());
            QCOMPARE(record->value(u"hash_sha256"_s).toString(), hashOf(it.value()));
        }
        // Every chunk went over the wire once.
        int chunks = 0;
        for (const auto& r : w.server->requests("POST", u"/api/v1/files/upload/"_s))
            chunks += r.path.endsWith(u"/chunk"_s) ? 1 : 0;
        int expected = 0;
        for (const QByteArray& bytes : files)
            expected += int((bytes.size() + ApiClient::chunkSize - 1) / ApiClient::chunkSize);
        QCOMPARE(chunks, expected);
        wait(up->stop());

        const QString other = w.tmp->filePath(u"Otra"_s);
        QDir().mkpath(other);
        auto down = started(other);
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(SyncWorld::filesBelow(other), files);
        wait(down->stop());
    }

    // A server whose certificate is not trusted (no --ca-cert, not in the system's store):
    // the pass stops with the client's own words for it, and nothing reaches the server.
    void anUntrustedServerGetsNoUpload() {
        w.tearDown();
        QVERIFY(w.setUp(true, false));
        w.write(u"secreto.txt"_s, "no debe salir");
        w.server->clearRequests();
        auto e = w.engine();
        e->setTiming({std::chrono::hours(1), std::chrono::hours(1), {}});
        try {
            wait(e->start());
        } catch (const std::exception& error) {
            qInfo("the start ended with: %s", error.what());
        }
        const QString refused = networkErrorText(QNetworkReply::SslHandshakeFailedError,
                                                 {QSslError(QSslError::SelfSignedCertificate)});
        QVERIFY2(w.state.message.contains(refused), qPrintable(w.state.message));
        QVERIFY(w.server->requests().isEmpty());
        QVERIFY(!w.server->fileByPath(u"secreto.txt"_s));
        wait(e->stop());
    }

    // A file modified moments ago may still be being written: nothing of it is sent until
    // it has been left alone for the settle time (two seconds unless set).
    void recentlyModifiedFileWaits_data() {
        QTest::addColumn<double>("modifiedAgo");
        QTest::addColumn<bool>("sentAtOnce");
        QTest::newRow("just now") << 0.0 << false;
        QTest::newRow("half the settle time ago") << 30.0 << false;
        QTest::newRow("twice the settle time ago") << 120.0 << true;
        QTest::newRow("an hour ago") << 3600.0 << true;
    }
    void recentlyModifiedFileWaits() {
        QFETCH(double, modifiedAgo);
        QFETCH(bool, sentAtOnce);
        // A long settle time keeps the rows far from its edge on a busy machine.
        auto e = started({}, std::chrono::seconds(60));
        w.write(u"Docs/copiando.bin"_s, "contenido");
        QVERIFY(setModifiedAgo(w.at(u"Docs/copiando.bin"_s), modifiedAgo));
        w.server->clearRequests();
        wait(e->_push());
        QCOMPARE(w.uploadSteps(u"/initiate"_s), sentAtOnce ? 1 : 0);
        QCOMPARE(w.serverFiles().contains(u"Docs/copiando.bin"_s), sentAtOnce);
        QCOMPARE(w.recorded(u"Docs/copiando.bin"_s).has_value(), sentAtOnce);

        // Once it has settled, the next pass sends it.
        QVERIFY(setModifiedAgo(w.at(u"Docs/copiando.bin"_s), 3600));
        wait(e->_push());
        QCOMPARE(w.serverFiles().value(u"Docs/copiando.bin"_s), QByteArray("contenido"));
        QCOMPARE(w.uploadSteps(u"/complete"_s), 1);
    }

    // The file changes between its first and its second chunk: the server must never
    // store (or the manifest record) a mix of the two versions. The upload is left
    // uncompleted and the next pass sends the new version whole.
    void fileChangedDuringUploadIsNotCompleted_data() {
        QTest::addColumn<Change>("change");
        QTest::newRow("rewritten in place, same size") << Change::RewrittenSameSize;
        QTest::newRow("appended to") << Change::Appended;
        QTest::newRow("truncated") << Change::Truncated;
        QTest::newRow("replaced by a rename") << Change::ReplacedByRename;
    }
    void fileChangedDuringUploadIsNotCompleted() {
        QFETCH(Change, change);
        const qint64 size = ApiClient::chunkSize + 300000;
        const QByteArray first = blockPattern(size, 'a');
        auto e = started();
        w.write(u"grande.bin"_s, first);
        QVERIFY(setModifiedAgo(w.at(u"grande.bin"_s), 7200));
        w.server->clearRequests();
        devserver::Fault hold;
        hold.hold = true;
        w.server->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, hold);

        QCoro::Task<> pushing = untilHeld(e->_push());
        QCOMPARE(w.server->heldCount(), 1); // the first chunk, read from the first version
        QByteArray second;
        switch (change) {
        case Change::RewrittenSameSize:
            second = blockPattern(size, 'A');
            w.write(u"grande.bin"_s, second);
            break;
        case Change::Appended:
            second = first + blockPattern(5000, 'z');
            w.write(u"grande.bin"_s, second);
            break;
        case Change::Truncated:
            second = first.left(ApiClient::chunkSize + 10);
            w.write(u"grande.bin"_s, second);
            break;
        case Change::ReplacedByRename:
            second = blockPattern(size, 'Q');
            w.write(u"grande.bin.nuevo"_s, second);
            QVERIFY(::rename(QFile::encodeName(w.at(u"grande.bin.nuevo"_s)).constData(),
                             QFile::encodeName(w.at(u"grande.bin"_s)).constData()) == 0);
            break;
        }
        QVERIFY(setModifiedAgo(w.at(u"grande.bin"_s), 3600));
        w.server->releaseHeld();
        wait(std::move(pushing));

        QCOMPARE(w.uploadSteps(u"/complete"_s), 0);
        QVERIFY(!w.serverFiles().contains(u"grande.bin"_s));
        QVERIFY(!w.recorded(u"grande.bin"_s));

        wait(e->_push());
        QCOMPARE(w.uploadSteps(u"/complete"_s), 1);
        const QByteArray stored = w.serverFiles().value(u"grande.bin"_s);
        QCOMPARE(stored.size(), second.size());
        QVERIFY(stored == second);
        QCOMPARE(w.recorded(u"grande.bin"_s)->hash, sync::sha256Hex(second));
    }

    // Two clients edit the same file; the other one's upload reaches the server while ours
    // is between its chunks and its complete step. Ours is not completed over theirs: the
    // file takes their version and ours is kept as a conflict copy, and both end up on the
    // server.
    void newerServerVersionDuringUploadIsKept_data() {
        QTest::addColumn<bool>("otherUser");
        QTest::newRow("same account on two devices") << false;
        QTest::newRow("another user") << true;
    }
    void newerServerVersionDuringUploadIsKept() {
        QFETCH(bool, otherUser);
        const QByteArray agreed = "versión acordada\n";
        const QByteArray mine = "mi edición\n";
        const QByteArray theirs = "la edición del otro equipo\n";
        w.server->createFile(w.ana, std::nullopt, u"plan.txt"_s, agreed);
        auto ours = started();
        const QString otherRoot = w.tmp->filePath(u"Otro equipo"_s);
        QVERIFY(QDir().mkpath(otherRoot));
        auto otherApi = std::make_shared<ApiClient>(
            w.server->baseUrl(), otherUser ? w.server->bruno().token : w.server->ana().token);
        SyncState otherState;
        SyncEngine other(otherApi, u"otro"_s, u"dispositivo-2"_s,
                         std::make_unique<Manifest>(w.manifestPath(otherRoot)), otherRoot,
                         &otherState);
        other.setTiming({std::chrono::hours(1), std::chrono::hours(1), {}});
        wait(other.start());
        QCOMPARE(SyncWorld::filesBelow(otherRoot).value(u"plan.txt"_s), agreed);

        w.write(u"plan.txt"_s, mine);
        {
            QFile f(otherRoot + u"/plan.txt"_s);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(theirs);
        }
        w.server->clearRequests();
        devserver::Fault hold;
        hold.hold = true;
        w.server->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, hold);
        QCoro::Task<> pushing = untilHeld(ours->_push());
        QCOMPARE(w.server->heldCount(), 1);
        wait(other._push()); // their version is stored while ours waits
        QCOMPARE(w.serverFiles().value(u"plan.txt"_s), theirs);
        w.server->releaseHeld();
        wait(std::move(pushing));

        QCOMPARE(w.uploadSteps(u"/complete"_s), 1); // theirs only
        QCOMPARE(w.serverFiles().value(u"plan.txt"_s), theirs);
        QCOMPARE(w.read(u"plan.txt"_s), theirs);
        QCOMPARE(w.read(u"plan (conflicted copy).txt"_s), mine);

        wait(ours->_push());
        QCOMPARE(w.serverFiles(),
                 (Files{{u"plan.txt"_s, theirs}, {u"plan (conflicted copy).txt"_s, mine}}));
        wait(other.stop());
    }

    // Our own earlier upload, still after the saved cursor, is no newer version: the next
    // edit is completed as usual.
    void ownEarlierUploadIsNoConflict() {
        w.server->createFile(w.ana, std::nullopt, u"plan.txt"_s, "uno\n");
        auto e = started();
        const qint64 cursor = e->manifest->cursor;
        w.write(u"plan.txt"_s, "dos\n");
        wait(e->_push());
        w.write(u"plan.txt"_s, "tres\n");
        wait(e->_push());
        QCOMPARE(e->manifest->cursor, cursor); // no pull in between: the feed holds "dos"
        QCOMPARE(w.serverFiles(), (Files{{u"plan.txt"_s, "tres\n"}}));
        QVERIFY(!w.exists(u"plan (conflicted copy).txt"_s));
        QCOMPARE(w.uploadSteps(u"/complete"_s), 2);
    }
};

QTEST_GUILESS_MAIN(TestSyncUpload)
#include "test_sync_upload.moc"
