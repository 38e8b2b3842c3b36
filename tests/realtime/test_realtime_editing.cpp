// Opening files for editing: where the local copy comes from (sync folder, fetched into
// it, the downloads folder), the opener, the user's own lock with its renewal, the
// closed-file check through lsof, and the write permission of the synchronised copy.
#include "service_fixture.h"

#include "logger.h"
#include "platform/system_commands.h"
#include "realtime/realtime_test_access.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// The record most tests open. Id 1 gives the lock paths under /api/v1/files/1, and uuid u1 gives
// the download path and the key the local-path hooks compare. Folder_id 7 matches the folder that
// loadFolder(7) puts in view.
const QByteArray fileRecord =
    R"({"id":1,"uuid":"u1","name":"informe.docx","size":9,"mime_type":null,"folder_id":7})";

// Parses the record afresh on every call, so each call returns a separate lock state. Tests that
// open the same file twice call it again rather than reuse the first object.
FileRef makeFile(const QByteArray& record = fileRecord) {
    return FileLockState::fromRemote(RemoteFile::parse(json::parse(record)));
}

// Creates the parent folders first so nested sync paths such as "Clientes/Año 2024/informe.docx"
// can be written. A failed QVERIFY here returns only from this helper; the calling test keeps
// running with the failure recorded.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// A missing or unreadable file reads as an empty array, so a log that was never written compares
// as empty instead of stopping the test.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The messages of the diagnostic log, without their time stamps.
QStringList logMessages() {
    QStringList messages;
    // Everything after the first double space of a line is the message, e.g. "<stamp>  openFile x"
    // gives "openFile x". Lines without one, such as the empty text after the final newline, are
    // dropped.
    for (const QString& line : QString::fromUtf8(readFile(AppLog::file())).split(u'\n'))
        if (const qsizetype at = line.indexOf(QStringLiteral("  ")); at >= 0)
            messages.append(line.mid(at + 2));
    return messages;
}

// Reads the owner's write bit instead of trying to write, so the answer is the same when the tests
// run as root, who could write regardless.
bool writable(const QString& path) {
    return QFileInfo(path).permission(QFile::WriteOwner);
}

// The sync engine's fetch: writes the file at the relative path under `syncRoot` and notes
// each relative path asked for.
void fetchInto(RealtimeService& service, const QString& syncRoot, QStringList& asked) {
    // Replaces the service's fetch hook. The uuid is ignored and the relative path is appended to
    // `asked`, which is held by reference and must outlive every open that uses the hook. The file
    // is written with the content "bajado" before its full path is returned.
    service.onEnsureLocal = [&asked, syncRoot](QString,
                                               QString rel) -> QCoro::Task<std::optional<QString>> {
        asked << rel;
        const QString path = syncRoot + u'/' + rel;
        writeFile(path, "bajado");
        co_return path;
    };
}

} // namespace

// Each test builds its own FakeCommands and ServiceFixture, so the PATH change and both servers
// last only for that test. What the tests share is the temporary HOME and the diagnostic log set
// up in initTestCase.
class TestRealtimeEditing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void opensTheSyncedCopy();
    void fetchesIntoTheSyncFolderAtThePathInView();
    void searchResultIsFetchedAtItsOwnFolder_data();
    void searchResultIsFetchedAtItsOwnFolder();
    void fallsBackToTheDownloadsFolder();
    void unsafeNamesAreNeverWritten_data();
    void unsafeNamesAreNeverWritten();
    void withoutSyncEngineNothingOpens();
    void opener_data();
    void opener();
    void refusedLockIsANotification();
    void openSettlesTheLockBeforeTheEditorStarts_data();
    void openSettlesTheLockBeforeTheEditorStarts();
    void renewalCoversEveryHeldLock_data();
    void renewalCoversEveryHeldLock();
    void noPlaceInTheSyncFolderWithoutAKnownFolder_data();
    void noPlaceInTheSyncFolderWithoutAKnownFolder();
    void closedFileCheck_data();
    void closedFileCheck();
    void closeCheckStopsWhenNothingIsHeld();
    void closedByTheOfficeApplication();
    void expiredLockIsGivenBackOnlyByTheCheck();
    void syncedCopyIsReadOnlyWhileAnotherUserEdits();
    void readOnlyFolderOutlastsTheLock();
    void lockReadAtSubscriptionGuardsTheCopy_data();
    void lockReadAtSubscriptionGuardsTheCopy();

private:
    // Serves as HOME for the whole run. It holds every per-test sync folder and the downloads
    // folder at Downloads/OndrelCloud, which fallsBackToTheDownloadsFolder checks.
    QTemporaryDir _home;
    QByteArray _savedHome;
    QString _sync; // the sync folder of each test
};

// HOME is switched before AppLog::init, so anything the log setup derives from HOME already sees
// the temporary folder. logMessages later reads whatever file AppLog::file names.
void TestRealtimeEditing::initTestCase() {
    _savedHome = qgetenv("HOME");
    qputenv("HOME", _home.path().toLocal8Bit());
    AppLog::init();
    QVERIFY(!AppLog::file().isEmpty());
}

// Restores HOME and clears any fallback opener, so nothing the opener test installed stays in
// place for later test cases in this process.
void TestRealtimeEditing::cleanupTestCase() {
    qputenv("HOME", _savedHome);
    platform::setFallbackOpener({});
}

