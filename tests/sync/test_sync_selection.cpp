// The folder selection: which folders a choice covers, as a table; then the transitions
// against the reference server: a folder left out is never fetched, unchecking removes only
// unchanged copies, checking again fetches what the feed went past, new server folders follow
// their parent (and the setting at the top), and a local folder where nothing is synced never
// goes up on its own.

#include "sync_world.h"

#include "logger.h"
#include "sync_engine/manifest/selection.h"

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

using sync::SyncSelection;
using Coverage = SyncSelection::Coverage;

Q_DECLARE_METATYPE(SyncSelection::Coverage)

namespace {

SyncSelection excluding(const QStringList& paths) {
    SyncSelection s;
    for (const QString& p : paths)
        s.excluded.push_back({p, std::nullopt});
    return s;
}

SyncSelection onlyOf(const QStringList& paths) {
    SyncSelection s;
    s.only = paths;
    return s;
}

} // namespace

class TestSyncSelection : public QObject {
    Q_OBJECT

    SyncWorld w;
    QTemporaryDir _home;

    void pass(SyncEngine& e) { wait(e.syncNow()); }

    // A server tree: files at the top, in a kept folder, and in a folder with a sub-folder.
    void seed() {
        const qint64 proyectos = w.server->createFolder(w.bruno, u"Proyectos"_s, std::nullopt)
                                     .value(u"id"_s)
                                     .toInteger();
        const qint64 archivo =
            w.server->createFolder(w.bruno, u"Archivo"_s, std::nullopt).value(u"id"_s).toInteger();
        const qint64 sub =
            w.server->createFolder(w.bruno, u"sub"_s, archivo).value(u"id"_s).toInteger();
        w.server->createFile(w.bruno, std::nullopt, u"top.txt"_s, "top");
        w.server->createFile(w.bruno, proyectos, u"a.txt"_s, "a");
        w.server->createFile(w.bruno, archivo, u"viejo.txt"_s, "viejo");
        w.server->createFile(w.bruno, sub, u"x.txt"_s, "x");
    }

    int downloadsOf(const QString& rel) const {
        return w.requests("GET", u"/api/v1/sync/download/"_s + w.uuidOf(rel));
    }

private Q_SLOTS:
    void initTestCase() {
        qputenv("HOME", QFile::encodeName(_home.path()));
        AppLog::init();
    }

    // ---- what a choice covers

    void coverage_data() {
        QTest::addColumn<SyncSelection>("selection");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<Coverage>("coverage");
        QTest::addColumn<bool>("fileInside"); // a file directly in the folder is synced

        const SyncSelection ex = excluding({u"Archivo"_s, u"Proyectos/viejo"_s});
        QTest::newRow("nothing chosen: all")
            << SyncSelection{} << u"a/b"_s << Coverage::Full << true;
        QTest::newRow("excluded folder") << ex << u"Archivo"_s << Coverage::None << false;
        QTest::newRow("below an excluded folder")
            << ex << u"Archivo/x/y"_s << Coverage::None << false;
        QTest::newRow("a name that only begins the same")
            << ex << u"Archivo2"_s << Coverage::Full << true;
        QTest::newRow("the parent of an excluded folder")
            << ex << u"Proyectos"_s << Coverage::Full << true;
        QTest::newRow("the root beside exclusions") << ex << u""_s << Coverage::Full << true;
        const SyncSelection only = onlyOf({u"Proyectos/2024"_s});
        QTest::newRow("only: the folder") << only << u"Proyectos/2024"_s << Coverage::Full << true;
        QTest::newRow("only: below it") << only << u"Proyectos/2024/q1"_s << Coverage::Full << true;
        QTest::newRow("only: above it holds it, its files stay out")
            << only << u"Proyectos"_s << Coverage::Container << false;
        QTest::newRow("only: the root") << only << u""_s << Coverage::Container << false;
        QTest::newRow("only: a sibling") << only << u"Proyectos/2023"_s << Coverage::None << false;
        QTest::newRow("only: another top folder")
            << only << u"Archivo"_s << Coverage::None << false;
        SyncSelection both = only;
        both.excluded.push_back({u"Proyectos/2024/borradores"_s, std::nullopt});
        QTest::newRow("only, with an exclusion below")
            << both << u"Proyectos/2024/borradores"_s << Coverage::None << false;
    }

