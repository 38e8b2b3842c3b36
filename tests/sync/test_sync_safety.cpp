// Faults a sync client meets in the field, each against the in-process reference server and a
// real folder: a root that is not the synchronised one, deletions nobody meant, files the
// server refuses, downloads and starts that fail, leftovers of a crash, and the progress shown
// while files move.

#include "sync_world.h"

#include "logger.h"

#include <QSignalSpy>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

// Runs a task to its end in the background (the test goes on meanwhile).
struct Background {
    // Set only after the awaited task has returned or thrown. Tests poll it with QTRY_VERIFY to
    // learn that a run they did not await has ended, and read it directly to show the run is still
    // under way.
    bool done = false;
    // Callers drop the task this returns and go on at once. The wrapped task keeps going as the
    // event loop resumes it, and the test watches `done` instead of awaiting.
    QCoro::Task<> run(QCoro::Task<> task) {
        // Any exception is swallowed, so a failed run still sets `done` and nothing escapes from a
        // coroutine that nobody awaits.
        try {
            co_await std::move(task);
        } catch (...) {
        }
        done = true;
    }
};

// Deterministic content whose bytes repeat every 97 positions from the seed. For example, bytes[0]
// and bytes[97] both equal the seed. Two calls with the same size and seed therefore yield equal
// arrays, which the tests compare against server and local copies.
QByteArray pattern(qint64 size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(seed + i % 97);
    return bytes;
}

// The three ways the root path can be made to point at something other than the folder that was
// synchronised. It is carried as a data column, which is why it needs Q_DECLARE_METATYPE.
enum class RootChange { EmptyMountPoint, LinkToAnotherFolder, LinkToACopyElsewhere };

} // namespace

// Lets QTest::addColumn and QFETCH carry RootChange inside a QVariant.
Q_DECLARE_METATYPE(RootChange)

class TestSyncSafety : public QObject {
    Q_OBJECT

    SyncWorld w;
    // Becomes HOME in initTestCase and lives as long as the test object. Anything the code under
    // test finds through HOME resolves inside this temporary folder for every test.
    QTemporaryDir _home;

    // Timers that never fire on their own unless a test shortens them.
    static SyncEngine::Timing quiet() {
        // Every timer is set to an hour, so no pass starts by itself during a test. Work happens
        // only through explicit calls such as start, _push, syncNow, confirmDeletions or
        // restoreDeletions.
        SyncEngine::Timing t;
        t.periodic = std::chrono::hours(1);
        t.debounce = std::chrono::hours(1);
        t.retryFirst = std::chrono::hours(1);
        t.retryMax = std::chrono::hours(1);
        t.settle = std::chrono::milliseconds(0); // a file a test wrote is finished at once
        return t;
    }
    // Builds an engine without starting it, so a test can attach a QSignalSpy or change fields
    // such as parallelTransfers before the first pass.
    std::unique_ptr<SyncEngine> engine(SyncEngine::Timing timing = quiet()) {
        auto e = w.engine();
        e->setTiming(timing);
        return e;
    }
    // Returns only after start has finished its first pass. The status and files checked right
    // after a call are therefore those of a completed start, whether it succeeded or failed.
    std::unique_ptr<SyncEngine> started(SyncEngine::Timing timing = quiet()) {
        auto e = engine(timing);
        wait(e->start());
        return e;
    }
    // These three counters count recorded requests by method and path. Tests call clearRequests
    // just before the step under test, so the counts cover that step alone.
    int deletes() const { return w.requests("DELETE", u"/api/v1/"_s); }
    int initiates() const { return w.requests("POST", u"/api/v1/files/upload/initiate"_s); }
    int downloads() const { return w.requests("GET", u"/api/v1/sync/download/"_s); }

private Q_SLOTS:
    // HOME is replaced before the logger is set up. Registering SyncActivity and SyncProgress lets
    // QSignalSpy store those signal arguments so they can be read back with value<>().
    void initTestCase() {
        qputenv("HOME", QFile::encodeName(_home.path()));
        AppLog::init();
        qRegisterMetaType<SyncActivity>();
        qRegisterMetaType<SyncProgress>();
    }
    // Runs before every test function and every data row, so each row starts from a fresh setup. A
    // failed setUp fails that row instead of running it against stale state.
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // ---- transfer progress

    void progressFollowsTheFileThatMoves_data() {
        // One row per direction. The same checks on the progress stream apply to an upload and to
        // a download of the same content.
        QTest::addColumn<bool>("upload");
        QTest::newRow("upload") << true;
        QTest::newRow("download") << false;
    }
    void progressFollowsTheFileThatMoves() {
        QFETCH(bool, upload);
        // The payload is an uneven 3 MiB plus 17 bytes, so bytesTotal and the final bytesDone are
        // compared against an exact count.
        const QByteArray content = pattern(3 * 1024 * 1024 + 17, 'a');
        if (upload) {
            w.write(u"Datos/grande.bin"_s, content);
            // Served normally up to the last step, which waits: the bytes have all gone.
            devserver::Fault pass;
            // Faults on the same pattern are taken in the order they were injected. This one
            // passes the first two matching requests through untouched, and only then does `slow`
            // take effect.
            pass.times = 2; // initiate, the one chunk
            w.server->injectFault("POST", u"/api/v1/files/upload/*"_s, pass);
            devserver::Fault slow;
            // 600 ms of delay against a 40 ms progress interval leaves room for about 15 reports
            // while the final request waits.
            slow.delayMs = 600;
            w.server->injectFault("POST", u"/api/v1/files/upload/*"_s, slow);
        } else {
            const qint64 datos =
                w.server->createFolder(w.ana, u"Datos"_s, std::nullopt).value(u"id"_s).toInteger();
            w.server->createFile(w.ana, datos, u"grande.bin"_s, content);
            devserver::Fault slow;
            slow.delayMs = 600;
            // Each download is held for 600 ms, so progress reports fire while the file is being
            // fetched.
            w.server->injectFault("GET", u"/api/v1/sync/download/*"_s, slow);
        }
        SyncEngine::Timing timing = quiet();
        // Progress is the only timer shortened. It has to tick well within the 600 ms delay, or no
        // report would fall inside the transfer.
        timing.progressEvery = std::chrono::milliseconds(40);
        auto e = engine(timing);
        // The spy is attached before start, so it catches reports from the first pass.
        QSignalSpy spy(e.get(), &SyncEngine::progress);
        wait(e->start());
        // The transfer must also have completed in both directions: the same bytes are on the
        // server and in the folder.
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.serverFiles().value(u"Datos/grande.bin"_s), content);
        QCOMPARE(w.read(u"Datos/grande.bin"_s), content);

