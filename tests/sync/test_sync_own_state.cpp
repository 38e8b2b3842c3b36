// The engine's own files are read like anything from outside: a manifest damaged by a disk,
// a crash or a careless hand never makes a run touch anything outside the sync folder or
// delete a file on either side. Each case syncs a real folder with the in-process reference
// server, damages the manifest between two runs, and looks at the server, the folder and
// what lies beside it after.

#include "sync_world.h"

#include "sync_engine/local/path_rules.h"

#include <QSignalSpy>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

ManifestEntry entryOf(const QString& uuid, const QByteArray& content) {
    return ManifestEntry{sync::FileId(uuid), sync::ContentHash(hashOf(content)), content.size()};
}

} // namespace

class TestSyncOwnState : public QObject {
    Q_OBJECT

    SyncWorld w;
    QString _outside;    // beside the sync folder: never to be touched
    QString _outsideDir; // a folder beside it, with a file
    qint64 _docs = 0;
    QString _a, _b; // "Docs/a.txt", "b.txt"

    // Two files and a folder on the server, synced by a first run; a file and a folder beside
    // the sync folder that no run may touch.
    void syncedOnce() {
        _docs = w.server->createFolder(w.ana, u"Docs"_s, std::nullopt).value(u"id"_s).toInteger();
        _a = w.server->createFile(w.ana, _docs, u"a.txt"_s, "a").value(u"uuid"_s).toString();
        _b = w.server->createFile(w.ana, std::nullopt, u"b.txt"_s, "b").value(u"uuid"_s).toString();
        _outside = w.tmp->filePath(u"victim.txt"_s);
        _outsideDir = w.tmp->filePath(u"outside_dir"_s);
        QVERIFY(QDir().mkpath(_outsideDir));
        QFile victim(_outside);
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("victim");
        victim.close();
        QFile x(_outsideDir + u"/x.txt"_s);
        QVERIFY(x.open(QIODevice::WriteOnly));
        x.write("x");
        x.close();
        auto e = w.engine();
        wait(e->start());
        wait(e->stop());
        QCOMPARE(w.localFiles(), (Files{{u"Docs/a.txt"_s, "a"}, {u"b.txt"_s, "b"}}));
    }
    void outsideUntouched() {
        QFile victim(_outside);
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("victim"));
        QCOMPARE(SyncWorld::filesBelow(_outsideDir), (Files{{u"x.txt"_s, "x"}}));
    }
    void writeManifest(const QByteArray& bytes) {
        QFile f(w.manifestPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // Two runs, as two calls of the command-line program would make; the activity of both.
    QStringList twoRuns() {
        QStringList errors;
        for (int run = 0; run < 2; ++run) {
            auto e = w.engine();
            QSignalSpy activity(e.get(), &SyncEngine::activity);
            wait(e->start());
            wait(e->stop());
            errors += activityLines(activity);
        }
        return errors;
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // A manifest that is not one is moved aside, kept, and said; the next pass finds the
    // files as a first sync does, which deletes nothing on either side: a file deleted here
    // comes back, and one deleted on the server since is sent up again.
    void aDamagedManifestIsSetAside_data() {
        QTest::addColumn<QByteArray>("damage");
        QTest::newRow("truncated") << QByteArray("{\"cursor\":12,\"files\":{\"Docs/a.txt\":{\"uu");
        QTest::newRow("not JSON") << QByteArray("\x00\x00\x00\x00 disco roto", 15);
        QTest::newRow("wrong types") << QByteArray("{\"cursor\":\"doce\",\"files\":[1,2]}");
    }
    void aDamagedManifestIsSetAside() {
        QFETCH(QByteArray, damage);
        syncedOnce();
        writeManifest(damage);
        QVERIFY(QFile::remove(w.at(u"Docs/a.txt"_s)));
        w.server->deleteFile(w.ana, _b);
        w.server->clearRequests();

        auto e = w.engine();
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        wait(e->start());
        QCOMPARE(w.localFiles(), (Files{{u"Docs/a.txt"_s, "a"}, {u"b.txt"_s, "b"}}));
        QCOMPARE(w.serverFiles(), w.localFiles());
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        // Kept beside the new manifest, byte for byte, and named.
        const QFileInfo manifest(w.manifestPath());
        const QStringList aside = manifest.dir().entryList({manifest.fileName() + u".damaged-*"_s},
                                                           QDir::Files | QDir::Hidden);
        QCOMPARE(aside.size(), 1);
        QFile kept(manifest.dir().filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damage);
        const QStringList errors = activityLines(activity);
        QVERIFY2(errors.size() == 1 && errors.first().contains(aside.first()) &&
                     errors.first().contains(w.manifestPath()),
                 qPrintable(errors.join(u'\n')));
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY(w.state.message.contains(aside.first()));
        // The new manifest is a whole one, and the next pass has nothing to say.
        QCOMPARE(w.recordedFiles(), (QStringList{u"Docs/a.txt"_s, u"b.txt"_s}));
        wait(e->syncNow());
        QCOMPARE(w.state.status, SyncStatus::synced);
        outsideUntouched();
    }

    // Records that are not paths below the root, or a second record of one server file, are
    // left out when the manifest is read: what the server then does to those files reaches
    // nothing outside the folder, and no file is deleted for a record that lost its file.
    void recordsAreCheckedLikeServerNames_data() {
        QTest::addColumn<int>("row");
        QTest::newRow("a file record leaving the root, deleted on the server") << 0;
        QTest::newRow("a file record leaving the root, renamed on the server") << 1;
        QTest::newRow("a folder record leaving the root, renamed on the server") << 2;
        QTest::newRow("one server file recorded twice, the missing copy first") << 3;
        QTest::newRow("a record under an empty path") << 4;
    }
    void recordsAreCheckedLikeServerNames() {
        QFETCH(int, row);
        syncedOnce();
        Manifest::Content content = w.manifestFile();
        auto& files = content.files;
        Files serverAfter = w.serverFiles();
        Files localAfter = w.localFiles();
        QString dropped;
        switch (row) {
        case 0:
            dropped = u"../victim.txt"_s;
            files.emplace_back(dropped, entryOf(_b, "victim"));
            break;
        case 1:
            dropped = u"../victim.txt"_s;
            files.emplace_back(dropped, entryOf(_b, "victim"));
            break;
        case 2: {
            dropped = u"../outside_dir"_s;
            auto& folders = content.folders;
            std::erase_if(folders, [](const auto& f) { return f.first == u"Docs"_s; });
            folders.emplace_back(dropped, _docs);
            break;
        }
        case 3:
            dropped = u"copia.txt"_s;
            files.insert(files.begin(), {dropped, entryOf(_a, "a")});
            break;
        case 4:
            dropped = u""_s;
            files.emplace_back(dropped, entryOf(_b, "b"));
            break;
        }
        writeManifest(Manifest::encode(content));
        switch (row) {
        case 0:
            w.server->deleteFile(w.bruno, _b);
            serverAfter.remove(u"b.txt"_s);
            localAfter.remove(u"b.txt"_s);
            break;
        case 1:
            w.server->renameFile(w.bruno, _b, u"c.txt"_s);
            serverAfter.remove(u"b.txt"_s);
            serverAfter.insert(u"c.txt"_s, "b");
            localAfter = serverAfter;
            break;
        case 2:
            w.server->renameFolder(w.bruno, _docs, u"Papeles"_s);
            break;
        default:
            break;
        }

        const QStringList errors = twoRuns();
        outsideUntouched();
        QVERIFY2(errors.filter(u"Se descartó el registro \"%1\""_s.arg(dropped)).size() == 1,
                 qPrintable(errors.join(u'\n')));
        if (row == 2) {
            // The folder's records went with the bad one: whatever the runs made of it, every
            // byte is still on the server, and nothing from outside went up.
            const Files onServer = w.serverFiles();
            QVERIFY(onServer.values().contains("a"));
            QVERIFY(onServer.values().contains("b"));
            QVERIFY(!onServer.values().contains("x"));
            QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
            return;
        }
        QCOMPARE(w.serverFiles(), serverAfter);
        QCOMPARE(w.localFiles(), localAfter);
    }

    // A conflict copy of a name whose long part follows the dot ("2024.03 …") shortens that
    // part: the copy is made, under 255 bytes, and both versions reach the server.
    void aConflictCopyOfALongExtensionFits() {
        const QString name = u"2024.03 "_s + QString(241, u'x') + u".txt"_s;
        QVERIFY(name.toUtf8().size() <= 255);
        const QString uuid =
            w.server->createFile(w.ana, std::nullopt, name, "v1").value(u"uuid"_s).toString();
        auto e = w.engine();
        wait(e->start());
        QCOMPARE(w.read(name), QByteArray("v1"));
        w.write(name, "de Ana");
        w.server->updateFile(w.bruno, uuid, "de Bruno");
        wait(e->syncNow());
        wait(e->syncNow());

        const Files local = w.localFiles();
        QCOMPARE(local.size(), 2);
        QCOMPARE(local.value(name), QByteArray("de Bruno"));
        const QString copy =
            (local.keys().first() == name ? local.keys().last() : local.keys().first());
        QVERIFY2(copy.contains(u"(conflicted copy)"_s), qPrintable(copy));
        QVERIFY(copy.startsWith(u"2024."_s));
        QVERIFY(copy.toUtf8().size() <= 255);
        QCOMPARE(local.value(copy), QByteArray("de Ana"));
        QCOMPARE(w.serverFiles(), local);
        QCOMPARE(w.state.status, SyncStatus::synced);
    }

    // A folder without its marker is named for what it lacks; the window says to press
    // "Reintentar", the command line what to do there.
    void aMissingMarkerIsNamed_data() {
        QTest::addColumn<bool>("commandLine");
        QTest::newRow("window") << false;
        QTest::newRow("command line") << true;
    }
    void aMissingMarkerIsNamed() {
        QFETCH(bool, commandLine);
        syncedOnce();
        QVERIFY(QFile::remove(w.at(sync::rootMarkerName())));
        const Files onServer = w.serverFiles();
        auto e = w.engine();
        e->setCommandLine(commandLine);
        wait(e->start());
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY2(w.state.message.contains(u"Falta el archivo"_s) &&
                     w.state.message.contains(sync::rootMarkerName()),
                 qPrintable(w.state.message));
        QCOMPARE(w.state.message.contains(u"pulsa Reintentar"_s), !commandLine);
        QCOMPARE(w.state.message.contains(u"vuelve a ejecutar la orden"_s), commandLine);
        QCOMPARE(w.serverFiles(), onServer);
        QVERIFY(!QFileInfo::exists(w.at(sync::rootMarkerName())));
    }
};

QTEST_GUILESS_MAIN(TestSyncOwnState)
#include "test_sync_own_state.moc"
