// Files of folders where the user may neither change nor add files, against the reference
// server enforcing its access lists: they are kept read-only in the sync folder, whether
// they came at the first sync, later through the change feed or moved in, and get their write
// permission back once the folder grants writing, unless another user's lock still holds them.

#include "sync_world.h"

#include "logger.h"

#include <QFileInfo>
#include <QJsonDocument>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

const QStringList kReadOnly = {u"VIEW"_s, u"DOWNLOAD"_s};

} // namespace

class TestSyncReadOnly : public QObject {
    Q_OBJECT

    SyncWorld w;
    QTemporaryDir _home;
    qint64 _rules = 0;    // Bruno's folder whose list Ana is on
    qint64 _projects = 0; // an open folder
    qint64 _minutes = 0;  // a sub-folder of _rules, inheriting its list

    // Whether the owner may write the local file (the real mode on disk).
    bool writable(const QString& rel) const {
        const QFileInfo info(w.at(rel));
        return info.exists() && info.permission(QFile::WriteOwner);
    }
    void grantAna(const QStringList& codes) {
        QVERIFY(!w.server->grantAccess(w.bruno, _rules, u"user"_s, w.ana, codes).isEmpty());
    }

private Q_SLOTS:
    void initTestCase() {
        qputenv("HOME", QFile::encodeName(_home.path()));
        AppLog::init();
    }
    void init() {
        QVERIFY(w.setUp());
        // Bruno's folders: "Normativa" with a list, "Proyectos" open to all.
        _rules = w.server->createFolder(w.bruno, u"Normativa"_s, std::nullopt)[u"id"_s].toInteger();
        _minutes = w.server->createFolder(w.bruno, u"Actas"_s, _rules)[u"id"_s].toInteger();
        _projects =
            w.server->createFolder(w.bruno, u"Proyectos"_s, std::nullopt)[u"id"_s].toInteger();
        QVERIFY(_rules > 0 && _minutes > 0 && _projects > 0);
        w.server->createFile(w.bruno, _rules, u"horario.txt"_s, "lunes a viernes");
        w.server->createFile(w.bruno, _minutes, u"acta-1.txt"_s, "acta");
        w.server->createFile(w.bruno, _projects, u"plan.txt"_s, "plan");
        w.server->createFile(w.bruno, std::nullopt, u"raiz.txt"_s, "raíz");
    }
    void cleanup() { w.tearDown(); }

    // Which codes keep the folder's files read-only: neither EDIT nor UPLOAD.
    void theFolderCodesDecide_data() {
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<bool>("writable");
        QTest::newRow("view and download") << kReadOnly << false;
        QTest::newRow("and delete, move, share")
            << QStringList{u"VIEW"_s, u"DOWNLOAD"_s, u"DELETE"_s, u"MOVE"_s, u"SHARE"_s} << false;
        QTest::newRow("and edit") << QStringList{u"VIEW"_s, u"DOWNLOAD"_s, u"EDIT"_s} << true;
        QTest::newRow("and upload") << QStringList{u"VIEW"_s, u"DOWNLOAD"_s, u"UPLOAD"_s} << true;
        QTest::newRow("manage") << QStringList{u"MANAGE"_s} << true;
    }
    void theFolderCodesDecide() {
        QFETCH(QStringList, codes);
        QFETCH(bool, writable);
        grantAna(codes);
        auto e = w.engine();
        wait(e->start());
        QCOMPARE(w.localFiles(), w.serverFiles());
        // The folder's own files and those of its sub-folder, which inherits the list.
        QCOMPARE(this->writable(u"Normativa/horario.txt"_s), writable);
        QCOMPARE(this->writable(u"Normativa/Actas/acta-1.txt"_s), writable);
        // Elsewhere nothing changes.
        QVERIFY(this->writable(u"Proyectos/plan.txt"_s));
        QVERIFY(this->writable(u"raiz.txt"_s));
        QCOMPARE(e->keepsReadOnly(w.uuidOf(u"Normativa/horario.txt"_s)), !writable);
        QVERIFY(!e->keepsReadOnly(w.uuidOf(u"Proyectos/plan.txt"_s)));
        // Folders stay writable: the engine changes only the files it keeps.
        QVERIFY(QFileInfo(w.at(u"Normativa"_s)).permission(QFile::WriteOwner));
        wait(e->stop());
    }

