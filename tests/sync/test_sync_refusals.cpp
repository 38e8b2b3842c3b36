// What the server does not allow this user never costs the user's work: against the
// reference server enforcing folder access lists, an edit, a new file, a rename or a folder
// whose access was taken away end with every byte still somewhere, the server unchanged, and
// the refusal said.

#include "sync_world.h"

#include <QSignalSpy>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

qint64 idOf(const QJsonObject& record) {
    return record.value(u"id"_s).toInteger();
}

} // namespace

class TestSyncRefusals : public QObject {
    Q_OBJECT

    SyncWorld w;
    qint64 _folder = 0; // "Normativa": Bruno's, which Ana may only see and download

    // A file the user forces open for writing, as an editor that ignores the mode would.
    void overwrite(const QString& rel, const QByteArray& bytes) {
        QFile::setPermissions(w.at(rel), QFile::permissions(w.at(rel)) | QFile::WriteOwner);
        w.write(rel, bytes);
    }

    // Bruno's folder "Normativa" with "norma.txt", which Ana may see and download only; Ana's
    // engine has synced it.
    std::unique_ptr<SyncEngine> syncedReadOnlyFolder() {
        _folder = idOf(w.server->createFolder(w.bruno, u"Normativa"_s, std::nullopt));
        w.server->createFile(w.bruno, _folder, u"norma.txt"_s, "de Bruno");
        w.server->grantAccess(w.bruno, _folder, u"user"_s, w.bruno, {u"MANAGE"_s});
        w.server->grantAccess(w.bruno, _folder, u"user"_s, w.ana, {u"VIEW"_s, u"DOWNLOAD"_s});
        auto e = w.engine();
        wait(e->start());
        [&] { QCOMPARE(w.read(u"Normativa/norma.txt"_s), QByteArray("de Bruno")); }();
        return e;
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    // The edit goes to a conflict copy beside the server's version, and is said; the copy, a
    // new file the folder does not take either, is not sent again at every pass.
    void aRefusedEditIsKeptBesideTheServersVersion() {
        auto e = syncedReadOnlyFolder();
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        overwrite(u"Normativa/norma.txt"_s, "de Ana");
        w.server->clearRequests();
        wait(e->syncNow());

        const QString copy = u"Normativa/norma (conflicted copy).txt"_s;
        QCOMPARE(w.localFiles(), (Files{{u"Normativa/norma.txt"_s, "de Bruno"}, {copy, "de Ana"}}));
        QCOMPARE(w.serverFiles(), (Files{{u"Normativa/norma.txt"_s, "de Bruno"}}));
        const QStringList errors = activityLines(activity);
        QVERIFY2(errors.filter(u"Normativa/norma.txt: Sin permiso para modificar "
                               u"\"Normativa/norma.txt\""_s)
                         .size() == 1,
                 qPrintable(errors.join(u'\n')));
        QVERIFY2(errors.filter(u"No tienes permiso"_s).size() >= 1, qPrintable(errors.join(u'\n')));
        QCOMPARE(w.state.status, SyncStatus::error);
        QCOMPARE(w.recorded(u"Normativa/norma.txt"_s)->hash, hashOf("de Bruno"));

        // The copy, made after the walk, goes at the next pass and is refused as a new file;
        // later passes leave it be until it changes.
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), 1);
        wait(e->syncNow());
        QTest::qWait(300); // and whatever the watcher asked meanwhile
        const int tried = w.requests("POST", u"/api/v1/files/upload/initiate"_s);
        QCOMPARE(tried, 2);
        wait(e->syncNow());
        wait(e->syncNow());
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), tried);
        QCOMPARE(w.state.status, SyncStatus::error);
        QVERIFY2(w.state.message.contains(copy), qPrintable(w.state.message));
        QCOMPARE(w.read(copy), QByteArray("de Ana"));
        w.write(copy, "de Ana, otra vez");
        wait(e->syncNow());
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), tried + 1);
        QCOMPARE(w.serverFiles(), (Files{{u"Normativa/norma.txt"_s, "de Bruno"}}));
    }

    // A rename the server refuses is undone here: the file (or folder) has its old name
    // back, nothing is uploaded as new, nothing is deleted.
    void aRefusedRenameIsUndone_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("file") << u"Normativa/norma.txt"_s << u"Normativa/mía.txt"_s;
        QTest::newRow("folder") << u"Normativa/Actas"_s << u"Normativa/Actas de Ana"_s;
    }
    void aRefusedRenameIsUndone() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        auto e = syncedReadOnlyFolder();
        const qint64 actas = idOf(w.server->createFolder(w.bruno, u"Actas"_s, _folder));
        w.server->createFile(w.bruno, actas, u"acta.txt"_s, "acta");
        wait(e->syncNow());
        const Files before = w.localFiles();
        const Files onServer = w.serverFiles();
        QCOMPARE(onServer, before);
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        w.server->clearRequests();

        QVERIFY(QDir().rename(w.at(from), w.at(to)));
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), before);
        QVERIFY(!w.exists(to));
        QCOMPARE(w.serverFiles(), onServer);
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), 0);
        QCOMPARE(w.requests("POST", u"/api/v1/folders"_s), 0);
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        const QStringList errors = activityLines(activity);
        QVERIFY2(errors.size() == 1 && errors.first().startsWith(to) &&
                     errors.first().contains(u"No tienes permiso"_s),
                 qPrintable(errors.join(u'\n')));

        // Nothing is left to do: the next pass sends nothing.
        w.server->clearRequests();
        wait(e->syncNow());
        QCOMPARE(w.requests("POST", u"/api/v1/"_s), 0);
        QCOMPARE(w.requests("PUT", u"/api/v1/"_s), 0);
        QCOMPARE(w.requests("PATCH", u"/api/v1/"_s), 0);
        QCOMPARE(w.state.status, SyncStatus::synced);
    }

    // Access taken away: the folder leaves the tree, silently. Its copy here is kept as it
    // is, never taken for a deletion nor uploaded again elsewhere, and said once; access
    // given back, it syncs again, with what was changed here meanwhile.
    void aFolderNoLongerShownStaysHereUnsynced() {
        const qint64 proyecto = idOf(w.server->createFolder(w.bruno, u"Proyecto"_s, std::nullopt));
        const QString plan = w.server->createFile(w.bruno, proyecto, u"plan.txt"_s, "plan")
                                 .value(u"uuid"_s)
                                 .toString();
        w.server->createFile(w.bruno, std::nullopt, u"común.txt"_s, "común");
        Files onServer;
        {
            auto e = w.engine();
            wait(e->start());
            QCOMPARE(w.localFiles(), w.serverFiles());
            onServer = w.serverFiles();
            wait(e->stop());
        }
        w.server->grantAccess(w.bruno, proyecto, u"user"_s, w.bruno, {u"MANAGE"_s});
        w.write(u"Proyecto/plan.txt"_s, "plan de Ana");
        w.write(u"Proyecto/nuevo.txt"_s, "nuevo");
        const Files here = w.localFiles();
        w.server->clearRequests();

        auto e = w.engine();
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        wait(e->start());
        QCOMPARE(w.localFiles(), here);
        QCOMPARE(w.serverFiles(), onServer);
        QCOMPARE(w.serverFolders(), QStringList{u"Proyecto"_s});
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), 0);
        QCOMPARE(w.requests("POST", u"/api/v1/folders"_s), 0);
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        const QStringList said = activityLines(activity);
        QVERIFY2(said.size() == 1 && said.first().contains(u"\"Proyecto\""_s) &&
                     said.first().contains(u"deja de sincronizarse"_s),
                 qPrintable(said.join(u'\n')));
        QVERIFY(w.state.message.contains(u"deja de sincronizarse"_s));

        // Said once: neither the next pass nor the next run say it again.
        activity.clear();
        wait(e->syncNow());
        QCOMPARE(activityLines(activity), QStringList());
        QCOMPARE(w.state.status, SyncStatus::synced);
        wait(e->stop());
        e.reset();
        e = w.engine();
        QSignalSpy again(e.get(), &SyncEngine::activity);
        wait(e->start());
        QCOMPARE(activityLines(again), QStringList());
        QCOMPARE(w.localFiles(), here);
        QCOMPARE(w.serverFiles(), onServer);

        // Access given back: Ana's edit and her new file reach the folder.
        w.server->grantAccess(w.bruno, proyecto, u"user"_s, w.ana,
                              {u"VIEW"_s, u"DOWNLOAD"_s, u"UPLOAD"_s, u"EDIT"_s});
        wait(e->syncNow());
        QCOMPARE(w.serverFiles().value(u"Proyecto/plan.txt"_s), QByteArray("plan de Ana"));
        QCOMPARE(w.serverFiles().value(u"Proyecto/nuevo.txt"_s), QByteArray("nuevo"));
        QCOMPARE(w.uuidOf(u"Proyecto/plan.txt"_s), plan);
        QCOMPARE(w.localFiles(), w.serverFiles());
    }
};

QTEST_GUILESS_MAIN(TestSyncRefusals)
#include "test_sync_refusals.moc"
