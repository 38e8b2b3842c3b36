// The recursive directory watcher on real temporary folders.

#include "sync_engine/local/directory_watcher.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>

#ifdef Q_OS_LINUX
#include <sys/inotify.h>
#endif

using namespace Qt::StringLiterals;
using ondrel::DirectoryWatcher;
using Change = DirectoryWatcher::Change;

namespace {

// Lets the tests hand the watcher raw kernel events.
class FedWatcher : public DirectoryWatcher {
public:
    using DirectoryWatcher::DirectoryWatcher;
#ifdef Q_OS_LINUX
    using DirectoryWatcher::processEventBuffer;
#endif
};

// Opens with Append or WriteOnly, where WriteOnly truncates an existing file. Returns true only if
// the open succeeds and every byte is written. The QFile closes when it goes out of scope, so the
// write is finished on disk by the time the caller checks for reports.
bool writeFile(const QString& path, const QByteArray& bytes, bool append = false) {
    QFile file(path);
    return file.open(append ? QIODevice::Append : QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

// Uses std::filesystem::rename because QFile::rename refuses to replace an existing destination,
// and the save-by-rename test needs the target replaced in one step. encodeName gives the local
// 8-bit form of the path, and the error_code overload turns failure into a false result instead of
// an exception.
bool renameOver(const QString& from, const QString& to) {
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(),
                            QFile::encodeName(to).toStdString(), error);
    return !error;
}

// Each spy record holds the arguments of changed, as (path, change), and both must match. `from`
// skips reports made before a mark. For example, if Created sits at index 0 and the mark is 1, a
// later Modified must come from a new report.
bool seen(const QSignalSpy& spy, const QString& path, Change change, qsizetype from = 0) {
    for (qsizetype i = from; i < spy.size(); ++i)
        if (spy.at(i).at(0).toString() == path && spy.at(i).at(1).value<Change>() == change)
            return true;
    return false;
}

// The first path reported from index `from` on that is `dir` or lies below it, or "".
QString firstBelow(const QSignalSpy& spy, const QString& dir, qsizetype from) {
    for (qsizetype i = from; i < spy.size(); ++i) {
        const QString path = spy.at(i).at(0).toString();
        // The added '/' keeps a sibling with a longer name out. For example, "root/docs2/x" does
        // not start with "root/docs/", so it is not treated as lying below "root/docs".
        if (path == dir || path.startsWith(dir + u'/'))
            return path;
    }
    return {};
}

} // namespace

// Qt Test calls init before and cleanup after each test function, so each test gets a fresh
// temporary tree. The watchers are locals and are gone before cleanup removes that tree.
class TestDirectoryWatcher : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    QString _root;    // watched
    QString _outside; // a sibling of the root, not watched
    // Never reset, so each settle call writes a marker with a new name. A report for an older
    // marker can therefore never end a newer wait.
    int _markers = 0;

    QString at(const QString& relative) const { return _root + u'/' + relative; }

    // Waits until the watcher has read every event queued so far. One watcher reads one queue
    // in the kernel's order, so once a marker made now is reported, everything before it was.
    bool settle(const QSignalSpy& spy) {
        // The marker lies in the root itself, which is watched from start. qWaitFor gives up after
        // its default timeout and then settle returns false.
        const QString marker = at(QStringLiteral("marker-%1").arg(++_markers));
        return writeFile(marker, "m") &&
               QTest::qWaitFor([&] { return seen(spy, marker, Change::Created); });
    }

private Q_SLOTS:
    void init() {
        _tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(_tmp->isValid());
        // The root is a subfolder, so that _outside can be a sibling on the same filesystem.
        // Renames between the two then cross the watched boundary without failing as a
        // cross-device move would.
        _root = _tmp->path() + u"/root"_s;
        _outside = _tmp->path() + u"/outside"_s;
        QVERIFY(QDir().mkpath(_root));
        QVERIFY(QDir().mkpath(_outside));
    }

    // Destroying the QTemporaryDir removes the whole tree, root and outside alike.
    void cleanup() { _tmp.reset(); }

