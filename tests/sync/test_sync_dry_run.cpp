// A dry run against the reference server and a real folder: it says what a pass would do,
// changes nothing anywhere (folder, manifest, caches, server), asks the server only with
// GETs, and a real pass afterwards does exactly what it said.

#include "sync_world.h"

#include "sync_engine/local/root_claim.h"
#include "sync_engine/planned_actions.h"

#include <QSignalSpy>
#include <QStandardPaths>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

using Kind = sync::PlannedAction::Kind;

// Everything below `dir`, folders included: kind, bytes, mode and modification time.
QMap<QString, QString> treeState(const QString& dir) {
    QMap<QString, QString> out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const sync::FileStat st = sync::statPath(path);
        QString line = QStringLiteral("%1 mode=%2 mtime=%3")
                           .arg(st.isDir ? u"dir"_s : u"file"_s)
                           .arg(st.mode, 0, 8)
                           .arg(st.isDir ? 0 : st.mtimeNs);
        if (st.isFile) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                line += u" sha="_s + hashOf(f.readAll());
        }
        out.insert(QDir(dir).relativeFilePath(path), line);
    }
    return out;
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(no existe)");
}

// A planned action as the activity a real pass reports for it ("uploaded a.txt",
// "renamed a -> b"); folders made, deleted or moved here have none (empty), a folder renamed
// on the server has.
QString asActivity(const sync::PlannedAction& a) {
    if (a.kind == Kind::createFolderHere || a.kind == Kind::createFolderOnServer ||
        (a.folder && a.kind != Kind::renameOnServer))
        return {};
    QString line = a.actionName() + u' ' + a.path;
    if (!a.otherPath.isEmpty())
        line += u" -> "_s + a.otherPath;
    return line;
}

QString asActivity(const SyncActivity& a) {
    QString line = SyncActivity::kindName(a.kind) + u' ' + a.path;
    if (!a.otherPath.isEmpty())
        line += u" -> "_s + a.otherPath;
    return line;
}

// "upload new a.txt", "rename-here a -> b", "delete-on-server folder X", …: the whole plan.
QString describe(const sync::PlannedAction& a) {
    static const QHash<Kind, QString> names{
        {Kind::upload, u"upload"_s},
        {Kind::download, u"download"_s},
        {Kind::renameHere, u"rename-here"_s},
        {Kind::renameOnServer, u"rename-on-server"_s},
        {Kind::deleteHere, u"delete-here"_s},
        {Kind::deleteOnServer, u"delete-on-server"_s},
        {Kind::createFolderHere, u"mkdir-here"_s},
        {Kind::createFolderOnServer, u"mkdir-on-server"_s},
        {Kind::conflictCopy, u"conflict"_s},
    };
    QString line = names.value(a.kind);
    if (a.kind == Kind::upload || a.kind == Kind::download)
        line += a.newFile ? u" new"_s : u" changed"_s;
    if (a.folder)
        line += u" folder"_s;
    line += u' ' + a.path;
    if (!a.otherPath.isEmpty())
        line += u" -> "_s + a.otherPath;
    return line;
}

QStringList sorted(QStringList list) {
    list.removeAll(QString());
    list.sort();
    return list;
}

} // namespace

class TestSyncDryRun : public QObject {
    Q_OBJECT

    SyncWorld w;

    QString hashCachePath() const {
        QString name = QFileInfo(w.manifestPath()).fileName();
        name.chop(5);
        return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + u'/' + name +
               u".hashes"_s;
    }

    // What a dry run may not touch, as bytes and states.
    struct Everything {
        QMap<QString, QString> local;
        QByteArray manifest;
        QByteArray hashCache;
        QByteArray rootIdentity;
        Files serverFiles;
        QStringList serverFolders;
        qsizetype events = 0;
        bool operator==(const Everything&) const = default;
    };
    Everything everything() const {
        QString identity = w.manifestPath();
        identity.chop(5);
        return Everything{treeState(w.root),
                          fileBytes(w.manifestPath()),
                          fileBytes(hashCachePath()),
                          fileBytes(identity + u".root"_s),
                          w.serverFiles(),
                          w.serverFolders(),
                          w.server->events().size()};
    }

