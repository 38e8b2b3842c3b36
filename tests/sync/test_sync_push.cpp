// The push: a real folder's changes uploaded to the in-process reference server; what goes
// over the wire, what the server ends up holding, and what the manifest file records.

#include "sync_world.h"

#include "api/errors.h"
#include "logger.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

// The local side of a decisionTable row, applied after the first sync. Local::Unchanged takes the
// default branch of the switch in decisionTable, so the folder keeps the v1 that the start
// fetched.
enum class Local { New, Unchanged, Edited, SameAsServer, Removed };
// The server side of a row. Bruno changes the server only after the engine has started, so the
// push learns of an update or deletion by itself, with no pull in between.
enum class Remote { Unchanged, Updated, Deleted };

// Three contents with distinct hashes: v1 is what both sides hold after the first sync, mine is
// the local edit and theirs is the server edit. Comparing against them shows which side's content
// won.
const QByteArray v1 = "versión acordada\n";
const QByteArray mine = "editado aquí\n";
const QByteArray theirs = "editado en el servidor\n";

// A body that is not a JSON object parses to an empty QJsonObject, so the contains() checks on it
// come out false rather than crashing.
QJsonObject jsonBody(const devserver::RecordedRequest& r) {
    return QJsonDocument::fromJson(r.body).object();
}

// The "index" field of a recorded chunk request.
int chunkIndex(const devserver::RecordedRequest& r) {
    // A chunk request is a multipart form. The marker is the end of the header of the part named
    // index, plus the blank line after it, so the value runs from just after the marker up to the
    // next CRLF. For example, ...name="index"\r\n\r\n1\r\n--... yields 1.
    const QByteArray marker = "name=\"index\"\r\n\r\n";
    const qsizetype at = r.body.indexOf(marker);
    // A body without an index field yields -1, which never equals a real chunk index in the
    // expected lists.
    if (at < 0)
        return -1;
    const qsizetype start = at + marker.size();
    return r.body.mid(start, r.body.indexOf("\r\n", start) - start).toInt();
}

} // namespace

// Registering the enums lets QTest::addColumn and QFETCH carry them as data columns.
Q_DECLARE_METATYPE(Local)
Q_DECLARE_METATYPE(Remote)

class TestSyncPush : public QObject {
    Q_OBJECT

    SyncWorld w;

    // A running engine whose pushes run only when a test calls _push(): no watcher-driven
    // push and no periodic pass get in between.
    std::unique_ptr<SyncEngine> started() {
        auto e = w.engine();
        // Only the third timing value is zero. The two hour-long intervals keep the timers out of
        // the way during a test.
        e->setTiming({std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(0)});
        // Waiting on start() lets the initial pass finish before the test changes anything.
        // decisionTable then reads v1 locally at once, which shows that this pass fetches server
        // files.
        wait(e->start());
        return e;
    }

    // Every upload begins with one initiate request, so the count since the last clearRequests is
    // the number of uploads. The first body holds the upload's size, chunk_size, and file_uuid or
    // folder_id.
    QList<devserver::RecordedRequest> initiates() const {
        return w.server->requests("POST", u"/api/v1/files/upload/initiate"_s);
    }

