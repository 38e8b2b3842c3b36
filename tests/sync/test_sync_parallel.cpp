// Transfers of a pass running side by side (four at once): folders made before the files in
// them, small files three to a place, one failure among several transfers, a pause or a stop while
// several uploads are between their chunks, a file changed while it waits for its turn, and a first
// sync of many server files. Real folders, the in-process reference server; requests on hold keep
// several transfers under way at the same moment.

#include "sync_world.h"

#include "sync_engine/server/transfer_slots.h"

#include <QJsonDocument>
#include <QSignalSpy>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

constexpr int lanes = 4;

// Two chunks: the first can be held while the second is still to be read.
QByteArray twoChunks(char seed) {
    return blockPattern(ApiClient::chunkSize + 70000, seed);
}

enum class Halt { Pause, Stop };

} // namespace

Q_DECLARE_METATYPE(Halt)

class TestSyncParallel : public QObject {
    Q_OBJECT

    SyncWorld w;

    std::unique_ptr<SyncEngine> engine(int transfers = lanes) {
        auto e = w.engine();
        e->setTiming({std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(0)});
        e->parallelTransfers = transfers;
        return e;
    }
    std::unique_ptr<SyncEngine> started(int transfers = lanes) {
        auto e = engine(transfers);
        wait(e->start());
        return e;
    }
    // The same outcome whether files move one after the other or several at once.
    static void atOnceRows() {
        QTest::addColumn<int>("transfers");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("four at once") << lanes;
    }

    // Holds the next `count` requests matching `method` `path` on the server.
    void hold(const QByteArray& method, const QString& path, int count) {
        devserver::Fault f;
        f.hold = true;
        f.times = count;
        w.server->injectFault(method, path, f);
    }
    // Lets the event loop run until the server holds `count` requests.
    bool untilHeld(int count) {
        QSignalSpy held(w.server.get(), &devserver::DevServer::requestHeld);
        while (w.server->heldCount() < count) {
            if (!held.wait(60000)) {
                qWarning("held %d of %d", w.server->heldCount(), count);
                return false;
            }
        }
        return true;
    }
    int completes() const {
        int n = 0;
        for (const auto& r : w.server->requests("POST", u"/api/v1/files/upload/"_s))
            n += r.path.endsWith(u"/complete"_s) ? 1 : 0;
        return n;
    }
    // The file names whose upload has been started, as the initiate requests say.
    QStringList initiatedNames() const {
        QStringList out;
        for (const auto& r : w.server->requests("POST", u"/api/v1/files/upload/initiate"_s))
            out.append(QJsonDocument::fromJson(r.body).object().value(u"name"_s).toString());
        return out;
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // ---- uploads

    // Every folder is made on the server before any file is sent, each after its parent;
    // the files land in them whole.
    void foldersAreMadeParentFirstBeforeTheFilesInThem_data() { atOnceRows(); }
    void foldersAreMadeParentFirstBeforeTheFilesInThem() {
        QFETCH(int, transfers);
        Files files;
        for (const QString& dir : {u"a"_s, u"a/b"_s, u"a/b/c"_s, u"x"_s, u"x/y"_s, u"m/n/o/p"_s})
            for (int i = 0; i < 3; ++i)
                files.insert(dir + u"/f%1.txt"_s.arg(i), (dir + u" %1"_s.arg(i)).toUtf8());
        files.insert(u"suelto.txt"_s, "arriba");
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            w.write(it.key(), it.value());
        auto e = started(transfers);

        QCOMPARE(w.serverFiles(), files);
        QCOMPARE(w.state.status, SyncStatus::synced);
        // Parents before children: a folder's id is greater than its parent's.
        const QJsonArray folders = w.server->folders();
        QCOMPARE(folders.size(), 9);
        for (const auto& v : folders) {
            const QJsonObject f = v.toObject();
            const QJsonValue parent = f.value(u"parent_id"_s);
            if (!parent.isNull() && !parent.isUndefined())
                QVERIFY(parent.toInteger() < f.value(u"id"_s).toInteger());
        }
        // No upload began before the last folder was made.
        const auto log = w.server->requests();
        qsizetype lastFolder = -1;
        qsizetype firstUpload = -1;
        for (qsizetype i = 0; i < log.size(); ++i) {
            if (log[i].method == "POST" && log[i].path == u"/api/v1/folders"_s)
                lastFolder = i;
            if (firstUpload < 0 && log[i].path.startsWith(u"/api/v1/files/upload/"_s))
                firstUpload = i;
        }
        QVERIFY(lastFolder >= 0);
        QVERIFY(firstUpload > lastFolder);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(w.recorded(it.key())->hash, hashOf(it.value()));
        wait(e->stop());
    }

    // One upload among several fails (at its chunk or at its complete step): the others are
    // stored and recorded, the state names the failed one, and the next pass sends it.
    void aFailedUploadAmongParallelOnes_data() {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("transfers");
        for (int transfers : {1, lanes}) {
            QTest::addRow("chunk, %d at once", transfers)
                << u"/api/v1/files/upload/*/chunk"_s << transfers;
            QTest::addRow("complete, %d at once", transfers)
                << u"/api/v1/files/upload/*/complete"_s << transfers;
        }
    }
    void aFailedUploadAmongParallelOnes() {
        QFETCH(QString, step);
        QFETCH(int, transfers);
        auto e = started(transfers);
        Files files;
        for (int i = 0; i < 8; ++i)
            files.insert(u"d%1/archivo%2.txt"_s.arg(i % 2).arg(i),
                         blockPattern(3000 + i, char('a' + i)));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            w.write(it.key(), it.value());
        devserver::Fault fail;
        fail.status = 500;
        w.server->injectFault("POST", step, fail);
        wait(e->_push());

        const Files stored = w.serverFiles();
        QCOMPARE(stored.size(), files.size() - 1);
        QString failed;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (!stored.contains(it.key())) {
                failed = it.key();
                continue;
            }
            QCOMPARE(stored.value(it.key()), it.value());
            QCOMPARE(w.recorded(it.key())->uuid, w.uuidOf(it.key()));
        }
        QVERIFY(!w.recorded(failed));
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.state.message, u"No se pudo subir \"%1\": Fallo inyectado"_s.arg(failed));
        QCOMPARE(w.state.pending, 0);