    void reportsFileLifecycle_data() {
        QTest::addColumn<QString>("folder");
        // An empty folder means the file goes straight into the root (see the choice of dir
        // below).
        QTest::newRow("root") << QString();
        QTest::newRow("deep below") << QStringLiteral("a/b/c/d");
        QTest::newRow("hidden folder") << QStringLiteral(".config/x");
    }
    void reportsFileLifecycle() {
        QFETCH(QString, folder);
        const QString dir = folder.isEmpty() ? _root : at(folder);
        QVERIFY(QDir().mkpath(dir));
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());
        QVERIFY(watcher.isRunning());

        const QString file = dir + u"/informe.txt"_s;
        QVERIFY(writeFile(file, "uno"));
        QTRY_VERIFY(seen(spy, file, Change::Created));
        // Later searches start after the reports seen so far, so the Modified and Removed checks
        // cannot be met by reports that arrived before each step.
        qsizetype mark = spy.size();
        QVERIFY(writeFile(file, " dos", true));
        QTRY_VERIFY(seen(spy, file, Change::Modified, mark));
        mark = spy.size();
        QVERIFY(QFile::remove(file));
        QTRY_VERIFY(seen(spy, file, Change::Removed, mark));
    }

    // Files written right after the folders were made may predate the watches of those folders;
    // they are reported all the same, and the new folders are watched from then on.
    void reportsNewTreeMadeAtOnce() {
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());

        // The file writes follow mkpath at once, so they race with the watcher adding watches for
        // the new folders. Each of the five paths must still be reported as Created.
        QVERIFY(QDir().mkpath(at(u"a/b/c"_s)));
        QVERIFY(writeFile(at(u"a/b/c/early.txt"_s), "1"));
        QVERIFY(writeFile(at(u"a/b/side.txt"_s), "2"));
        for (const char* path : {"a", "a/b", "a/b/c", "a/b/c/early.txt", "a/b/side.txt"})
            QTRY_VERIFY2(seen(spy, at(QString::fromUtf8(path)), Change::Created), path);

        // The second phase proves that the new folders are now watched: an append and a new file
        // deep inside must both be reported.
        const qsizetype mark = spy.size();
        QVERIFY(writeFile(at(u"a/b/c/early.txt"_s), "+", true));
        QVERIFY(writeFile(at(u"a/b/c/late.txt"_s), "3"));
        QTRY_VERIFY(seen(spy, at(u"a/b/c/early.txt"_s), Change::Modified, mark));
        QTRY_VERIFY(seen(spy, at(u"a/b/c/late.txt"_s), Change::Created, mark));
    }

    void reportsFolderMovedIn() {
        // The tree is built outside the root before start, so the watcher never sees its parts
        // being made. They can only be reported through the move.
        QVERIFY(QDir().mkpath(_outside + u"/fotos/2024"_s));
        QVERIFY(writeFile(_outside + u"/fotos/2024/playa.jpg"_s, "jpg"));
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());

        QVERIFY(renameOver(_outside + u"/fotos"_s, at(u"fotos"_s)));
        for (const char* path : {"fotos", "fotos/2024", "fotos/2024/playa.jpg"})
            QTRY_VERIFY2(seen(spy, at(QString::fromUtf8(path)), Change::Created), path);

        const qsizetype mark = spy.size();
        QVERIFY(writeFile(at(u"fotos/2024/playa.jpg"_s), "more", true));
        QTRY_VERIFY(seen(spy, at(u"fotos/2024/playa.jpg"_s), Change::Modified, mark));
    }

    // A folder that leaves its place is no longer watched under its old path: later changes
    // inside it never come out under that path, and a folder made again there is watched anew.
    void forgetsFolderThatLeft_data() {
        QTest::addColumn<QString>("newPlace"); // "" for removed, else relative to the temp folder
        QTest::newRow("removed") << QString();
        QTest::newRow("moved out") << QStringLiteral("outside/docs");
        QTest::newRow("renamed inside") << QStringLiteral("root/docs2");
    }
    void forgetsFolderThatLeft() {
        QFETCH(QString, newPlace);
        const QString old = at(u"docs"_s);
        QVERIFY(QDir().mkpath(old + u"/sub"_s));
        QVERIFY(writeFile(old + u"/sub/nota.txt"_s, "n"));
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());

        // An empty row means removal; otherwise the new place is joined to the temporary folder,
        // not to the root.
        const QString moved = newPlace.isEmpty() ? QString() : _tmp->path() + u'/' + newPlace;
        if (moved.isEmpty())
            QVERIFY(QDir(old).removeRecursively());
        else
            QVERIFY(renameOver(old, moved));
        // The folder itself must be reported Removed, whether it was deleted or renamed away.
        QTRY_VERIFY(seen(spy, old, Change::Removed));

        const qsizetype mark = spy.size();
        if (!moved.isEmpty()) {
            QVERIFY(writeFile(moved + u"/sub/nota.txt"_s, "changed", true));
            QVERIFY(writeFile(moved + u"/sub/nueva.txt"_s, "new"));
        }
        // The settle makes sure every event caused by the writes above has been read before the
        // absence check that follows, which would otherwise pass simply by checking too early.
        QVERIFY(settle(spy));
        QCOMPARE(firstBelow(spy, old, mark), QString());
        // Only the "renamed inside" row lands under the root. For example, tmp/root/docs2 starts
        // with tmp/root, while tmp/outside/docs does not, so only there must the writes be
        // reported under the new path.
        if (moved.startsWith(_root)) {
            QVERIFY(seen(spy, moved + u"/sub/nota.txt"_s, Change::Modified, mark));
            QVERIFY(seen(spy, moved + u"/sub/nueva.txt"_s, Change::Created, mark));
        }

        // Recreating the same path checks that the forgotten watch does not block a new one.
        QVERIFY(QDir().mkpath(old + u"/sub"_s));
        QVERIFY(writeFile(old + u"/sub/otra.txt"_s, "o"));
        QTRY_VERIFY(seen(spy, old + u"/sub/otra.txt"_s, Change::Created, mark));
        const qsizetype again = spy.size();
        QVERIFY(writeFile(old + u"/sub/otra.txt"_s, "+", true));
        QTRY_VERIFY(seen(spy, old + u"/sub/otra.txt"_s, Change::Modified, again));
    }

    // An editor saves by writing a temporary file and renaming it over the document.
    void reportsBothNamesOfSaveByRename() {
        // The document exists before start, so only the replace step can produce a report for it.
        QVERIFY(writeFile(at(u"carta.odt"_s), "v1"));
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());

        const QString temp = at(u".~carta.odt.tmp"_s);
        QVERIFY(writeFile(temp, "v2"));
        QVERIFY(renameOver(temp, at(u"carta.odt"_s)));
        // Renaming the temporary name away counts as a removal of that name, after its creation
        // was reported.
        QTRY_VERIFY(seen(spy, temp, Change::Removed));
        QVERIFY(seen(spy, temp, Change::Created));
        // Any report for carta.odt is accepted; the test does not fix which change kind the rename
        // yields.
        QTRY_VERIFY(!firstBelow(spy, at(u"carta.odt"_s), 0).isEmpty());
    }

    void reportsRemovedOfficeLockFile() {
        const QString lock = at(u"Proyectos/~$Informe.docx"_s);
        QVERIFY(QDir().mkpath(at(u"Proyectos"_s)));
        // The lock file exists before start, so its removal is the only event the watcher can
        // report for it.
        QVERIFY(writeFile(lock, "lock"));
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());

        QVERIFY(QFile::remove(lock));
        QTRY_VERIFY(seen(spy, lock, Change::Removed));
    }

    // Enough events with long names to take several reads of the queue.
    void readsManyEventsWithLongNames() {
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());
        QStringList paths;
        for (int i = 0; i < 120; ++i) {
            // Name lengths vary between 2 and 243 characters. For example, i = 6 gives (6 * 37) %
            // 240 = 222, so the name is "6" followed by 223 x's, 224 characters in all.
            const QString name = QString::number(i) + QString(1 + (i * 37) % 240, u'x');
            paths.append(at(name));
            QVERIFY(writeFile(paths.last(), "z"));
        }
        // The non-ASCII folder names check that paths survive encoding in both directions. Only
        // the inner folder is added to the expected list.
        QVERIFY(QDir().mkpath(at(u"ñandú/ü"_s)));
        paths.append(at(u"ñandú/ü"_s));
        for (const QString& path : std::as_const(paths))
            QTRY_VERIFY2(seen(spy, path, Change::Created), qPrintable(path));
    }

    // Links are reported as entries; what they point to is not watched, whether the link was
    // there at start, made later, or brought in inside a folder.
    void doesNotFollowSymbolicLinks() {
        const QString target = _outside + u"/target"_s;
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QDir().mkpath(_outside + u"/pack"_s));
        // Three kinds of link are covered: one present at start (old-link), one made while running
        // (new-link), and one arriving inside a moved folder (inner-link).
        QVERIFY(QFile::link(target, at(u"old-link"_s)));
        QVERIFY(QFile::link(target, _outside + u"/pack/inner-link"_s));
        DirectoryWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());

        QVERIFY(QFile::link(target, at(u"new-link"_s)));
        QVERIFY(renameOver(_outside + u"/pack"_s, at(u"pack"_s)));
        QTRY_VERIFY(seen(spy, at(u"new-link"_s), Change::Created));
        QTRY_VERIFY(seen(spy, at(u"pack/inner-link"_s), Change::Created));
        const qsizetype mark = spy.size();
        // The file is written in the target through none of the links. The settle then lets any
        // report that came via a link path arrive before the check.
        QVERIFY(writeFile(target + u"/f.txt"_s, "f"));
        QVERIFY(settle(spy));
        // The links' own paths are included in the check, so after the mark nothing at all may be
        // reported for a link or below it.
        for (const QString& link : {u"old-link"_s, u"new-link"_s, u"pack/inner-link"_s})
            QCOMPARE(firstBelow(spy, at(link), mark), QString());
    }

    void failsOnMissingRoot_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("text");
        QTest::newRow("missing") << u"no-such"_s << u"La carpeta \"%1\" no existe"_s;
        QTest::newRow("a file") << u"root/file.txt"_s << u"\"%1\" no es una carpeta"_s;
    }
    void failsOnMissingRoot() {
        QFETCH(QString, relative);
        QFETCH(QString, text);
        // This file makes the "a file" row's path exist as a regular file, not as a folder.
        QVERIFY(writeFile(at(u"file.txt"_s), "x"));
        const QString path = _tmp->path() + u'/' + relative;
        DirectoryWatcher watcher(path);
        QString error;
        QVERIFY(!watcher.start(&error));
        // The message template's %1 is filled with the path exactly as it was given to the
        // constructor.
        QCOMPARE(error, text.arg(path));
        QVERIFY(!watcher.isRunning());
        // The second call checks that start also fails cleanly when it is given no error pointer.
        QVERIFY(!watcher.start()); // no error pointer needed
    }

    void startsTwiceAndAgainAfterStop() {
        DirectoryWatcher watcher(_root + u"/./"_s);
        // The test expects root() to drop the "/./" and the trailing slash.
        QCOMPARE(watcher.root(), _root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QVERIFY(watcher.start());
        // A start while already running still reports success.
        QVERIFY(watcher.start());
        watcher.stop();
        QVERIFY(!watcher.isRunning());
        QVERIFY(watcher.start());
        QVERIFY(writeFile(at(u"f.txt"_s), "f"));
        QTRY_VERIFY(seen(spy, at(u"f.txt"_s), Change::Created));
        QVERIFY(settle(spy));
        // Every change kind counts here, so the single write must yield exactly one report even
        // after two starts and a restart.
        QCOMPARE(std::count_if(spy.cbegin(), spy.cend(),
                               [&](const QList<QVariant>& args) {
                                   return args.at(0).toString() == at(u"f.txt"_s);
                               }),
                 1); // one queue, one report of the new file
    }

    // A second watcher on the same root proves that the events did happen.
    void staysSilentAfterStop_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("stopped before") << u"before"_s;
        QTest::newRow("stopped in a slot") << u"slot"_s;
        QTest::newRow("deleted in a slot") << u"delete"_s;
    }
    void staysSilentAfterStop() {
        QFETCH(QString, when);
        // The watcher is on the heap so the "delete" row can destroy it inside its own slot.
        // Parenting it to the test object frees it if a check returns early.
        auto* watcher = new DirectoryWatcher(_root, this);
        QSignalSpy spy(watcher, &DirectoryWatcher::changed);
        DirectoryWatcher witness(_root);
        QSignalSpy witnessed(&witness, &DirectoryWatcher::changed);
        QVERIFY(watcher->start());
        QVERIFY(witness.start());
        int received = 0;
        // Connected after the spy, so the spy has recorded a report before this slot stops or
        // deletes the watcher.
        connect(watcher, &DirectoryWatcher::changed, this, [&] {
            ++received;
            if (when == u"slot")
                watcher->stop();
            else if (when == u"delete")
                delete watcher;
        });
        if (when == u"before")
            watcher->stop();

        for (const char* name : {"1.txt", "2.txt", "3.txt"})
            QVERIFY(writeFile(at(QString::fromUtf8(name)), "x"));
        // The witness seeing the last file shows that all three files were created.
        QTRY_VERIFY(seen(witnessed, at(u"3.txt"_s), Change::Created));
        QVERIFY(settle(witnessed));
        // In the "slot" and "delete" rows only the first report gets through, because the watcher
        // is stopped or gone after it.
        QCOMPARE(received, when == u"before" ? 0 : 1);
        // In the "delete" row the pointer is already dangling, so it must not be touched again.
        if (when != u"delete") {
            QVERIFY(!watcher->isRunning());
            delete watcher;
        }
    }