    // HOME for the whole test object. It lives as long as the tests, so the log file that
    // logLinesOfAPush reads stays in place.
    QTemporaryDir _home;

private Q_SLOTS:
    void initTestCase() {
        // The log goes below HOME; a private one for these tests.
        qputenv("HOME", QFile::encodeName(_home.path()));
        // AppLog::init runs after HOME is replaced, because the log path depends on HOME.
        AppLog::init();
    }
    // QtTest calls init and cleanup around every test function and every data row, so each row
    // starts from a fresh SyncWorld.
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // (local change, server change, manifest record) -> upload decision and server state.
    void decisionTable_data() {
        QTest::addColumn<Local>("local");
        QTest::addColumn<Remote>("remote");
        QTest::addColumn<bool>("recordUuid");     // the record names the server file
        QTest::addColumn<int>("uploads");         // initiate requests
        QTest::addColumn<bool>("asNewVersion");   // "file_uuid" sent
        QTest::addColumn<QByteArray>("onServer"); // content of doc.txt on the server
        // When this is true, doc (conflicted copy).txt holds mine and doc.txt holds theirs.
        QTest::addColumn<bool>("conflictCopy");

        // A new file beside an untouched doc.txt. One upload with no file_uuid creates nuevo.txt,
        // and doc.txt keeps v1 on the server.
        QTest::newRow("new file") << Local::New << Remote::Unchanged << true << 1 << false << v1
                                  << false;
        QTest::newRow("unchanged")
            << Local::Unchanged << Remote::Unchanged << true << 0 << false << v1 << false;
        // Only the local side moved, so doc.txt is uploaded as a new version of its uuid.
        QTest::newRow("edited here")
            << Local::Edited << Remote::Unchanged << true << 1 << true << mine << false;
        // Both sides left v1. Nothing is uploaded: the local edit moves to the conflicted copy and
        // doc.txt takes theirs. The copy itself goes up only in the second push at the end of the
        // test.
        QTest::newRow("edited on both sides")
            << Local::Edited << Remote::Updated << true << 0 << false << theirs << true;
        // Both sides now hold theirs, so the hashes match: no upload and no conflict copy.
        QTest::newRow("same edit on both sides")
            << Local::SameAsServer << Remote::Updated << true << 0 << false << theirs << false;
        // The server file is gone, so the local edit goes up as a new file without file_uuid and
        // is kept.
        QTest::newRow("edited here, deleted there")
            << Local::Edited << Remote::Deleted << true << 1 << false << mine << false;
        // The record names no server file, so the edit cannot be sent as a new version and is
        // created anew.
        QTest::newRow("edited here, record without uuid")
            << Local::Edited << Remote::Unchanged << false << 1 << false << mine << false;
    }
    void decisionTable() {
        QFETCH(Local, local);
        QFETCH(Remote, remote);
        QFETCH(bool, recordUuid);
        QFETCH(int, uploads);
        QFETCH(bool, asNewVersion);
        QFETCH(QByteArray, onServer);
        QFETCH(bool, conflictCopy);

        // The uuid in createFile's reply identifies doc.txt for Bruno's update or deletion and for
        // the file_uuid check.
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, u"doc.txt"_s, v1).value(u"uuid"_s).toString();
        auto e = started();
        QCOMPARE(w.read(u"doc.txt"_s), v1);
        if (!recordUuid) {
            // As an upload whose reply named no file records it; the server file is gone.
            w.server->deleteFile(w.ana, uuid);
            // The entry keeps v1's hash and size but has no uuid, so the later edit is still seen
            // as a local change.
            e->manifest->files.insert(u"doc.txt"_s,
                                      ManifestEntry{std::nullopt, sync::sha256Hex(v1), v1.size()});
        }
        switch (local) {
        case Local::New:
            w.write(u"nuevo.txt"_s, mine);
            break;
        case Local::Edited:
            w.write(u"doc.txt"_s, mine);
            break;
        case Local::SameAsServer:
            w.write(u"doc.txt"_s, theirs);
            break;
        default:
            break;
        }
        switch (remote) {
        case Remote::Updated:
            w.server->updateFile(w.bruno, uuid, theirs);
            break;
        case Remote::Deleted:
            w.server->deleteFile(w.bruno, uuid);
            break;
        default:
            break;
        }
        // Clearing here leaves only the push's requests for initiates() and the counts below.
        w.server->clearRequests();
        wait(e->_push()); // no pull in between: the server's change is news to the push

