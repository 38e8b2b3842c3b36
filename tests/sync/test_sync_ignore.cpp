// Ignore patterns: their syntax as a table, then what a push does with them against the
// reference server: what they match never goes up, what is already synced keeps syncing and
// is never deleted for being matched, and what the server holds still comes down.

#include "sync_world.h"

#include "logger.h"

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

using sync::IgnoreRules;

// There is no init or cleanup. The syntax slots test IgnoreRules alone without a world, while the
// push slots call setUp and tearDown themselves.
class TestSyncIgnore : public QObject {
    Q_OBJECT

    SyncWorld w;
    // HOME is pointed here in initTestCase, so anything resolved from HOME stays inside a
    // throwaway directory.
    QTemporaryDir _home;

    // One pass (tree, pull, push) of an engine that runs no other.
    void push(SyncEngine& e) { wait(e.syncNow()); }

private Q_SLOTS:
    void initTestCase() {
        qputenv("HOME", QFile::encodeName(_home.path()));
        AppLog::init();
    }

    // ---- the syntax

    static void row(const char* name, const char* top, const char* folder, const char* nested,
                    const char* path, bool isDir, bool ignored) {
        // The values must follow the column order in syntax_data: top, folder, nested, path,
        // isDir, ignored.
        QTest::newRow(name) << QString::fromUtf8(top) << QString::fromUtf8(folder)
                            << QString::fromUtf8(nested) << QString::fromUtf8(path) << isDir
                            << ignored;
    }

    void syntax_data() {
        QTest::addColumn<QString>("top");    // the user's list (no defaults)
        QTest::addColumn<QString>("folder"); // a folder's ignore file …
        QTest::addColumn<QString>("nested"); // … and its patterns
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("ignored");

        row("a name at any depth", "x.log", "", "", "a/b/x.log", false, true);
        row("a name is the whole name", "x.log", "", "", "ax.log", false, false);
        row("suffix glob", "*.log", "", "", "a/debug.log", false, true);
        row("suffix glob, other suffix", "*.log", "", "", "a/debug.logs", false, false);
        row("prefix glob", "tmp-*", "", "", "tmp-1", false, true);
        row("star stays within a name", "a*c", "", "", "abc", false, true);
        row("question mark: one character", "?.txt", "", "", "a.txt", false, true);
        row("question mark: not two", "?.txt", "", "", "ab.txt", false, false);
        row("class", "[ab].txt", "", "", "b.txt", false, true);
        row("class, outside", "[ab].txt", "", "", "c.txt", false, false);
        row("range", "v[0-9].txt", "", "", "v7.txt", false, true);
        row("negated class", "[!a].txt", "", "", "a.txt", false, false);
        // A line starting with # is a comment, so nothing is ignored, not even the name spelled
        // the same.
        row("comment", "#x.log", "", "", "#x.log", false, false);
        row("escaped hash", "\\#x.log", "", "", "#x.log", false, true);
        row("trailing spaces dropped", "x.log   ", "", "", "x.log", false, true);
        // The backslash keeps the trailing space that would otherwise be dropped, so the pattern
        // matches "x ".
        row("escaped trailing space kept", "x\\ ", "", "", "x ", false, true);
        row("escaped bang is a name", "\\!x", "", "", "!x", false, true);
        row("re-included", "*.log\n!keep.log", "", "", "keep.log", false, false);
        row("re-included, others still out", "*.log\n!keep.log", "", "", "a.log", false, true);
        // The re-inclusion comes first and *.log is matched after it, so keep.log ends up ignored.
        row("the last match wins", "!keep.log\n*.log", "", "", "keep.log", false, true);
        row("folder only: a folder", "build/", "", "", "src/build", true, true);
        row("folder only: not a file", "build/", "", "", "src/build", false, false);
        row("anchored: at the top", "/todo.txt", "", "", "todo.txt", false, true);
        row("anchored: not below", "/todo.txt", "", "", "a/todo.txt", false, false);
        row("a slash inside anchors", "doc/*.pdf", "", "", "doc/a.pdf", false, true);
        row("a slash inside anchors, not deeper", "doc/*.pdf", "", "", "x/doc/a.pdf", false, false);
        row("star does not cross a slash", "doc/*.pdf", "", "", "doc/x/a.pdf", false, false);
        row("leading double star", "**/cache", "", "", "a/b/cache", true, true);
        row("leading double star, at the top", "**/cache", "", "", "cache", false, true);
        row("double star in the middle", "a/**/z.txt", "", "", "a/b/c/z.txt", false, true);
        // The double star may stand for no folders at all, so a/z.txt matches as well.
        row("double star in the middle, none between", "a/**/z.txt", "", "", "a/z.txt", false,
            true);
        row("trailing double star: inside", "out/**", "", "", "out/x/y", false, true);
        row("trailing double star: not the folder", "out/**", "", "", "out", true, false);
        row("folder file: applies below it", "", "docs", "*.bak", "docs/a/x.bak", false, true);
        row("folder file: not beside it", "", "docs", "*.bak", "other/x.bak", false, false);
        row("folder file: anchored to its folder", "", "docs", "/borrador.txt", "docs/borrador.txt",
            false, true);
        row("folder file: anchored, not deeper", "", "docs", "/borrador.txt",
            "docs/sub/borrador.txt", false, false);
        row("folder file re-includes what the top excludes", "*.bak", "docs", "!keep.bak",
            "docs/keep.bak", false, false);
        // The folder's file is expected to win over the top list: its *.bak excludes docs/x.bak
        // despite the top list's !x.bak.
        row("top list cannot undo a folder file", "!x.bak", "docs", "*.bak", "docs/x.bak", false,
            true);
        // A CR left from lines ending in CRLF is expected to be stripped, so "*.bak\r" still
        // matches x.bak.
        row("CR of a file written elsewhere", "", "docs", "*.bak\r\n", "docs/x.bak", false, true);
        row("case matters", "*.LOG", "", "", "x.log", false, false);
        // With no closing bracket, "[" is taken literally, so the pattern matches the name "a[b".
        row("an unclosed class is a character", "a[b", "", "", "a[b", false, true);
    }