#ifdef Q_OS_LINUX
    // A queue overflow cannot be provoked without root rights; the kernel's event is fed in.
    void answersOverflowAndKeepsWatching() {
        FedWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QSignalSpy overflows(&watcher, &DirectoryWatcher::overflowed);
        QVERIFY(watcher.start());
        QVERIFY(QDir().mkpath(at(u"made-before/deep"_s)));

        // The zeroed header with no name follows the inotify form of an overflow event, which
        // carries watch descriptor -1.
        inotify_event event{};
        event.wd = -1;
        event.mask = IN_Q_OVERFLOW;
        watcher.processEventBuffer(
            QByteArrayView(reinterpret_cast<const char*>(&event), sizeof event));
        // processEventBuffer runs synchronously, so overflowed has already reached the spy by the
        // time it returns.
        QCOMPARE(overflows.size(), 1);
        QVERIFY(watcher.isRunning());

        // The tree was walked again: the folders made before are watched.
        QVERIFY(writeFile(at(u"made-before/deep/f.txt"_s), "f"));
        QTRY_VERIFY(seen(spy, at(u"made-before/deep/f.txt"_s), Change::Created));
        // The rescan after the overflow must not raise a second overflow.
        QCOMPARE(overflows.size(), 1);
    }

    // Buffers that the kernel would not produce are read safely and yield nothing.
    void ignoresMalformedEvents_data() {
        QTest::addColumn<QByteArray>("buffer");
        inotify_event event{};
        event.wd = 1; // the root's watch
        event.mask = IN_CREATE;
        // Declares 16 name bytes after the header; each row gives a buffer that breaks or misuses
        // that promise.
        event.len = 16;
        const QByteArray header(reinterpret_cast<const char*>(&event), sizeof event);
        QTest::newRow("cut-off name") << header + QByteArray("short");
        // Ten bytes is less than the header's size, so not even the header is complete.
        QTest::newRow("cut-off header") << header.left(10);
        // 9999 is a watch number the test expects no watch in the fresh tree to have. The name is
        // padded to the declared 16 bytes, and the explicit length keeps the NULs.
        event.wd = 9999;
        QTest::newRow("unknown watch")
            << QByteArray(reinterpret_cast<const char*>(&event), sizeof event) +
                   QByteArray("name\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    }
    void ignoresMalformedEvents() {
        QFETCH(QByteArray, buffer);
        FedWatcher watcher(_root);
        QSignalSpy spy(&watcher, &DirectoryWatcher::changed);
        QSignalSpy overflows(&watcher, &DirectoryWatcher::overflowed);
        QVERIFY(watcher.start());
        watcher.processEventBuffer(buffer);
        // Nothing else touches the tree here, so an empty spy right after the direct call means
        // the buffer yielded nothing.
        QCOMPARE(spy.size(), 0);
        QCOMPARE(overflows.size(), 0);
    }
#endif
};

// Builds main with a QCoreApplication, which gives the event loop the QTRY checks and qWaitFor
// spin.
QTEST_GUILESS_MAIN(TestDirectoryWatcher)
#include "test_directory_watcher.moc"