// One sync folder per test and data row: the function name followed by the tag with spaces turned
// to dashes. For example, opener with row "opener fails" gives "sync-openeropener-fails". Files
// and permissions of an earlier row therefore never reach the next one.
void TestRealtimeEditing::init() {
    _sync = _home.filePath(
        QStringLiteral("sync-%1").arg(QString::fromLatin1(QTest::currentTestFunction())) +
        QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    QDir().mkpath(_sync);
}

void TestRealtimeEditing::opensTheSyncedCopy() {
    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    const QString copy = _sync + QStringLiteral("/Docs/informe.docx");
    writeFile(copy, "local");
    int fetches = 0;
    // Only uuid u1 resolves, to the copy already on disk. The fetch hook just counts, so fetches
    // staying at zero proves the service used the synced copy without asking for it.
    f.service.onResolveLocalPath = [&](QString uuid) -> std::optional<QString> {
        return uuid == QStringLiteral("u1") ? std::optional<QString>(copy) : std::nullopt;
    };
    f.service.onEnsureLocal = [&](QString, QString) -> QCoro::Task<std::optional<QString>> {
        ++fetches;
        co_return std::nullopt;
    };
    const FileRef file = makeFile();
    wait(f.service.openFile(file));

    // The fake opener logs its argument count before the arguments, so {"1", copy} means it ran
    // once with the copy's path as its only argument.
    QCOMPARE(commands.log(QStringLiteral("xdg-open")), (QStringList{QStringLiteral("1"), copy}));
    QCOMPARE(logMessages().last(),
             QStringLiteral("openFile \"informe.docx\": desde sincronizada -> %1").arg(copy));
    QCOMPARE(fetches, 0);
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/sync/download/u1")), 0);
    // Opening also takes the lock: exactly one lock request, the state EditedByMe with "Tú" as
    // holder, and the renewal and closed-file timers running, all without a notification.
    QCOMPARE(f.count("POST", QStringLiteral("/api/v1/files/1/lock")), 1);
    QCOMPARE(file->localPath, std::optional<QString>(copy));
    QCOMPARE(file->lockState(), FileLockState::Lock::EditedByMe);
    QCOMPARE(file->lockedBy, std::optional<QString>(QStringLiteral("Tú")));
    QCOMPARE(f.locks().heldFile(QStringLiteral("informe.docx")), file);
    QVERIFY(RealtimeTestAccess::renewing(f.service));
    QVERIFY(RealtimeTestAccess::checkingClosedFiles(f.service));
    QCOMPARE(f.service.notifications(), QStringList());
}

void TestRealtimeEditing::fetchesIntoTheSyncFolderAtThePathInView() {
    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    f.listing(R"([])", R"([])");
    // Folder 7 ("Año 2024") sits under folder 3 ("Clientes"). Walking up from the folder in view
    // gives the relative path "Clientes/Año 2024/informe.docx", which the fetch hook must receive
    // together with uuid u1.
    f.tree(
        R"([{"id":3,"name":"Clientes","parent_id":null},{"id":7,"name":"Año 2024","parent_id":3}])");
    wait(f.service.loadFolder(7));
    QStringList asked;
    // No synced copy resolves, so the service has to ask the fetch hook, which writes the file at
    // the relative path under this test's sync folder.
    f.service.onResolveLocalPath = [](QString) { return std::optional<QString>(); };
    f.service.onEnsureLocal = [&](QString uuid,
                                  QString relPath) -> QCoro::Task<std::optional<QString>> {
        asked << uuid + u' ' + relPath;
        const QString path = _sync + u'/' + relPath;
        writeFile(path, "bajado");
        co_return path;
    };
    const FileRef file = makeFile();
    wait(f.service.openFile(file));

    QCOMPARE(asked, QStringList{QStringLiteral("u1 Clientes/Año 2024/informe.docx")});
    const QString path = _sync + QStringLiteral("/Clientes/Año 2024/informe.docx");
    QCOMPARE(commands.log(QStringLiteral("xdg-open")), (QStringList{QStringLiteral("1"), path}));
    QCOMPARE(
        logMessages().last(),
        QStringLiteral("openFile \"informe.docx\": descargado a sincronizada -> %1").arg(path));
    QCOMPARE(file->localPath, std::optional<QString>(path));
    QCOMPARE(file->lockState(), FileLockState::Lock::EditedByMe);
}

void TestRealtimeEditing::searchResultIsFetchedAtItsOwnFolder_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("relPath"); // empty: not fetched into the sync folder

    // Each row's folder_id picks a branch of the tree set up in the test. Folder 12 ("Proyectos")
    // has parent 3 ("Clientes"), giving "Clientes/Proyectos/plan.txt"; a null folder_id places the
    // file at the top level.
    QTest::newRow("file of a nested folder")
        << QByteArray(R"({"type":"file","name":"plan.txt","id":4,"uuid":"u4","folder_id":12})")
        << QStringLiteral("Clientes/Proyectos/plan.txt");
    QTest::newRow("file of the top level")
        << QByteArray(R"({"type":"file","name":"plan.txt","id":4,"uuid":"u4","folder_id":null})")
        << QStringLiteral("plan.txt");
    // Folder 7 is the one in view, "Otros", whose parent is null, so its single name precedes the
    // file name.
    QTest::newRow("file of the folder in view")
        << QByteArray(R"({"type":"file","name":"plan.txt","id":4,"uuid":"u4","folder_id":7})")
        << QStringLiteral("Otros/plan.txt");
    // Folders 20 and 21 name each other as parent, so the walk never reaches the top. No relative
    // path is made and the file is downloaded instead.
    QTest::newRow("folder path broken by a cycle")
        << QByteArray(R"({"type":"file","name":"plan.txt","id":4,"uuid":"u4","folder_id":20})")
        << QString();
}

