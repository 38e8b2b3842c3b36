// The pull: the folder tree and the change feed of the reference server applied to a real
// temporary folder; what ends up on disk, in the manifest file and on the wire.

#include "file_size_limit.h"
#include "sync_world.h"

#include "recording_server.h"

#include "api/errors.h"
#include "sync_engine/server/folder_path_index.h"

#include <QSignalSpy>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

// How the local copy of Docs/Plan.xlsx is left between the first pull and the second. Absent
// removes it. Unchanged keeps v1. Edited and Unrelated both write `mine`. SameAsIncoming writes
// v2, the bytes the server is about to send. Unrelated differs from Edited only because it is
// paired with Server::Create, where the first pull saw no file, so nothing was recorded for that
// path.
enum class Local { Absent, Unchanged, Edited, SameAsIncoming, Unrelated };
// The server side of a row. Update replaces the content with v2 and Delete removes the file.
// Create makes a new file at the same path, after the first pull. Replay changes nothing on the
// server and resets the engine's cursor to 0, so the feed is read again from its start.
enum class Server { Update, Delete, Create, Replay };

// Three distinct contents let each check tell which side a file came from: v1 from the first pull,
// v2 from the server's later change, and `mine` from a local edit the server never received.
const QByteArray v1 = "primera versión\n";
const QByteArray v2 = "segunda versión, del servidor\n";
const QByteArray mine = "lo que escribí aquí y no se subió\n";

} // namespace

// Registering the enums as metatypes is what lets QTest::addColumn<Local> and QFETCH carry them
// through the data rows.
Q_DECLARE_METATYPE(Local)
Q_DECLARE_METATYPE(Server)

class TestSyncPull : public QObject {
    Q_OBJECT

    SyncWorld w;

    // Loads the folder tree before reading the feed, so folder ids already map to paths when file
    // events arrive. aFileOfAnUnknownFolderNeverLandsAtTheTop shows that a feed read alone leaves
    // a file of an unknown folder unfetched.
    void pull(SyncEngine& e) {
        wait(e._loadFolderTree());
        wait(e._pull());
    }

private Q_SLOTS:
    // Each test function gets a fresh world; if setUp fails, the QVERIFY fails that function
    // before its body runs.
    void init() { QVERIFY(w.setUp()); }