    void coverage() {
        QFETCH(SyncSelection, selection);
        QFETCH(QString, folder);
        QFETCH(Coverage, coverage);
        QFETCH(bool, fileInside);
        QCOMPARE(selection.folder(folder), coverage);
        QCOMPARE(selection.coversFile(sync::joinPath(folder, u"f.txt"_s)), fileInside);
    }

    void choosingNotesWhatComesBack() {
        SyncSelection s = excluding({u"Archivo"_s, u"Fotos"_s});
        s.choose(excluding({u"Fotos"_s}));
        QCOMPARE(s.toFetch, QStringList{u"Archivo"_s});
        s.choose(onlyOf({u"Fotos"_s}));
        QVERIFY(s.toFetch.contains(u"Archivo"_s)); // still owed, fetched where still covered
        s.choose(SyncSelection{});
        QVERIFY(s.toFetch.contains(u""_s));
        // A choice of folders alone (the command line's) leaves the setting as it was.
        s.syncNewTopLevel = false;
        s.choose(excluding({u"Fotos"_s}), false);
        QVERIFY(!s.syncNewTopLevel);
        s.choose(excluding({u"Fotos"_s}));
        QVERIFY(s.syncNewTopLevel);
        // Bringing in a local folder found where nothing is synced.
        const SyncSelection in = excluding({u"Archivo"_s}).including(u"Archivo/mio"_s);
        QVERIFY(in.syncsEverything());
        const SyncSelection more = onlyOf({u"A"_s}).including(u"B/c"_s);
        QCOMPARE(more.only, (QStringList{u"A"_s, u"B/c"_s}));
    }

    // The file is read like outside input: what could leave the root is dropped.
    void theFileIsCheckedWhenRead() {
        SyncSelection s = excluding({u"Archivo"_s});
        s.excluded.front().id = 7;
        s.only = QStringList{u"Proyectos/2024"_s};
        s.syncNewTopLevel = false;
        s.knownTopLevel = QStringList{u"Archivo"_s, u"Proyectos"_s};
        s.toFetch = QStringList{u""_s};
        QCOMPARE(SyncSelection::parse(s.encode()), std::optional<SyncSelection>(s));

        const QByteArray hostile =
            "{\"excluded\":[{\"path\":\"../fuera\"},{\"path\":\"\"},{\"path\":\"/etc\"},"
            "{\"path\":\"a//b\"},{\"path\":\"ok\",\"id\":-3}],"
            "\"only\":[\"..\",\"b/../c\",\"bien\"],\"to_fetch\":[\"../x\"]}";
        const auto read = SyncSelection::parse(hostile);
        QVERIFY(read);
        QCOMPARE(read->excluded.size(), size_t(1));
        QCOMPARE(read->excluded.front().path, u"ok"_s);
        QVERIFY(!read->excluded.front().id);
        QCOMPARE(read->only, QStringList{u"bien"_s});
        QVERIFY(read->toFetch.isEmpty());
        QVERIFY(!SyncSelection::parse("[1,2"));
    }

    // ---- against the server

    void aFolderLeftOutIsNeverFetched() {
        QVERIFY(w.setUp());
        seed();
        auto e = w.engine();
        e->chooseSelectionAtStart(excluding({u"Archivo"_s}));
        pass(*e);
        QCOMPARE(w.localFiles().keys(), (QStringList{u"Proyectos/a.txt"_s, u"top.txt"_s}));
        QCOMPARE(w.localFolders(), QStringList{u"Proyectos"_s});
        QCOMPARE(downloadsOf(u"Archivo/viejo.txt"_s) + downloadsOf(u"Archivo/sub/x.txt"_s), 0);
        QVERIFY(!w.recordedFolders().contains(u"Archivo"_s));
        // Kept beside the manifest, with the folder's id: a later engine keeps it out too,
        // also after the server renames it.
        w.server->renameFolder(w.bruno, w.folderId(u"Archivo"_s), u"Histórico"_s);
        w.server->createFile(w.bruno, w.folderId(u"Histórico"_s), u"nuevo.txt"_s, "n");
        e.reset();
        auto again = w.engine();
        pass(*again);
        QCOMPARE(again->selection().excluded.size(), size_t(1));
        QCOMPARE(again->selection().excluded.front().path, u"Histórico"_s);
        QCOMPARE(w.localFiles().keys(), (QStringList{u"Proyectos/a.txt"_s, u"top.txt"_s}));
        QVERIFY(QFileInfo::exists(SyncSelection::fileFor(w.manifestPath())));
        w.tearDown();
    }