void TestRealtimeEditing::searchResultIsFetchedAtItsOwnFolder() {
    QFETCH(QByteArray, record);
    QFETCH(QString, relPath);

    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    // The listing is empty, so the opened record stands for a search result rather than a listed
    // file. The download route serves the downloads-folder fallback of the cycle row.
    f.listing(R"([])", R"([])");
    f.tree(
        R"([{"id":3,"name":"Clientes","parent_id":null},{"id":12,"name":"Proyectos","parent_id":3},)"
        R"({"id":7,"name":"Otros","parent_id":null},)"
        R"({"id":20,"name":"X","parent_id":21},{"id":21,"name":"Y","parent_id":20}])");
    wait(f.service.loadFolder(7)); // the folder in view is "Otros"
    f.http.on("GET", QStringLiteral("/api/v1/sync/download/u4"), reply(200, "de descargas"));
    QStringList asked;
    fetchInto(f.service, _sync, asked);
    wait(f.service.openFile(makeFile(record)));

    QCOMPARE(asked, relPath.isEmpty() ? QStringList() : QStringList{relPath});
    // value(1) skips the argument count and yields an empty string if the opener never ran. A
    // missing run therefore fails the comparison instead of indexing out of range.
    const QString opened = commands.log(QStringLiteral("xdg-open")).value(1);
    QCOMPARE(opened, relPath.isEmpty() ? EditLocks::downloadsFolder() + QStringLiteral("/plan.txt")
                                       : _sync + u'/' + relPath);
}

void TestRealtimeEditing::fallsBackToTheDownloadsFolder() {
    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    // The fetch hook finds nothing and no resolve hook is set, so the file must come over HTTP
    // into the downloads folder.
    f.service.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    f.http.on("GET", QStringLiteral("/api/v1/sync/download/u1"),
              CannedReply{200, "contenido nuevo", "application/octet-stream", false});
    const QString target = _home.filePath(QStringLiteral("Downloads/OndrelCloud/informe.docx"));
    QCOMPARE(EditLocks::downloadsFolder(), _home.filePath(QStringLiteral("Downloads/OndrelCloud")));
    // The old copy is longer than the new content. A write that did not replace the whole file
    // would leave its tail behind, and readFile would not equal "contenido nuevo".
    writeFile(target, "una copia anterior, más larga que la nueva");

    const FileRef file = makeFile();
    wait(f.service.openFile(file));
    QCOMPARE(readFile(target), QByteArray("contenido nuevo"));
    // No temporary file left behind.
    QCOMPARE(QDir(QFileInfo(target).absolutePath())
                 .entryList({QStringLiteral("informe.docx*")}, QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("informe.docx")});
    QCOMPARE(commands.log(QStringLiteral("xdg-open")), (QStringList{QStringLiteral("1"), target}));
    QCOMPARE(logMessages().last(),
             QStringLiteral("openFile \"informe.docx\": DESCARGAS -> %1 (¡no se sincroniza!)")
                 .arg(target));
    QCOMPARE(file->lockState(), FileLockState::Lock::EditedByMe);
    QCOMPARE(file->localPath, std::optional<QString>(target));

    // A failed download leaves nothing to open.
    f.http.on("GET", QStringLiteral("/api/v1/sync/download/u1"), reply(404, R"({"message":"no"})"));
    // A new lock state rather than the one the first open left in EditedByMe. With the download
    // now answered 404, the log names "null" as the target and the user is told "No se pudo
    // localizar", while the earlier copy keeps its content.
    const FileRef again = makeFile();
    wait(f.service.openFile(again));
    QCOMPARE(logMessages().last(),
             QStringLiteral("openFile \"informe.docx\": DESCARGAS -> null (¡no se sincroniza!)"));
    QCOMPARE(f.service.notifications().last(),
             QStringLiteral("No se pudo localizar \"informe.docx\""));
    QCOMPARE(readFile(target), QByteArray("contenido nuevo"));
}

void TestRealtimeEditing::unsafeNamesAreNeverWritten_data() {
    QTest::addColumn<QString>("name");
    // Each name would leave the target folder or name no file at all: one with a slash, the parent
    // and current folder names, and the empty name.
    QTest::newRow("slash") << QStringLiteral("../fuera.txt");
    QTest::newRow("dot dot") << QStringLiteral("..");
    QTest::newRow("dot") << QStringLiteral(".");
    QTest::newRow("empty") << QString();
}

void TestRealtimeEditing::unsafeNamesAreNeverWritten() {
    QFETCH(QString, name);
    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    f.service.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    // The name is changed after parsing, keeping id 1 and uuid u1, so the paths checked below are
    // the ones an unsafe name must never reach. There must be no download, no lock, no opener run,
    // and the file stays Available.
    auto file = makeFile();
    file->name = name;
    wait(f.service.openFile(file));
    QCOMPARE(f.service.notifications(),
             QStringList{QStringLiteral("No se pudo localizar \"%1\"").arg(name)});
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/sync/download/u1")), 0);
    QCOMPARE(f.count("POST", QStringLiteral("/api/v1/files/1/lock")), 0);
    QCOMPARE(commands.log(QStringLiteral("xdg-open")), QStringList());
    QCOMPARE(file->lockState(), FileLockState::Lock::Available);
}

