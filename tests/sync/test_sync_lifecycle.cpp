// The engine's life against the in-process reference server and the real directory watcher:
// start, stop, pause, resume, syncNow, the timers, passes that never overlap, a missing root.

#include "sync_engine/server/transfer_slots.h"
#include "sync_world.h"

#include "logger.h"

#include <QSignalSpy>
#include <QTimer>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

// Every state update the engine makes, in order (changes of `pending` left out).
class StateLog : public QObject {
public:
    explicit StateLog(SyncState* state) : _state(state), _pending(state->pending) {
        connect(state, &SyncState::changed, this, [this] {
            if (_state->pending != _pending)
                _pending = _state->pending;
            else
                seen.append(_state->status);
        });
    }
    QList<SyncStatus> seen;

private:
    SyncState* _state;
    qint64 _pending;
};

// Runs a task to its end in the background (the test goes on meanwhile).
struct Background {
    bool done = false;
    QCoro::Task<> run(QCoro::Task<> task) {
        co_await std::move(task);
        done = true;
    }
};

QString logText() {
    QFile f(AppLog::file());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

class TestSyncLifecycle : public QObject {
    Q_OBJECT

    SyncWorld w;
    QTemporaryDir _home;

    int initiates() const { return w.requests("POST", u"/api/v1/files/upload/initiate"_s); }

private Q_SLOTS:
    void initTestCase() {
        qputenv("HOME", QFile::encodeName(_home.path()));
        AppLog::init();
    }
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    void startRegistersPullsPushesAndWatches() {
        w.server->createFile(w.ana, std::nullopt, u"del servidor.txt"_s, "s");
        w.write(u"local.txt"_s, "l");
        auto e = w.engine();
        // Long enough that the three events of the editor's save below fall inside it
        // even on a busy machine.
        e->setTiming(
            {std::chrono::hours(1), std::chrono::milliseconds(500), std::chrono::milliseconds(0)});
        StateLog states(&w.state);
        wait(e->start());
        QCOMPARE(states.seen,
                 // Never "synced" between the pull and the push of one pass.
                 (QList<SyncStatus>{SyncStatus::connecting, SyncStatus::syncing,
                                    SyncStatus::syncing, SyncStatus::synced, SyncStatus::synced}));
        const auto devices = w.server->requests("POST", u"/api/v1/sync/devices"_s);
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].body,
                 QByteArray("{\"device_uuid\":\"dispositivo-1\",\"name\":\"equipo-de-pruebas\","
                            "\"platform\":\"macos\",\"version\":null}"));
        QCOMPARE(w.localFiles(), w.serverFiles());
        QCOMPARE(w.localFiles().size(), 2);
        QVERIFY(logText().contains(
            u"  sync start OK: rootDir=%1, archivos en manifest=2\n"_s.arg(w.root)));

        // The watcher: a file saved the way editors do (temporary file, then a rename over
        // the original) is pushed once, a moment after the last event.
        w.server->clearRequests();
        w.write(u"informe.txt.swp"_s, "borrador");
        QVERIFY(QFile::rename(w.at(u"informe.txt.swp"_s), w.at(u"informe.txt"_s)));
        w.write(u"informe.txt"_s, "versión final");
        QTRY_COMPARE(w.serverFiles().value(u"informe.txt"_s), QByteArray("versión final"));
        QTest::qWait(200);
        QCOMPARE(initiates(), 1);
        QCOMPARE(w.state.status, SyncStatus::synced);

        states.seen.clear();
        wait(e->stop());
        QCOMPARE(states.seen, QList<SyncStatus>{SyncStatus::disconnected});
    }

    void startTwiceRunsOnce() {
        auto e = w.engine();
        Background first;
        first.run(e->start());
        wait(e->start()); // while the first one runs: returns at once
        QVERIFY(!first.done);
        QTRY_VERIFY(first.done);
        wait(e->start()); // after it succeeded
        QCOMPARE(w.requests("POST", u"/api/v1/sync/devices"_s), 1);
    }

    void aFailedStartCanBeStartedAgain() {
        devserver::Fault down;
        down.status = 503;
        down.body = "{\"message\":\"Servicio no disponible\"}";
        w.server->injectFault("POST", u"/api/v1/sync/devices"_s, down);
        w.write(u"a.txt"_s, "a");
        auto e = w.engine();
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.state.message, u"Servicio no disponible"_s);
        QVERIFY(!e->isRunning());
        QVERIFY(logText().contains(u"  sync start ERROR: Servicio no disponible\n"_s));
        QCOMPARE(w.requests("GET", u"/api/v1/"_s), 0); // nothing local was done
        QVERIFY(w.serverFiles().isEmpty());

        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::synced);
        QVERIFY(e->isRunning());
        QCOMPARE(w.serverFiles(), w.localFiles());
    }

    // An unmounted drive or a deleted sync folder is never taken for "every file deleted".
    void aMissingRootNeverEmptiesTheServer() {
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        w.server->createFile(w.ana, docs, u"a.txt"_s, "a");
        w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, "b");
        {
            auto e = w.engine();
            wait(e->start());
            wait(e->stop());
        }
        const Files onServer = w.serverFiles();
        const QByteArray manifest = w.manifestBytes();
        const QString unplugged = w.tmp->filePath(u"desconectada"_s);
        QVERIFY(QDir().rename(w.root, unplugged)); // the drive is unplugged
        w.server->clearRequests();

        auto e = w.engine();
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY(w.state.message.contains(w.root));
        QVERIFY(w.state.message.startsWith(u"No se encuentra la carpeta de sincronización"_s));
        QVERIFY(!QFileInfo::exists(w.root)); // not created again
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFiles(), onServer);
        QCOMPARE(w.manifestBytes(), manifest);

        // The drive is back: the next start goes through and loses nothing.
        QVERIFY(QDir().rename(unplugged, w.root));
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.serverFiles(), onServer);
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
    }

    void aMissingRootWhileRunningStopsThePasses() {
        w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, "b");
        auto e = w.engine();
        wait(e->start());
        QVERIFY(QDir(w.root).removeRecursively());
        w.server->clearRequests();
        QVERIFY_THROWS_EXCEPTION(std::exception, wait(e->syncNow()));
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY(w.state.message.contains(w.root));
        QVERIFY(!QFileInfo::exists(w.root));
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFiles().size(), 1);
    }

    void aFirstStartCreatesTheRoot() {
        QVERIFY(QDir(w.root).removeRecursively());
        w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, "b");
        auto e = w.engine();
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::synced);
        QCOMPARE(w.read(u"b.txt"_s), QByteArray("b"));
    }

    // Changing the sync folder is never taken for local deletions, and coming back finds the
    // first folder's records.
    void eachFolderKeepsItsOwnManifest() {
        const qint64 docs =
            w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        w.server->createFile(w.ana, docs, u"a.txt"_s, "a");
        w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, "b");
        {
            auto a = w.engine();
            wait(a->start());
            wait(a->stop());
        }
        const QByteArray manifestA = w.manifestBytes();
        const Files onServer = w.serverFiles();
        const QString other = w.tmp->filePath(u"Otra"_s);
        QDir().mkpath(other);
        w.server->clearRequests();
        {
            auto b = w.engine(other);
            wait(b->start());
            QCOMPARE(w.state.status, SyncStatus::synced);
            wait(b->stop());
        }
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFiles(), onServer);
        QCOMPARE(SyncWorld::filesBelow(other), onServer); // B received its own copies
        QCOMPARE(w.manifestBytes(), manifestA);
        QVERIFY(w.manifestPath(other) != w.manifestPath());

        w.server->clearRequests();
        auto again = w.engine();
        wait(again->start());
        QCOMPARE(again->manifest->files.size(), 2);
        QCOMPARE(initiates(), 0);
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.requests("GET", u"/api/v1/sync/download/"_s), 0);
    }

    void removingAnOfficeLockFileReportsTheDocument_data() {
        QTest::addColumn<QString>("lockFile");
        QTest::addColumn<QString>("document");
        QTest::newRow("Microsoft Office") << u"Docs/~$Informe.docx"_s << u"Informe.docx"_s;
        QTest::newRow("LibreOffice") << u"Docs/.~lock.Informe.odt#"_s << u"Informe.odt"_s;
    }
    void removingAnOfficeLockFileReportsTheDocument() {
        QFETCH(QString, lockFile);
        QFETCH(QString, document);
        auto e = w.engine();
        QStringList closed;
        e->onLockFileRemoved = [&](QString name) { closed.append(name); };
        wait(e->start());
        w.write(lockFile, "lock"); // created
        w.write(lockFile, "lock, changed");
        QTest::qWait(300);
        QCOMPARE(closed, QStringList());
        QVERIFY(QFile::remove(w.at(lockFile)));
        QTRY_COMPARE(closed, QStringList{document});
        QVERIFY(w.serverFiles().isEmpty()); // never uploaded
    }

    void pauseCancelsAScheduledPush() {
        auto e = w.engine();
        e->setTiming(
            {std::chrono::hours(1), std::chrono::milliseconds(400), std::chrono::milliseconds(0)});
        wait(e->start());
        w.server->clearRequests();
        w.write(u"a.txt"_s, "a");
        QTRY_VERIFY(w.state.status == SyncStatus::synced); // (watcher events queued meanwhile)
        QTest::qWait(100);                                 // the push is scheduled
        wait(e->pause());
        QCOMPARE(w.state.status, SyncStatus::paused);
        w.write(u"b.txt"_s, "b"); // not watched while paused
        QTest::qWait(900);
        QCOMPARE(w.server->requests().size(), 0);
        QCOMPARE(w.state.status, SyncStatus::paused);

        StateLog states(&w.state);
        wait(e->resume());
        QCOMPARE(states.seen, (QList<SyncStatus>{SyncStatus::connecting, SyncStatus::syncing,
                                                 SyncStatus::synced, SyncStatus::synced}));
        QCOMPARE(initiates(), 0); // resume itself pushes nothing
        w.write(u"c.txt"_s, "c");
        QTRY_COMPARE(w.serverFiles().size(), 3);
    }

    void syncNowWhilePausedRunsOnePassAndStaysPaused() {
        auto e = w.engine();
        wait(e->start());
        wait(e->pause());
        w.write(u"a.txt"_s, "a");
        StateLog states(&w.state);
        wait(e->syncNow());
        QCOMPARE(states.seen,
                 (QList<SyncStatus>{SyncStatus::syncing, SyncStatus::syncing, SyncStatus::syncing,
                                    SyncStatus::synced, SyncStatus::synced}));
        QCOMPARE(w.serverFiles(), w.localFiles());
        QVERIFY(e->isPaused());
        w.write(u"b.txt"_s, "b");
        QTest::qWait(400);
        QCOMPARE(w.serverFiles().size(), 1); // still paused: not watched
    }

    // A pass asked for while one runs is merged into one follow-up pass: nothing is
    // uploaded twice.
    void passesNeverOverlap() {
        auto e = w.engine();
        wait(e->start());
        w.write(u"a.txt"_s, "a");
        devserver::Fault slow;
        slow.delayMs = 300;
        slow.times = -1;
        w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, slow);
        w.server->clearRequests();
        Background one, two, three;
        one.run(e->syncNow());
        two.run(e->syncNow());
        three.run(e->syncNow());
        QTRY_VERIFY(one.done && two.done && three.done);
        QTest::qWait(300); // and the watcher's push of a.txt
        QCOMPARE(initiates(), 1);
        QCOMPARE(w.serverFiles(), w.localFiles());
        // The three calls were served by at most two passes.
        QVERIFY(w.requests("GET", u"/api/v1/sync/changes"_s) <= 2);
        QCOMPARE(w.state.status, SyncStatus::synced);
    }

    void stopEndsARunningPassAtASafePoint() {
        auto e = w.engine();
        wait(e->start());
        // More files than the transfers a pass runs at once (small ones share a place): twice
        // what the engine's four places hold.
        constexpr int count = 2 * 4 * sync::TransferSlots::lightPerPlace;
        for (int i = 0; i < count; ++i)
            w.write(u"f%1.txt"_s.arg(i), QByteArray::number(i));
        devserver::Fault slow;
        slow.delayMs = 150;
        slow.times = -1;
        w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, slow);
        w.server->clearRequests();
        StateLog states(&w.state);
        Background pass;
        pass.run(e->syncNow());
        QTRY_VERIFY(initiates() >= 1);
        wait(e->stop());
        QCOMPARE(states.seen.last(), SyncStatus::disconnected); // nothing comes after it
        const int requestsAtStop = int(w.server->requests().size());
        QTest::qWait(500);
        QCOMPARE(int(w.server->requests().size()), requestsAtStop);
        QVERIFY(initiates() < count);
        // What was uploaded is recorded, so a new engine finishes the rest without duplicates.
        const int uploaded = int(w.serverFiles().size());
        QCOMPARE(w.recordedFiles().size(), uploaded);
        e.reset();
        w.server->clearFaults();
        w.server->clearRequests();
        auto next = w.engine();
        wait(next->start());
        QCOMPARE(initiates(), count - uploaded);
        QCOMPARE(w.serverFiles(), w.localFiles());
    }

    void thePeriodicPassPullsAndPushesUntilStopped() {
        auto e = w.engine();
        e->setTiming(
            {std::chrono::milliseconds(150), std::chrono::hours(1), std::chrono::milliseconds(0)});
        wait(e->start());
        w.server->createFile(w.bruno, std::nullopt, u"de Bruno.txt"_s, "b");
        QTRY_COMPARE(w.read(u"de Bruno.txt"_s), QByteArray("b"));
        wait(e->stop());
        w.server->clearRequests();
        QTest::qWait(500);
        QCOMPARE(w.server->requests().size(), 0); // no timer fires after stop
    }

    void anEngineDestroyedMidPassHarmsNothing() {
        for (int i = 0; i < 5; ++i)
            w.write(u"f%1.txt"_s.arg(i), QByteArray::number(i));
        devserver::Fault slow;
        slow.delayMs = 100;
        slow.times = -1;
        w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, slow);
        auto e = w.engine();
        Background starting;
        starting.run(e->start());
        QTRY_VERIFY(initiates() >= 1);
        e.reset(); // the main window goes away without waiting
        // The start gives up quietly at its next step instead of waiting for ever.
        QTRY_VERIFY(starting.done);
        QTest::qWait(300);
        QCOMPARE(w.state.pending, 0);
        QCOMPARE(leftovers(w.root), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSyncLifecycle)
#include "test_sync_lifecycle.moc"