    // One pass of a dry run: the plan, in order; the errors it met; whatever it reported as
    // done (which must be nothing).
    struct DryRun {
        std::vector<sync::PlannedAction> plan;
        QStringList errors;
        QStringList reportedDone;
        QStringList described() const {
            QStringList out;
            for (const auto& a : plan)
                out.append(describe(a));
            return out;
        }
    };
    DryRun dryRun() {
        auto e = w.engine();
        e->setDryRun(true);
        QSignalSpy planned(e.get(), &SyncEngine::planned);
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        wait(e->start());
        wait(e->stop());
        DryRun out;
        for (const auto& args : planned)
            out.plan.push_back(args.at(0).value<sync::PlannedAction>());
        for (const auto& args : activity) {
            const auto item = args.at(0).value<SyncActivity>();
            if (item.kind == SyncActivity::Kind::error)
                out.errors.append(item.path + u": "_s + item.detail);
            else
                out.reportedDone.append(asActivity(item));
        }
        return out;
    }

    // One real pass: what it reports.
    QStringList realPass() {
        auto e = w.engine();
        QSignalSpy activity(e.get(), &SyncEngine::activity);
        wait(e->start());
        wait(e->stop());
        QStringList out;
        for (const auto& args : activity) {
            const auto item = args.at(0).value<SyncActivity>();
            if (item.kind != SyncActivity::Kind::error)
                out.append(asActivity(item));
        }
        return sorted(out);
    }

    qint64 newFolder(const QString& name, std::optional<qint64> parent = std::nullopt) {
        return w.server->createFolder(w.bruno, name, parent).value(u"id"_s).toInteger();
    }

private Q_SLOTS:
    void init() {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(w.setUp());
    }
    void cleanup() { w.tearDown(); }