    // Passing false leaves the defaults out, so only the row's patterns apply. top is split on
    // newlines, one pattern per line, while nested goes to extend as one raw string, so
    // IgnoreRules splits it itself. An empty folder means there is no folder file. For example,
    // "folder file: not beside it" tests *.bak under docs against other/x.bak, expecting false.
    void syntax() {
        QFETCH(QString, top);
        QFETCH(QString, folder);
        QFETCH(QString, nested);
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QFETCH(bool, ignored);
        auto rules = IgnoreRules::top(false, top.split(u'\n'));
        if (!folder.isEmpty())
            rules = IgnoreRules::extend(rules, folder, nested);
        QCOMPARE(rules->ignores(path, isDir), ignored);
    }

    void defaultsCoverEditorsAndDesktops_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDir");
        QTest::newRow("vim swap") << "a/.informe.txt.swp" << false;
        QTest::newRow("backup") << "informe.txt~" << false;
        QTest::newRow("GNOME atomic save") << ".goutputstream-ABC123" << false;
        QTest::newRow("Windows thumbnails") << "fotos/Thumbs.db" << false;
        QTest::newRow("Windows folder settings") << "desktop.ini" << false;
        QTest::newRow("trash of a volume") << ".Trash-1000" << true;
    }

    // The defaults catch each row's path only when they are turned on. With them off and no
    // patterns, nothing is ignored, and even with them on, an ordinary name passes.
    void defaultsCoverEditorsAndDesktops() {
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QVERIFY(IgnoreRules::top(true, {})->ignores(path, isDir));
        QVERIFY(!IgnoreRules::top(false, {})->ignores(path, isDir));
        QVERIFY(!IgnoreRules::top(true, {})->ignores(u"informe.txt"_s, false));
    }

    // ---- a push

    void matchedFilesNeverGoUp() {
        // Expected to go up: the two ignore files, a.txt, keep.log (re-included) and
        // docs/sub/borrador.txt (the anchor reaches only docs itself). Kept out: x.log by *.log,
        // build/ and everything under it, notas.txt.swp and fotos/Thumbs.db by the defaults,
        // docs/borrador.txt by docs' own file, and privado/ by the user's list.
        QVERIFY(w.setUp());
        w.write(u".ondrelignore"_s, "# build output\nbuild/\n*.log\n!keep.log\n");
        w.write(u"docs/.ondrelignore"_s, "/borrador.txt\n");
        w.write(u"a.txt"_s, "a");
        w.write(u"x.log"_s, "log");
        w.write(u"keep.log"_s, "keep");
        w.write(u"build/out.o"_s, "obj");
        w.write(u"build/deep/more.o"_s, "obj");
        w.write(u"notas.txt.swp"_s, "swap");
        w.write(u"fotos/Thumbs.db"_s, "thumbs");
        w.write(u"docs/borrador.txt"_s, "draft");
        w.write(u"docs/sub/borrador.txt"_s, "kept");
        w.write(u"privado/clave.txt"_s, "secret");
        auto e = w.engine();
        // Defaults are on, the user adds privado/, and ignored items are not reported.
        e->setIgnorePatterns(true, {u"privado/"_s}, false);
        push(*e);
        QCOMPARE(w.serverFiles().keys(),
                 (QStringList{u".ondrelignore"_s, u"a.txt"_s, u"docs/.ondrelignore"_s,
                              u"docs/sub/borrador.txt"_s, u"keep.log"_s}));
        // An ignored folder is not made on the server either; one holding only ignored
        // files is (it is a folder of the tree).
        QCOMPARE(w.serverFolders(), (QStringList{u"docs"_s, u"docs/sub"_s, u"fotos"_s}));
        // And nothing of theirs is recorded: taking the pattern away uploads them.
        QVERIFY(!w.recorded(u"x.log"_s));
        // With *.log gone from the top file, the next push finds x.log unrecorded and uploads it,
        // while build/ stays out.
        w.write(u".ondrelignore"_s, "build/\n");
        push(*e);
        QVERIFY(w.serverFiles().contains(u"x.log"_s));
        QVERIFY(!w.serverFiles().contains(u"build/out.o"_s));
        w.tearDown();
    }

    // The first engine syncs everything before any pattern exists. It is stopped and destroyed so
    // the patterns are written while no engine runs, and a new engine meets them only as
    // already-synced files that now match.
    void matchingNeverDeletesWhatIsSynced() {
        QVERIFY(w.setUp());
        w.write(u"informe.log"_s, "v1");
        w.write(u"build/app.bin"_s, "bin");
        // The server has a file that the patterns below will match, too.
        w.server->createFile(w.bruno, std::nullopt, u"servidor.log"_s, "del servidor");
        auto e = w.engine();
        wait(e->start());
        // QTRY_COMPARE polls until the uploads have reached the server.
        QTRY_COMPARE(w.serverFiles().size(), 3);
        QCOMPARE(w.read(u"servidor.log"_s), QByteArray("del servidor"));
        wait(e->stop());
        e.reset();

        // Patterns that match all three, added after they were synced.
        w.write(u".ondrelignore"_s, "*.log\nbuild/\n");
        // Clearing the recorded requests makes the DELETE count below cover only the new engine's
        // passes.
        w.server->clearRequests();
        auto again = w.engine();
        push(*again);
        // No deletes, servidor.log included, even though all three files now match the patterns.
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFiles().value(u"informe.log"_s), QByteArray("v1"));
        QCOMPARE(w.serverFiles().value(u"build/app.bin"_s), QByteArray("bin"));
        // What is synced keeps syncing: an edit goes up.
        w.write(u"informe.log"_s, "v2");
        w.write(u"build/app.bin"_s, "bin2");
        // Something new in the ignored folder does not.
        w.write(u"build/nuevo.bin"_s, "new");
        push(*again);
        QCOMPARE(w.serverFiles().value(u"informe.log"_s), QByteArray("v2"));
        QCOMPARE(w.serverFiles().value(u"build/app.bin"_s), QByteArray("bin2"));
        QVERIFY(!w.serverFiles().contains(u"build/nuevo.bin"_s));
        // A file the server gains that the patterns match still comes down.
        w.server->createFile(w.bruno, std::nullopt, u"otro.log"_s, "bajado");
        push(*again);
        QCOMPARE(w.read(u"otro.log"_s), QByteArray("bajado"));
        // Deleting a synced file that is matched still deletes it on the server: the
        // patterns change what goes up, not what a deletion means.
        QVERIFY(QFile::remove(w.at(u"informe.log"_s)));
        push(*again);
        QVERIFY(!w.serverFiles().contains(u"informe.log"_s));
        w.tearDown();
    }

    void whatIsKeptOutIsSaidOnceWhenAsked_data() {
        QTest::addColumn<bool>("report");
        QTest::newRow("asked") << true;
        QTest::newRow("not asked (the default)") << false;
    }

    // Two pushes, but each kept-out item is expected in only one line. Within node_modules, the
    // folder is named, not the files it holds. Each line is the name followed by ": " with nothing
    // after it.
    void whatIsKeptOutIsSaidOnceWhenAsked() {
        QFETCH(bool, report);
        QVERIFY(w.setUp());
        w.write(u"x.swp"_s, "swap");
        w.write(u"node_modules/pkg/index.js"_s, "js");
        auto e = w.engine();
        // Defaults catch x.swp and the user list catches node_modules/. The third argument sets
        // whether kept-out items are reported.
        e->setIgnorePatterns(true, {u"node_modules/"_s}, report);
        QSignalSpy spy(e.get(), &SyncEngine::activity);
        push(*e);
        push(*e);
        QStringList lines = activityLines(spy, SyncActivity::Kind::ignored);
        lines.sort();
        if (report)
            QCOMPARE(lines, (QStringList{u"node_modules: "_s, u"x.swp: "_s}));
        else
            QVERIFY(lines.isEmpty());
        // Neither item goes up, whether reported or not.
        QVERIFY(w.serverFiles().isEmpty());
        w.tearDown();
    }
};

QTEST_GUILESS_MAIN(TestSyncIgnore)
#include "test_sync_ignore.moc"