        QList<SyncProgress> seen;
        for (const auto& args : spy)
            seen.append(args.at(0).value<SyncProgress>());
        // At least one report during the transfer and the final idle report.
        QVERIFY(seen.size() >= 2);
        QVERIFY(!seen.last().active); // the bar goes once nothing moves
        bool sawFile = false;
        qint64 before = 0;
        // Every report except the last must be an active report for this one file, in the chosen
        // direction. Its bytesDone must never go backwards and never exceed bytesTotal.
        for (qsizetype i = 0; i + 1 < seen.size(); ++i) {
            const SyncProgress& p = seen[i];
            QVERIFY(p.active);
            QCOMPARE(p.upload, upload);
            QCOMPARE(p.file, u"Datos/grande.bin"_s);
            QCOMPARE(p.bytesTotal, content.size());
            QVERIFY(p.bytesDone >= before && p.bytesDone <= p.bytesTotal);
            before = p.bytesDone;
            sawFile = true;
        }
        QVERIFY(sawFile);
        // In the upload row every byte was sent before the delayed final request, so the report
        // just before the idle one must show the full size.
        if (upload) // every byte was handed over before the last step answered
            QCOMPARE(seen[seen.size() - 2].bytesDone, content.size());
    }

    // ---- the root's identity

    void aRootThatIsNotTheSynchronisedOneChangesNothing_data() {
        // Each row replaces the real root with one kind of impostor at the same path.
        QTest::addColumn<RootChange>("change");
        QTest::newRow("empty mount point") << RootChange::EmptyMountPoint;
        QTest::newRow("link to another folder") << RootChange::LinkToAnotherFolder;
        QTest::newRow("link to a copy on another disk") << RootChange::LinkToACopyElsewhere;
    }
    void aRootThatIsNotTheSynchronisedOneChangesNothing() {
        QFETCH(RootChange, change);
        // With 25 files, the odd indices go into Docs and the even ones into the top level: 12
        // files in Docs and 13 at the top. This gives both levels something that could be wrongly
        // deleted.
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        for (int i = 0; i < 25; ++i)
            w.server->createFile(w.ana, i % 2 ? docs : std::optional<qint64>(), u"f%1.txt"_s.arg(i),
                                 QByteArray::number(i));
        {
            // The first start makes the folder the synchronised one. The inner scope destroys this
            // engine before the folder is moved away.
            auto e = started();
            QCOMPARE(w.state.status, SyncStatus::synced);
            wait(e->stop());
        }
        // A snapshot of the server, its folders and the saved manifest, compared unchanged after
        // the refused start.
        const Files onServer = w.serverFiles();
        const QStringList serverFolders = w.serverFolders();
        const QByteArray manifest = w.manifestBytes();
        const QString away = w.tmp->filePath(u"fuera"_s);
        // Created under the system temporary path, which may be on a different file system from
        // the test's own temporary folder. Only the third row uses it.
        QTemporaryDir elsewhere(QDir::tempPath() + u"/ondrel-copia-XXXXXX"_s);
        // The real root is moved aside, which frees its path for the impostor.
        QVERIFY(QDir().rename(w.root, away));
        QString target = w.root;
        switch (change) {
        case RootChange::EmptyMountPoint:
            // An empty folder at the same path, with no marker inside.
            QVERIFY(QDir().mkpath(w.root));
            break;
        case RootChange::LinkToAnotherFolder:
            // A symlink at the root path, pointing to an empty folder that has no marker.
            target = w.tmp->filePath(u"otra"_s);
            QVERIFY(QDir().mkpath(target));
            QVERIFY(QFile::link(target, w.root));
            break;
        case RootChange::LinkToACopyElsewhere: {
            // The folder copied, marker and all, to another file system, and linked.
            QVERIFY(elsewhere.isValid());
            // The two folders are compared by device number. If they are on the same device, this
            // row cannot be built here and is skipped.
            struct stat a {
            }, b{};
            ::stat(QFile::encodeName(away).constData(), &a);
            ::stat(QFile::encodeName(elsewhere.path()).constData(), &b);
            if (a.st_dev == b.st_dev)
                QSKIP("no second file system here");
            target = elsewhere.path() + u"/raiz"_s;
            QVERIFY(QDir().mkpath(target));
            // Only the marker is copied. The link target thus holds a genuine marker but sits on
            // another device, and the expected message changes to the folder not being found
            // instead of the marker being missing.
            QVERIFY(QFile::copy(away + u"/"_s + SyncEngine::rootMarkerName(),
                                target + u"/"_s + SyncEngine::rootMarkerName()));
            QVERIFY(QFile::link(target, w.root));
            break;
        }
        }
        // The listing includes hidden entries, so a marker written by the engine would show up in
        // the comparison.
        const QStringList before =
            QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Counts from here on cover only the refused start.
        w.server->clearRequests();

        // A fresh engine, over the same saved state as the engine that was stopped.
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::error);
        // Named for what it lacks: the marker, or the folder on the disk it was claimed on.
        const QString said = change == RootChange::LinkToACopyElsewhere
                                 ? u"No se encuentra la carpeta de sincronización"_s
                                 : u"Falta el archivo \".ondrel-root\""_s;
        QVERIFY2(w.state.message.startsWith(said), qPrintable(w.state.message));
        QVERIFY(w.state.message.endsWith(u"pulsa Reintentar."_s));
        // No deletion, no upload and no folder creation reached the server.
        QCOMPARE(deletes(), 0);
        QCOMPARE(initiates(), 0);
        QCOMPARE(w.requests("POST", u"/api/v1/folders"_s), 0);
        QCOMPARE(w.serverFiles(), onServer);
        QCOMPARE(w.serverFolders(), serverFolders);
        // The saved manifest is byte-for-byte unchanged, so a refused start records nothing.
        QCOMPARE(w.manifestBytes(), manifest);
        // Nothing created in it: no folder tree, no marker.
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 before);

        // The real folder is back: the next start goes through and loses nothing.
        QVERIFY(QFile::remove(w.root) || QDir(w.root).removeRecursively());
        QVERIFY(QDir().rename(away, w.root));
        // The same engine that stopped with the error is started again. An error does not leave it
        // unable to start.
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.serverFiles(), onServer);
        // All 25 files are still both local and remote, and no deletion was sent, so nothing was
        // lost on the way back.
        QCOMPARE(w.localFiles(), onServer);
        QCOMPARE(deletes(), 0);
        QVERIFY(QFileInfo(w.at(SyncEngine::rootMarkerName())).isFile());
    }

    // A server file under the marker's name is not fetched, and named as not fetched.
    void theMarkerIsNeverUploadedNorFetched() {
        // A file the server holds under the reserved marker name, at the top level.
        w.server->createFile(w.ana, std::nullopt, SyncEngine::rootMarkerName(), "del servidor");
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::error);
        // The error names the file and the reason, but no download request is made for it, as
        // downloads() shows below.
        QCOMPARE(w.state.message, u"No se pudo descargar \".ondrel-root\": el nombre está "
                                  u"reservado para el programa"_s);
        // The local marker keeps its own content and is not overwritten with the server's.
        QVERIFY(w.read(SyncEngine::rootMarkerName()) != QByteArray("del servidor"));
        // The local marker was never uploaded either.
        QCOMPARE(initiates(), 0);
        QCOMPARE(downloads(), 0);
    }

    // ---- deletions need proof

    void aFileFetchedWhileThePushRunsIsNeverDeleted() {
        // Downloaded by the first start. Deleting it locally later gives the push one genuine
        // deletion to send.
        w.server->createFile(w.ana, std::nullopt, u"viejo.txt"_s, "viejo");
        auto e = started();
        // Created after the start, so the local folder has no copy yet. Its uuid is kept for
        // ensureLocal.
        const QString nuevo = w.server->createFile(w.ana, std::nullopt, u"nuevo.txt"_s, "nuevo")
                                  .value(u"uuid"_s)
                                  .toString();
        QVERIFY(QFile::remove(w.at(u"viejo.txt"_s)));
        w.write(u"local.txt"_s, "local");
        // The push waits on the upload of local.txt, after its walk, while the file is opened.
        devserver::Fault slow;
        // The initiate request is held for 1.5 s, keeping the push suspended after its walk of the
        // folder.
        slow.delayMs = 1500;
        w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, slow);
        w.server->clearRequests();
        Background push;
        // The push runs in the background. The test goes on while it waits on the delayed
        // initiate.
        push.run(e->_push());
        // Once an initiate has been requested, the push has finished walking the folder, and
        // nuevo.txt was absent from that walk.
        QTRY_VERIFY(initiates() > 0);
        // While the push is still suspended, nuevo.txt is fetched on demand, and the call returns
        // its local path.
        QCOMPARE(wait(e->ensureLocal(nuevo, u"nuevo.txt"_s)),
                 std::optional<QString>(w.at(u"nuevo.txt"_s)));
        // This proves the fetch finished while the push was still running, so the two really
        // overlapped.
        QVERIFY(!push.done);
        QTRY_VERIFY(push.done);

        QCOMPARE(w.serverFiles(), (Files{{u"local.txt"_s, "local"}, {u"nuevo.txt"_s, "nuevo"}}));
        // Only viejo.txt is deleted. The push must not treat nuevo.txt, which its walk never saw,
        // as a local deletion.
        QCOMPARE(deletes(), 1); // viejo.txt only
        QCOMPARE(w.read(u"nuevo.txt"_s), QByteArray("nuevo"));
        // The fetched file is also in the records, so later passes know it.
        QVERIFY(w.recorded(u"nuevo.txt"_s));
    }

    void deletionsMadeWhileClosedStayDeleted() {
        for (int i = 0; i < 6; ++i)
            w.write(u"Docs/f%1.txt"_s.arg(i), QByteArray::number(i));
        {
            // The six files are uploaded after the pull. The events those uploads create come
            // after the saved cursor, as the next check confirms.
            auto e = started(); // uploads them after its pull: the saved cursor is behind
            wait(e->stop());
        }
        QCOMPARE(w.serverFiles().size(), 6);
        QVERIFY(w.manifestFile().cursor < w.lastEventId());
        // Deleted while no engine is running.
        QVERIFY(QFile::remove(w.at(u"Docs/f1.txt"_s)));
        QVERIFY(QFile::remove(w.at(u"Docs/f4.txt"_s)));
        w.server->clearRequests();

        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        // The next start replays the creation events of the deleted files without downloading them
        // back.
        QCOMPARE(downloads(), 0);
        // The two deletions are sent instead, leaving four files on each side.
        QCOMPARE(deletes(), 2);
        QVERIFY(!w.exists(u"Docs/f1.txt"_s));
        QVERIFY(!w.exists(u"Docs/f4.txt"_s));
        QCOMPARE(w.serverFiles(), w.localFiles());
        QCOMPARE(w.serverFiles().size(), 4);
    }

    // Rows built from the threshold the test expects. Deletions are held when there are more than
    // 50 of them. They are also held when there are more than 20 records and the deletions exceed
    // a fifth of them. For example, 7 of 30 exceeds 30/5 = 6 and is held, while exactly 6 is not.
    // 51 of 260 is under a fifth but over 50, so it is held. With 20 records, 10 deletions go
    // through.
    void tooManyDeletionsAreHeldBack_data() {
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("deleted");
        QTest::addColumn<bool>("held");
        QTest::newRow("more than fifty") << 260 << 51 << true;
        QTest::newRow("more than a fifth") << 30 << 7 << true;
        QTest::newRow("a fifth") << 30 << 6 << false;
        QTest::newRow("twenty records or fewer") << 20 << 10 << false;
    }
    void tooManyDeletionsAreHeldBack() {
        QFETCH(int, records);
        QFETCH(int, deleted);
        QFETCH(bool, held);
        for (int i = 0; i < records; ++i)
            w.server->createFile(w.ana, std::nullopt, u"f%1.txt"_s.arg(i), QByteArray::number(i));
        // The first start downloads every file and records it.
        auto e = started();
        QCOMPARE(w.localFiles().size(), records);
        for (int i = 0; i < deleted; ++i)
            QVERIFY(QFile::remove(w.at(u"f%1.txt"_s.arg(i))));
        // A new file shows that holding the deletions does not stop the upload in the same push.
        w.write(u"nuevo.txt"_s, "nuevo"); // the rest of the push goes on
        w.server->clearRequests();
        // Only the push runs. There is no pull that might bring the deleted files back before the
        // check.
        wait(e->_push());

        QCOMPARE(w.serverFiles().value(u"nuevo.txt"_s), QByteArray("nuevo"));
        if (held) {
            // While held, the server keeps every file plus nuevo.txt.
            QCOMPARE(deletes(), 0);
            QCOMPARE(w.serverFiles().size(), records + 1);
            QCOMPARE(w.state.status, SyncStatus::error);
            // The message begins with the number of files that would have been deleted.
            QVERIFY2(w.state.message.startsWith(
                         u"Se iban a eliminar %1 archivos del servidor. "_s.arg(deleted)),
                     qPrintable(w.state.message));
            // The count is exposed both in the reported state and by the engine itself.
            QCOMPARE(w.state.heldDeletions, deleted);
            QCOMPARE(e->heldDeletions(), deleted);
            // The deleted files stay in the records, with nuevo.txt added, so a later pass can
            // still confirm or restore them.
            QCOMPARE(w.recordedFiles().size(), records + 1);
        } else {
            // Below the thresholds, each deletion is sent at once.
            QCOMPARE(deletes(), deleted);
            QCOMPARE(w.serverFiles().size(), records - deleted + 1);
            QCOMPARE(w.state.status, SyncStatus::synced);
            QCOMPARE(w.state.heldDeletions, 0);
        }
    }

    void heldDeletionsAreConfirmedOrRestored_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("confirmed") << true;
        QTest::newRow("restored") << false;
    }
    void heldDeletionsAreConfirmedOrRestored() {
        QFETCH(bool, confirm);
        // 10 deletions out of 30 records exceed a fifth, so the push holds them.
        for (int i = 0; i < 30; ++i)
            w.server->createFile(w.ana, std::nullopt, u"f%1.txt"_s.arg(i), QByteArray::number(i));
        auto e = started();
        const Files all = w.serverFiles();
        for (int i = 0; i < 10; ++i)
            QVERIFY(QFile::remove(w.at(u"f%1.txt"_s.arg(i))));
        wait(e->_push());
        QCOMPARE(w.state.heldDeletions, 10);
        // A later pass holds them still, and the pull brings none of them back.
        wait(e->syncNow());
        QCOMPARE(w.state.heldDeletions, 10);
        QCOMPARE(deletes(), 0);
        QCOMPARE(w.localFiles().size(), 20);
        w.server->clearRequests();

        if (confirm) {
            // Confirming sends the ten deletions, and the records shrink to match.
            wait(e->confirmDeletions());
            QCOMPARE(deletes(), 10);
            QCOMPARE(w.serverFiles().size(), 20);
            QCOMPARE(w.localFiles(), w.serverFiles());
            QCOMPARE(w.recordedFiles().size(), 20);
        } else {
            // Restoring downloads the ten files back and deletes nothing, so both sides match the
            // snapshot taken after the first start.
            wait(e->restoreDeletions());
            QCOMPARE(deletes(), 0);
            QCOMPARE(downloads(), 10);
            QCOMPARE(w.localFiles(), all);
            QCOMPARE(w.serverFiles(), all);
        }
        QCOMPARE(w.state.heldDeletions, 0);
        QCOMPARE(e->heldDeletions(), 0);
        QCOMPARE(w.state.status, SyncStatus::synced);
        // Neither confirming nor restoring uploads anything.
        QCOMPARE(initiates(), 0);
    }

    // ---- one bad file never stops the rest

    void oneBadFileNeverStopsTheRest_data() {
        QTest::addColumn<QByteArray>("badName"); // as the file system holds it
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("retriedWhenChanged");
        // A name of three spaces. It is written locally but refused by the server when the upload
        // is initiated.
        QTest::newRow("name the server refuses")
            << QByteArray("   ") << u"El nombre es obligatorio"_s << true;
        // A Latin-1 byte that is not valid UTF-8. For this row the expected initiate counts never
        // rise, since no upload request is ever made for it.
        QTest::newRow("name that is not UTF-8")
            << QByteArray("caf\xe9.txt") << u"el nombre no es UTF-8 válido"_s << false;
    }
    void oneBadFileNeverStopsTheRest() {
        QFETCH(QByteArray, badName);
        QFETCH(QString, error);
        QFETCH(bool, retriedWhenChanged);
        // Deleted locally below, to show that deletions still go out next to the bad file.
        w.server->createFile(w.ana, std::nullopt, u"borrar.txt"_s, "b");
        auto e = started();
        QVERIFY(QFile::remove(w.at(u"borrar.txt"_s)));
        w.write(u"a.txt"_s, "a");
        w.write(u"z.txt"_s, "z");
        // The path is built from raw bytes, so the name reaches the file system exactly as given,
        // without a QString conversion.
        const QByteArray badPath = QFile::encodeName(w.root) + '/' + badName;
        auto writeBad = [&](const QByteArray& content) {
            // O_TRUNC lets a later call rewrite the file with different content and size, which is
            // how the test marks it as changed.
            const int fd = ::open(badPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, content.constData(), size_t(content.size())),
                     ssize_t(content.size()));
            ::close(fd);
        };
        writeBad("malo");
        // The spy is attached before the push, so the error entry for the bad file is captured.
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        w.server->clearRequests();
        wait(e->_push());

        // Both good files are uploaded, and the one deletion is sent, despite the bad file.
        QCOMPARE(w.serverFiles(), (Files{{u"a.txt"_s, "a"}, {u"z.txt"_s, "z"}}));
        QCOMPARE(deletes(), 1);
        QCOMPARE(w.state.status, SyncStatus::error);
        const QString name = QFile::decodeName(badName);
        // The message names the file in decoded form, together with the reason.
        QCOMPARE(w.state.message, u"No se pudo subir \"%1\": %2"_s.arg(name, error));
        bool listed = false;
        // The failure must also appear in the activity stream as an error entry with the same path
        // and reason.
        for (const auto& args : activity) {
            const auto item = args.at(0).value<SyncActivity>();
            listed |=
                item.kind == SyncActivity::Kind::error && item.path == name && item.detail == error;
        }
        QVERIFY(listed);

        // Unchanged: tried once more at the next pass, then left alone (still named).
        const int first = initiates();
        wait(e->_push());
        const int tried = initiates();
        QCOMPARE(tried, first + (retriedWhenChanged ? 1 : 0));
        wait(e->_push());
        QCOMPARE(initiates(), tried);
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY(w.state.message.contains(name));

        // Changed: tried again at once.
        writeBad("malo, pero más largo");
        wait(e->_push());
        QCOMPARE(initiates(), tried + (retriedWhenChanged ? 1 : 0));
        QCOMPARE(w.state.status, SyncStatus::error);
    }

    void aRefusedFileIsTriedAgainAfterItsWait() {
        SyncEngine::Timing timing = quiet();
        // The wait after a refusal is shortened to 300 ms. The trace runs: first try, second try
        // at the next pass, then skipped until the wait runs out, tried again after 400 ms, then
        // skipped again because the wait has doubled to 600 ms.
        timing.refusedFirst = std::chrono::milliseconds(300);
        auto e = started(timing);
        // The same three-space name the server refuses.
        w.write(u"   "_s, "malo");
        wait(e->_push());
        QCOMPARE(initiates(), 1);
        wait(e->_push());
        QCOMPARE(initiates(), 2); // a second chance at the next pass
        wait(e->_push());
        QCOMPARE(initiates(), 2); // then it waits
        // Longer than the 300 ms wait, shorter than the doubled 600 ms.
        QTest::qWait(400);
        wait(e->_push());
        QCOMPARE(initiates(), 3); // its wait is over
        wait(e->_push());
        QCOMPARE(initiates(), 3); // and it waits twice as long now
    }

    void serverNamesThatCannotBeWrittenHereAreListed() {
        w.server->createFile(w.ana, std::nullopt, u"bueno.txt"_s, "b");
        // A server name with a backslash, which this test expects cannot be written locally.
        w.server->createFile(w.ana, std::nullopt, u"a\\b.txt"_s, "x");
        auto e = engine();
        // The spy is attached before start, so the first pass's error entry is captured.
        QSignalSpy items(e.get(), &SyncEngine::activity);
        wait(e->start());
        // The valid file is still downloaded.
        QCOMPARE(w.read(u"bueno.txt"_s), QByteArray("b"));
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.state.message,
                 u"No se pudo descargar \"a\\b.txt\": el nombre no es válido en este equipo"_s);
        bool listed = false;
        for (const auto& args : items) {
            const auto item = args.at(0).value<SyncActivity>();
            listed |= item.kind == SyncActivity::Kind::error && item.path == u"a\\b.txt"_s;
        }
        QVERIFY(listed);
    }

    // The refused upload happens during the first pass. The error must still be the state once
    // start returns, not replaced by a synced status.
    void aFirstPassErrorStaysVisibleAfterStart() {
        // A three-space name, refused by the server.
        w.write(u"   "_s, "malo");
        w.write(u"bueno.txt"_s, "b");
        auto e = started();
        // Only the good file reached the server.
        QCOMPARE(w.serverFiles(), (Files{{u"bueno.txt"_s, "b"}}));
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.state.message, u"No se pudo subir \"   \": El nombre es obligatorio"_s);
    }

    // ---- the pull survives faults

    void aFailedDownloadIsFetchedAgain_data() {
        // A status of 0 with cutShort set means the reply is truncated instead of being answered
        // with an error code.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("cutShort");
        QTest::newRow("server unavailable") << 503 << false;
        QTest::newRow("server error") << 500 << false;
        QTest::newRow("reply cut short") << 0 << true;
    }
    void aFailedDownloadIsFetchedAgain() {
        QFETCH(int, status);
        QFETCH(bool, cutShort);
        w.server->createFile(w.ana, std::nullopt, u"a.txt"_s, "primero");
        const QString b =
            w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, pattern(200000, 'b'))
                .value(u"uuid"_s)
                .toString();
        w.server->createFile(w.ana, std::nullopt, u"c.txt"_s, "tercero");
        // The fault is set only on b.txt's download URL. The other downloads are served, in
        // whatever order they run.
        devserver::Fault fault; // b.txt (the downloads may be under way side by side)
        fault.status = status;
        fault.cutShort = cutShort;
        w.server->injectFault("GET", u"/api/v1/sync/download/"_s + b, fault);
        // The id of the first event, the creation of a.txt. The cursor must stop there, because
        // the event after it failed.
        const qint64 first = w.server->events().first().toObject().value(u"id"_s).toInteger();

        auto e = started();
        // A pass with one failed download ends in error and never reports the folder as synced.
        QCOMPARE(w.state.status, SyncStatus::error); // never "Sincronizado"
        QCOMPARE(w.read(u"a.txt"_s), QByteArray("primero"));
        QVERIFY(!w.exists(u"b.txt"_s));
        QCOMPARE(w.manifestFile().cursor, first); // kept before the event that failed
        // The failed or truncated download leaves no temporary file behind in the folder.
        QCOMPARE(leftovers(w.root), QStringList());

        // The next pass fetches b.txt from the kept cursor and moves the cursor to the last event.
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), w.serverFiles());
        QCOMPARE(w.manifestFile().cursor, w.lastEventId());
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(deletes(), 0);
    }

    // A fresh manifest over a folder that already holds the latest versions: the feed is read
    // from its start, and neither a conflict copy nor a download per version comes of it.
    void aReplayedFeedOverSyncedFilesMakesNoConflict_data() {
        // Folders created between the file's first version and its last push those versions apart
        // in the feed. With 3 they stay on one page. With 500 they fall on two pages, where one
        // download is expected.
        QTest::addColumn<int>("between");   // folders created between the first and last version
        QTest::addColumn<int>("downloads"); // of the file
        QTest::newRow("every version on one page") << 3 << 0;
        QTest::newRow("versions on two pages") << 500 << 1;
    }
    void aReplayedFeedOverSyncedFilesMakesNoConflict() {
        QFETCH(int, between);
        QFETCH(int, downloads);
        const QString uuid = w.server->createFile(w.ana, std::nullopt, u"doc.txt"_s, "versión 1")
                                 .value(u"uuid"_s)
                                 .toString();
        for (int i = 0; i < between; ++i)
            w.server->createFolder(w.ana, u"c%1"_s.arg(i), std::nullopt);
        w.server->updateFile(w.ana, uuid, "versión 2");
        w.server->updateFile(w.ana, uuid, "versión 3");
        // The folder already holds the latest content, but the manifest is fresh, so the whole
        // feed is replayed over it.
        w.write(u"doc.txt"_s, "versión 3"); // as the last run left it
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.read(u"doc.txt"_s), QByteArray("versión 3"));
        // `this->` is needed because the fetched local `downloads` hides the member function.
        QCOMPARE(this->downloads(), downloads);
        QCOMPARE(initiates(), 0);
        // A single local file means no conflict copy was made.
        QCOMPARE(w.localFiles().size(), 1); // no conflict copy
        // The existing local file is linked to the server file's uuid.
        QCOMPARE(w.recorded(u"doc.txt"_s)->uuid, uuid);
        QCOMPARE(leftovers(w.root), QStringList());
    }

    void aFileDeletedAfterItsEventIsNotWaitedFor() {
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, u"a.txt"_s, "a").value(u"uuid"_s).toString();
        w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, "b");
        // The file is deleted before any engine starts, so the feed holds both its creation and
        // its deletion.
        w.server->deleteFile(w.ana, uuid);
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.localFiles(), (Files{{u"b.txt"_s, "b"}}));
        // Only b.txt is downloaded. a.txt is not fetched just to be deleted, and the cursor still
        // reaches the last event.
        QCOMPARE(downloads(), 1); // a.txt is not fetched only to be deleted
        QCOMPARE(w.manifestFile().cursor, w.lastEventId());
    }

    void aStartThatFailsForWantOfTheServerIsRetried_data() {
        QTest::addColumn<QString>("path");
        // A status of 0 is turned into a dropped connection or a truncated reply, as set below.
        QTest::addColumn<int>("status"); // 0: the connection is dropped, or cut short
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("retried");
        QTest::newRow("registration, connection dropped")
            << u"/api/v1/sync/devices"_s << 0 << 3 << true;
        QTest::newRow("folder tree, reply cut short")
            << u"/api/v1/folders/tree"_s << 0 << 2 << true;
        QTest::newRow("download of the pull, server error")
            << u"/api/v1/sync/download/*"_s << 503 << 2 << true;
        // A 422 on registration is a refusal, not a failure to reach the server, so this row
        // expects no automatic retry.
        QTest::newRow("registration refused") << u"/api/v1/sync/devices"_s << 422 << 1 << false;
    }
    void aStartThatFailsForWantOfTheServerIsRetried() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(int, failures);
        QFETCH(bool, retried);
        w.server->createFile(w.ana, std::nullopt, u"a.txt"_s, "a");
        devserver::Fault fault;
        fault.status = status;
        // A request that changes something is dropped after it is served; a reading one is
        // cut short (a dropped one the network layer may send again by itself).
        fault.dropAfterServing = status == 0 && path.endsWith(u"devices"_s);
        fault.cutShort = status == 0 && !path.endsWith(u"devices"_s);
        // The first `failures` matching requests fail, and the ones after them are served
        // normally.
        fault.times = failures;
        w.server->injectFault("*", path, fault);
        SyncEngine::Timing timing = quiet();
        // Retries start after 20 ms and the wait never grows past 80 ms, so recovery comes quickly
        // enough for QTRY_COMPARE.
        timing.retryFirst = std::chrono::milliseconds(20);
        timing.retryMax = std::chrono::milliseconds(80);
        auto e = started(timing);
        // started() returns after the first attempt, so the status seen here is the error from
        // that attempt.
        QCOMPARE(w.state.status, SyncStatus::error);
        if (retried) {
            QTRY_COMPARE(w.state.status, SyncStatus::synced);
            QCOMPARE(w.read(u"a.txt"_s), QByteArray("a"));
            // One registration per start: the failed ones and the last.
            QCOMPARE(w.requests("POST", u"/api/v1/sync/devices"_s), failures + 1);
        } else {
            // 300 ms is fifteen times the first retry wait, more than enough time for a retry to
            // have shown up.
            QTest::qWait(300); // many times the first wait: no retry came
            QCOMPARE(w.state.status, SyncStatus::error);
            QCOMPARE(w.requests("POST", u"/api/v1/sync/devices"_s), 1);
            // "Reintentar" still goes at once.
            wait(e->start());
            QCOMPARE(w.state.status, SyncStatus::synced);
        }
    }

    void aStopEndsTheRetries() {
        devserver::Fault fault;
        fault.dropAfterServing = true;
        // Registration fails on every attempt here, so retries keep coming every 20 ms until the
        // stop.
        fault.times = -1;
        w.server->injectFault("POST", u"/api/v1/sync/devices"_s, fault);
        SyncEngine::Timing timing = quiet();
        timing.retryFirst = std::chrono::milliseconds(20);
        // The maximum equals the first wait, so retries never space out while the test waits for
        // three of them.
        timing.retryMax = std::chrono::milliseconds(20);
        auto e = started(timing);
        // Proof that retries were happening before the stop.
        QTRY_VERIFY(w.requests("POST", u"/api/v1/sync/devices"_s) >= 3);
        wait(e->stop());
        // A request sent before the stop may still reach the server (the network layer may
        // even send it twice); none is sent after.
        QTest::qWait(500);
        // Counted after a settling delay, so late requests sent before the stop are already
        // included.
        const int tried = w.requests("POST", u"/api/v1/sync/devices"_s);
        QTest::qWait(500);
        QCOMPARE(w.requests("POST", u"/api/v1/sync/devices"_s), tried);
        // After a stop the status is disconnected, not the last error.
        QCOMPARE(w.state.status, SyncStatus::disconnected);
    }

    void aLongFeedIsSavedAsItGoes() {
        // 160 files make 160 events. The event at index 99 is the hundredth.
        for (int i = 0; i < 160; ++i)
            w.server->createFile(w.ana, std::nullopt, u"f%1.txt"_s.arg(i), QByteArray::number(i));
        const qint64 hundredth = w.server->events().at(99).toObject().value(u"id"_s).toInteger();
        devserver::Fault pass;
        // The first 120 downloads are served. The hang fault then takes over for the next one.
        pass.times = 120;
        w.server->injectFault("GET", u"/api/v1/sync/download/*"_s, pass);
        devserver::Fault hang; // the 121st download never answers: the run ends there
        hang.hang = true;
        w.server->injectFault("GET", u"/api/v1/sync/download/*"_s, hang);
        auto e = engine();
        // With one transfer at a time, downloads happen strictly in feed order, so exactly 121
        // requests are made before the run stalls.
        e->parallelTransfers = 1; // one after the other: the run ends at the 121st
        Background run;
        // start never finishes because of the hang, so it runs in the background.
        run.run(e->start());
        // Up to two minutes are allowed for 121 downloads made one after another.
        QTRY_COMPARE_WITH_TIMEOUT(downloads(), 121, 120000);
        // 120 files were fetched, yet the saved manifest holds the cursor and records as of the
        // hundredth event. What came after it was not saved before the run stalled.
        QCOMPARE(w.manifestFile().cursor, hundredth);
        QCOMPARE(w.manifestFile().files.size(), size_t(100));
        // The engine is destroyed while its download is still hanging.
        e.reset();
    }

    void aFolderRenameAppliedBeforeACrashCountsAsDone() {
        const qint64 informes =
            w.server->createFolder(w.ana, u"Informes"_s, std::nullopt).value(u"id"_s).toInteger();
        for (int i = 0; i < 3; ++i)
            w.server->createFile(w.ana, informes, u"f%1.txt"_s.arg(i), QByteArray::number(i));
        {
            // The first run downloads the three files under Informes and records them.
            auto e = started();
            wait(e->stop());
        }
        // Renamed on the server; the last run moved the folder here and ended before it
        // saved its records.
        w.server->renameFolder(w.bruno, informes, u"Cuentas"_s);
        // The local folder already has the new name, while the records still list the old paths,
        // as the next check confirms.
        QVERIFY(QDir().rename(w.at(u"Informes"_s), w.at(u"Cuentas"_s)));
        QVERIFY(w.recorded(u"Informes/f0.txt"_s));
        w.server->clearRequests();
        // A start that must count the local move as the server's rename already applied.
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(initiates(), 0);
        QCOMPARE(deletes(), 0);
        // Nothing is uploaded, deleted or downloaded, and the records now use the new path only.
        QCOMPARE(downloads(), 0);
        QCOMPARE(w.serverFiles(), w.localFiles());
        QCOMPARE(w.serverFiles().size(), 3);
        QVERIFY(w.recorded(u"Cuentas/f0.txt"_s));
        QVERIFY(!w.recorded(u"Informes/f0.txt"_s));
    }

    // ---- renames made here

    void aRenameInPlaceIsSentAsARename_data() {
        // A folder rename and a file rename, each made both while the engine runs and while it is
        // stopped.
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("whileStopped");
        QTest::newRow("folder, while running") << true << false;
        QTest::newRow("folder, while stopped") << true << true;
        QTest::newRow("file, while running") << false << false;
        QTest::newRow("file, while stopped") << false << true;
    }
    void aRenameInPlaceIsSentAsARename() {
        QFETCH(bool, folder);
        QFETCH(bool, whileStopped);
        const qint64 informes =
            w.server->createFolder(w.ana, u"Informes"_s, std::nullopt).value(u"id"_s).toInteger();
        const qint64 y2024 =
            w.server->createFolder(w.ana, u"2024"_s, informes).value(u"id"_s).toInteger();
        // f0 to f7 go into Informes, and f8 and f9 into Informes/2024. Every file name is unique,
        // so the map below can key by name alone.
        for (int i = 0; i < 10; ++i)
            w.server->createFile(w.ana, i < 8 ? informes : y2024, u"f%1.txt"_s.arg(i),
                                 QByteArray::number(i * 7));
        // Each file's uuid before the rename, compared after it to show the server moved the files
        // instead of recreating them.
        QHash<QString, QString> uuids; // file name -> uuid
        for (const auto& v : w.server->files())
            uuids.insert(v.toObject().value(u"name"_s).toString(),
                         v.toObject().value(u"uuid"_s).toString());
        auto e = started();
        QCOMPARE(w.localFiles().size(), 10);
        auto rename = [&] {
            if (folder)
                QVERIFY(QDir().rename(w.at(u"Informes"_s), w.at(u"Cuentas"_s)));
            else
                QVERIFY(QDir().rename(w.at(u"Informes/f3.txt"_s), w.at(u"Informes/tres.txt"_s)));
        };
        // While stopped, the engine is destroyed before the rename, so the next start has to find
        // it from the saved state. While running, only a push runs.
        if (whileStopped) {
            wait(e->stop());
            e.reset();
            rename();
            w.server->clearRequests();
            e = started();
        } else {
            rename();
            w.server->clearRequests();
            wait(e->_push());
        }
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(initiates(), 0);
        QCOMPARE(deletes(), 0);
        QCOMPARE(w.serverFiles(), w.localFiles());
        if (folder) {
            // One PATCH on the folder's id. The folder, its subfolder and the files keep their ids
            // and uuids under the new name.
            QCOMPARE(w.requests("PATCH", u"/api/v1/folders/%1"_s.arg(informes)), 1);
            QCOMPARE(w.folderId(u"Cuentas"_s), informes);
            QCOMPARE(w.folderId(u"Cuentas/2024"_s), y2024);
            QCOMPARE(w.uuidOf(u"Cuentas/f3.txt"_s), uuids.value(u"f3.txt"_s));
            QCOMPARE(w.uuidOf(u"Cuentas/2024/f9.txt"_s), uuids.value(u"f9.txt"_s));
            QVERIFY(!w.exists(u"Informes"_s));
            QVERIFY(w.recorded(u"Cuentas/2024/f9.txt"_s));
            QVERIFY(w.recordedFolders().contains(u"Cuentas/2024"_s));
        } else {
            // One PATCH for the file, which keeps its uuid under the new name.
            QCOMPARE(w.requests("PATCH", u"/api/v1/files/"_s), 1);
            QCOMPARE(w.uuidOf(u"Informes/tres.txt"_s), uuids.value(u"f3.txt"_s));
            QVERIFY(w.recorded(u"Informes/tres.txt"_s));
            QVERIFY(!w.recorded(u"Informes/f3.txt"_s));
        }
        // The server's own record of the rename changes nothing here.
        w.server->clearRequests();
        wait(e->syncNow());
        QCOMPARE(downloads(), 0);
        QCOMPARE(initiates(), 0);
        QCOMPARE(w.serverFiles(), w.localFiles());
    }

    void aMoveAcrossFoldersDeletesOnlyAfterTheUpload() {
        const qint64 a =
            w.server->createFolder(w.ana, u"A"_s, std::nullopt).value(u"id"_s).toInteger();
        // Folder B exists on both sides, so the move needs no folder creation.
        w.server->createFolder(w.ana, u"B"_s, std::nullopt);
        w.server->createFile(w.ana, a, u"x.txt"_s, "equis");
        auto e = started();
        // The file is moved locally from A to B.
        QVERIFY(QDir().rename(w.at(u"A/x.txt"_s), w.at(u"B/x.txt"_s)));
        devserver::Fault refused;
        refused.status = 500;
        // Uploading the moved file fails with a server error on this push.
        w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, refused);
        w.server->clearRequests();
        wait(e->_push());
        QCOMPARE(initiates(), 1);
        // Until the upload succeeds, the copy on the server under A/x.txt is the only other one,
        // so it is not deleted.
        QCOMPARE(deletes(), 0); // its only other copy is the server's
        QCOMPARE(w.serverFiles(), (Files{{u"A/x.txt"_s, "equis"}}));
        QCOMPARE(w.state.status, SyncStatus::error);

        // Next push: the upload succeeds and only then is the old path deleted.
        wait(e->_push()); // the upload is tried again, then the deletion goes
        QCOMPARE(w.serverFiles(), (Files{{u"B/x.txt"_s, "equis"}}));
        QCOMPARE(deletes(), 1);
        QCOMPARE(w.state.status, SyncStatus::synced);
    }

    // ---- hashes kept across runs

    void aRestartReadsNoUnchangedFile_data() {
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("files uploaded from here") << true;
        QTest::newRow("files downloaded here") << false;
    }
    void aRestartReadsNoUnchangedFile() {
        QFETCH(bool, uploaded);
        qint64 total = 0;
        for (int i = 0; i < 5; ++i) {
            // Sizes run from 1000 to 1004 bytes, each with its own seed.
            const QByteArray content = pattern(1000 + i, char('a' + i));
            total += content.size();
            if (uploaded) {
                w.write(u"Docs/f%1.bin"_s.arg(i), content);
                // Written an hour ago: a hash taken now is one to keep.
                QFile f(w.at(u"Docs/f%1.bin"_s.arg(i)));
                QVERIFY(f.open(QIODevice::ReadWrite));
                QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                      QFileDevice::FileModificationTime));
            } else {
                w.server->createFile(w.ana, std::nullopt, u"f%1.bin"_s.arg(i), content);
            }
        }
        {
            auto e = started();
            QCOMPARE(w.localFiles(), w.serverFiles());
            wait(e->stop());
        }
        // A running total of the bytes hashed. Only differences taken around a start are compared.
        const qint64 before = sync::bytesHashedTotal();
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        // A restart hashes nothing when no file has changed.
        QCOMPARE(sync::bytesHashedTotal() - before, 0);

        // A file changed meanwhile is read, and only that one.
        wait(e->stop());
        e.reset();
        const QString changed = uploaded ? u"Docs/f2.bin"_s : u"f2.bin"_s;
        // Rewritten while no engine runs, so only this file differs from its record.
        w.write(changed, "otro contenido");
        const qint64 again = sync::bytesHashedTotal();
        e = started();
        // Only the changed file is read: "otro contenido" is 14 bytes, and that is the whole
        // increase.
        QCOMPARE(sync::bytesHashedTotal() - again, qint64(QByteArray("otro contenido").size()));
        QCOMPARE(w.serverFiles().value(changed), QByteArray("otro contenido"));
        // Checks that the content actually written above was not empty.
        QVERIFY(total > 0);
    }

    // ---- leftovers of a crash

    void staleTemporariesAreRemovedAtStart() {
        // Names in the engine's temporary pattern, one at the top level and one in a subfolder.
        const QStringList stale{u".ondrel-ab12CD34.tmp"_s, u"Docs/.ondrel-00000000.tmp"_s};
        for (const QString& rel : stale) {
            w.write(rel, pattern(4096, 't'));
            QFile f(w.at(rel));
            // Backdated by an hour, so neither counts as a file still being written.
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                  QFileDevice::FileModificationTime));
        }
        // A user's file with a .tmp extension, which must survive the start.
        w.write(u"notas.tmp"_s, "del usuario"); // not the engine's
        auto e = started();
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(leftovers(w.root), QStringList());
        QCOMPARE(w.read(u"notas.tmp"_s), QByteArray("del usuario"));
        // The stale temporaries are removed, not uploaded.
        QCOMPARE(initiates(), 0);
    }
};

// Runs the tests under a QCoreApplication, with no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSyncSafety)
#include "test_sync_safety.moc"