    // Both sides changed in every way since the last sync. The dry run says exactly what a
    // real pass then does, and nothing in between has changed.
    void saysWhatARealPassDoesAndChangesNothing() {
        const qint64 docs = newFolder(u"Docs"_s);
        const qint64 archive = newFolder(u"Archivo"_s);
        const qint64 serverGone = newFolder(u"Borrada en el servidor"_s);
        newFolder(u"Borrada aquí"_s);
        QMap<QString, QString> uuid;
        for (const QString& rel :
             {u"igual.txt"_s, u"editado allí.txt"_s, u"editado aquí.txt"_s, u"borrado allí.txt"_s,
              u"borrado aquí.txt"_s, u"renombrado allí.txt"_s, u"renombrado aquí.txt"_s,
              u"editado en los dos.txt"_s, u"editado aquí, borrado allí.txt"_s}) {
            uuid[rel] = w.server->createFile(w.bruno, std::nullopt, rel, rel.toUtf8() + " v1")
                            .value(u"uuid"_s)
                            .toString();
        }
        uuid[u"Docs/movido allí.txt"_s] =
            w.server->createFile(w.bruno, docs, u"movido allí.txt"_s, "movido allí v1")
                .value(u"uuid"_s)
                .toString();
        w.server->createFile(w.bruno, docs, u"movido aquí.txt"_s, "movido aquí v1");
        w.server->createFile(w.bruno, serverGone, u"a.txt"_s, "a v1");
        w.server->createFile(w.bruno, w.folderId(u"Borrada aquí"_s), u"b.txt"_s, "b v1");
        QCOMPARE(realPass().size(), 13); // the first sync: every file fetched

        // The server's changes (another user's).
        w.server->createFile(w.bruno, std::nullopt, u"nuevo allí.txt"_s, "nuevo allí");
        w.server->updateFile(w.bruno, uuid[u"editado allí.txt"_s], "editado allí v2");
        w.server->deleteFile(w.bruno, uuid[u"borrado allí.txt"_s]);
        w.server->renameFile(w.bruno, uuid[u"renombrado allí.txt"_s], u"renombrado allí 2.txt"_s);
        w.server->moveFile(w.bruno, uuid[u"Docs/movido allí.txt"_s], archive);
        w.server->updateFile(w.bruno, uuid[u"editado en los dos.txt"_s], "editado allí v2");
        w.server->deleteFile(w.bruno, uuid[u"editado aquí, borrado allí.txt"_s]);
        const qint64 serverNew = newFolder(u"Nueva allí"_s);
        w.server->createFile(w.bruno, serverNew, u"n.txt"_s, "n");
        newFolder(u"Vacía allí"_s);
        w.server->deleteFolder(w.bruno, serverGone);
        // This folder's changes.
        w.write(u"nuevo aquí.txt"_s, "nuevo aquí");
        w.write(u"editado aquí.txt"_s, "editado aquí v2");
        QVERIFY(QFile::remove(w.at(u"borrado aquí.txt"_s)));
        QVERIFY(QFile::rename(w.at(u"renombrado aquí.txt"_s), w.at(u"renombrado aquí 2.txt"_s)));
        QVERIFY(QFile::rename(w.at(u"Docs/movido aquí.txt"_s), w.at(u"Archivo/movido aquí.txt"_s)));
        w.write(u"editado en los dos.txt"_s, "editado aquí v2");
        w.write(u"editado aquí, borrado allí.txt"_s, "editado aquí v2");
        w.write(u"Nueva aquí/m.txt"_s, "m");
        QVERIFY(QDir(w.at(u"Borrada aquí"_s)).removeRecursively());
        // Written well before: a real pass sends them at once.
        for (const QString& rel :
             {u"nuevo aquí.txt"_s, u"editado aquí.txt"_s, u"editado en los dos.txt"_s,
              u"editado aquí, borrado allí.txt"_s, u"Nueva aquí/m.txt"_s})
            QVERIFY(setModifiedAgo(w.at(rel), 60));

        const Everything before = everything();
        w.server->clearRequests();
        const DryRun dry = dryRun();
        const std::vector<sync::PlannedAction>& plan = dry.plan;
        QCOMPARE(dry.errors, QStringList());
        QCOMPARE(dry.reportedDone, QStringList());

        // Nothing changed anywhere, and only GETs went to the server.
        QCOMPARE(everything(), before);
        for (const auto& r : w.server->requests())
            QVERIFY2(r.method == "GET", qPrintable(QString::fromLatin1(r.method) + u' ' + r.path));
        QVERIFY(w.requests("GET", u"/api/v1/sync/changes"_s) > 0);

        const QStringList said = dry.described();
        QCOMPARE(
            sorted(said),
            sorted({
                u"download new nuevo allí.txt"_s,
                u"download changed editado allí.txt"_s,
                u"delete-here borrado allí.txt"_s,
                u"rename-here renombrado allí.txt -> renombrado allí 2.txt"_s,
                u"rename-here Docs/movido allí.txt -> Archivo/movido allí.txt"_s,
                u"conflict editado en los dos.txt -> editado en los dos (conflicted copy).txt"_s,
                u"download changed editado en los dos.txt"_s,
                u"upload new editado en los dos (conflicted copy).txt"_s,
                u"upload new editado aquí, borrado allí.txt"_s,
                u"mkdir-here Nueva allí"_s,
                u"download new Nueva allí/n.txt"_s,
                u"mkdir-here Vacía allí"_s,
                u"delete-here Borrada en el servidor/a.txt"_s,
                u"delete-here folder Borrada en el servidor"_s,
                u"upload new nuevo aquí.txt"_s,
                u"upload changed editado aquí.txt"_s,
                u"delete-on-server borrado aquí.txt"_s,
                u"rename-on-server renombrado aquí.txt -> renombrado aquí 2.txt"_s,
                u"upload new Archivo/movido aquí.txt"_s,
                u"delete-on-server Docs/movido aquí.txt"_s,
                u"mkdir-on-server Nueva aquí"_s,
                u"upload new Nueva aquí/m.txt"_s,
                // The folder is still on the server: the tree makes it again here.
                u"mkdir-here Borrada aquí"_s,
                u"delete-on-server Borrada aquí/b.txt"_s,
            }));

        // A real pass does what was said.
        QStringList announced;
        for (const auto& a : plan)
            announced.append(asActivity(a));
        QCOMPARE(realPass(), sorted(announced));
        // And the folders it said it would make or delete are made or gone.
        for (const auto& a : plan) {
            if (a.kind == Kind::createFolderHere)
                QVERIFY2(QFileInfo(w.at(a.path)).isDir(), qPrintable(a.path));
            if (a.kind == Kind::createFolderOnServer)
                QVERIFY2(w.folderId(a.path) > 0, qPrintable(a.path));
            if (a.kind == Kind::deleteHere && a.folder)
                QVERIFY2(!w.exists(a.path), qPrintable(a.path));
            if (a.kind == Kind::deleteOnServer && a.folder)
                QVERIFY2(w.folderId(a.path) < 0, qPrintable(a.path));
        }
        QVERIFY(!w.serverFolders().contains(u"Borrada en el servidor"_s));
        // Nothing left to do.
        QCOMPARE(dryRun().described(), QStringList());
    }