        wait(e->_push());
        QCOMPARE(w.serverFiles(), files);
        QCOMPARE(w.recorded(failed)->hash, hashOf(files.value(failed)));
        QCOMPARE(w.state.status, SyncStatus::synced);
        wait(e->stop());
    }

    // Four uploads wait between their chunks when the user pauses or stops: none of them
    // is completed, nothing is recorded, `pending` goes back to nothing, and the next run
    // sends every file whole.
    void pauseOrStopDuringParallelUploads_data() {
        QTest::addColumn<Halt>("halt");
        QTest::newRow("pause") << Halt::Pause;
        QTest::newRow("stop") << Halt::Stop;
    }
    void pauseOrStopDuringParallelUploads() {
        QFETCH(Halt, halt);
        auto e = started();
        Files files;
        for (int i = 0; i < 6; ++i)
            files.insert(u"grande%1.bin"_s.arg(i), twoChunks(char('a' + i)));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            w.write(it.key(), it.value());
        w.server->clearRequests();
        hold("POST", u"/api/v1/files/upload/*/chunk"_s, lanes);
        QCoro::Task<> pushing = e->syncNow();
        QVERIFY(untilHeld(lanes));                // four first chunks under way at once
        QVERIFY(w.state.pending >= lanes);        // under way, and queued behind them
        QCOMPARE(initiatedNames().size(), lanes); // the others wait their turn

        QCoro::Task<> halting = halt == Halt::Pause ? e->pause() : e->stop();
        w.server->releaseHeld();
        try {
            wait(std::move(pushing));
        } catch (const SyncEngine::Interrupted&) {
        }
        wait(std::move(halting));
        QCOMPARE(completes(), 0);
        QVERIFY(w.serverFiles().isEmpty());
        QVERIFY(w.recordedFiles().isEmpty());
        QCOMPARE(w.state.pending, 0);
        QCOMPARE(initiatedNames().size(), lanes);

        if (halt == Halt::Pause) {
            QCOMPARE(w.state.status, SyncStatus::paused);
            wait(e->resume());
            wait(e->syncNow());
        } else {
            e.reset();
            e = started();
        }
        QCOMPARE(w.serverFiles(), files);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(w.recorded(it.key())->hash, hashOf(it.value()));
        QCOMPARE(completes(), files.size());
        wait(e->stop());
    }

    // Small files wait on answers, not on bytes: several of them share a place, so a folder
    // of small files keeps that many times as many requests on their way. A large file takes
    // a whole place, and with one place the files still go one at a time.
    void smallFilesShareAPlace_data() {
        QTest::addColumn<int>("transfers");
        QTest::addColumn<int>("large"); // files of two chunks
        QTest::addColumn<int>("small");
        QTest::addColumn<int>("atOnce");
        constexpr int share = sync::TransferSlots::lightPerPlace;
        QTest::newRow("two places, small files") << 2 << 0 << 2 * share + 2 << 2 * share;
        // Whatever the order of the walk, a large file and share + 1 small ones overfill two
        // places by one share: share + 1 of them run, whichever they are.
        QTest::newRow("two places, a large file among small ones")
            << 2 << 1 << share + 1 << share + 1;
        QTest::newRow("two places, large files only") << 2 << 3 << 0 << 2;
        QTest::newRow("one place, small files") << 1 << 0 << 3 << 1;
    }
    void smallFilesShareAPlace() {
        QFETCH(int, transfers);
        QFETCH(int, large);
        QFETCH(int, small);
        QFETCH(int, atOnce);
        auto e = started(transfers);
        Files files;
        for (int i = 0; i < large; ++i)
            files.insert(u"grande%1.bin"_s.arg(i), twoChunks(char('a' + i)));
        for (int i = 0; i < small; ++i)
            files.insert(u"nota%1.txt"_s.arg(i), "nota %1"_ba.replace("%1", QByteArray::number(i)));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            w.write(it.key(), it.value());
        w.server->clearRequests();
        hold("POST", u"/api/v1/files/upload/*/chunk"_s, atOnce);
        QCoro::Task<> pushing = e->syncNow();
        QVERIFY(untilHeld(atOnce));
        QTest::qWait(200); // room for one more to start, if the places allowed it
        QCOMPARE(initiatedNames().size(), atOnce);
        QCOMPARE(w.server->heldCount(), atOnce);

        w.server->releaseHeld();
        wait(std::move(pushing));
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.serverFiles(), files);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(w.recorded(it.key())->hash, hashOf(it.value()));
        QCOMPARE(w.state.pending, 0);
        wait(e->stop());
    }

    // A file changes while it waits for a free place: what reaches the server is the new
    // content (or nothing yet, and the next pass sends it), never the old hash over new
    // bytes nor a mix.
    void aFileChangedWhileQueued_data() {
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("same size") << QByteArray("cinco: versión B");
        QTest::newRow("longer") << QByteArray("cinco: la versión nueva, más larga");
        QTest::newRow("shorter") << QByteArray("B");
    }
    void aFileChangedWhileQueued() {
        QFETCH(QByteArray, after);
        auto e = started();
        Files files;
        for (int i = 0; i < lanes; ++i)
            files.insert(u"grande%1.bin"_s.arg(i), twoChunks(char('a' + i)));
        files.insert(u"cinco.txt"_s, "cinco: versión A");
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            w.write(it.key(), it.value());
            QVERIFY(setModifiedAgo(w.at(it.key()), 3600)); // the change below shows in the stat
        }
        w.server->clearRequests();
        hold("POST", u"/api/v1/files/upload/*/chunk"_s, lanes);
        QCoro::Task<> pushing = e->_push();
        QVERIFY(untilHeld(lanes));
        const QStringList started = initiatedNames();
        QCOMPARE(started.size(), lanes);
        QString queued;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (!started.contains(it.key()))
                queued = it.key();
        }
        QVERIFY(!queued.isEmpty());
        const QByteArray changed = queued == u"cinco.txt"_s ? after : twoChunks('Z');
        w.write(queued, changed);
        files.insert(queued, changed);
        w.server->releaseHeld();
        wait(std::move(pushing));

        const Files stored = w.serverFiles();
        if (stored.contains(queued)) {
            QCOMPARE(stored.value(queued), changed);
            QCOMPARE(w.recorded(queued)->hash, hashOf(changed));
        } else {
            QVERIFY(!w.recorded(queued));
        }
        wait(e->_push());
        QCOMPARE(w.serverFiles(), files);
        QCOMPARE(w.recorded(queued)->hash, hashOf(changed));
        wait(e->stop());
    }

    // ---- downloads

    // A first sync into an empty folder: several files at once, every one in its place with
    // its content, recorded, nothing left beside them, the cursor at the end of the feed.
    void aFirstSyncLandsManyServerFiles() {
        Files files;
        // The folders first: the pull makes a folder only once the downloads before it in the
        // feed have ended, and the files after them can then all be on their way at once.
        QList<std::pair<qint64, qint64>> folders;
        for (int d = 0; d < 6; ++d) {
            const qint64 parent = w.server->createFolder(w.ana, u"carpeta%1"_s.arg(d), std::nullopt)
                                      .value(u"id"_s)
                                      .toInteger();
            folders.append(
                {parent,
                 w.server->createFolder(w.ana, u"dentro"_s, parent).value(u"id"_s).toInteger()});
        }
        for (int d = 0; d < 6; ++d) {
            const auto [parent, inner] = folders[d];
            for (int i = 0; i < 20; ++i) {
                const QByteArray content = blockPattern(500 + 37 * i, char('a' + d));
                const qint64 folder = i % 2 ? parent : inner;
                const QString name = u"f%1.txt"_s.arg(i);
                w.server->createFile(w.ana, folder, name, content);
                files.insert(u"carpeta%1/%2%3"_s.arg(d).arg(i % 2 ? u""_s : u"dentro/"_s, name),
                             content);
            }
        }
        // Small files: lightPerPlace of them share each of the four places.
        const int atOnce = lanes * sync::TransferSlots::lightPerPlace;
        hold("GET", u"/api/v1/sync/download/*"_s, atOnce);
        auto e = engine();
        QCoro::Task<> starting = e->start();
        QVERIFY(untilHeld(atOnce));
        QTest::qWait(200); // room for one more to start, if the places allowed it
        QCOMPARE(int(w.server->requests("GET", u"/api/v1/sync/download/"_s).size()), atOnce);
        w.server->releaseHeld();
        wait(std::move(starting));

        QCOMPARE(w.localFiles(), files);
        QCOMPARE(w.recordedFiles().size(), files.size());
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(w.recorded(it.key())->hash, hashOf(it.value()));
        QCOMPARE(leftovers(w.root), QStringList());
        QCOMPARE(w.manifestFile().cursor, w.lastEventId());
        QCOMPARE(w.state.status, SyncStatus::synced);
        wait(e->stop());
    }

    // One download among several fails: those before it land and are recorded, the cursor
    // stays before the failed file's event, and the next pull fetches it and the rest.
    void aFailedDownloadAmongParallelOnes_data() { atOnceRows(); }
    void aFailedDownloadAmongParallelOnes() {
        QFETCH(int, transfers);
        Files files;
        QList<qint64> eventOf;
        QStringList uuids;
        for (int i = 0; i < 10; ++i) {
            const QByteArray content = blockPattern(800 + i, char('k' + i));
            const QString name = u"g%1.txt"_s.arg(i);
            uuids.append(w.server->createFile(w.ana, std::nullopt, name, content)
                             .value(u"uuid"_s)
                             .toString());
            eventOf.append(w.lastEventId());
            files.insert(name, content);
        }
        const int failing = 6;
        devserver::Fault fail;
        fail.status = 500;
        w.server->injectFault("GET", u"/api/v1/sync/download/"_s + uuids[failing], fail);
        auto e = engine(transfers);
        wait(e->_loadFolderTree());
        QVERIFY_THROWS_EXCEPTION(SyncEngine::DownloadFailed, wait(e->_pull()));

        // Every file before the failed one landed; a later one may have been under way
        // beside it, and then landed whole and recorded.
        const QString failedName = u"g%1.txt"_s.arg(failing);
        const Files here = w.localFiles();
        for (int i = 0; i < failing; ++i)
            QVERIFY(here.contains(u"g%1.txt"_s.arg(i)));
        QVERIFY(!here.contains(failedName));
        for (auto it = here.cbegin(); it != here.cend(); ++it) {
            QCOMPARE(it.value(), files.value(it.key()));
            QCOMPARE(w.recorded(it.key())->hash, hashOf(it.value()));
        }
        QVERIFY(!w.recorded(failedName));
        QCOMPARE(leftovers(w.root), QStringList());
        QVERIFY(w.manifestFile().cursor < eventOf[failing]);

        wait(e->_pull());
        QCOMPARE(w.localFiles(), files);
        QCOMPARE(w.recorded(failedName)->hash, hashOf(files.value(failedName)));
        QCOMPARE(w.manifestFile().cursor, w.lastEventId());
    }

    // A stop while several downloads are under way: what landed is recorded, nothing half
    // written is left, the cursor does not pass a file that did not land, and the next run
    // fetches the rest.
    void aStopDuringParallelDownloads() {
        Files files;
        for (int i = 0; i < 8; ++i) {
            const QByteArray content = blockPattern(900 + i, char('p' + i));
            w.server->createFile(w.ana, std::nullopt, u"h%1.txt"_s.arg(i), content);
            files.insert(u"h%1.txt"_s.arg(i), content);
        }
        hold("GET", u"/api/v1/sync/download/*"_s, lanes);
        auto e = engine();
        QCoro::Task<> starting = e->start();
        QVERIFY(untilHeld(lanes));
        QCoro::Task<> stopping = e->stop();
        w.server->releaseHeld();
        try {
            wait(std::move(starting));
        } catch (const std::exception&) {
        }
        wait(std::move(stopping));

        QCOMPARE(leftovers(w.root), QStringList());
        const Files here = w.localFiles();
        QVERIFY(here.size() < files.size());
        for (auto it = here.cbegin(); it != here.cend(); ++it) {
            QCOMPARE(it.value(), files.value(it.key()));
            QCOMPARE(w.recorded(it.key())->hash, hashOf(it.value()));
        }
        QVERIFY(w.manifestFile().cursor < w.lastEventId());

        e.reset();
        e = started();
        QCOMPARE(w.localFiles(), files);
        QCOMPARE(w.manifestFile().cursor, w.lastEventId());
        wait(e->stop());
    }
};

QTEST_GUILESS_MAIN(TestSyncParallel)
#include "test_sync_parallel.moc"