        QCOMPARE(initiates().size(), uploads);
        if (uploads) {
            const QJsonObject body = jsonBody(initiates().first());
            QCOMPARE(body.contains(u"file_uuid"_s), asNewVersion);
            if (asNewVersion)
                QCOMPARE(body.value(u"file_uuid"_s).toString(), uuid);
            // A top-level upload omits folder_id. Compare the nested-folder test, where it carries
            // the folder's id.
            QVERIFY(!body.contains(u"folder_id"_s)); // top level
        }
        QCOMPARE(w.serverFiles().value(u"doc.txt"_s), onServer);
        // The conflict name puts " (conflicted copy)" before the extension: doc.txt becomes doc
        // (conflicted copy).txt.
        const QString copy = u"doc (conflicted copy).txt"_s;
        QCOMPARE(w.exists(copy), conflictCopy);
        if (conflictCopy) {
            QCOMPARE(w.read(copy), mine);
            QCOMPARE(w.read(u"doc.txt"_s), theirs);
        }
        // What the manifest file says is what both sides now hold.
        const QString rel = local == Local::New ? u"nuevo.txt"_s : u"doc.txt"_s;
        // The record for the file the row touched must name the server's uuid, hash the local
        // bytes, and point at server content equal to those bytes.
        const auto entry = w.recorded(rel);
        QVERIFY(entry);
        QCOMPARE(entry->hash, sync::sha256Hex(w.read(rel)));
        QCOMPARE(entry->uuid, w.uuidOf(rel));
        QCOMPARE(w.server->fileContent(entry->uuid->text()), w.read(rel));
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.state.message, QString()); // the end of the push clears a conflict message

        // The next push brings the conflict copy up as a new file; then both sides agree.
        wait(e->_push());
        // After the second push the conflicted copy exists on the server too, so the two file maps
        // are equal.
        QCOMPARE(w.serverFiles(), w.localFiles());
    }

    // Folders are created parent first. A is posted with parent_id present and null, which means
    // top level. B is posted with A's id. The upload's folder_id is then B's id, and both folders
    // are recorded in the manifest.
    void newFilesInNewNestedFoldersCreateThemParentFirst() {
        auto e = started();
        w.write(u"A/B/c.txt"_s, "c");
        w.server->clearRequests();
        wait(e->_push());
        const auto created = w.server->requests("POST", u"/api/v1/folders"_s);
        QCOMPARE(created.size(), 2);
        QCOMPARE(jsonBody(created[0]).value(u"name"_s).toString(), u"A"_s);
        // contains() plus isNull() require parent_id to be sent as an explicit JSON null rather
        // than omitted.
        QVERIFY(jsonBody(created[0]).contains(u"parent_id"_s));
        QVERIFY(jsonBody(created[0]).value(u"parent_id"_s).isNull());
        QCOMPARE(jsonBody(created[1]).value(u"name"_s).toString(), u"B"_s);
        QCOMPARE(jsonBody(created[1]).value(u"parent_id"_s).toInteger(), w.folderId(u"A"_s));
        QCOMPARE(jsonBody(initiates().first()).value(u"folder_id"_s).toInteger(),
                 w.folderId(u"A/B"_s));
        QCOMPARE(w.serverFiles(), (Files{{u"A/B/c.txt"_s, "c"}}));
        QCOMPARE(w.recordedFolders(), (QStringList{u"A"_s, u"A/B"_s}));
        QCOMPARE(w.recorded(u"A/B/c.txt"_s)->uuid, w.uuidOf(u"A/B/c.txt"_s));
    }

    // The chunk size is 10485760 bytes (10 MiB). Zero bytes sends no chunk, exactly one chunk's
    // worth sends index 0, and one byte more sends indexes 0 and 1.
    void chunksOfTenMebibytes_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<int>>("indexes");
        QTest::newRow("empty") << qint64(0) << QList<int>{};
        QTest::newRow("exactly one chunk") << qint64(10485760) << QList<int>{0};
        QTest::newRow("one byte more") << qint64(10485761) << QList<int>{0, 1};
    }
    void chunksOfTenMebibytes() {
        QFETCH(qint64, size);
        QFETCH(QList<int>, indexes);
        auto e = started();
        {
            QFile f(w.at(u"datos.bin"_s));
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size)); // sparse: zeros
            if (size) {
                // A 'Z' as the last byte makes the tail differ from the zeros before it. The hash
                // checks at the end then catch a lost or misplaced final byte.
                f.seek(size - 1);
                f.write("Z");
            }
        }
        w.server->clearRequests();
        wait(e->_push());
        // The path is a prefix here, so the list also holds initiate and other upload calls. Only
        // paths ending in /chunk are counted.
        const auto chunks = w.server->requests("POST", u"/api/v1/files/upload/"_s);
        QList<int> sent;
        qint64 lastChunkBody = 0;
        for (const auto& r : chunks) {
            if (r.path.endsWith(u"/chunk"_s)) {
                sent.append(chunkIndex(r));
                // For 10485761 bytes the last chunk carries one data byte plus multipart framing,
                // hence the bound of 1024.
                lastChunkBody = r.bodySize;
            }
        }
        QCOMPARE(sent, indexes);
        if (size == 10485761)
            QVERIFY(lastChunkBody < 1024); // the second chunk holds one byte
        // Even the empty row has an initiate request: an empty file is still announced, with size
        // 0.
        const QJsonObject body = jsonBody(initiates().first());
        QCOMPARE(body.value(u"size"_s).toInteger(), size);
        QCOMPARE(body.value(u"chunk_size"_s).toInteger(), 10485760);
        const auto entry = w.recorded(u"datos.bin"_s);
        QCOMPARE(entry->size, size);
        QCOMPARE(entry->hash, sync::hashFile(w.at(u"datos.bin"_s)).hash);
        QCOMPARE(w.server->fileContent(entry->uuid->text())->size(), size);
        QCOMPARE(sync::sha256Hex(*w.server->fileContent(entry->uuid->text())), *entry->hash);
    }

    void ignoreRulesApplyToFilesOnly() {
        auto e = started();
        // The expected results show which names are dropped: ~$ prefixes, a lowercase .tmp suffix,
        // the bare name .tmp, and .DS_Store. GRITA.TMP and .ajustes are kept. A folder named
        // carpeta.tmp is not ignored, and Docs is created although its only file is ignored.
        for (const char* name : {"~$Informe.docx", "copia.tmp", ".DS_Store", ".tmp", "GRITA.TMP",
                                 ".ajustes", "carpeta.tmp/dentro.txt", "Docs/~$Plan.xlsx"})
            w.write(QString::fromUtf8(name), "x");
        wait(e->_push());
        QCOMPARE(w.serverFiles(), (Files{{u"GRITA.TMP"_s, "x"},
                                         {u".ajustes"_s, "x"},
                                         {u"carpeta.tmp/dentro.txt"_s, "x"}}));
        QCOMPARE(w.serverFolders(), (QStringList{u"Docs"_s, u"carpeta.tmp"_s}));
        QCOMPARE(w.recordedFiles().size(), 3);
    }

    void localDeletionsReachTheServer() {
        // On the server: Docs/a.txt, Docs/2024/b.txt, c.txt and d.txt. After the first sync the
        // test deletes the Docs tree and c.txt locally.
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        const qint64 sub =
            w.server->createFolder(w.ana, u"2024"_s, docs).value(u"id"_s).toInteger();
        w.server->createFile(w.ana, docs, u"a.txt"_s, "a");
        w.server->createFile(w.ana, sub, u"b.txt"_s, "b");
        const QString c =
            w.server->createFile(w.ana, std::nullopt, u"c.txt"_s, "c").value(u"uuid"_s).toString();
        w.server->createFile(w.ana, std::nullopt, u"d.txt"_s, "d");
        auto e = started();
        QCOMPARE(w.localFiles().size(), 4);

        QVERIFY(QDir(w.at(u"Docs"_s)).removeRecursively());
        QVERIFY(QFile::remove(w.at(u"c.txt"_s)));
        devserver::Fault refuse; // a refused delete brings the file back and keeps its record
        refuse.status = 403;
        refuse.body = R"({"message":"No tienes permiso para borrar este archivo"})";
        // The spy is attached before the push so that it collects every activity item of this
        // pass.
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        w.server->injectFault("DELETE", u"/api/v1/sync/files/"_s + c, refuse);
        w.server->clearRequests();
        wait(e->_push());

        // Three file deletes: a.txt, b.txt and the refused attempt on c.txt.
        QCOMPARE(w.requests("DELETE", u"/api/v1/sync/files/"_s), 3);
        const auto folderDeletes = w.server->requests("DELETE", u"/api/v1/folders/"_s);
        QCOMPARE(folderDeletes.size(), 2);
        QCOMPARE(folderDeletes[0].path, u"/api/v1/folders/%1"_s.arg(sub)); // deepest first
        QCOMPARE(folderDeletes[1].path, u"/api/v1/folders/%1"_s.arg(docs));
        QCOMPARE(w.serverFiles(), (Files{{u"c.txt"_s, "c"}, {u"d.txt"_s, "d"}}));
        QCOMPARE(w.serverFolders(), QStringList());
        // The refused c.txt is back on disk, so the local and server maps match.
        QCOMPARE(w.localFiles(), w.serverFiles());
        QCOMPARE(w.recordedFiles(), (QStringList{u"c.txt"_s, u"d.txt"_s}));
        QCOMPARE(w.recordedFolders(), QStringList());
        QStringList refusals;
        // The first argument of each activity signal is a SyncActivity. The refusal must appear
        // once, as an error carrying the server's message, and c.txt must never be reported as
        // deleted on the server.
        for (const auto& args : activity) {
            const auto item = args.at(0).value<SyncActivity>();
            if (item.kind == SyncActivity::Kind::error)
                refusals.append(item.path + u": "_s + item.detail);
            QVERIFY(!(item.kind == SyncActivity::Kind::deletedOnServer && item.path == u"c.txt"_s));
        }
        QCOMPARE(refusals, QStringList{u"c.txt: el servidor no permitió borrarlo (No tienes "
                                       u"permiso para borrar este archivo); se conserva"_s});
    }

    // Bruno edits a.txt after it was deleted here. The push must send no DELETE under /api/v1/,
    // the server keeps theirs, and a pull restores the file with the new content.
    void aLocalDeletionNeverDeletesAServerEdit() {
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, u"a.txt"_s, v1).value(u"uuid"_s).toString();
        auto e = started();
        QVERIFY(QFile::remove(w.at(u"a.txt"_s)));
        w.server->updateFile(w.bruno, uuid, theirs);
        w.server->clearRequests();
        wait(e->_push());
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.server->fileContent(uuid), std::optional<QByteArray>(theirs));
        wait(e->_pull()); // the edit comes back
        QCOMPARE(w.read(u"a.txt"_s), theirs);
    }

    // Docs is deleted locally, then Bruno adds a file to it that this folder has not seen. a.txt
    // is removed from the server but the folder is not, and the pull brings Docs/de Bruno.txt
    // back.
    void aLocalFolderDeletionNeverDeletesServerContentNotSeenHere() {
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        w.server->createFile(w.ana, docs, u"a.txt"_s, "a");
        auto e = started();
        QVERIFY(QDir(w.at(u"Docs"_s)).removeRecursively());
        w.server->createFile(w.bruno, docs, u"de Bruno.txt"_s, "b"); // not pulled yet
        w.server->clearRequests();
        wait(e->_push());
        QCOMPARE(w.requests("DELETE", u"/api/v1/folders/"_s), 0);
        QCOMPARE(w.serverFiles(), (Files{{u"Docs/de Bruno.txt"_s, "b"}}));
        wait(e->_pull());
        QCOMPARE(w.localFiles(), w.serverFiles());
    }

    // The record is inserted after start, pointing at a server file whose name is ignored. The
    // push sends no DELETE, the server file stays, and the record is dropped from the manifest.
    void recordsOfIgnoredNamesAreNeverDeletedOnTheServer() {
        const QString uuid = w.server->createFile(w.ana, std::nullopt, u"notas.tmp"_s, "n")
                                 .value(u"uuid"_s)
                                 .toString();
        auto e = started();
        // A record left by an older version that fetched such files.
        e->manifest->files.insert(u"notas.tmp"_s, ManifestEntry{uuid, sync::sha256Hex("n"), 1});
        w.server->clearRequests();
        wait(e->_push());
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QVERIFY(w.server->fileContent(uuid));
        QVERIFY(!w.recorded(u"notas.tmp"_s));
    }

    // The server hash of a changed file is looked up in every page of the file list.
    void conflictChecksSeeEveryPage() {
        // 230 files plus tarde.txt fill more than one page of the list; the check below requires
        // at least two GET requests.
        for (int i = 0; i < 230; ++i)
            w.server->createFile(w.ana, std::nullopt, u"f%1.txt"_s.arg(i, 3, 10, QLatin1Char('0')),
                                 "x");
        const QString late = w.server->createFile(w.ana, std::nullopt, u"tarde.txt"_s, v1)
                                 .value(u"uuid"_s)
                                 .toString();
        w.server->updateFile(w.bruno, late, theirs);
        // This folder only ever held tarde.txt, synced at v1, and has read the whole feed:
        // the server's change is news to the push.
        {
            // The manifest is written before the engine exists. Its cursor at the last event id
            // means the start has no events to replay, and its record holds tarde.txt at v1. The
            // local write then makes the file changed on both sides.
            Manifest m(w.manifestPath());
            m.cursor = w.lastEventId();
            m.files.insert(u"tarde.txt"_s, ManifestEntry{late, sync::sha256Hex(v1), v1.size()});
            wait(m.save());
        }
        w.write(u"tarde.txt"_s, mine);
        auto e = started();
        // No _push is called: started() alone runs the pass that finds the server hash and writes
        // the conflict copy.
        const auto lists = w.server->requests("GET", u"/api/v1/files"_s);
        QVERIFY(lists.size() >= 2); // every page was read
        QCOMPARE(w.read(u"tarde (conflicted copy).txt"_s), mine);
        QCOMPARE(w.read(u"tarde.txt"_s), theirs);
        QCOMPARE(w.server->fileContent(late), std::optional<QByteArray>(theirs));
        QCOMPARE(initiates().size(), 0);
    }

    void anIdlePassReadsNoFileAndListsNothing() {
        // 20 files spread over d0 to d3.
        for (int i = 0; i < 20; ++i)
            w.write(u"d%1/f%2.txt"_s.arg(i % 4).arg(i), QByteArray::number(i));
        // Older than the cache's one-second guard: an unchanged tree as a user has it.
        const QDateTime past = QDateTime::currentDateTime().addSecs(-3600);
        for (const QString& rel : w.localFiles().keys()) {
            // setFileTime needs an open file, hence the ReadWrite open.
            QFile f(w.at(rel));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(past, QFileDevice::FileModificationTime));
        }
        auto e = started();
        QCOMPARE(w.serverFiles(), w.localFiles());
        w.server->clearRequests();
        // bytesHashedTotal is a process-wide counter. An unchanged total means the pass hashed no
        // file bytes.
        const qint64 before = sync::bytesHashedTotal();
        wait(e->syncNow());
        QCOMPARE(sync::bytesHashedTotal(), before);
        QCOMPARE(w.requests("GET", u"/api/v1/files"_s), 0);
        QCOMPARE(w.requests("POST", u"/api/v1/"_s), 0);
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        // A change is seen although the cache held the file.
        w.write(u"d1/f1.txt"_s, "nuevo");
        wait(e->syncNow());
        QCOMPARE(w.serverFiles().value(u"d1/f1.txt"_s), QByteArray("nuevo"));
    }

    // The walk passes over a file whose record it matches; when the record changes while the
    // walk goes (a file fetched meanwhile, a conflict), another pass looks at the file again.
    void aRecordChangedWhileTheWalkGoesIsLookedAtAgain() {
        // The files are dated an hour back, as in the idle test, so the first pass sees them as
        // settled.
        w.write(u"a.txt"_s, "a");
        w.write(u"b.txt"_s, "b");
        QVERIFY(setModifiedAgo(w.at(u"a.txt"_s), 3600));
        QVERIFY(setModifiedAgo(w.at(u"b.txt"_s), 3600));
        auto e = started();
        QCOMPARE(w.serverFiles(), w.localFiles());
        e->setTiming(
            {std::chrono::hours(1), std::chrono::milliseconds(60), std::chrono::milliseconds(0)});
        w.server->clearRequests();
        // The walk waits for the pool until the record has changed: every thread is taken.
        QThreadPool* pool = QThreadPool::globalInstance();
        // Every thread of the global pool is occupied. Each task releases taken and then blocks on
        // freed, and acquiring threads permits waits until all of them run. Only then is _push
        // called and the record changed.
        const int threads = pool->maxThreadCount();
        QSemaphore taken, freed;
        for (int i = 0; i < threads; ++i)
            pool->start([&] {
                taken.release();
                freed.acquire();
            });
        taken.acquire(threads);
        auto pass = e->_push();
        // The record for a.txt gets the hash of "otro", so it no longer matches the "a" that both
        // sides hold.
        ManifestEntry moved = *e->manifest->files.find(u"a.txt"_s);
        moved.hash = sync::ContentHash(hashOf("otro"));
        e->manifest->files.insert(u"a.txt"_s, moved);
        // Freeing the pool lets the blocked tasks end and the push go on.
        freed.release(threads);
        wait(std::move(pass));
        // Both sides hold "a": the record says so again, with nothing sent.
        const auto recordedHash = [&] { return e->manifest->files.find(u"a.txt"_s)->hash; };
        // QTRY waits up to 10 s, because the repaired record may come from a later pass rather
        // than from the one awaited.
        QTRY_COMPARE_WITH_TIMEOUT(recordedHash(), std::optional(sync::ContentHash(hashOf("a"))),
                                  10000);
        QCOMPARE(initiates().size(), 0);
        QCOMPARE(w.serverFiles(), w.localFiles());
    }

    void aFailedChunkLeavesPendingAndTheNextPassCompletes() {
        auto e = started();
        QFile f(w.at(u"grande.bin"_s));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // One byte past a full chunk, so the upload needs two chunks.
        QVERIFY(f.resize(10485761));
        f.close();
        QList<qint64> pending;
        QObject listening;
        connect(&w.state, &SyncState::changed, &listening, [&] {
            // A value is appended only when it differs from the last one stored, so repeated
            // changed signals with the same count collapse into one.
            if (pending.isEmpty() || pending.last() != w.state.pending)
                pending.append(w.state.pending);
        });
        devserver::Fault passThrough; // the initiate request goes through untouched
        passThrough.times = -1;
        w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, passThrough);
        devserver::Fault fail;
        fail.status = 500;
        w.server->injectFault("POST", u"/api/v1/files/upload/*"_s, fail); // the first chunk
        wait(e->_push());
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.state.message, u"No se pudo subir \"grande.bin\": Fallo inyectado"_s);
        QCOMPARE(w.state.pending, 0);
        // pending goes 0, then 1 while grande.bin is queued, then back to 0 after the failure
        // leaves no record and nothing on the server.
        QCOMPARE(pending, (QList<qint64>{0, 1, 0}));
        QVERIFY(!w.recorded(u"grande.bin"_s));
        QVERIFY(w.serverFiles().isEmpty());

        // No fault remains for this pass, and the file, still unrecorded, is uploaded in full.
        wait(e->_push());
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.state.pending, 0);
        QCOMPARE(w.server->fileContent(w.uuidOf(u"grande.bin"_s))->size(), 10485761);
        QCOMPARE(w.recorded(u"grande.bin"_s)->uuid, w.uuidOf(u"grande.bin"_s));
    }

    void logLinesOfAPush() {
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, u"a.txt"_s, v1).value(u"uuid"_s).toString();
        auto e = started();
        w.write(u"a.txt"_s, mine);
        w.write(u"Docs/nuevo.txt"_s, "nuevo");
        wait(e->_push());
        QFile log(AppLog::file());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // Log lines show hashes cut to their first 10 hex characters.
        const QString h1 = sync::sha256Hex(v1).left(10);
        const QString hm = sync::sha256Hex(mine).left(10);
        const QString hn = sync::sha256Hex("nuevo").left(10);
        QVERIFY2(text.contains(
                     u"  push: cambio en a.txt (local=%1, manifest=%2, server=%2)\n"_s.arg(hm, h1)),
                 qPrintable(text));
        QVERIFY(text.contains(
            u"  upload: a.txt (uuid=%1, folder=null, %2 bytes)\n"_s.arg(uuid).arg(mine.size())));
        // A file without a record logs the word nuevo in the manifest column and - for the server.
        // Its upload shows uuid=null and the id of the Docs folder created for it.
        QVERIFY(text.contains(
            u"  push: cambio en Docs/nuevo.txt (local=%1, manifest=nuevo, server=-)\n"_s.arg(hn)));
        QVERIFY(text.contains(u"  upload: Docs/nuevo.txt (uuid=null, folder=%1, 5 bytes)\n"_s.arg(
            w.folderId(u"Docs"_s))));
        // The start line counts a single manifest file, a.txt, from the first sync.
        QVERIFY(
            text.contains(u"sync start OK: rootDir=%1, archivos en manifest=1\n"_s.arg(w.root)));
    }
};

// QTEST_GUILESS_MAIN runs the tests without a GUI application. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestSyncPush)
#include "test_sync_push.moc"
