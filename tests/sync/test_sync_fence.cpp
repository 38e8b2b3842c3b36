// What a server or a co-worker sends never reaches past the sync folder, never deletes what it
// should not, and never passes as synced. Each case runs against the in-process reference
// server (or a small fake answering the sync routes where the reference server cannot play
// the fault) and a real folder, and looks at the server's state and the local tree after.

#include "sync_world.h"

#include "recording_server.h"

#include "logger.h"
#include "sync_engine/local/root_rules.h"

#include <QSignalSpy>
#include <QStandardPaths>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

// Builds one change-feed event as JSON text by plain concatenation: type and resource are put
// between quotes, but metadata is spliced in raw, so it must already be valid JSON. Nothing is
// escaped. For example, feedEvent(2, "file_created", "file", "{}") gives
// {"id":2,"event_type":"file_created","resource_type":"file","metadata":{}}.
QByteArray feedEvent(qint64 id, const QByteArray& type, const QByteArray& resource,
                     const QByteArray& metadata) {
    return "{\"id\":" + QByteArray::number(id) + ",\"event_type\":\"" + type +
           "\",\"resource_type\":\"" + resource + "\",\"metadata\":" + metadata + "}";
}

// Wraps events that are already JSON into the {"data":[...]} body a changes route answers with. An
// empty list gives {"data":[]}, the same body signInTo sets as the fallback reply.
QByteArray feed(const QByteArrayList& events) {
    return "{\"data\":[" + events.join(',') + "]}";
}

// Each of the 150 characters takes two bytes in UTF-8, so the name is short in characters but over
// a 255-byte name limit. The rows that use it expect the "más de 255 bytes" reason.
const QString tooLong = QString(150, QChar(0xe9)); // 300 bytes of UTF-8

} // namespace

// init gives each slot a freshly set-up world and cleanup tears it down. The cases whose faults
// the reference server cannot play call signInTo with a RecordingServer before calling engine(),
// so the engine they build talks to the fake.
class TestSyncFence : public QObject {
    Q_OBJECT

    SyncWorld w;
    // initTestCase points HOME at this directory. The "home folder" row, and anything resolved
    // from HOME, therefore lands in a throwaway directory that lives as long as the test object.
    QTemporaryDir _home;

    // The root is passed on to the world unchanged. Periodic, debounce and retry timers are all
    // set to an hour, so in a run much shorter than that, passes start only from the test's own
    // start, _pull and _push calls. Settle is zero, so those calls do not wait before working.
    std::unique_ptr<SyncEngine> engine(const QString& root = {}) {
        auto e = w.engine(root);
        SyncEngine::Timing t;
        t.periodic = std::chrono::hours(1);
        t.debounce = std::chrono::hours(1);
        t.retryFirst = std::chrono::hours(1);
        t.retryMax = std::chrono::hours(1);
        t.settle = std::chrono::milliseconds(0);
        e->setTiming(t);
        return e;
    }
    // The engine talks to `fake`, which answers what a test programmed and, for every other
    // route, an empty list (and an accepted device).
    void signInTo(RecordingServer& fake) {
        // With no events in the fallback body, any changes request a test did not program ends
        // with nothing to apply.
        fake.otherwise(reply(200, "{\"data\":[]}"));
        // Device registration gets an empty data object so start can go on. It is the one POST
        // theFeedRefusesWhatTheTreeRefuses lets through besides GETs.
        fake.on("POST", u"/api/v1/sync/devices"_s, reply(200, "{\"data\":{}}"));
        // Replacing the world's client points later engines at the fake. Every test that uses this
        // calls it before engine().
        w.api = std::make_shared<ApiClient>(fake.baseUrl(), QStringLiteral("t"));
    }
    // The pull of a fake server's feed; the pull ends in an error when a download failed.
    static QString pulled(SyncEngine& e) {
        // Turns a failing pull into its error text instead of letting the exception end the test.
        // An empty string means the pull finished; runs 2 and 3 of the download test compare
        // against that.
        try {
            wait(e._pull());
            return {};
        } catch (const std::exception& error) {
            return errorText(error);
        }
    }

private Q_SLOTS:
    // HOME must be set before anything reads standard paths. Test mode moves QStandardPaths to
    // test locations, which the "program's data" rows below resolve. SyncActivity is registered so
    // QSignalSpy can store the activity signal's argument.
    void initTestCase() {
        qputenv("HOME", QFile::encodeName(_home.path()));
        QStandardPaths::setTestModeEnabled(true);
        AppLog::init();
        qRegisterMetaType<SyncActivity>();
    }
    // A failing setUp fails the slot before its body runs.
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // ---- server folders that cannot be made here