// Neither local-path hook is set, so the only outcome is the notification asking to set up the
// sync folder. Not a single HTTP request is made, the lock included.
void TestRealtimeEditing::withoutSyncEngineNothingOpens() {
    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    const FileRef file = makeFile();
    wait(f.service.openFile(file));
    QCOMPARE(f.service.notifications(),
             QStringList{QStringLiteral("Configura primero tu carpeta de sincronización en la "
                                        "sección \"Sincronización\"")});
    QVERIFY(f.http.requests.isEmpty());
    QCOMPARE(commands.log(QStringLiteral("xdg-open")), QStringList());
}

void TestRealtimeEditing::opener_data() {
    // When openerInstalled is false, xdg-open is removed from PATH. exitCode is what the fake
    // opener exits with, and fallbackWorks is what the fallback opener returns. fallbackUsed and
    // failed are the expected outcomes.
    QTest::addColumn<bool>("openerInstalled");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("fallbackWorks");
    QTest::addColumn<bool>("fallbackUsed");
    QTest::addColumn<bool>("failed");

    QTest::newRow("opener succeeds") << true << 0 << false << false << false;
    // A failing opener is not followed by the fallback, even one that would work; the user is told
    // instead. Without an opener the fallback is tried and its result decides.
    QTest::newRow("opener fails") << true << 3 << true << false << true;
    QTest::newRow("no opener: the URL service opens it") << false << 0 << true << true << false;
    QTest::newRow("no opener, URL service fails") << false << 0 << false << true << true;
}

void TestRealtimeEditing::opener() {
    QFETCH(bool, openerInstalled);
    QFETCH(int, exitCode);
    QFETCH(bool, fallbackWorks);
    QFETCH(bool, fallbackUsed);
    QFETCH(bool, failed);

    FakeCommands commands;
    commands.setOpenerExit(exitCode);
    // The empty folder hides the fake commands and every system command, so no opener can be
    // found.
    if (!openerInstalled)
        commands.onlyEmptyFolder();
    QStringList handedToService;
    // The fallback records each path it is handed and answers with this row's result.
    platform::setFallbackOpener([&](const QString& path) {
        handedToService << path;
        return fallbackWorks;
    });
    ServiceFixture f;
    f.lend();
    const QString copy = _sync + QStringLiteral("/informe.docx");
    writeFile(copy, "x");
    f.service.onResolveLocalPath = [&](QString) { return std::optional<QString>(copy); };
    f.service.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    const FileRef file = makeFile();
    wait(f.service.openFile(file));
    // Cleared right after the open, because the installed lambda refers to this function's locals,
    // which go away when the test returns.
    platform::setFallbackOpener({});

    QCOMPARE(handedToService, fallbackUsed ? QStringList{copy} : QStringList());
    // Without an opener the message says what is missing.
    const QString failure =
        openerInstalled
            ? QStringLiteral("No se pudo abrir \"informe.docx\"")
            : QStringLiteral("No se pudo abrir \"informe.docx\": no hay ningún programa para "
                             "abrir archivos (falta «xdg-open»; instala xdg-utils)");
    QCOMPARE(f.service.notifications(), failed ? QStringList{failure} : QStringList());
    // Opened or not, the lock is taken.
    QCOMPARE(file->lockState(), FileLockState::Lock::EditedByMe);
    QCOMPARE(file->localPath, std::optional<QString>(copy));
}

void TestRealtimeEditing::refusedLockIsANotification() {
    ServiceFixture f;
    f.lend();
    f.http.on("POST", QStringLiteral("/api/v1/files/1/lock"),
              reply(409, R"({"message":"Locked by Bruno"})"));
    const FileRef file = makeFile();
    QSignalSpy changed(&f.service, &RealtimeService::changed);
    // A 409 answer becomes the "being edited by another user" notification and one changed signal.
    // Nothing is held, so neither the renewal nor the closed-file check starts.
    wait(f.service.acquire(file));
    QCOMPARE(f.service.notifications(),
             QStringList{QStringLiteral("El documento está siendo editado por otro usuario")});
    QCOMPARE(changed.size(), 1);
    QCOMPARE(file->lockState(), FileLockState::Lock::Available);
    QVERIFY(f.locks().heldFiles().isEmpty());
    QVERIFY(!RealtimeTestAccess::renewing(f.service));
    QVERIFY(!RealtimeTestAccess::checkingClosedFiles(f.service));

    // Other failures reach the caller.
    f.http.on("POST", QStringLiteral("/api/v1/files/1/lock"), CannedReply{200, "", "", true});
    // A reply with its last field true plus a 50 ms inactivity timeout is the setup the
    // lock-opening test calls unreachable. Here the error must reach the caller through errorOf
    // and add no second notification.
    f.api->setInactivityTimeout(50ms);
    QVERIFY(!errorOf([&] { wait(f.service.acquire(file)); }).isEmpty());
    QCOMPARE(f.service.notifications().size(), 1);
}