    // Granted EDIT later: the write permission comes back at the next pass; taken away
    // again: read-only again. Files that came meanwhile, through the feed or moved in,
    // follow their folder.
    void grantedAndTakenBackAgain() {
        grantAna(kReadOnly);
        auto e = w.engine();
        wait(e->start());
        QVERIFY(!writable(u"Normativa/horario.txt"_s));

        // New and moved-in files arrive read-only.
        w.server->createFile(w.bruno, _rules, u"nuevo.txt"_s, "nuevo");
        w.server->moveFile(w.bruno, w.uuidOf(u"Proyectos/plan.txt"_s), _minutes);
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), w.serverFiles());
        QVERIFY(!writable(u"Normativa/nuevo.txt"_s));
        QVERIFY(!writable(u"Normativa/Actas/plan.txt"_s));

        grantAna({u"VIEW"_s, u"DOWNLOAD"_s, u"EDIT"_s});
        wait(e->syncNow());
        for (const QString& rel : {u"Normativa/horario.txt"_s, u"Normativa/nuevo.txt"_s,
                                   u"Normativa/Actas/plan.txt"_s, u"Normativa/Actas/acta-1.txt"_s})
            QVERIFY2(writable(rel), qPrintable(rel));
        // Writable for real: an edit goes up.
        w.write(u"Normativa/horario.txt"_s, "lunes a sábado");
        wait(e->syncNow());
        QCOMPARE(w.serverFiles().value(u"Normativa/horario.txt"_s), QByteArray("lunes a sábado"));

        grantAna(kReadOnly);
        wait(e->syncNow());
        QVERIFY(!writable(u"Normativa/horario.txt"_s));
        QVERIFY(!writable(u"Normativa/Actas/plan.txt"_s));
        // Nothing read-only was taken for a change: the content stays as the server has it.
        QCOMPARE(w.localFiles(), w.serverFiles());
        wait(e->stop());
    }

    // A grant that came while the program was not running: the next engine gives the files
    // back their write permission at its first pass.
    void aGrantWhileStoppedIsSeenAtTheNextStart() {
        grantAna(kReadOnly);
        {
            auto e = w.engine();
            wait(e->start());
            wait(e->stop());
        }
        QVERIFY(!writable(u"Normativa/horario.txt"_s));
        grantAna({u"VIEW"_s, u"UPLOAD"_s});
        auto e = w.engine();
        wait(e->start());
        QVERIFY(writable(u"Normativa/horario.txt"_s));
        QVERIFY(writable(u"Normativa/Actas/acta-1.txt"_s));
        wait(e->stop());
    }

    // A file both in a read-only folder and locked by another user stays read-only until
    // both are lifted: the grant alone does not give it back while the lock holds.
    void aLockHeldElsewhereOutlastsTheGrant() {
        grantAna(kReadOnly);
        auto e = w.engine();
        const QString locked = w.uuidOf(u"Normativa/horario.txt"_s);
        bool lockHeld = true;
        QStringList asked;
        e->setLockedByOther([&](const QString& uuid) {
            asked.append(uuid);
            return lockHeld && uuid == locked;
        });
        wait(e->start());
        QVERIFY(!writable(u"Normativa/horario.txt"_s));

        grantAna({u"VIEW"_s, u"DOWNLOAD"_s, u"EDIT"_s});
        wait(e->syncNow());
        QVERIFY(!writable(u"Normativa/horario.txt"_s));
        QVERIFY(asked.contains(locked));
        QVERIFY(writable(u"Normativa/Actas/acta-1.txt"_s));
        // The folder no longer keeps it: whoever lifts the lock gives the permission back.
        QVERIFY(!e->keepsReadOnly(locked));
        wait(e->stop());
    }

    // An older server says nothing of permissions: nothing is made read-only.
    void withoutPermissionsInTheTreeNothingChanges() {
        grantAna(kReadOnly);
        // The tree as an older server sends it: no "my_permissions".
        QJsonArray tree;
        for (const auto& v : w.server->folders()) {
            QJsonObject f = v.toObject();
            tree.append(QJsonObject{{u"id"_s, f[u"id"_s]},
                                    {u"name"_s, f[u"name"_s]},
                                    {u"parent_id"_s, f[u"parent_id"_s]}});
        }
        const QByteArray body =
            QJsonDocument(QJsonObject{{u"data"_s, tree}}).toJson(QJsonDocument::Compact);
        w.server->injectFault("GET", u"/api/v1/folders/tree"_s,
                              {200, body, 0, false, false, false, false, -1});
        auto e = w.engine();
        wait(e->start());
        QCOMPARE(w.localFiles(), w.serverFiles());
        QVERIFY(writable(u"Normativa/horario.txt"_s));
        QVERIFY(writable(u"Normativa/Actas/acta-1.txt"_s));
        wait(e->stop());
    }
};

QTEST_GUILESS_MAIN(TestSyncReadOnly)
#include "test_sync_read_only.moc"