    void unmakeableFoldersAreNamedNeverDeleted_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("viaFeed");
        QTest::addColumn<QString>("reason");
        const QString longReason =
            u"el nombre es demasiado largo para este equipo (más de 255 bytes)"_s;
        const QString reserved = u"el nombre está reservado para el programa"_s;
        QTest::newRow("over 255 bytes, in the tree") << tooLong << false << longReason;
        QTest::newRow("over 255 bytes, from the feed") << tooLong << true << longReason;
        QTest::newRow("the marker's name, in the tree") << u".ondrel-root"_s << false << reserved;
        QTest::newRow("the marker's name, from the feed") << u".ondrel-root"_s << true << reserved;
    }
    // With viaFeed false, the unmakeable folder exists before start, so the first full pass meets
    // it in the tree. With viaFeed true, it is made after start, so it arrives through a pull.
    // bueno.txt shows that the rest of the pass still comes down.
    void unmakeableFoldersAreNamedNeverDeleted() {
        QFETCH(QString, name);
        QFETCH(bool, viaFeed);
        QFETCH(QString, reason);
        w.server->createFile(w.bruno, std::nullopt, u"bueno.txt"_s, "b");
        // Builds name/b.txt and name/Dentro/a.txt on the server. Together with bueno.txt, that
        // makes the three server files counted below.
        const auto makeTheirs = [&] {
            const qint64 id =
                w.server->createFolder(w.bruno, name, std::nullopt).value(u"id"_s).toInteger();
            const qint64 inside =
                w.server->createFolder(w.bruno, u"Dentro"_s, id).value(u"id"_s).toInteger();
            w.server->createFile(w.bruno, inside, u"a.txt"_s, "a");
            w.server->createFile(w.bruno, id, u"b.txt"_s, "b");
        };
        if (!viaFeed)
            makeTheirs();
        auto e = engine();
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        wait(e->start());
        if (viaFeed) {
            makeTheirs();
            wait(e->_pull());
            wait(e->_push());
        }
        // Snapshot taken after the first round, so the extra push can be checked to neither add
        // nor remove server folders.
        const QStringList serverFolders = w.serverFolders();
        wait(e->_push()); // another pass: still said, still nothing deleted

        // Failing to make a folder locally must not turn into a DELETE of the server's copy on any
        // API route.
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFolders(), serverFolders);
        QCOMPARE(w.serverFiles().size(), 3);
        // Nothing of theirs lands anywhere else, the top least of all.
        QCOMPARE(w.localFiles(), (Files{{u"bueno.txt"_s, "b"}}));
        QCOMPARE(w.localFolders(), QStringList());
        // Leaving the folder unrecorded keeps it from counting as synced.
        QVERIFY(!w.recordedFolders().contains(name));
        QCOMPARE(w.state.status, SyncStatus::error);
        const QString line = u"No se puede crear \"%1\" en este equipo: %2"_s.arg(name, reason);
        QVERIFY2(w.state.message.contains(line), qPrintable(w.state.message));
        const QStringList errors = activityLines(activity);
        // At least two lines: the reason is said on each pass that meets the folder, including the
        // extra push, not only the first time.
        QVERIFY2(errors.count(name + u": "_s + reason) >= 2, qPrintable(errors.join(u'\n')));
    }

    // A folder that is its own parent or moves below itself, and files of folders that have
    // no place here: refused on the feed as on the tree, never made, never placed at the top.
    void theFeedRefusesWhatTheTreeRefuses() {
        // The feed holds folder 5 as its own parent with a file inside it, and Arriba (6) with
        // Abajo (7) inside it. An update then moves Arriba under Abajo, its own child. Finally, a
        // file names folder 99, which never appears in the feed.
        RecordingServer fake;
        const QByteArray hash = hashOf("x").toLatin1();
        // The feed from its start; asked from any later point, nothing more.
        fake.on("GET", u"/api/v1/sync/changes?since=0&limit=%1"_s.arg(ApiClient::changesLimit),
                reply(200, feed({
                               feedEvent(1, "folder_created", "folder",
                                         R"({"id":5,"name":"Yo","parent_id":5})"),
                               feedEvent(2, "file_created", "file",
                                         R"({"uuid":"u1","name":"a.txt","hash_sha256":")" + hash +
                                             R"(","folder_id":5})"),
                               feedEvent(3, "folder_created", "folder",
                                         R"({"id":6,"name":"Arriba","parent_id":null})"),
                               feedEvent(4, "folder_created", "folder",
                                         R"({"id":7,"name":"Abajo","parent_id":6})"),
                               feedEvent(5, "folder_updated", "folder",
                                         R"({"id":6,"name":"Arriba","parent_id":7})"),
                               feedEvent(6, "file_created", "file",
                                         R"({"uuid":"u2","name":"b.txt","hash_sha256":")" + hash +
                                             R"(","folder_id":99})"),
                           })));
        signInTo(fake);
        auto e = engine();
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        wait(e->start());

        // Arriba and Abajo stay where events 3 and 4 put them. The update in event 5 is refused
        // instead of applied, and Yo is not made at all.
        QCOMPARE(w.localFolders(), (QStringList{u"Arriba"_s, u"Arriba/Abajo"_s}));
        QCOMPARE(w.localFiles(), Files());
        // No download is asked for, because files under refused or unknown folders are not
        // fetched. Only GETs and device registration are sent, so a refusal does not create, move
        // or delete anything on the server.
        for (const auto& r : fake.requests) {
            QVERIFY2(!r.path.startsWith(u"/api/v1/sync/download"_s), qPrintable(r.path));
            QVERIFY2(r.method == "GET" || r.path == u"/api/v1/sync/devices"_s,
                     qPrintable(r.path)); // nothing made on the server
        }
        const QStringList errors = activityLines(activity);
        QVERIFY2(w.state.status == SyncStatus::error, qPrintable(errors.join(u'\n')));
        QVERIFY2(errors.contains(u"Yo: la carpeta está dentro de sí misma"_s),
                 qPrintable(errors.join(u'\n')));
        QVERIFY2(errors.contains(u"Yo/a.txt: está dentro de una carpeta que no se puede crear "
                                 u"aquí"_s),
                 qPrintable(errors.join(u'\n')));
        // Both spellings name the same refused move of Arriba under Abajo. They differ only in how
        // the path of the looping folder is written out.
        QVERIFY(errors.contains(u"Abajo/Arriba: la carpeta está dentro de sí misma"_s) ||
                errors.contains(u"Arriba/Abajo/Arriba: la carpeta está dentro de sí misma"_s));
        // Folder 99 is never created in the feed, so b.txt has no local path. It is neither
        // downloaded nor put at the top.
        QVERIFY(errors.contains(u"b.txt: su carpeta no se conoce en este equipo"_s));
    }

    // ---- downloads that are not the file

    // A download the server declines, redirects, or serves with other bytes than it announced
    // is never kept nor recorded; the feed goes on past it (a later file arrives), the file
    // waits in the manifest for another try, and it is named on every pass until it arrives.
    void downloadsThatAreNotTheFileWaitAndAreNamed_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a redirect")
            << 302 << QByteArray("<html>Movido</html>") << QByteArray("http://127.0.0.1:9/otro")
            << u"Error al descargar"_s;
        QTest::newRow("not found")
            << 404 << QByteArray(R"({"message":"Archivo no encontrado"})") << QByteArray()
            << u"Error al descargar (Archivo no encontrado)"_s;
        QTest::newRow("other bytes than announced")
            << 200 << QByteArray("otro contenido") << QByteArray()
            << u"lo recibido no coincide con lo que anunció el servidor"_s;
    }
    // a.txt announces the hash of the 12 bytes in real, while its download answers wrong. b.txt
    // downloads fine. The routes with since=1 and since=2 return only what lies past that cursor,
    // so a cursor of 2 after each run shows the feed moved past the failed file.
    void downloadsThatAreNotTheFileWaitAndAreNamed() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, location);
        QFETCH(QString, reason);
        RecordingServer fake;
        const QByteArray real = "el de verdad";
        fake.on(
            "GET", u"/api/v1/sync/changes"_s,
            reply(200, feed({feedEvent(1, "file_created", "file",
                                       R"({"uuid":"u1","name":"a.txt","size":12,"hash_sha256":")" +
                                           hashOf(real).toLatin1() + R"(","folder_id":null})"),
                             feedEvent(2, "file_created", "file",
                                       R"({"uuid":"u2","name":"b.txt","size":1,"hash_sha256":")" +
                                           hashOf("b").toLatin1() + R"(","folder_id":null})")})));
        fake.on(
            "GET", u"/api/v1/sync/changes?since=1&limit=%1"_s.arg(ApiClient::changesLimit),
            reply(200, feed({feedEvent(2, "file_created", "file",
                                       R"({"uuid":"u2","name":"b.txt","size":1,"hash_sha256":")" +
                                           hashOf("b").toLatin1() + R"(","folder_id":null})")})));
        fake.on("GET", u"/api/v1/sync/changes?since=2&limit=%1"_s.arg(ApiClient::changesLimit),
                reply(200, "{\"data\":[]}"));
        // A 200 answer is served as octet-stream, so that row differs from the real file only in
        // its bytes. Location is set only in the redirect row.
        CannedReply wrong{status, body, status == 200 ? "application/octet-stream" : "text/html"};
        wrong.location = location;
        fake.on("GET", u"/api/v1/sync/download/u1"_s, wrong);
        // b.txt always downloads; it arriving is the proof that the feed goes on past a.txt.
        fake.on("GET", u"/api/v1/sync/download/u2"_s, CannedReply{200, "b", "text/plain"});
        signInTo(fake);
        auto e = engine();
        SyncEngine::Timing t = e->timing();
        // With no hold-back, each pull retries u1, so attempts count 1, 2, 3 across the runs.
        t.refusedFirst = std::chrono::milliseconds(0); // tried again at every pull here
        e->setTiming(t);
        QSignalSpy activity(e.get(), &SyncEngine::activity);

        // Run 1 is a full start; runs 2 and 3 are a pull and a push. On run 3 of "not found", for
        // example, the expected line is "a.txt: Error al descargar (Archivo no encontrado) (3
        // intentos)". The attempt count is added to the text from the second try on.
        for (int run = 1; run <= 3; ++run) {
            activity.clear();
            if (run == 1) {
                wait(e->start());
            } else {
                // The pull is expected to finish without an exception. The failure of the pending
                // file shows in the state and the activity lines instead.
                QCOMPARE(pulled(*e), QString());
                wait(e->_push());
            }
            QCOMPARE(w.localFiles(), (Files{{u"b.txt"_s, "b"}})); // no leftovers either
            QVERIFY(!w.recorded(u"a.txt"_s));
            const Manifest::Content saved = w.manifestFile();
            QCOMPARE(saved.cursor, 2);
            QCOMPARE(saved.pending.keys(), QStringList{u"u1"_s});
            QCOMPARE(saved.pending[u"u1"_s].attempts, run);
            const QString said = run == 1 ? reason : u"%1 (%2 intentos)"_s.arg(reason).arg(run);
            QVERIFY2(activityLines(activity).contains(u"a.txt: "_s + said),
                     qPrintable(activityLines(activity).join(u'\n')));
            QCOMPARE(w.state.status, SyncStatus::error);
            QVERIFY(w.state.message.contains(u"No se pudo descargar \"a.txt\": "_s + said));
        }
        // Checks that the 302's Location path was not requested from the fake.
        for (const auto& r : fake.requests)
            QVERIFY2(r.path != u"/otro"_s, "a redirect was followed");

        // The server gives the file at last; a later run (the retry list came from the
        // manifest) fetches it.
        e.reset();
        // The test expects this later registration of the same route to answer from now on, now
        // with the announced bytes.
        fake.on("GET", u"/api/v1/sync/download/u1"_s, CannedReply{200, real, "text/plain"});
        e = engine();
        e->setTiming(t);
        wait(e->start());
        QCOMPARE(w.read(u"a.txt"_s), real);
        QVERIFY(w.recorded(u"a.txt"_s));
        QVERIFY(w.manifestFile().pending.isEmpty());
        QCOMPARE(w.state.status, SyncStatus::synced);
    }

    // A download answered 401 is an expired sign-in, not a failed file.
    void aDownloadRefusedFor401EndsTheSession() {
        // The 401 comes only from the download. The test expects one sessionExpired signal and the
        // fixed sign-in message. The cursor stays at 0, so event 1 is read again after signing in,
        // and nothing is put in pending, because this is not a failure of the file.
        RecordingServer fake;
        fake.on(
            "GET", u"/api/v1/sync/changes"_s,
            reply(200, feed({feedEvent(1, "file_created", "file",
                                       R"({"uuid":"u1","name":"a.txt","size":1,"hash_sha256":")" +
                                           hashOf("a").toLatin1() + R"(","folder_id":null})")})));
        fake.on("GET", u"/api/v1/sync/download/u1"_s,
                reply(401, R"({"message":"Unauthenticated."})"));
        signInTo(fake);
        auto e = engine();
        QSignalSpy expired(e.get(), &SyncEngine::sessionExpired);
        wait(e->start());
        QCOMPARE(expired.size(), 1);
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.state.message, u"La sesión ha caducado. Vuelve a iniciar sesión."_s);
        QCOMPARE(w.manifestFile().cursor, 0); // the file is fetched once signed in again
        QVERIFY(w.manifestFile().pending.isEmpty());
        QCOMPARE(w.localFiles(), Files());
    }

    // ---- deletions that did not happen

    void aDeletionThatDidNotHappenIsSentAgain_data() {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a file") << false;
        QTest::newRow("a folder") << true;
    }
    // After the first sync, the item is deleted locally while the server's DELETE route is made to
    // hang. The first push must report the failure and keep the record. The second push, with the
    // server answering, sends the DELETE again and only then drops the record.
    void aDeletionThatDidNotHappenIsSentAgain() {
        QFETCH(bool, folder);
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, u"c.txt"_s, "c").value(u"uuid"_s).toString();
        auto e = engine();
        wait(e->start());
        QCOMPARE(w.localFiles(), (Files{{u"c.txt"_s, "c"}}));
        // A hanging reply then fails after 300 ms of silence instead of holding up the push.
        w.api->setInactivityTimeout(std::chrono::milliseconds(300));
        devserver::Fault silent;
        silent.hang = true;
        if (folder) {
            QVERIFY(QDir(w.at(u"Docs"_s)).removeRecursively());
            w.server->injectFault("DELETE", u"/api/v1/folders/%1"_s.arg(docs), silent);
        } else {
            QVERIFY(QFile::remove(w.at(u"c.txt"_s)));
            w.server->injectFault("DELETE", u"/api/v1/sync/files/"_s + uuid, silent);
        }
        const QString what = folder ? u"Docs"_s : u"c.txt"_s;
        wait(e->_push());
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY2(
            w.state.message.startsWith(u"No se pudo borrar \"%1\" en el servidor: "_s.arg(what)),
            qPrintable(w.state.message));
        // The record survives the failed DELETE. It is what lets the next push still know the item
        // was deleted here and send the deletion again.
        if (folder)
            QVERIFY(w.recordedFolders().contains(u"Docs"_s));
        else
            QVERIFY(w.recorded(u"c.txt"_s));
        // The server still holds both items, so the failed request removed nothing.
        QCOMPARE(w.serverFolders(), QStringList{u"Docs"_s});
        QCOMPARE(w.serverFiles(), (Files{{u"c.txt"_s, "c"}}));

        wait(e->_push()); // the server answers again
        QCOMPARE(w.state.status, SyncStatus::synced);
        if (folder) {
            QCOMPARE(w.serverFolders(), QStringList());
            QVERIFY(w.recordedFolders().isEmpty());
        } else {
            QCOMPARE(w.serverFiles(), Files());
            QVERIFY(!w.recorded(u"c.txt"_s));
        }
    }

    // ---- the sync folder's own place

    void foldersThatHoldTheProgramsStateAreRefused_data() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("reasonStart");
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QTest::newRow("the home folder") << QDir::homePath() << u"es la carpeta personal"_s;
        QTest::newRow("the file system's root") << u"/"_s << u"es la raíz"_s;
        QTest::newRow("the program's data") << data << u"contiene la carpeta"_s;
        QTest::newRow("a folder that holds it") << QFileInfo(data).absolutePath() << u"contiene"_s;
        QTest::newRow("a folder inside it") << data + u"/dentro"_s << u"está dentro de"_s;
    }
    // Each row's root either is, holds, or lies inside a place the program or the user depends on.
    // The server's .bashrc would land in HOME if the home folder were accepted. The refusal must
    // come before any request reaches the server and before anything is written, down to hidden
    // entries.
    void foldersThatHoldTheProgramsStateAreRefused() {
        QFETCH(QString, root);
        QFETCH(QString, reasonStart);
        w.server->createFile(w.ana, std::nullopt, u".bashrc"_s, "rm -rf ~");
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // The data folder must exist for the rows that check it is contained or containing.
        QVERIFY(QDir().mkpath(data));
        // Hidden entries are included, so a marker or a downloaded .bashrc would show up in the
        // comparison.
        const QStringList before =
            QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        auto e = engine(root);
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::error);
        const QString start =
            u"No se puede sincronizar la carpeta \"%1\": %2"_s.arg(root, reasonStart);
        QVERIFY2(w.state.message.startsWith(start), qPrintable(w.state.message));
        QCOMPARE(w.server->requests().size(), 0);
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 before);
    }

    // ---- links inside the folder

    void nothingIsWrittenThroughALink_data() {
        QTest::addColumn<bool>("linkedBeforeTheFirstSync");
        QTest::newRow("a link where a server folder goes") << true;
        QTest::newRow("a synced folder swapped for a link") << false;
    }
    // fuera/a.txt stands for the user's own file outside the sync folder. The link sits where the
    // server folder Proyectos goes, made either before the first sync or after it, replacing the
    // real folder. The server then edits a.txt, adds nuevo.txt and deletes a.txt, and none of that
    // may reach fuera.
    void nothingIsWrittenThroughALink() {
        QFETCH(bool, linkedBeforeTheFirstSync);
        const qint64 proyectos = w.server->createFolder(w.bruno, u"Proyectos"_s, std::nullopt)
                                     .value(u"id"_s)
                                     .toInteger();
        const QString uuid =
            w.server->createFile(w.bruno, proyectos, u"a.txt"_s, "v1").value(u"uuid"_s).toString();
        const QString outside = w.tmp->filePath(u"fuera"_s);
        QVERIFY(QDir().mkpath(outside));
        QFile mine(outside + u"/a.txt"_s);
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("mío, fuera de la carpeta");
        mine.close();
        const Files outsideBefore = SyncWorld::filesBelow(outside);
        if (linkedBeforeTheFirstSync)
            QVERIFY(QFile::link(outside, w.at(u"Proyectos"_s)));
        auto e = engine();
        wait(e->start());
        if (!linkedBeforeTheFirstSync) {
            QCOMPARE(w.read(u"Proyectos/a.txt"_s), QByteArray("v1"));
            QVERIFY(QDir(w.at(u"Proyectos"_s)).removeRecursively());
            QVERIFY(QFile::link(outside, w.at(u"Proyectos"_s)));
        }
        w.server->updateFile(w.bruno, uuid, "v2 del servidor");
        w.server->createFile(w.bruno, proyectos, u"nuevo.txt"_s, "nuevo");
        // A pull may end in an error here. It is only logged, because the claim checked is about
        // the outside tree, not about the pull's outcome.
        try {
            wait(e->_pull());
        } catch (const std::exception& error) {
            qInfo("pull: %s", qPrintable(errorText(error)));
        }
        w.server->deleteFile(w.bruno, uuid);
        try {
            wait(e->_pull());
        } catch (const std::exception& error) {
            qInfo("pull: %s", qPrintable(errorText(error)));
        }
        // fuera is byte for byte as before: nothing was written, created or deleted through the
        // link.
        QCOMPARE(SyncWorld::filesBelow(outside), outsideBefore);
    }
};

QTEST_MAIN(TestSyncFence)
#include "test_sync_fence.moc"