void TestRealtimeEditing::openSettlesTheLockBeforeTheEditorStarts_data() {
    QTest::addColumn<QString>("lock"); // what the server does with the lock request
    QTest::addColumn<bool>("heldBefore");
    QTest::addColumn<QString>("openedAs");
    QTest::addColumn<QString>("note"); // start of the one notification, if any
    QTest::addColumn<bool>("held");    // the lock is this user's afterwards

    QTest::newRow("granted: opens writable")
        << QStringLiteral("granted") << false << QStringLiteral("rw") << QString() << true;
    QTest::newRow("refused: opens read-only and says so")
        << QStringLiteral("refused") << false << QStringLiteral("ro")
        << QStringLiteral("El documento está siendo editado por otro usuario") << false;
    QTest::newRow("server unreachable: opens read-only and says why")
        << QStringLiteral("unreachable") << false << QStringLiteral("ro")
        << QStringLiteral("No se pudo pedir el bloqueo de \"informe.docx\" al servidor (") << false;
    // Taking the lock before the open uses up the one lock request counted below. This row
    // therefore also shows that openFile asks for no second one.
    QTest::newRow("already held: not asked again, writable")
        << QStringLiteral("granted") << true << QStringLiteral("rw") << QString() << true;
}

void TestRealtimeEditing::openSettlesTheLockBeforeTheEditorStarts() {
    QFETCH(QString, lock);
    QFETCH(bool, heldBefore);
    QFETCH(QString, openedAs);
    QFETCH(QString, note);
    QFETCH(bool, held);

    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    const QString lockPath = QStringLiteral("/api/v1/files/1/lock");
    const QString copy = _sync + QStringLiteral("/informe.docx");
    writeFile(copy, "x");
    // The copy starts the other way round from how it must be opened.
    QVERIFY(QFile::setPermissions(copy, openedAs == QStringLiteral("rw")
                                            ? QFile::ReadOwner
                                            : QFile::ReadOwner | QFile::WriteOwner));
    f.service.onResolveLocalPath = [&](QString) { return std::optional<QString>(copy); };
    f.service.onEnsureLocal = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    const FileRef file = makeFile();
    if (heldBefore) {
        wait(f.service.acquire(file));
        // Waits for the permission change that follows taking the lock to finish, so it cannot
        // overlap the open below.
        QTRY_VERIFY(!RealtimeTestAccess::guarding(f.service));
    }
    // The lock route is reprogrammed only after any earlier acquire, which therefore always met
    // the fixture's catch-all 200 reply.
    if (lock == QStringLiteral("refused")) {
        f.http.on("POST", lockPath, reply(409, R"({"message":"Locked"})"));
    } else if (lock == QStringLiteral("unreachable")) {
        f.http.on("POST", lockPath, CannedReply{200, "", "", true});
        f.api->setInactivityTimeout(50ms);
    }

    wait(f.service.openFile(file));
    QCOMPARE(commands.log(QStringLiteral("xdg-open")), (QStringList{QStringLiteral("1"), copy}));
    // The opener saw the copy as the lock left it.
    QCOMPARE(commands.openedModes(), QStringList{openedAs});
    QCOMPARE(f.count("POST", lockPath), 1);
    const QStringList notes = f.service.notifications();
    QCOMPARE(notes.size(), note.isEmpty() ? 0 : 1);
    if (!note.isEmpty())
        QVERIFY2(notes.first().startsWith(note), qPrintable(notes.first()));
    QCOMPARE(file->lockState(),
             held ? FileLockState::Lock::EditedByMe : FileLockState::Lock::Available);
    QCOMPARE(RealtimeTestAccess::renewing(f.service), held);
    QCOMPARE(f.locks().heldFile(QStringLiteral("informe.docx")) == file, held);
    QCOMPARE(file->localPath, std::optional<QString>(copy));
}

void TestRealtimeEditing::renewalCoversEveryHeldLock_data() {
    QTest::addColumn<int>("released"); // which of the two locks is given back: 1 or 2

    QTest::newRow("the first one taken is given back") << 1;
    QTest::newRow("the last one taken is given back") << 2;
}

void TestRealtimeEditing::renewalCoversEveryHeldLock() {
    QFETCH(int, released);
    auto timing = ServiceFixture::shortTiming();
    // A 30 ms period makes the renewal tick during the test. Both locks must see at least two
    // renewals before one is given back.
    timing.locks.renewPeriod = 30ms;
    ServiceFixture f(timing);
    f.lend();
    const QString renew1 = QStringLiteral("/api/v1/files/1/lock/renew");
    const QString renew2 = QStringLiteral("/api/v1/files/2/lock/renew");
    const FileRef first = makeFile();
    const FileRef second = makeFile(R"({"id":2,"uuid":"u2","name":"datos.xlsx","size":1})");
    wait(f.service.acquire(first));
    wait(f.service.acquire(second));
    // Both locks are renewed, not only the last one taken.
    QTRY_VERIFY(f.count("POST", renew1) >= 2 && f.count("POST", renew2) >= 2);

    const FileRef gone = released == 1 ? first : second;
    const FileRef kept = released == 1 ? second : first;
    const QString keptRenewal = released == 1 ? renew2 : renew1;
    const QString goneRenewal = released == 1 ? renew1 : renew2;
    wait(f.service.release(gone));
    // A renewal sent just before the release may still be on its way: let a later tick
    // pass first.
    const int keptBefore = f.count("POST", keptRenewal);
    // Exceeding keptBefore + 1 means at least two further renewals of the kept lock, so a full
    // tick has passed since the release. Any renewal of the released lock already sent is then in
    // the record cleared next.
    QTRY_VERIFY(f.count("POST", keptRenewal) > keptBefore + 1);
    f.http.requests.clear();
    // After the clear, three renewals of the kept lock with none for the released one show the
    // timer kept running for the remaining lock only.
    QTRY_VERIFY(f.count("POST", keptRenewal) >= 3);
    QCOMPARE(f.count("POST", goneRenewal), 0);
    QCOMPARE(f.locks().heldFile(kept->name), kept);
    QCOMPARE(f.locks().heldFile(gone->name), nullptr);

    // The last release stops the renewal.
    wait(f.service.release(kept));
    QVERIFY(!RealtimeTestAccess::renewing(f.service));
    f.http.requests.clear();
    // With nothing held the renewal must have stopped. The close check is awaited after clearing
    // the record, and no renewal of the last lock may appear.
    wait(RealtimeTestAccess::checkClosedFiles(f.service));
    QCOMPARE(f.count("POST", keptRenewal), 0);
}