    // The index the folder-tree load rebases old paths with: a move takes the folder and
    // everything below it, and nothing whose name merely begins the same.
    void folderPathsMoveTakesTheSubtreeOnly_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("expected"); // paths of ids 1..6 afterwards
        // Ids 1..6 map to the paths of `before` in order. "Docs2" and "Docs 2/x" only share
        // leading characters with "Docs", without a separator after them, so a move of "Docs" must
        // leave both where they were.
        QTest::newRow("top folder")
            << u"Docs"_s << u"Papeles"_s
            << QStringList{u"Papeles"_s, u"Papeles/2024"_s, u"Papeles/2024/Q1"_s,
                           u"Docs2"_s,   u"Docs 2/x"_s,     u"Otros"_s};
        // Only the subtree under Docs/2024 is rebased: id 2 becomes Otros/2024 and id 3 becomes
        // Otros/2024/Q1. Id 1, "Docs", keeps its path because the move starts one level below it.
        QTest::newRow("nested, into another parent")
            << u"Docs/2024"_s << u"Otros/2024"_s
            << QStringList{u"Docs"_s,  u"Otros/2024"_s, u"Otros/2024/Q1"_s,
                           u"Docs2"_s, u"Docs 2/x"_s,   u"Otros"_s};
        // Moving "Docs2" takes only id 4. "Docs" and its children must not match, so the prefix
        // test has to stop at a whole segment.
        QTest::newRow("a name that only begins the same")
            << u"Docs2"_s << u"Z"_s << QStringList{u"Docs"_s, u"Docs/2024"_s, u"Docs/2024/Q1"_s,
                                                   u"Z"_s,    u"Docs 2/x"_s,  u"Otros"_s};
        // No path equals or lies under "Nada", so every entry stays. The move back, from Algo to
        // Nada, also matches nothing and gives `before` again.
        QTest::newRow("nothing there")
            << u"Nada"_s << u"Algo"_s << QStringList{u"Docs"_s,  u"Docs/2024"_s, u"Docs/2024/Q1"_s,
                                                     u"Docs2"_s, u"Docs 2/x"_s,  u"Otros"_s};
    }
    void folderPathsMoveTakesTheSubtreeOnly() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QStringList, expected);
        sync::FolderPathIndex paths;
        const QStringList before{u"Docs"_s,  u"Docs/2024"_s, u"Docs/2024/Q1"_s,
                                 u"Docs2"_s, u"Docs 2/x"_s,  u"Otros"_s};
        for (int i = 0; i < before.size(); ++i)
            paths.insert(i + 1, before[i]);
        paths.move(from, to);
        QStringList after;
        for (int i = 0; i < before.size(); ++i)
            after.append(paths.path(i + 1).value_or(u"?"_s));
        QCOMPARE(after, expected);
        // Moving back restores every path: the index followed the first move.
        paths.move(to, from);
        after.clear();
        for (int i = 0; i < before.size(); ++i)
            after.append(paths.path(i + 1).value_or(u"?"_s));
        QCOMPARE(after, before);
    }
    // Runs after every test function, including the data-driven rows, so each starts from the
    // fresh state that init sets up.
    void cleanup() { w.tearDown(); }

    void readsAFeedOf1200EventsInPagesSavingAsItGoes() {
        // 1,200 events: 20 folders, 280 files in them, then every folder renamed 45 times
        // (the records of its files follow each time).
        QList<qint64> folders;
        // The 20 folders come first in the feed, so their ids are known before the files that live
        // in them are created.
        for (int i = 0; i < 20; ++i)
            folders.append(
                w.server->createFolder(w.ana, QStringLiteral("Carpeta %1").arg(i), std::nullopt)
                    .value(QStringLiteral("id"))
                    .toInteger());
        Files expected;
        QStringList inFeedOrder;
        for (int i = 0; i < 280; ++i) {
            const QByteArray content = QByteArray::number(i) + " contenido";
            w.server->createFile(w.ana, folders[i % 20], QStringLiteral("f%1.txt").arg(i), content);
            // The expected paths already use the final "r45" folder names: the 900 renames come
            // after every file event, and the pull must carry each file along with its folder.
            inFeedOrder.append(QStringLiteral("Carpeta %1 r45/f%2.txt").arg(i % 20).arg(i));
            expected.insert(inFeedOrder.last(), content);
        }
        for (int round = 1; round <= 45; ++round)
            for (int i = 0; i < 20; ++i)
                w.server->renameFolder(w.bruno, folders[i],
                                       QStringLiteral("Carpeta %1 r%2").arg(i).arg(round));
        // 20 folder creations, 280 file creations and 20 × 45 = 900 renames make 1,200 events.
        QCOMPARE(w.server->events().size(), 1200);
        // No tree load here: _pull alone must build every folder from the feed's own creation and
        // rename events.
        auto e = w.engine();
        QSignalSpy saves(e->manifest.get(), &Manifest::saved);
        wait(e->_pull());

        const auto feed = w.server->requests("GET", QStringLiteral("/api/v1/sync/changes"));
        // With pages of 500, the 1,200 events take three requests, holding 500, 500 and 200
        // events.
        QCOMPARE(feed.size(), 3);
        const QJsonArray events = w.server->events();
        auto idAt = [&](int i) {
            return QByteArray::number(
                events.at(i).toObject().value(QStringLiteral("id")).toInteger());
        };
        // Each later page asks for events after the id of the last event already read. That is the
        // event at index 499 for the second page and at index 999 for the third, not a count of
        // events.
        QCOMPARE(feed[0].rawQuery, QByteArray("since=0&limit=500"));
        QCOMPARE(feed[1].rawQuery, "since=" + idAt(499) + "&limit=500");
        QCOMPARE(feed[2].rawQuery, "since=" + idAt(999) + "&limit=500");
        // Every 100 events at least (and soon after folder renames).
        QVERIFY(saves.count() >= 1200 / SyncEngine::eventsPerSave);
        QCOMPARE(w.manifestFile().cursor, w.lastEventId());
        QCOMPARE(w.localFiles(), expected);
        QCOMPARE(w.manifestFile().files.size(), size_t(280));
        QCOMPARE(w.manifestFile().folders.size(), size_t(20));
        // The records keep the order the files were created in, even though every folder path
        // under them changed 45 times.
        QCOMPARE(w.recordedFiles(), inFeedOrder); // renames kept every record in its place
        const auto entry = w.recorded(QStringLiteral("Carpeta 7 r45/f7.txt"));
        QVERIFY(entry);
        QCOMPARE(entry->uuid, w.uuidOf(QStringLiteral("Carpeta 7 r45/f7.txt")));
        // "7 contenido" is the number 7 followed by " contenido", which is 1 + 10 = 11 bytes; that
        // is why the size below is 11.
        QCOMPARE(entry->hash, hashOf("7 contenido"));
        QCOMPARE(entry->size, 11);
        QCOMPARE(w.state.status, SyncStatus::synced);
    }

    // (local change, server change, manifest record) -> what the pull leaves behind.
    void fileEvents_data() {
        QTest::addColumn<Local>("local");
        QTest::addColumn<Server>("change");
        QTest::addColumn<QByteArray>("expectLocal"); // null: no file
        QTest::addColumn<QByteArray>("expectCopy");  // null: no conflict copy
        // The count of download requests made during the second pull only, because requests are
        // cleared just before it.
        QTest::addColumn<int>("downloads");
        QTest::addColumn<QByteArray>("expectRecord"); // content whose hash is recorded; null: none

        // A null QByteArray means "no file", "no copy" or "no record". It is kept apart from empty
        // content, which the checks below test with isNull.
        const QByteArray none;
        QTest::newRow("deleted here, updated there: fetched again")
            << Local::Absent << Server::Update << v2 << none << 1 << v2;
        // The creation event read again must not bring back a file the user deleted locally. The
        // record still names v1, so the deletion is left for the push to act on.
        QTest::newRow("deleted here, its event read again: stays deleted")
            << Local::Absent << Server::Replay << none << none << 0 << v1;
        QTest::newRow("unchanged here, updated there: replaced")
            << Local::Unchanged << Server::Update << v2 << none << 1 << v2;
        // The local edit is moved to a conflict copy and v2 is written in its place. Both versions
        // are kept, and only the server's is recorded.
        QTest::newRow("edited here, updated there: both kept")
            << Local::Edited << Server::Update << v2 << mine << 1 << v2;
        // The local bytes already match the incoming hash, so nothing is downloaded; only the
        // record moves on to v2.
        QTest::newRow("same edit on both sides: nothing fetched")
            << Local::SameAsIncoming << Server::Update << v2 << none << 0 << v2;
        QTest::newRow("unchanged here, deleted there: deleted")
            << Local::Unchanged << Server::Delete << none << none << 0 << none;
        // The file is kept because it holds an edit the server never had, and its record is
        // dropped. The next push then sees it as a new file.
        QTest::newRow("edited here, deleted there: kept, no longer recorded")
            << Local::Edited << Server::Delete << mine << none << 0 << none;
        QTest::newRow("deleted on both sides: record dropped")
            << Local::Absent << Server::Delete << none << none << 0 << none;
        // The first pull found no file, so the local `mine` is unrecorded. When a server file
        // arrives at that path, the local bytes go to a conflict copy and v2 takes the path.
        QTest::newRow("unrecorded file where a new one arrives: both kept")
            << Local::Unrelated << Server::Create << v2 << mine << 1 << v2;
        // Same bytes as the incoming file: no download and no copy, only a record for the new
        // uuid.
        QTest::newRow("unrecorded file with the same content: only recorded")
            << Local::SameAsIncoming << Server::Create << v2 << none << 0 << v2;
    }
    void fileEvents() {
        QFETCH(Local, local);
        QFETCH(Server, change);
        QFETCH(QByteArray, expectLocal);
        QFETCH(QByteArray, expectCopy);
        QFETCH(int, downloads);
        QFETCH(QByteArray, expectRecord);

        const QString docs = QStringLiteral("Docs");
        const qint64 folder = w.server->createFolder(w.ana, docs, std::nullopt)
                                  .value(QStringLiteral("id"))
                                  .toInteger();
        auto e = w.engine();
        QString uuid;
        // Every change except Create needs a file that the first pull already fetched and
        // recorded. For Create, the first pull runs against a folder with no file, so no record
        // exists before the second pull.
        if (change != Server::Create) {
            uuid = w.server->createFile(w.ana, folder, QStringLiteral("Plan.xlsx"), v1)
                       .value(QStringLiteral("uuid"))
                       .toString();
            pull(*e);
            QCOMPARE(w.read(QStringLiteral("Docs/Plan.xlsx")), v1);
        } else {
            pull(*e);
        }
        const QString rel = QStringLiteral("Docs/Plan.xlsx");
        switch (local) {
        case Local::Absent:
            QVERIFY(QFile::remove(w.at(rel)));
            break;
        case Local::Unchanged:
            break;
        case Local::Edited:
        // Edited and Unrelated write the same bytes. Whether a record exists depends on the server
        // change: Unrelated is only paired with Create, where the first pull recorded nothing.
        case Local::Unrelated:
            w.write(rel, mine);
            break;
        case Local::SameAsIncoming:
            w.write(rel, v2);
            break;
        }
        switch (change) {
        case Server::Update:
            w.server->updateFile(w.bruno, uuid, v2);
            break;
        case Server::Delete:
            w.server->deleteFile(w.bruno, uuid);
            break;
        case Server::Create:
            uuid = w.server->createFile(w.bruno, folder, QStringLiteral("Plan.xlsx"), v2)
                       .value(QStringLiteral("uuid"))
                       .toString();
            break;
        case Server::Replay: // the feed read again from its start (a cursor saved behind)
            e->manifest->cursor = 0;
            break;
        }
        // Clearing the log here makes the download count below cover the second pull alone, not
        // the first fetch of v1.
        w.server->clearRequests();
        wait(e->_pull());

        QCOMPARE(w.requests("GET", QStringLiteral("/api/v1/sync/download/")), downloads);
        QCOMPARE(w.exists(rel), !expectLocal.isNull());
        if (!expectLocal.isNull())
            QCOMPARE(w.read(rel), expectLocal);
        // The conflict copy is named from the file's base name, then " (conflicted copy)", then
        // the original extension.
        const QString copy = QStringLiteral("Docs/Plan (conflicted copy).xlsx");
        QCOMPARE(w.exists(copy), !expectCopy.isNull());
        if (!expectCopy.isNull()) {
            QCOMPARE(w.read(copy), expectCopy);
            // A conflict is resolved by keeping both files, so the pass still ends as synced
            // rather than in error.
            QCOMPARE(w.state.status, SyncStatus::synced);
        }
        const auto entry = w.recorded(rel);
        QCOMPARE(bool(entry), !expectRecord.isNull());
        if (entry) {
            QCOMPARE(entry->uuid, uuid);
            QCOMPARE(entry->hash, hashOf(expectRecord));
            // The recorded size must match the recorded content. That makes a record of v2's hash
            // with v1's size, or the other way round, fail.
            QCOMPARE(entry->size, expectRecord.size());
        }
        QVERIFY(!w.recorded(copy)); // the copy is the push's to upload
        // No scratch or partial files may remain in the root after any of the outcomes above.
        QCOMPARE(leftovers(w.root), QStringList());
    }

    // The conflict is reported through SyncState while the pull runs, with status synced. The
    // final state may differ, so every change is collected and the pair is searched for.
    void aConflictIsAnnounced() {
        const auto file =
            w.server->createFile(w.ana, std::nullopt, QStringLiteral("Informe.docx"), v1);
        auto e = w.engine();
        pull(*e);
        w.write(QStringLiteral("Informe.docx"), mine);
        w.server->updateFile(w.bruno, file.value(QStringLiteral("uuid")).toString(), v2);
        QList<std::pair<SyncStatus, QString>> seen;
        // The lambda is tied to a local context object, so the connection ends when that object is
        // destroyed at the end of the test, before the captured references go out of scope.
        QObject listening;
        connect(&w.state, &SyncState::changed, &listening, [&] {
            seen.append({w.state.status, w.state.message});
        });
        wait(e->_pull());
        const std::pair<SyncStatus, QString> conflict{
            SyncStatus::synced,
            QStringLiteral("Conflicto en \"Informe.docx\": se guardó una copia")};
        QVERIFY(seen.contains(conflict));
        QCOMPARE(w.read(QStringLiteral("Informe (conflicted copy).docx")), mine);
    }

    // The second conflict cannot reuse the first copy's name. It takes the next number, " 2", and
    // the first copy's "edit one" is left as it was.
    void aSecondConflictNeverOverwritesTheFirstCopy() {
        const auto file = w.server->createFile(w.ana, std::nullopt, QStringLiteral("a.txt"), v1);
        const QString uuid = file.value(QStringLiteral("uuid")).toString();
        auto e = w.engine();
        pull(*e);
        w.write(QStringLiteral("a.txt"), "edit one");
        w.server->updateFile(w.bruno, uuid, v2);
        wait(e->_pull());
        w.write(QStringLiteral("a.txt"), "edit two");
        w.server->updateFile(w.bruno, uuid, "third");
        wait(e->_pull());
        QCOMPARE(w.read(QStringLiteral("a (conflicted copy).txt")), QByteArray("edit one"));
        QCOMPARE(w.read(QStringLiteral("a (conflicted copy 2).txt")), QByteArray("edit two"));
        QCOMPARE(w.read(QStringLiteral("a.txt")), QByteArray("third"));
    }

    // Reading the feed again over a file that is present and unchanged must cost no download: the
    // record's hash already matches.
    void aReplayedEventFetchesNothing() {
        w.server->createFile(w.ana, std::nullopt, QStringLiteral("a.txt"), v1);
        auto e = w.engine();
        pull(*e);
        e->manifest->cursor = 0; // the feed again from its start
        w.server->clearRequests();
        wait(e->_pull());
        QCOMPARE(w.requests("GET", QStringLiteral("/api/v1/sync/download/")), 0);
        QCOMPARE(w.read(QStringLiteral("a.txt")), v1);
    }

    // Never at the top instead: it is named, and fetched once its folder is known.
    void aFileOfAnUnknownFolderNeverLandsAtTheTop() {
        const qint64 folder = w.server->createFolder(w.ana, QStringLiteral("Oculta"), std::nullopt)
                                  .value(QStringLiteral("id"))
                                  .toInteger();
        // The id of the folder's creation event. Starting the cursor there hides the folder from
        // the feed, while the file's creation event comes after it.
        const qint64 afterFolder = w.lastEventId();
        w.server->createFile(w.ana, folder, QStringLiteral("suelto.txt"), v1);
        auto e = w.engine();
        e->manifest->cursor = afterFolder; // the folder's own event is not seen
        wait(e->_pull());
        // The file's folder is unknown, so nothing is written at the top of the root and no
        // download is made.
        QCOMPARE(w.localFiles(), Files());
        QCOMPARE(w.requests("GET", QStringLiteral("/api/v1/sync/download/")), 0);
        wait(e->_loadFolderTree()); // the folder is known now
        // The second _pull still fetches the file once the tree is loaded, so the first pass did
        // not drop it for good.
        wait(e->_pull());
        QCOMPARE(w.localFiles(), (Files{{QStringLiteral("Oculta/suelto.txt"), v1}}));
    }

    void namesThePushIgnoresAreNotFetched() {
        for (const char* name :
             {"~$Informe.docx", ".~lock.Acta.odt#", "copia.tmp", ".DS_Store", "MAYUS.TMP", ".env"})
            w.server->createFile(w.ana, std::nullopt, QString::fromUtf8(name), v1);
        auto e = w.engine();
        pull(*e);
        // The ignored names in this list are those starting "~$" or ".~lock", those ending ".tmp",
        // and .DS_Store. "MAYUS.TMP" is still fetched, so the ".tmp" match is case-sensitive, and
        // ".env" is an ordinary name.
        QCOMPARE(w.localFiles(),
                 (Files{{QStringLiteral("MAYUS.TMP"), v1}, {QStringLiteral(".env"), v1}}));
        QCOMPARE(w.recordedFiles().size(), 2);
    }

    // A file renamed or moved on the server: the local copy follows when it holds nothing
    // new; an edited one stays as a file of its own.
    void fileRenamedOrMovedOnTheServer_data() {
        // `move` puts the file into Archivo and keeps its name; otherwise it stays at the top and
        // is renamed to "nota final.txt".
        QTest::addColumn<bool>("move");
        QTest::addColumn<bool>("edited");
        QTest::newRow("renamed") << false << false;
        QTest::newRow("moved") << true << false;
        QTest::newRow("renamed, edited here") << false << true;
        QTest::newRow("moved, edited here") << true << true;
    }
    void fileRenamedOrMovedOnTheServer() {
        QFETCH(bool, move);
        QFETCH(bool, edited);
        const qint64 archive =
            w.server->createFolder(w.ana, QStringLiteral("Archivo"), std::nullopt)
                .value(QStringLiteral("id"))
                .toInteger();
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, QStringLiteral("nota.txt"), v1)
                .value(QStringLiteral("uuid"))
                .toString();
        auto e = w.engine();
        pull(*e);
        if (edited)
            w.write(QStringLiteral("nota.txt"), mine);
        if (move)
            w.server->moveFile(w.bruno, uuid, archive);
        else
            w.server->renameFile(w.bruno, uuid, QStringLiteral("nota final.txt"));
        const QString newRel =
            move ? QStringLiteral("Archivo/nota.txt") : QStringLiteral("nota final.txt");
        w.server->clearRequests();
        wait(e->_pull());

        // The new path holds v1 in both cases. An unedited file is moved locally with no download.
        // An edited one stays at nota.txt, so v1 is fetched afresh into the new path, which is the
        // single download counted below.
        QCOMPARE(w.read(newRel), v1);
        QCOMPARE(w.recorded(newRel)->uuid, uuid);
        QVERIFY(!w.recorded(QStringLiteral("nota.txt")));
        if (edited) {
            // The edit stays where it was, recorded nowhere: the push uploads it as a new file.
            QCOMPARE(w.read(QStringLiteral("nota.txt")), mine);
            QCOMPARE(w.requests("GET", QStringLiteral("/api/v1/sync/download/")), 1);
        } else {
            QVERIFY(!w.exists(QStringLiteral("nota.txt")));
            QCOMPARE(w.requests("GET", QStringLiteral("/api/v1/sync/download/")), 0);
        }
    }

    void folderEventsOfEveryKind() {
        auto e = w.engine();
        pull(*e);
        const qint64 a = w.server->createFolder(w.bruno, QStringLiteral("A"), std::nullopt)
                             .value(QStringLiteral("id"))
                             .toInteger();
        const qint64 b = w.server->createFolder(w.bruno, QStringLiteral("B"), a)
                             .value(QStringLiteral("id"))
                             .toInteger();
        const qint64 c = w.server->createFolder(w.bruno, QStringLiteral("C"), std::nullopt)
                             .value(QStringLiteral("id"))
                             .toInteger();
        wait(e->_pull());
        // The feed's creation events alone build the nested A/B, and the records match what is on
        // disk.
        QCOMPARE(w.localFolders(), (QStringList{u"A"_s, u"A/B"_s, u"C"_s}));
        QCOMPARE(w.recordedFolders(), (QStringList{u"A"_s, u"A/B"_s, u"C"_s}));

        w.server->renameFolder(w.bruno, b, QStringLiteral("B2"));
        w.server->moveFolder(w.bruno, c, a);
        wait(e->_pull());
        QCOMPARE(w.localFolders(), (QStringList{u"A"_s, u"A/B2"_s, u"A/C"_s}));
        // Both lookups follow the rename of B and the move of C: the id-to-path map and the
        // path-to-id map.
        QCOMPARE(e->folderPathById().value(c), QStringLiteral("A/C"));
        QCOMPARE(e->folderIdByPath().value(QStringLiteral("A/B2")), b);

        w.server->deleteFolder(w.bruno, c);
        wait(e->_pull());
        QCOMPARE(w.localFolders(), (QStringList{u"A"_s, u"A/B2"_s}));
        // Deleting C removes it from disk, from the id map and from the recorded folders.
        QVERIFY(!e->folderPathById().contains(c));
        QCOMPARE(w.recordedFolders(), (QStringList{u"A"_s, u"A/B2"_s}));
    }

    // The records below a folder renamed or moved on the server move with it, so the next
    // push uploads nothing again and deletes nothing on the server.
    void folderRenamedOrMovedCarriesItsRecords_data() {
        // When true, the tree load sees the new name before the feed's event does. The records
        // must then move on the tree load, and the feed's later event must not move them again.
        QTest::addColumn<bool>("viaTree"); // seen by the tree load, not by the feed
        QTest::addColumn<bool>("move");
        QTest::newRow("renamed, from the feed") << false << false;
        QTest::newRow("moved, from the feed") << false << true;
        QTest::newRow("renamed, from the tree") << true << false;
        QTest::newRow("moved, from the tree") << true << true;
    }
    void folderRenamedOrMovedCarriesItsRecords() {
        QFETCH(bool, viaTree);
        QFETCH(bool, move);
        const qint64 docs = w.server->createFolder(w.ana, QStringLiteral("Docs"), std::nullopt)
                                .value(QStringLiteral("id"))
                                .toInteger();
        const qint64 sub = w.server->createFolder(w.ana, QStringLiteral("2024"), docs)
                               .value(QStringLiteral("id"))
                               .toInteger();
        const qint64 archive =
            w.server->createFolder(w.ana, QStringLiteral("Archivo"), std::nullopt)
                .value(QStringLiteral("id"))
                .toInteger();
        w.server->createFile(w.ana, docs, QStringLiteral("a.txt"), "a");
        w.server->createFile(w.ana, sub, QStringLiteral("b.txt"), "b");
        auto e = w.engine();
        // The first full pass fetches both files and records them under Docs and Docs/2024.
        wait(e->syncNow());
        const QString top = move ? QStringLiteral("Archivo/Docs") : QStringLiteral("Papeles");
        if (move)
            w.server->moveFolder(w.bruno, docs, archive);
        else
            w.server->renameFolder(w.bruno, docs, QStringLiteral("Papeles"));
        w.server->clearRequests();
        if (viaTree)
            wait(e->_loadFolderTree());
        wait(e->syncNow());

        QCOMPARE(w.localFiles(), (Files{{top + QStringLiteral("/a.txt"), "a"},
                                        {top + QStringLiteral("/2024/b.txt"), "b"}}));
        QCOMPARE(w.localFiles(), w.serverFiles());
        QStringList expected{top + QStringLiteral("/a.txt"), top + QStringLiteral("/2024/b.txt")};
        QCOMPARE(w.recordedFiles(), expected);
        QVERIFY(w.recordedFolders().contains(top + QStringLiteral("/2024")));
        // No upload, folder creation, deletion or download may happen. Any of them would show that
        // records were dropped and made again, rather than moved with their folder.
        QCOMPARE(w.requests("POST", QStringLiteral("/api/v1/files/upload/initiate")), 0);
        QCOMPARE(w.requests("POST", QStringLiteral("/api/v1/folders")), 0);
        QCOMPARE(w.requests("DELETE", QStringLiteral("/api/v1/")), 0);
        QCOMPARE(w.requests("GET", QStringLiteral("/api/v1/sync/download/")), 0);
    }

    void aRenameOntoAnExistingFolderKeepsBoth() {
        const qint64 docs = w.server->createFolder(w.ana, QStringLiteral("Docs"), std::nullopt)
                                .value(QStringLiteral("id"))
                                .toInteger();
        w.server->createFile(w.ana, docs, QStringLiteral("a.txt"), "a");
        auto e = w.engine();
        pull(*e);
        // Writing a file here makes a local Papeles folder that the server does not know about, at
        // the name the rename is about to take.
        w.write(QStringLiteral("Papeles/mio.txt"), mine); // a local folder of that name
        w.server->renameFolder(w.bruno, docs, QStringLiteral("Papeles"));
        wait(e->_pull());
        // The rename cannot take over the local folder. Docs keeps its old local name, while the
        // maps tie "Papeles" to the server's folder id and no longer know "Docs".
        QCOMPARE(w.read(QStringLiteral("Docs/a.txt")), QByteArray("a"));
        QCOMPARE(w.read(QStringLiteral("Papeles/mio.txt")), mine);
        QCOMPARE(e->folderIdByPath().value(QStringLiteral("Papeles")), docs);
        QVERIFY(!e->folderIdByPath().contains(QStringLiteral("Docs")));
    }

    // The server deleted a folder: synced files go, content the server never had stays.
    void aDeletedFolderKeepsUnpushedContent() {
        const qint64 docs = w.server->createFolder(w.ana, QStringLiteral("Docs"), std::nullopt)
                                .value(QStringLiteral("id"))
                                .toInteger();
        w.server->createFile(w.ana, docs, QStringLiteral("igual.txt"), "igual");
        w.server->createFile(w.ana, docs, QStringLiteral("editado.txt"), "original");
        auto e = w.engine();
        pull(*e);
        w.write(QStringLiteral("Docs/editado.txt"), mine);
        w.write(QStringLiteral("Docs/nuevo.txt"), "nuevo");
        w.server->deleteFolder(w.bruno, docs);
        wait(e->_pull());
        QCOMPARE(w.localFiles(), (Files{{QStringLiteral("Docs/editado.txt"), mine},
                                        {QStringLiteral("Docs/nuevo.txt"), "nuevo"}}));
        // The edited file is kept but its record is dropped, so the push uploads it as new content
        // rather than treating it as the deleted file.
        QVERIFY(!w.recorded(QStringLiteral("Docs/editado.txt")));
        QVERIFY(!e->folderIdByPath().contains(QStringLiteral("Docs")));

        // The next push puts the kept files back on the server, in a new folder.
        wait(e->syncNow());
        QCOMPARE(w.serverFiles(), w.localFiles());
    }

    // Docs holds only the synced a.txt, the empty Sub and an ignored .DS_Store. With nothing
    // unpushed inside, the whole folder goes, ignored file included.
    void aDeletedFolderThatHeldOnlySyncedFilesIsGone() {
        const qint64 docs = w.server->createFolder(w.ana, QStringLiteral("Docs"), std::nullopt)
                                .value(QStringLiteral("id"))
                                .toInteger();
        w.server->createFolder(w.ana, QStringLiteral("Sub"), docs);
        w.server->createFile(w.ana, docs, QStringLiteral("a.txt"), "a");
        auto e = w.engine();
        pull(*e);
        w.write(QStringLiteral("Docs/.DS_Store"), "finder");
        w.server->deleteFolder(w.bruno, docs);
        wait(e->_pull());
        QCOMPARE(w.localFolders(), QStringList());
        QCOMPARE(w.localFiles(), Files());
    }

    // A whole pass reads the tree first, which no longer holds the folder: the feed's deletion
    // still finds its place here, and the push does not make it again on the server.
    void aFolderDeletedOnTheServerGoesInAWholePass() {
        // Sub sits under Docs, so deleting Docs on the server removes a nested subtree. The whole
        // pass must delete all of it locally.
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        w.server->createFile(
            w.ana, w.server->createFolder(w.ana, u"Sub"_s, docs).value(u"id"_s).toInteger(),
            u"a.txt"_s, "a");
        auto e = w.engine();
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), (Files{{u"Docs/Sub/a.txt"_s, "a"}}));
        w.server->deleteFolder(w.bruno, docs);
        w.server->clearRequests();
        wait(e->syncNow());
        QCOMPARE(w.localFolders(), QStringList());
        QCOMPARE(w.localFiles(), Files());
        QCOMPARE(w.serverFolders(), QStringList());
        // The push must not make the deleted folders again on the server, even though the tree it
        // read first no longer held them.
        QCOMPARE(w.requests("POST", u"/api/v1/folders"_s), 0);
        QCOMPARE(w.recordedFolders(), QStringList());
    }

    // ---- downloads land in one step

    void aDownloadCutShortLeavesTheFileAsItWas() {
        // 256 KiB of new content, enough that cutting the reply short leaves part of it unread.
        const QByteArray big(256 * 1024, 'v');
        const QString uuid = w.server->createFile(w.ana, std::nullopt, QStringLiteral("a.bin"), v1)
                                 .value(QStringLiteral("uuid"))
                                 .toString();
        auto e = w.engine();
        pull(*e);
        w.server->updateFile(w.bruno, uuid, big);
        devserver::Fault cut;
        cut.cutShort = true;
        cut.times = -1; // Qt sends a GET again by itself when the close beats the reply's read
        w.server->injectFault("GET", QStringLiteral("/api/v1/sync/download/*"), cut);
        // The cut reply makes the pull throw DownloadFailed. The old v1 stays on disk and in the
        // record, and no partial file is left.
        QVERIFY_THROWS_EXCEPTION(SyncEngine::DownloadFailed, wait(e->_pull()));
        QCOMPARE(w.read(QStringLiteral("a.bin")), v1);
        QCOMPARE(w.recorded(QStringLiteral("a.bin"))->hash, hashOf(v1));
        QCOMPARE(leftovers(w.root), QStringList());
        // The old content was not recorded as the new one: a later change fetches fine.
        w.server->clearFaults();
        w.server->updateFile(w.bruno, uuid, v2);
        wait(e->_pull());
        QCOMPARE(w.read(QStringLiteral("a.bin")), v2);
    }

    void aDownloadWhoseWriteFailsMidwayLeavesTheFileAsItWas() {
        // The new content is 512 KiB, against a 100 KiB file size limit set in the scope below, so
        // the write fails partway.
        const QByteArray big(512 * 1024, 'v');
        const QString uuid = w.server->createFile(w.ana, std::nullopt, QStringLiteral("a.bin"), v1)
                                 .value(QStringLiteral("uuid"))
                                 .toString();
        auto e = w.engine();
        pull(*e);
        w.server->updateFile(w.bruno, uuid, big);
        {
            FileSizeLimit limit(100 * 1024); // the disk fills up during the download
            QVERIFY_THROWS_EXCEPTION(SyncEngine::DownloadFailed, wait(e->_pull()));
        }
        // After the failed write, the old content, its record and a root without leftovers all
        // stay as they were before the pull.
        QCOMPARE(w.read(QStringLiteral("a.bin")), v1);
        QCOMPARE(w.recorded(QStringLiteral("a.bin"))->hash, hashOf(v1));
        QCOMPARE(leftovers(w.root), QStringList());
        // Room again: the next pull fetches what the full disk refused.
        wait(e->_pull());
        QCOMPARE(w.read(QStringLiteral("a.bin")), big);
    }

    // ---- paths from server names stay inside the root

    void theTreeLoadResolvesOnlySafeLoopFreePaths() {
        // The tree reply holds folder records with broken paths. Ids 1 and 2 name each other as
        // parent, and 3 sits under that loop. Id 4 is "..", and 5 lies under it. Ids 6 and 7 hold
        // separators, 8 is empty, 9 is ".", and 12 is its own parent. Only 10, whose parent 999 is
        // absent, and its child 11 resolve, with 10 placed at the top.
        RecordingServer fake;
        fake.on("GET", QStringLiteral("/api/v1/folders/tree"),
                reply(200, "{\"data\":["
                           "{\"id\":1,\"name\":\"A\",\"parent_id\":2},"
                           "{\"id\":2,\"name\":\"B\",\"parent_id\":1},"
                           "{\"id\":3,\"name\":\"Bajo el bucle\",\"parent_id\":1},"
                           "{\"id\":4,\"name\":\"..\",\"parent_id\":null},"
                           "{\"id\":5,\"name\":\"dentro\",\"parent_id\":4},"
                           "{\"id\":6,\"name\":\"a/b\",\"parent_id\":null},"
                           "{\"id\":7,\"name\":\"a\\\\b\",\"parent_id\":null},"
                           "{\"id\":8,\"name\":\"\",\"parent_id\":null},"
                           "{\"id\":9,\"name\":\".\",\"parent_id\":null},"
                           "{\"id\":10,\"name\":\"Huérfana\",\"parent_id\":999},"
                           "{\"id\":11,\"name\":\"Hija\",\"parent_id\":10},"
                           "{\"id\":12,\"name\":\"Yo\",\"parent_id\":12}]}"));
        // Replacing the API client points the engine at the recording server instead of the
        // reference server.
        w.api = std::make_shared<ApiClient>(fake.baseUrl(), QStringLiteral("t"));
        auto e = w.engine();
        // The listing is taken in the directory above the root, so the check below catches
        // anything a hostile name could create beside it.
        const QStringList outsideBefore =
            QDir(w.tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        wait(e->_loadFolderTree());
        QHash<qint64, QString> expected{{10, QStringLiteral("Huérfana")},
                                        {11, QStringLiteral("Huérfana/Hija")}};
        QCOMPARE(e->folderPathById(), expected);
        QCOMPARE(w.localFolders(), (QStringList{u"Huérfana"_s, u"Huérfana/Hija"_s}));
        QCOMPARE(QDir(w.tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 outsideBefore);
    }

    void eventsWithHostileNamesChangeNothing_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("dot dot") << QStringLiteral("..");
        QTest::newRow("slash") << QStringLiteral("../fuera.txt");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        QTest::newRow("empty") << QString();
        QTest::newRow("dot") << QStringLiteral(".");
    }
    void eventsWithHostileNamesChangeNothing() {
        QFETCH(QString, name);
        RecordingServer fake;
        // A backslash must be doubled to stay a valid JSON string escape. Without it, "a\\b" would
        // reach the engine as a different name or break the parse.
        QByteArray jsonName = name.toUtf8().replace('\\', "\\\\");
        // Three events use the same hostile name: a folder creation, a file creation and a file
        // deletion. Each must be skipped without touching disk.
        const QByteArray feed = "{\"data\":["
                                "{\"id\":1,\"event_type\":\"folder_created\",\"resource_type\":"
                                "\"folder\",\"metadata\":{\"id\":5,\"name\":\"" +
                                jsonName +
                                "\",\"parent_id\":null}},"
                                "{\"id\":2,\"event_type\":\"file_created\",\"resource_type\":"
                                "\"file\",\"metadata\":{\"uuid\":\"u1\",\"name\":\"" +
                                jsonName +
                                "\",\"hash_sha256\":\"00\",\"folder_id\":null}},"
                                "{\"id\":3,\"event_type\":\"file_deleted\",\"resource_type\":"
                                "\"file\",\"metadata\":{\"uuid\":\"u2\",\"name\":\"" +
                                jsonName + "\",\"folder_id\":null}}]}";
        fake.on("GET", QStringLiteral("/api/v1/sync/changes"), reply(200, feed));
        // Any other request gets a plain 200, so a download the engine wrongly made would succeed
        // and leave a file for the checks to find.
        fake.otherwise(reply(200, "{\"data\":\"contenido\"}"));
        w.api = std::make_shared<ApiClient>(fake.baseUrl(), QStringLiteral("t"));
        // A neighbour file outside the root that a ".." name could reach. The comparison of
        // `ours()` proves it is untouched.
        w.write(QStringLiteral("../vecino.txt"), "no tocar");
        auto e = w.engine();
        // The manifest is saved first so that its file exists before and after the pull. `ours()`
        // leaves it out, since the pull rewrites it.
        wait(e->manifest->save());
        auto ours = [&] {
            Files files = w.ourFiles();
            files.remove(QDir(w.tmp->path()).relativeFilePath(w.manifestPath()));
            return files;
        };
        const Files outsideBefore = ours();
        wait(e->_pull());
        // The cursor reaches 3, so every event was consumed, but nothing was recorded for files or
        // folders.
        QCOMPARE(w.manifestBytes(), QByteArray("{\"cursor\":3,\"files\":{},\"folders\":{}}"));
        QCOMPARE(w.localFiles(), Files());
        QCOMPARE(w.localFolders(), QStringList());
        QVERIFY(e->folderPathById().isEmpty());
        QCOMPARE(ours(), outsideBefore);
        for (const auto& r : fake.requests)
            QVERIFY2(!r.path.startsWith(QLatin1String("/api/v1/sync/download")),
                     qPrintable(r.path));
    }

    // ---- on-demand files

    void ensureLocalFetchesIntoItsPlaceOnce() {
        const qint64 docs = w.server->createFolder(w.ana, QStringLiteral("Docs"), std::nullopt)
                                .value(QStringLiteral("id"))
                                .toInteger();
        const QString uuid = w.server->createFile(w.ana, docs, QStringLiteral("Plan.xlsx"), v1)
                                 .value(QStringLiteral("uuid"))
                                 .toString();
        auto e = w.engine();
        // ensureLocal fetches a file by uuid straight into the path given. It returns the absolute
        // path, or nothing when it cannot.
        const auto path = wait(e->ensureLocal(uuid, QStringLiteral("Docs/Plan.xlsx")));
        QCOMPARE(path, std::optional<QString>(w.root + QStringLiteral("/Docs/Plan.xlsx")));
        QCOMPARE(w.read(QStringLiteral("Docs/Plan.xlsx")), v1);
        const auto entry = w.recorded(QStringLiteral("Docs/Plan.xlsx")); // saved at once
        QVERIFY(entry);
        QCOMPARE(entry->uuid, uuid);
        QCOMPARE(entry->hash, hashOf(v1));
        QCOMPARE(entry->size, v1.size());
        // Once recorded, the uuid alone leads back to the same absolute path.
        QCOMPARE(e->resolveLocalPath(uuid), path);

        // Present: given back as it is, without a request, whatever its content.
        w.write(QStringLiteral("Docs/Plan.xlsx"), mine);
        w.server->clearRequests();
        // A file already present is returned as it is, with no request, even though its bytes no
        // longer match the record.
        QCOMPARE(wait(e->ensureLocal(uuid, QStringLiteral("Docs/Plan.xlsx"))), path);
        QCOMPARE(w.server->requests().size(), 0);
        QCOMPARE(w.read(QStringLiteral("Docs/Plan.xlsx")), mine);
    }

    void ensureLocalGivesNothingWhenItCannot_data() {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("rel");
        QTest::newRow("unknown file") << QStringLiteral("no-existe") << QStringLiteral("a.txt");
        QTest::newRow("dot dot") << QString() << QStringLiteral("../fuera.txt");
        QTest::newRow("empty segment") << QString() << QStringLiteral("Docs//a.txt");
        QTest::newRow("dot") << QString() << QStringLiteral("./a.txt");
        QTest::newRow("backslash") << QString() << QStringLiteral("a\\..\\b.txt");
        QTest::newRow("ignored name") << QString() << QStringLiteral("copia.tmp");
    }
    void ensureLocalGivesNothingWhenItCannot() {
        QFETCH(QString, uuid);
        QFETCH(QString, rel);
        // An empty uuid column means a real server file is created, so only the relative path can
        // be at fault in that row.
        if (uuid.isEmpty())
            uuid = w.server->createFile(w.ana, std::nullopt, QStringLiteral("x.txt"), v1)
                       .value(QStringLiteral("uuid"))
                       .toString();
        auto e = w.engine();
        QCOMPARE(wait(e->ensureLocal(uuid, rel)), std::nullopt);
        // A refused request must leave no record and no file anywhere under the temporary
        // directory.
        QVERIFY(e->manifest->files.isEmpty());
        QCOMPARE(w.ourFiles(), Files());
    }

    void resolveLocalPathTakesTheFirstRecord() {
        auto e = w.engine();
        ManifestEntry entry;
        entry.uuid = QStringLiteral("u");
        // Two records share one uuid. The expected answer is the one inserted first, even though
        // its path sorts after the other.
        e->manifest->files.insert(QStringLiteral("b/first.txt"), entry);
        e->manifest->files.insert(QStringLiteral("a/second.txt"), entry);
        QCOMPARE(e->resolveLocalPath(QStringLiteral("u")),
                 std::optional<QString>(w.root + QStringLiteral("/b/first.txt")));
        QCOMPARE(e->resolveLocalPath(QStringLiteral("v")), std::nullopt);
        // An empty relative path maps to the root itself, and an empty segment in the middle
        // collapses into one separator.
        QCOMPARE(e->_fsPath(QString()), w.root);
        QCOMPARE(e->_fsPath(QStringLiteral("Docs//2024/Plan.xlsx")),
                 w.root + QStringLiteral("/Docs/2024/Plan.xlsx"));
    }
};

// The test's main runs without a GUI application, which is enough for the event loop the transfers
// and signal spies need.
QTEST_GUILESS_MAIN(TestSyncPull)
#include "test_sync_pull.moc"