    // A folder renamed and moved on the server is one move here: its files are neither
    // moved one by one, nor uploaded again, nor is the old folder made again on the server.
    void aFolderMovedOnTheServerIsOneMove() {
        const qint64 docs = newFolder(u"Docs"_s);
        const qint64 archive = newFolder(u"Archivo"_s);
        w.server->createFile(w.bruno, docs, u"x.txt"_s, "x");
        w.server->createFile(w.bruno, newFolder(u"Sub"_s, docs), u"y.txt"_s, "y");
        QCOMPARE(realPass().size(), 2);
        w.server->renameFolder(w.bruno, docs, u"Papeles"_s);
        w.server->moveFolder(w.bruno, docs, archive);
        const Everything before = everything();

        const DryRun dry = dryRun();
        QCOMPARE(dry.described(), QStringList{u"rename-here folder Docs -> Archivo/Papeles"_s});
        QCOMPARE(dry.reportedDone, QStringList());
        QCOMPARE(everything(), before);

        QCOMPARE(realPass(), QStringList());
        QCOMPARE(w.localFiles(),
                 (Files{{u"Archivo/Papeles/x.txt"_s, "x"}, {u"Archivo/Papeles/Sub/y.txt"_s, "y"}}));
        QCOMPARE(dryRun().described(), QStringList());
    }

    // A folder never synced: the dry run lists what the first sync would fetch and send, and
    // leaves no manifest, marker or cache behind.
    void aFirstSyncLeavesNoTrace() {
        const qint64 remote = newFolder(u"Remota"_s);
        newFolder(u"Sub"_s, remote);
        w.server->createFile(w.bruno, remote, u"r.txt"_s, "del servidor");
        w.server->createFile(w.bruno, std::nullopt, u"mismo.txt"_s, "igual en los dos");
        w.write(u"mismo.txt"_s, "igual en los dos");
        w.write(u"Local/l.txt"_s, "de aquí");
        const QMap<QString, QString> before = treeState(w.root);
        const QStringList supportBefore = QDir(w.support).entryList(QDir::Files | QDir::Hidden);
        w.server->clearRequests();

        const DryRun dry = dryRun();
        QCOMPARE(dry.reportedDone, QStringList());
        QCOMPARE(sorted(dry.described()),
                 sorted({u"mkdir-here Remota"_s, u"mkdir-here Remota/Sub"_s,
                         u"download new Remota/r.txt"_s, u"mkdir-on-server Local"_s,
                         u"upload new Local/l.txt"_s}));
        QCOMPARE(treeState(w.root), before);
        QVERIFY(!w.exists(sync::rootMarkerName()));
        QVERIFY(!QFileInfo::exists(w.manifestPath()));
        QVERIFY(!QFileInfo::exists(hashCachePath()));
        // Only the lock that keeps a second engine out may have been left beside.
        QStringList support = QDir(w.support).entryList(QDir::Files | QDir::Hidden);
        support.removeAll(QFileInfo(FolderLock::lockFileFor(w.manifestPath())).fileName());
        QCOMPARE(support, supportBefore);
        QCOMPARE(w.requests("POST", u"/"_s), 0);
        QCOMPARE(w.requests("PATCH", u"/"_s) + w.requests("PUT", u"/"_s) +
                     w.requests("DELETE", u"/"_s),
                 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncDryRun)
#include "test_sync_dry_run.moc"