void TestRealtimeEditing::noPlaceInTheSyncFolderWithoutAKnownFolder_data() {
    QTest::addColumn<QByteArray>("tree");   // the folder tree the server gives
    QTest::addColumn<QByteArray>("record"); // the file opened
    QTest::addColumn<QString>("relPath");   // empty: not fetched into the sync folder

    // The tree for the complete rows. The failing row gives an error body, served with 500, and
    // the cut-off row gives a folder 7 whose parent 99 is not in the tree.
    const QByteArray tree =
        R"({"data":[{"id":3,"name":"Clientes","parent_id":null},{"id":7,"name":"Año","parent_id":3}]})";
    QTest::newRow("search record without a folder")
        << tree << QByteArray(R"({"id":4,"uuid":"u4","name":"plan.txt"})") << QString();
    QTest::newRow("folder in view whose walk failed")
        << QByteArray(R"({"message":"caído"})")
        << QByteArray(R"({"id":4,"uuid":"u4","name":"plan.txt","folder_id":7})") << QString();
    QTest::newRow("folder in view cut off from the top")
        << QByteArray(R"({"data":[{"id":7,"name":"Año","parent_id":99}]})")
        << QByteArray(R"({"id":4,"uuid":"u4","name":"plan.txt","folder_id":7})") << QString();
    // Same record without folder_id as the first row, but listed in folder 7, whose walk reaches
    // the top. It takes the path of the folder it was listed in.
    QTest::newRow("listed file without a folder, walk complete")
        << tree << QByteArray(R"({"id":4,"uuid":"u4","name":"plan.txt"})")
        << QStringLiteral("Clientes/Año/plan.txt");
}

void TestRealtimeEditing::noPlaceInTheSyncFolderWithoutAKnownFolder() {
    QFETCH(QByteArray, tree);
    QFETCH(QByteArray, record);
    QFETCH(QString, relPath);

    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    // Only the last row opens a file of the listing itself.
    const bool listed = !relPath.isEmpty();
    // The listed row puts the record in the listing so f.file finds the service's own state for
    // u4. The other rows open a separate state that the listing does not contain.
    f.listing("[]", listed ? "[" + record + "]" : QByteArray("[]"));
    // Served directly instead of through f.tree, because the row data already carries the "data"
    // wrapper. For the failing row it is an error body answered with status 500.
    f.http.on("GET", QStringLiteral("/api/v1/folders/tree"),
              reply(tree.contains("message") ? 500 : 200, tree));
    wait(f.service.loadFolder(7));
    f.http.on("GET", QStringLiteral("/api/v1/sync/download/u4"), reply(200, "de descargas"));
    QStringList asked;
    fetchInto(f.service, _sync, asked);
    const FileRef file = listed ? f.file(QStringLiteral("u4")) : makeFile(record);
    QVERIFY(file);
    wait(f.service.openFile(file));

    // Never a guessed place in the sync folder: the downloads folder instead.
    QCOMPARE(asked, listed ? QStringList{relPath} : QStringList());
    QCOMPARE(commands.log(QStringLiteral("xdg-open")).value(1),
             listed ? _sync + u'/' + relPath
                    : EditLocks::downloadsFolder() + QStringLiteral("/plan.txt"));
}

void TestRealtimeEditing::closedFileCheck_data() {
    // copyExists writes the copies, and open adds the ".abierto" marker that makes the fake lsof
    // report the file open. When lsofInstalled is false, lsof leaves PATH before the check.
    // givenBack is whether both locks are released.
    QTest::addColumn<bool>("copyExists");
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("lsofInstalled");
    QTest::addColumn<bool>("givenBack");

    QTest::newRow("still open") << true << true << true << false;
    QTest::newRow("closed") << true << false << true << true;
    // A deleted copy does not count as closed, so both locks stay.
    QTest::newRow("copy deleted") << false << false << true << false;
    // Without lsof the check cannot see the file open, so it counts as closed even with the
    // markers in place.
    QTest::newRow("no lsof: counts as closed") << true << true << false << true;
}