    // Unchecking removes what holds the server's version; a copy changed here stays, said,
    // and is neither uploaded nor deleted anywhere. Checking again brings the folder back,
    // and the changed copy survives beside the server's version.
    void uncheckThenCheckAgain() {
        QVERIFY(w.setUp());
        seed();
        auto e = w.engine();
        pass(*e);
        QCOMPARE(w.localFiles().size(), 4);
        w.write(u"Archivo/sub/x.txt"_s, "cambiado aquí");
        w.server->clearRequests();
        QSignalSpy spy(e.get(), &SyncEngine::activity);
        wait(e->chooseSelection(excluding({u"Archivo"_s})));
        pass(*e); // a running engine would follow with a pass of its own
        QCOMPARE(w.localFiles(), (Files{{u"Archivo/sub/x.txt"_s, "cambiado aquí"},
                                        {u"Proyectos/a.txt"_s, "a"},
                                        {u"top.txt"_s, "top"}}));
        QCOMPARE(w.serverFiles().value(u"Archivo/sub/x.txt"_s), QByteArray("x"));
        QCOMPARE(w.serverFiles().value(u"Archivo/viejo.txt"_s), QByteArray("viejo"));
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload"_s), 0);
        QStringList deselected = activityLines(spy, SyncActivity::Kind::deselected);
        deselected.sort();
        QCOMPARE(deselected,
                 (QStringList{u"Archivo/sub/x.txt: tiene cambios que no están en el servidor"_s,
                              u"Archivo/viejo.txt: "_s}));
        QVERIFY(!w.recordedFiles().contains(u"Archivo/viejo.txt"_s));
        QVERIFY(!w.recordedFiles().contains(u"Archivo/sub/x.txt"_s));
        // The kept copy is named as lying where nothing is synced, once.
        QCOMPARE(w.state.outsideSelection, QStringList{u"Archivo"_s});
        QCOMPARE(activityLines(spy, SyncActivity::Kind::outsideSelection).size(), 1);

        wait(e->chooseSelection(SyncSelection{}));
        pass(*e);
        QCOMPARE(w.read(u"Archivo/viejo.txt"_s), QByteArray("viejo"));
        QStringList contents;
        for (const QByteArray& bytes : w.localFiles())
            contents.append(QString::fromUtf8(bytes));
        QVERIFY2(contents.contains(u"cambiado aquí"_s), qPrintable(contents.join(u'|')));
        QVERIFY(contents.contains(u"x"_s));
        QVERIFY(e->selection().toFetch.isEmpty());
        QVERIFY(w.state.outsideSelection.isEmpty());
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        w.tearDown();
    }

    void newServerFolders_data() {
        QTest::addColumn<bool>("newTopLevel");
        QTest::newRow("new top-level folders synced (the default)") << true;
        QTest::newRow("new top-level folders left out") << false;
    }

    void newServerFolders() {
        QFETCH(bool, newTopLevel);
        QVERIFY(w.setUp());
        seed();
        auto e = w.engine();
        SyncSelection choice = excluding({u"Archivo"_s});
        choice.syncNewTopLevel = newTopLevel;
        wait(e->chooseSelection(choice)); // as the sync screen chooses, with the setting
        pass(*e);
        const qint64 inKept =
            w.server->createFolder(w.bruno, u"nueva"_s, w.folderId(u"Proyectos"_s))
                .value(u"id"_s)
                .toInteger();
        w.server->createFile(w.bruno, inKept, u"n.txt"_s, "n");
        const qint64 inLeftOut =
            w.server->createFolder(w.bruno, u"otra"_s, w.folderId(u"Archivo"_s))
                .value(u"id"_s)
                .toInteger();
        w.server->createFile(w.bruno, inLeftOut, u"m.txt"_s, "m");
        const qint64 top = w.server->createFolder(w.bruno, u"Nueva arriba"_s, std::nullopt)
                               .value(u"id"_s)
                               .toInteger();
        w.server->createFile(w.bruno, top, u"t.txt"_s, "t");
        pass(*e);
        QCOMPARE(w.read(u"Proyectos/nueva/n.txt"_s), QByteArray("n"));
        QVERIFY(!w.exists(u"Archivo"_s));
        QCOMPARE(w.exists(u"Nueva arriba/t.txt"_s), newTopLevel);
        QCOMPARE(e->selection().isExcluded(u"Nueva arriba"_s), !newTopLevel);
        w.tearDown();
    }