void TestRealtimeEditing::closedFileCheck() {
    QFETCH(bool, copyExists);
    QFETCH(bool, open);
    QFETCH(bool, lsofInstalled);
    QFETCH(bool, givenBack);

    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    // One lock taken by opening the file, one by the lock toggle, watched through its copy
    // in the sync folder.
    const QString opened = _sync + QStringLiteral("/informe.docx");
    const QString synced = _sync + QStringLiteral("/datos.xlsx");
    for (const QString& path : {opened, synced}) {
        if (copyExists)
            writeFile(path, "x");
        if (open)
            writeFile(path + QStringLiteral(".abierto"), "");
    }
    // Only u2 resolves, to the synced copy. The first file is watched through the local path set
    // on it directly.
    f.service.onResolveLocalPath = [&](QString uuid) -> std::optional<QString> {
        return uuid == QStringLiteral("u2") ? std::optional<QString>(synced) : std::nullopt;
    };
    const FileRef first = makeFile();
    first->localPath = opened;
    const FileRef second = makeFile(R"({"id":2,"uuid":"u2","name":"datos.xlsx"})");
    wait(f.service.acquire(first));
    wait(f.service.acquire(second));
    // The command folder is emptied only after both locks are taken, so only the check runs
    // without lsof and the other commands that folder hides.
    if (!lsofInstalled)
        commands.onlyEmptyFolder();

    wait(RealtimeTestAccess::checkClosedFiles(f.service));
    const QStringList expectedNotes =
        givenBack ? QStringList{QStringLiteral("Se liberó \"informe.docx\" (archivo cerrado)"),
                                QStringLiteral("Se liberó \"datos.xlsx\" (archivo cerrado)")}
                  : QStringList();
    QCOMPARE(f.service.notifications(), expectedNotes);
    QCOMPARE(f.locks().heldFiles().size(), qsizetype(givenBack ? 0 : 2));
    // Only the first file's release is counted; givenBack gives exactly one DELETE for it.
    QCOMPARE(f.count("DELETE", QStringLiteral("/api/v1/files/1/lock")), givenBack ? 1 : 0);
    QCOMPARE(first->lockState(),
             givenBack ? FileLockState::Lock::Available : FileLockState::Lock::EditedByMe);
    // Each lsof run gets one argument, the copy's path. The test expects the opened copy to be
    // checked before the synced one.
    if (lsofInstalled && copyExists)
        QCOMPARE(commands.log(QStringLiteral("lsof")),
                 (QStringList{QStringLiteral("1"), opened, QStringLiteral("1"), synced}));
}

void TestRealtimeEditing::closeCheckStopsWhenNothingIsHeld() {
    auto timing = ServiceFixture::shortTiming();
    // A 20 ms period lets the check tick within QTRY_VERIFY's wait.
    timing.locks.closeCheckPeriod = 20ms;
    ServiceFixture f(timing);
    f.lend();
    const FileRef file = makeFile();
    wait(f.service.acquire(file));
    QVERIFY(RealtimeTestAccess::checkingClosedFiles(f.service));
    wait(f.service.release(file));
    QVERIFY(RealtimeTestAccess::checkingClosedFiles(
        f.service)); // release leaves it; its next tick stops it
    QTRY_VERIFY(!RealtimeTestAccess::checkingClosedFiles(f.service));
    // Taking a lock again starts the check once more.
    wait(f.service.acquire(file));
    QVERIFY(RealtimeTestAccess::checkingClosedFiles(f.service));
}

void TestRealtimeEditing::closedByTheOfficeApplication() {
    ServiceFixture f;
    f.lend();
    int syncs = 0;
    // Counts sync requests, so the test can see whether closing a file asked for one.
    f.service.onRequestSync = [&]() -> QCoro::Task<> {
        ++syncs;
        co_return;
    };
    const FileRef file = makeFile();
    wait(f.service.acquire(file));
    // The name matches no held lock, so nothing is released and no sync is requested. Closing
    // "informe.docx" then releases it with a DELETE, a notification and one sync request.
    wait(f.service.handleFileClosed(QStringLiteral("otro.docx")));
    QCOMPARE(syncs, 0);
    wait(f.service.handleFileClosed(QStringLiteral("informe.docx")));
    QCOMPARE(f.service.notifications(),
             QStringList{QStringLiteral("Se liberó \"informe.docx\" (archivo cerrado)")});
    QCOMPARE(f.count("DELETE", QStringLiteral("/api/v1/files/1/lock")), 1);
    QCOMPARE(syncs, 1);
    QVERIFY(f.locks().heldFiles().isEmpty());
}

void TestRealtimeEditing::expiredLockIsGivenBackOnlyByTheCheck() {
    FakeCommands commands;
    ServiceFixture f;
    f.lend();
    const QString copy = _sync + QStringLiteral("/informe.docx");
    writeFile(copy, "x");
    const FileRef file = makeFile();
    file->localPath = copy;
    wait(f.service.acquire(file));
    // The expiry event leaves the lock in place, and handleFileClosed afterwards sends no DELETE.
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileLockExpired"), {});
    QCOMPARE(f.locks().heldFile(QStringLiteral("informe.docx")), file);

    wait(f.service.handleFileClosed(QStringLiteral("informe.docx")));
    QCOMPARE(f.count("DELETE", QStringLiteral("/api/v1/files/1/lock")), 0);
    // Only the closed-file check gives the lock back. No ".abierto" marker exists, so the fake
    // lsof reports the copy closed.
    wait(RealtimeTestAccess::checkClosedFiles(f.service));
    QCOMPARE(f.count("DELETE", QStringLiteral("/api/v1/files/1/lock")), 1);
    QVERIFY(f.locks().heldFiles().isEmpty());
}

void TestRealtimeEditing::syncedCopyIsReadOnlyWhileAnotherUserEdits() {
    ServiceFixture f;
    // This user is 1, so an editing event from user 2 counts as another user's.
    f.lend(1);
    const QString copy = _sync + QStringLiteral("/informe.docx");
    const QString elsewhere = _sync + QStringLiteral("/descargas/informe.docx");
    writeFile(copy, "x");
    writeFile(elsewhere, "x");
    // Permissions follow the resolved copy in the sync folder, not the file's own local path. That
    // path is set to a second copy that must stay writable throughout.
    f.service.onResolveLocalPath = [&](QString) { return std::optional<QString>(copy); };
    const FileRef file = makeFile();
    file->localPath = elsewhere;

    RealtimeTestAccess::deliverEvent(
        f.service, file, QStringLiteral("FileEditingStarted"),
        json::parse(R"({"user":{"id":2,"name":"Bruno"}})").as_object());
    QTRY_VERIFY(!writable(copy));
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileEditingStopped"), {});
    QTRY_VERIFY(writable(copy));
    // Two quick changes end with the permission of the last one.
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileEditingStarted"), {});
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileLockExpired"), {});
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileEditingStarted"), {});
    // Waits until the queued permission changes have all run. The copy must then match the last
    // event, a start, and be read-only.
    QTRY_VERIFY(!RealtimeTestAccess::guarding(f.service));
    QVERIFY(!writable(copy));
    // Taking the lock ourselves gives the write permission back.
    wait(f.service.acquire(file));
    QTRY_VERIFY(writable(copy));
    // Only the copy in the sync folder is ever touched.
    QVERIFY(writable(elsewhere));
}

// A copy the sync engine keeps read-only (its folder grants no writing) stays so when
// another user's lock ends, and when this user opens it holding the lock; once the folder
// grants writing, the end of the next lock gives the permission back.
void TestRealtimeEditing::readOnlyFolderOutlastsTheLock() {
    ServiceFixture f;
    f.lend(1);
    const QString copy = _sync + QStringLiteral("/normativa.docx");
    writeFile(copy, "x");
    // Answers as the sync engine would for the copy's folder. onKeptReadOnly records each uuid
    // asked about and returns this flag.
    bool folderReadOnly = true;
    QStringList asked;
    f.service.onResolveLocalPath = [&](QString) { return std::optional<QString>(copy); };
    f.service.onKeptReadOnly = [&](QString uuid) {
        asked.append(uuid);
        return folderReadOnly;
    };
    const FileRef file = makeFile();

    RealtimeTestAccess::deliverEvent(
        f.service, file, QStringLiteral("FileEditingStarted"),
        json::parse(R"({"user":{"id":2,"name":"Bruno"}})").as_object());
    QTRY_VERIFY(!writable(copy));
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileEditingStopped"), {});
    // Another user's lock ended, yet the copy stays read-only because the hook still says the
    // folder grants no writing.
    QTRY_VERIFY(!RealtimeTestAccess::guarding(f.service));
    QVERIFY(!writable(copy));
    QVERIFY(asked.contains(file->uuid));
    // Even a lock this user holds leaves it read-only.
    wait(f.service.acquire(file));
    QTRY_VERIFY(!RealtimeTestAccess::guarding(f.service));
    QVERIFY(!writable(copy));

    // The folder now grants writing, but another user's edit has started. The copy stays read-only
    // until that lock expires.
    folderReadOnly = false;
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileEditingStarted"), {});
    QTRY_VERIFY(!RealtimeTestAccess::guarding(f.service));
    QVERIFY(!writable(copy));
    RealtimeTestAccess::deliverEvent(f.service, file, QStringLiteral("FileLockExpired"), {});
    QTRY_VERIFY(writable(copy));
}

void TestRealtimeEditing::lockReadAtSubscriptionGuardsTheCopy_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("writableBefore");
    QTest::addColumn<bool>("writableAfter");

    // Each row sets the copy opposite to its expected outcome, so a change is required. Another
    // user's lock makes it read-only, while a free lock or this user's own makes it writable
    // again.
    QTest::newRow("locked by another user before the folder was opened")
        << QByteArray(R"({"locked":true,"locked_by":"Bruno","owned_by_me":false})") << true
        << false;
    QTest::newRow("available again, copy left read-only")
        << QByteArray(R"({"locked":false})") << false << true;
    QTest::newRow("held by this user")
        << QByteArray(R"({"locked":true,"owned_by_me":true})") << false << true;
}

void TestRealtimeEditing::lockReadAtSubscriptionGuardsTheCopy() {
    QFETCH(QByteArray, status);
    QFETCH(bool, writableBefore);
    QFETCH(bool, writableAfter);

    ServiceFixture f;
    // Connects to the scripted WebSocket server as user 1, unlike the tests that only lend the API
    // client. Loading the folder therefore subscribes and reads the lock.
    f.connect();
    const QString copy = _sync + QStringLiteral("/informe.docx");
    writeFile(copy, "x");
    QVERIFY(QFile::setPermissions(copy, writableBefore ? QFile::ReadOwner | QFile::WriteOwner
                                                       : QFile::ReadOwner));
    f.service.onResolveLocalPath = [&](QString) { return std::optional<QString>(copy); };
    f.listing("[]", "[" + fileRecord + "]");
    f.lockStatus(1, status);
    wait(f.service.loadFolder(7));
    // Exactly one lock status request for file 1, made while loading folder 7.
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/files/1/lock")), 1);
    QTRY_VERIFY(!RealtimeTestAccess::guarding(f.service));
    QCOMPARE(writable(copy), writableAfter);
}

REALTIME_TEST(TestRealtimeEditing)
#include "test_realtime_editing.moc"