    // A folder made here where nothing is synced goes up only once the user brings it in.
    void aLocalFolderWhereNothingIsSynced() {
        QVERIFY(w.setUp());
        seed();
        auto e = w.engine();
        e->chooseSelectionAtStart(excluding({u"Archivo"_s}));
        pass(*e);
        w.write(u"Archivo/mío/doc.txt"_s, "mío");
        w.server->clearRequests();
        QSignalSpy spy(e.get(), &SyncEngine::activity);
        pass(*e);
        pass(*e);
        QCOMPARE(w.requests("POST", u"/api/v1/"_s), 0);
        QCOMPARE(activityLines(spy, SyncActivity::Kind::outsideSelection),
                 QStringList{u"Archivo: "_s});
        QCOMPARE(w.state.outsideSelection, QStringList{u"Archivo"_s});

        wait(e->includeInSelection(u"Archivo"_s));
        pass(*e);
        QCOMPARE(w.serverFiles().value(u"Archivo/mío/doc.txt"_s), QByteArray("mío"));
        QCOMPARE(w.read(u"Archivo/viejo.txt"_s), QByteArray("viejo"));
        QCOMPARE(w.read(u"Archivo/sub/x.txt"_s), QByteArray("x"));
        QVERIFY(w.state.outsideSelection.isEmpty());
        w.tearDown();
    }

    // Moves on the server across the selection's edge: what leaves it goes from here as a
    // deletion would (nothing deleted on the server), what enters it is fetched.
    void movesAcrossTheSelection() {
        QVERIFY(w.setUp());
        seed();
        auto e = w.engine();
        e->chooseSelectionAtStart(excluding({u"Archivo"_s}));
        pass(*e);
        w.server->moveFile(w.bruno, w.uuidOf(u"Proyectos/a.txt"_s), w.folderId(u"Archivo"_s));
        w.server->moveFolder(w.bruno, w.folderId(u"Archivo/sub"_s), w.folderId(u"Proyectos"_s));
        w.server->clearRequests();
        pass(*e);
        QCOMPARE(w.localFiles().keys(), (QStringList{u"Proyectos/sub/x.txt"_s, u"top.txt"_s}));
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QVERIFY(w.serverFiles().contains(u"Archivo/a.txt"_s));
        // And back out: the folder's unchanged copy goes.
        w.server->moveFolder(w.bruno, w.folderId(u"Proyectos/sub"_s), w.folderId(u"Archivo"_s));
        pass(*e);
        QCOMPARE(w.localFiles().keys(), QStringList{u"top.txt"_s});
        QVERIFY(!w.exists(u"Proyectos/sub"_s));
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFiles().size(), 4);
        w.tearDown();
    }

    void onlyTheNamedFolders() {
        QVERIFY(w.setUp());
        seed();
        auto e = w.engine();
        e->chooseSelectionAtStart(onlyOf({u"Archivo/sub"_s}));
        pass(*e);
        QCOMPARE(w.localFiles().keys(), QStringList{u"Archivo/sub/x.txt"_s});
        // New files beside the kept folder, in the folders that only hold it, stay here.
        w.write(u"Archivo/suelto.txt"_s, "s");
        w.write(u"arriba.txt"_s, "a");
        w.write(u"Archivo/sub/nuevo.txt"_s, "n");
        pass(*e);
        QVERIFY(w.serverFiles().contains(u"Archivo/sub/nuevo.txt"_s));
        QVERIFY(!w.serverFiles().contains(u"Archivo/suelto.txt"_s));
        QVERIFY(!w.serverFiles().contains(u"arriba.txt"_s));
        QCOMPARE(w.state.outsideSelection, (QStringList{u"Archivo/suelto.txt"_s, u"arriba.txt"_s}));
        w.tearDown();
    }
};

QTEST_GUILESS_MAIN(TestSyncSelection)
#include "test_sync_selection.moc"
