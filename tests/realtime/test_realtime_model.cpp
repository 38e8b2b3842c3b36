// The realtime service's model: file records and their lock state, editing events,
// connection settings, browsing (breadcrumb, search, operations) and the presence
// subscriptions of the files in view, including what happens across reloads, a second
// connect and a dropped connection.
#include "service_fixture.h"

#include "api/errors.h"
#include "platform/defaults.h"
#include "realtime/realtime_test_access.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// Event data and realtime settings are written here as JSON text; this turns such text into the
// object form that deliverEvent and setRealtime take.
json::bj::object object(const QByteArray& text) {
    return json::parse(text).as_object();
}

// Reduces folder records to their ids, in order, so that breadcrumbs and listings compare as plain
// lists: the chain A, B, C gives {1, 2, 3}.
QList<qint64> ids(const std::vector<RemoteFolder>& records) {
    QList<qint64> out;
    for (const auto& r : records)
        out.append(r.id);
    return out;
}

// Parses one server record and wraps it as a shared lock-state record. A malformed record raises
// the parse error that fromMap collects through errorOf.
FileRef fileOf(const QByteArray& record) {
    return FileLockState::fromRemote(RemoteFile::parse(json::parse(record)));
}

// Two files in folder 7: the second has a null size and no mime type. Their uuids u1 and u2 become
// the channels presence-file.u1 and presence-file.u2, and their ids give the lock paths
// /api/v1/files/1/lock and /api/v1/files/2/lock.
const QByteArray twoFiles =
    R"([{"id":1,"uuid":"u1","name":"informe.docx","size":10,"mime_type":"text/plain","folder_id":7},)"
    R"({"id":2,"uuid":"u2","name":"datos.xlsx","size":null,"folder_id":7}])";

// Scans the frames a client sent over its socket and collects data.channel from those whose event
// equals kind. Frames with other events are skipped. Pass "pusher:unsubscribe" to count
// unsubscriptions instead of subscriptions.
QStringList subscribed(const QStringList& frames, const QByteArray& kind = "pusher:subscribe") {
    QStringList channels;
    for (const QString& frame : frames) {
        const auto message = json::parse(frame.toUtf8()).as_object();
        if (json::optText(message, "event") == QString::fromLatin1(kind))
            channels.append(*json::optText(message.at("data").as_object(), "channel"));
    }
    return channels;
}

} // namespace

class TestRealtimeModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromMap_data();
    void fromMap();
    void applyStatus_data();
    void applyStatus();
    void editingEvents_data();
    void editingEvents();
    void notificationsAreSnapshots();
    void connectionSettings_data();
    void connectionSettings();
    void breadcrumb_data();
    void breadcrumb();
    void failedListingKeepsFiles();
    void searchOrdersFilesThenFolders();
    void searchBlankOrFailing();
    void operationsReloadTheFolder();
    void uploads();
    void subscriptionsFollowTheView();
    void reloadKeepsLockStateAndFollowsEvents();
    void secondConnectMovesSubscriptions();
    void secondConnectWhileTheFirstWaits();
    void droppedConnectionComesBackWithState();
};

// The rows separate a folder_id given as null (folderKnown, top level) from one that is absent
// (not known). Both read as -1 through value_or(-1).
void TestRealtimeModel::fromMap_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("folderKnown");
    QTest::addColumn<qint64>("folderId"); // -1: top level

    // In each valid row fromMap expects id 3, so "size missing, top level" shows that a fractional
    // id 3.9 is accepted and read as 3. An id, size or mime type sent as text or as a number of
    // the wrong kind makes the whole record invalid.
    QTest::newRow("complete") << QByteArray(R"({"id":3,"uuid":"u","name":"a","size":12,)"
                                            R"("mime_type":"text/plain","folder_id":4})")
                              << true << qint64(12) << true << qint64(4);
    QTest::newRow("size null") << QByteArray(R"({"id":3,"uuid":"u","name":"a","size":null})")
                               << true << qint64(0) << false << qint64(-1);
    QTest::newRow("size missing, top level")
        << QByteArray(R"({"id":3.9,"uuid":"u","name":"a","folder_id":null})") << true << qint64(0)
        << true << qint64(-1);
    QTest::newRow("no uuid") << QByteArray(R"({"id":3,"name":"a"})") << false << qint64(0) << false
                             << qint64(-1);
    QTest::newRow("id as text") << QByteArray(R"({"id":"3","uuid":"u","name":"a"})") << false
                                << qint64(0) << false << qint64(-1);
    QTest::newRow("size as text") << QByteArray(R"({"id":3,"uuid":"u","name":"a","size":"1"})")
                                  << false << qint64(0) << false << qint64(-1);
    QTest::newRow("mime type a number")
        << QByteArray(R"({"id":3,"uuid":"u","name":"a","mime_type":5})") << false << qint64(0)
        << false << qint64(-1);
}

// For every valid record the lock fields start empty: the state is Available, with no lockedBy and
// no localPath, whatever the record held.
void TestRealtimeModel::fromMap() {
    QFETCH(QByteArray, record);
    QFETCH(bool, valid);
    QFETCH(qint64, size);
    QFETCH(bool, folderKnown);
    QFETCH(qint64, folderId);

    FileRef file;
    // errorOf returns the message of any error raised inside; an empty message means the record
    // parsed.
    const QString error = errorOf([&] { file = fileOf(record); });
    QCOMPARE(error.isEmpty(), valid);
    if (!valid)
        return;
    QCOMPARE(file->id, qint64(3));
    QCOMPARE(file->size, size);
    QCOMPARE(file->folderKnown, folderKnown);
    QCOMPARE(file->folderId.value_or(-1), folderId);
    QCOMPARE(file->lockState(), FileLockState::Lock::Available);
    QCOMPARE(file->lockedBy, std::nullopt);
    QCOMPARE(file->localPath, std::nullopt);
}

// Only a JSON true for "locked" counts as locked; owned_by_me then chooses between EditedByMe and
// LockedByOther. "true" as text and 1 leave the file Available, yet the text row still takes
// locked_by "Bruno".
void TestRealtimeModel::applyStatus_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("lockedBy");

    using L = FileLockState::Lock;
    QTest::newRow("locked by another") << QByteArray(R"({"locked":true,"locked_by":"Bruno"})")
                                       << false << int(L::LockedByOther) << QStringLiteral("Bruno");
    QTest::newRow("locked by me") << QByteArray(
                                         R"({"locked":true,"locked_by":"Ana","owned_by_me":true})")
                                  << false << int(L::EditedByMe) << QStringLiteral("Ana");
    QTest::newRow("locked as text") << QByteArray(R"({"locked":"true","locked_by":"Bruno"})")
                                    << false << int(L::Available) << QStringLiteral("Bruno");
    QTest::newRow("locked as 1") << QByteArray(R"({"locked":1})") << false << int(L::Available)
                                 << QString();
    // A status that cannot be read is refused whole: nothing of it is applied.
    QTest::newRow("locked_by not text: nothing applied")
        << QByteArray(R"({"locked":true,"locked_by":5,"owned_by_me":true})") << true
        << int(L::Available) << QString();
}

// The record starts with lockedBy "antes". The "locked as 1" row expects an empty lockedBy, so a
// readable status without locked_by clears the earlier name instead of keeping it.
void TestRealtimeModel::applyStatus() {
    QFETCH(QByteArray, status);
    QFETCH(bool, fails);
    QFETCH(int, state);
    QFETCH(QString, lockedBy);

    FileLockState file;
    file.lockedBy = QStringLiteral("antes");
    const QString error =
        errorOf([&] { file.applyStatus(LockStatus::parse(json::parse(status))); });
    QCOMPARE(!error.isEmpty(), fails);
    // The state is checked in failing rows too: a refused status leaves the record Available, as
    // it was before.
    QCOMPARE(int(file.lockState()), state);
    if (!fails)
        QCOMPARE(file.lockedBy.value_or(QString()), lockedBy);
}

// heldByMe makes the service acquire the file first, as user 1. Events from user 1 are ignored. A
// missing user or name reads as "Otro usuario". Event names are matched with their letter case, so
// "fileEditingStarted" leaves the holder's "Tú" alone. Stopping and expiry report a change but no
// notification.
void TestRealtimeModel::editingEvents_data() {
    QTest::addColumn<bool>("heldByMe");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("lockedBy");
    QTest::addColumn<QString>("notification");
    QTest::addColumn<bool>("notifies");

    using L = FileLockState::Lock;
    const QString started = QStringLiteral("FileEditingStarted");
    QTest::newRow("another user starts")
        << false << started << QByteArray(R"({"user":{"id":2,"name":"Bruno Díaz"}})")
        << int(L::LockedByOther) << QStringLiteral("Bruno Díaz")
        << QStringLiteral("Bruno Díaz está editando \"informe.docx\"") << true;
    QTest::newRow("no user") << false << started << QByteArray("{}") << int(L::LockedByOther)
                             << QStringLiteral("Otro usuario")
                             << QStringLiteral("Otro usuario está editando \"informe.docx\"")
                             << true;
    QTest::newRow("user without name")
        << false << started << QByteArray(R"({"user":{"id":2}})") << int(L::LockedByOther)
        << QStringLiteral("Otro usuario")
        << QStringLiteral("Otro usuario está editando \"informe.docx\"") << true;
    QTest::newRow("this user") << false << started
                               << QByteArray(R"({"user":{"id":1,"name":"Ana"}})")
                               << int(L::Available) << QString() << QString() << false;
    QTest::newRow("another user takes over my lock")
        << true << started << QByteArray(R"({"user":{"id":3,"name":"Carla"}})")
        << int(L::LockedByOther) << QStringLiteral("Carla")
        << QStringLiteral("Carla está editando \"informe.docx\"") << true;
    QTest::newRow("stopped") << true << QStringLiteral("FileEditingStopped")
                             << QByteArray(R"({"user":{"id":2}})") << int(L::Available) << QString()
                             << QString() << true;
    QTest::newRow("my lock expired")
        << true << QStringLiteral("FileLockExpired") << QByteArray("{}") << int(L::Available)
        << QString() << QString() << true;
    QTest::newRow("other letter case")
        << true << QStringLiteral("fileEditingStarted") << QByteArray(R"({"user":{"id":2}})")
        << int(L::EditedByMe) << QStringLiteral("Tú") << QString() << false;
    QTest::newRow("subscription confirmed")
        << true << QStringLiteral("pusher_internal:subscription_succeeded") << QByteArray("{}")
        << int(L::EditedByMe) << QStringLiteral("Tú") << QString() << false;
}

// The fixture is lent to user 1, so an event naming user id 1 counts as this user's own and
// changes nothing.
void TestRealtimeModel::editingEvents() {
    QFETCH(bool, heldByMe);
    QFETCH(QString, event);
    QFETCH(QByteArray, data);
    QFETCH(int, state);
    QFETCH(QString, lockedBy);
    QFETCH(QString, notification);
    QFETCH(bool, notifies);

    ServiceFixture f;
    f.lend(1);
    auto file = fileOf(R"({"id":1,"uuid":"u1","name":"informe.docx"})");
    if (heldByMe)
        wait(f.service.acquire(file));
    // The spy is created after acquire, so it counts only the change made by the delivered event:
    // one for handled events, none for ignored ones.
    QSignalSpy changed(&f.service, &RealtimeService::changed);
    RealtimeTestAccess::deliverEvent(f.service, file, event, object(data));

    QCOMPARE(int(file->lockState()), state);
    QCOMPARE(file->lockedBy.value_or(QString()), lockedBy);
    QCOMPARE(f.service.notifications(),
             notification.isEmpty() ? QStringList() : QStringList{notification});
    QCOMPARE(changed.size(), notifies ? 1 : 0);
    // An expired lock of mine stays in the held table (the closed-file check gives it back).
    QCOMPARE(f.locks().heldFile(QStringLiteral("informe.docx")) != nullptr, heldByMe);
}

// A service with no connection still takes delivered events. Each notifications() call returns a
// list that later events do not grow: the first copy stays empty and the second keeps one entry,
// while the service ends with two.
void TestRealtimeModel::notificationsAreSnapshots() {
    RealtimeService service;
    auto file = fileOf(R"({"id":1,"uuid":"u1","name":"a.txt"})");
    const QStringList first = service.notifications();
    RealtimeTestAccess::deliverEvent(service, file, QStringLiteral("FileEditingStarted"));
    const QStringList second = service.notifications();
    RealtimeTestAccess::deliverEvent(service, file, QStringLiteral("FileEditingStarted"));
    QCOMPARE(first, QStringList());
    QCOMPARE(second.size(), 1);
    QCOMPARE(service.notifications().size(), 2);
}

// The rules these rows pin down: with no port, 8080; port 443 with no scheme gives wss; a scheme
// sent by the server wins over the port; an https REST address gives wss on any port; with no key,
// defaults::realtimeKey. Port 9 on the REST address is only part of the address.
void TestRealtimeModel::connectionSettings_data() {
    QTest::addColumn<QByteArray>("realtime"); // empty: the server sent none
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("address"); // the REST address

    const QString defaultKey = QString::fromLatin1(defaults::realtimeKey);
    const QString plain = QStringLiteral("http://127.0.0.1:9");
    QTest::newRow("no port: 8080 and ws")
        << QByteArray(R"({"host":"127.0.0.1","key":"k1"})") << QStringLiteral("ws") << 8080
        << QStringLiteral("k1") << QString() << plain;
    QTest::newRow("port 443 without scheme: wss")
        << QByteArray(R"({"host":"127.0.0.1","port":443})") << QStringLiteral("wss") << 443
        << defaultKey << QString() << plain;
    QTest::newRow("scheme from the server, whatever the port")
        << QByteArray(R"({"host":"127.0.0.1","port":443,"scheme":"ws"})") << QStringLiteral("ws")
        << 443 << defaultKey << QString() << plain;
    QTest::newRow("no settings at all")
        << QByteArray() << QStringLiteral("ws") << 8080 << defaultKey << QString() << plain;
    QTest::newRow("https address: wss whatever the port")
        << QByteArray(R"({"host":"127.0.0.1","port":6001})") << QStringLiteral("wss") << 6001
        << defaultKey << QString() << QStringLiteral("https://127.0.0.1:9");
    QTest::newRow("https address without settings: wss on 8080")
        << QByteArray() << QStringLiteral("wss") << 8080 << defaultKey << QString()
        << QStringLiteral("https://127.0.0.1:9");
    QTest::newRow("port as text fails")
        << QByteArray(R"({"port":"8080"})") << QString() << 0 << QString()
        << QStringLiteral("Respuesta inesperada del servidor: "
                          "\"port\" debía ser un número y es texto")
        << plain;
}

// The 50 ms establish timeout makes connecting to an address where nothing answers fail quickly.
// The failure is ignored for valid rows, and the client object stays in the session, so its
// settings can still be read.
void TestRealtimeModel::connectionSettings() {
    QFETCH(QByteArray, realtime);
    QFETCH(QString, scheme);
    QFETCH(int, port);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QFETCH(QString, address);

    RealtimeService service;
    RealtimeService::Timing timing;
    timing.reverb.establishTimeout = 50ms;
    service.setTiming(timing);
    auto api = std::make_shared<ApiClient>(address);
    if (!realtime.isEmpty())
        api->setRealtime(object(realtime));
    // Whether anything answers at these addresses is not the point here.
    const QString failure = errorOf([&] { wait(service.connect(api, 1)); });
    const auto client = [&] { return RealtimeTestAccess::session(service).reverb; };
    // A settings error is raised before any client is made, so the session holds none.
    if (!error.isEmpty()) {
        QCOMPARE(failure, error);
        QVERIFY(!client());
        return;
    }
    QVERIFY(client());
    QCOMPARE(client()->scheme(), scheme);
    QCOMPARE(client()->port(), port);
    QCOMPARE(client()->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(client()->key(), key);
    QCOMPARE(client()->baseUrl(), address);
    QCOMPARE(client()->token(), QString());

    // A key once received stays the default for later connections.
    api->setRealtime(object(R"({"port":9})"));
    errorOf([&] { wait(service.connect(api, 1)); });
    QCOMPARE(client()->key(), key);
}

// Folder 0 stands for the top level. In the cycle the walk from 3 goes to 2, then 1, and stops
// when it meets 3 again, giving {1, 2, 3} root first. A folder that is its own parent gives {5}. A
// parent missing from the tree ends the walk, giving {3}.
void TestRealtimeModel::breadcrumb_data() {
    QTest::addColumn<int>("folder"); // 0: the top level
    QTest::addColumn<int>("treeStatus");
    QTest::addColumn<QByteArray>("tree");
    QTest::addColumn<QList<qint64>>("expected");

    const QByteArray chain =
        R"([{"id":1,"name":"A","parent_id":null},)"
        R"({"id":2,"name":"B","parent_id":1},{"id":3,"name":"C","parent_id":2}])";
    QTest::newRow("top level") << 0 << 200 << chain << QList<qint64>{};
    QTest::newRow("chain") << 3 << 200 << chain << QList<qint64>{1, 2, 3};
    QTest::newRow("cycle: each folder once")
        << 3 << 200
        << QByteArray(R"([{"id":1,"name":"A","parent_id":3},{"id":2,"name":"B","parent_id":1},)"
                      R"({"id":3,"name":"C","parent_id":2}])")
        << QList<qint64>{1, 2, 3};
    QTest::newRow("folder pointing at itself")
        << 5 << 200 << QByteArray(R"([{"id":5,"name":"E","parent_id":5}])") << QList<qint64>{5};
    QTest::newRow("stops at an id missing from the tree")
        << 3 << 200 << QByteArray(R"([{"id":3,"name":"C","parent_id":2}])") << QList<qint64>{3};
    QTest::newRow("folder not in the tree") << 9 << 200 << chain << QList<qint64>{};
    // One record without a numeric id spoils the whole tree, so the breadcrumb is empty even
    // though folder 3 itself is well formed.
    QTest::newRow("record without a numeric id")
        << 3 << 200 << QByteArray(R"([{"id":3,"name":"C","parent_id":null},{"name":"x"}])")
        << QList<qint64>{};
    QTest::newRow("tree request fails") << 3 << 500 << QByteArray() << QList<qint64>{};
}

// The view first shows folder 99 with breadcrumb {99}. Rows that expect an empty breadcrumb
// therefore prove that the old one is replaced, not kept.
void TestRealtimeModel::breadcrumb() {
    QFETCH(int, folder);
    QFETCH(int, treeStatus);
    QFETCH(QByteArray, tree);
    QFETCH(QList<qint64>, expected);

    ServiceFixture f;
    f.lend();
    // The view starts in another folder, with a breadcrumb of its own.
    f.listing(R"([])", R"([])");
    f.tree(R"([{"id":99,"name":"Otra","parent_id":null}])");
    wait(f.service.loadFolder(99));
    QCOMPARE(ids(f.service.breadcrumb()), QList<qint64>{99});
    // Clearing the requests makes the next listing request the first one recorded, which the
    // rawQuery check reads.
    f.http.requests.clear();

    f.listing(R"([{"id":10,"name":"Sub","parent_id":3}])", twoFiles);
    if (treeStatus == 200)
        f.tree(tree);
    else
        f.http.on("GET", QStringLiteral("/api/v1/folders/tree"),
                  reply(treeStatus, R"({"message":"mal"})"));
    // 0 is turned into no folder at all, which asks for the top level with an empty query.
    wait(f.service.loadFolder(folder ? std::optional<qint64>(folder) : std::nullopt));

    QCOMPARE(ids(f.service.breadcrumb()), expected);
    // The listing is used even when the tree fails or is unreadable: the folders and both files
    // are still shown.
    QCOMPARE(ids(f.service.folders()), QList<qint64>{10});
    QCOMPARE(f.service.files().size(), 2);
    QCOMPARE(f.service.currentFolderId().value_or(0), qint64(folder));
    const RecordedRequest& listing = f.http.requests.first();
    QCOMPARE(listing.rawQuery,
             folder ? QByteArray("parent_id=") + QByteArray::number(folder) : QByteArray());
    // The top level asks for no tree.
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/folders/tree")), folder ? 1 : 0);
}

// The second listing holds a file without a uuid, so the load fails. currentFolderId has already
// moved to 4, while the file list keeps the very records of the folder shown before.
void TestRealtimeModel::failedListingKeepsFiles() {
    ServiceFixture f;
    f.lend();
    f.listing(R"([])", twoFiles);
    wait(f.service.loadFolder());
    const FileRef before = f.service.files().first();

    f.listing(R"([{"id":4,"name":"D","parent_id":null}])", R"([{"id":5,"name":"sin-uuid"}])");
    QVERIFY(!errorOf([&] { wait(f.service.loadFolder(4)); }).isEmpty());
    QCOMPARE(f.service.currentFolderId(), std::optional<qint64>(4));
    // A listing that cannot be read is refused whole: the view keeps the folder it showed.
    QCOMPARE(ids(f.service.folders()), QList<qint64>{});
    QCOMPARE(f.service.files().size(), 2);
    QCOMPARE(f.service.files().first(), before);
}

// The query is trimmed but keeps its case, so "  INFORMES " is sent as q=INFORMES with 200 per
// page. Files come in server order (z- before a-), then folders from the tree whose names match
// without regard to case: 1 and 5. Folder 3 has no name and "Otros" does not match.
void TestRealtimeModel::searchOrdersFilesThenFolders() {
    ServiceFixture f;
    f.lend();
    f.http.on(
        "GET", QStringLiteral("/api/v1/files"),
        reply(
            200,
            R"({"data":{"data":[)"
            R"({"id":8,"uuid":"u8","name":"z-informe.pdf","size":3,"mime_type":null,"folder_id":2,"hash_sha256":"x"},)"
            R"({"id":4,"uuid":"u4","name":"a-informe.txt","folder_id":null}],"last_page":1}})"));
    f.tree(
        R"([{"id":1,"name":"Informes","parent_id":null},{"id":2,"name":"Otros","parent_id":null},)"
        R"({"id":3,"parent_id":1},{"id":5,"name":"informes viejos","parent_id":1}])");
    // changed fires twice: once with searching true at the start and once when the results are in.
    QSignalSpy changed(&f.service, &RealtimeService::changed);
    bool searchingSeen = false;
    QObject::connect(&f.service, &RealtimeService::changed, &f.service,
                     [&] { searchingSeen = searchingSeen || f.service.searching(); });
    wait(f.service.search(QStringLiteral("  INFORMES ")));

    QCOMPARE(f.http.requests.first().rawQuery, QByteArray("q=INFORMES&per_page=200"));
    QStringList results;
    for (const SearchResult& r : f.service.searchResults()) {
        if (r.kind == SearchResult::Kind::File)
            results.append(QStringLiteral("file %1 %2 %3 in %4")
                               .arg(r.file.id)
                               .arg(r.file.name, r.file.uuid)
                               .arg(r.file.folderId ? QString::number(*r.file.folderId)
                                                    : QStringLiteral("top")));
        else
            results.append(QStringLiteral("folder %1 %2 in %3")
                               .arg(r.folder.id)
                               .arg(r.folder.displayName())
                               .arg(r.folder.parentId ? QString::number(*r.folder.parentId)
                                                      : QStringLiteral("top")));
    }
    QCOMPARE(results, (QStringList{
                          QStringLiteral("file 8 z-informe.pdf u8 in 2"),
                          QStringLiteral("file 4 a-informe.txt u4 in top"),
                          QStringLiteral("folder 1 Informes in top"),
                          QStringLiteral("folder 5 informes viejos in 1"),
                      }));
    QVERIFY(searchingSeen);
    QVERIFY(!f.service.searching());
    QCOMPARE(changed.size(), 2);
    // A file result reads as a file record.
    QCOMPARE(FileLockState::fromRemote(f.service.searchResults()[0].file)->folderId,
             std::optional<qint64>(2));
}

// A blank query empties the results without sending any request. A failing tree request also ends
// with no results and with searching off.
void TestRealtimeModel::searchBlankOrFailing() {
    ServiceFixture f;
    f.lend();
    // A search that finds one folder, so that there is something to empty.
    const auto findOne = [&] {
        f.http.on("GET", QStringLiteral("/api/v1/files"),
                  reply(200, R"({"data":{"data":[],"last_page":1}})"));
        f.tree(R"([{"id":1,"name":"a","parent_id":null}])");
        wait(f.service.search(QStringLiteral("a")));
        QCOMPARE(f.service.searchResults().size(), size_t(1));
    };
    findOne();
    f.http.requests.clear();
    wait(f.service.search(QStringLiteral("   ")));
    QVERIFY(f.service.searchResults().empty());
    QVERIFY(f.http.requests.isEmpty());

    findOne();
    f.http.on("GET", QStringLiteral("/api/v1/folders/tree"), reply(500, R"({"message":"x"})"));
    wait(f.service.search(QStringLiteral("a")));
    QVERIFY(f.service.searchResults().empty());
    QVERIFY(!f.service.searching());

    // Cleared while a search waits for the server.
    findOne();
    // The short inactivity timeout bounds how long the pending request can wait, so waiting on the
    // cleared search at the end returns.
    f.http.on("GET", QStringLiteral("/api/v1/files"), CannedReply{200, "", "", true});
    f.api->setInactivityTimeout(200ms);
    auto running = f.service.search(QStringLiteral("a"));
    QVERIFY(f.service.searching());
    // Clearing empties the results and stops searching at once, before the pending request ends.
    f.service.clearSearch();
    QVERIFY(f.service.searchResults().empty());
    QVERIFY(!f.service.searching());
    wait(std::move(running));
}

// Every successful operation is followed by a listing of the folder in view, parent_id=7. Creating
// a folder places it under that folder, and deleting a file goes through the sync path by its
// uuid.
void TestRealtimeModel::operationsReloadTheFolder() {
    ServiceFixture f;
    // Without a client nothing is sent.
    wait(f.service.createFolder(QStringLiteral("Nueva")));
    QVERIFY(f.http.requests.isEmpty());

    f.lend();
    f.listing(R"([])", twoFiles);
    f.tree(R"([{"id":7,"name":"Docs","parent_id":null}])");
    wait(f.service.loadFolder(7));
    const FileRef file = f.service.files().first();
    f.http.requests.clear();
    f.http.on("POST", QStringLiteral("/api/v1/folders"), reply(201, R"({"data":{"id":11}})"));
    wait(f.service.createFolder(QStringLiteral("Nueva")));
    wait(f.service.renameFile(file, QStringLiteral("otro.docx")));
    wait(f.service.renameFolder(11, QStringLiteral("Otra")));
    wait(f.service.deleteFile(file));
    wait(f.service.deleteFolder(11));
    QStringList calls;
    // Tree requests are left out. The body and the raw query are joined: writes carry a body,
    // listings a query, and DELETE has neither, which leaves the trailing space.
    for (const RecordedRequest& r : f.http.requests)
        if (!r.path.endsWith(QStringLiteral("/tree")))
            calls.append(QString::fromLatin1(r.method) + u' ' + r.path + u' ' +
                         QString::fromUtf8(r.body + r.rawQuery));
    QCOMPARE(calls, (QStringList{
                        QStringLiteral(R"(POST /api/v1/folders {"name":"Nueva","parent_id":7})"),
                        QStringLiteral("GET /api/v1/folders parent_id=7"),
                        QStringLiteral(R"(PATCH /api/v1/files/1 {"name":"otro.docx"})"),
                        QStringLiteral("GET /api/v1/folders parent_id=7"),
                        QStringLiteral(R"(PATCH /api/v1/folders/11 {"name":"Otra"})"),
                        QStringLiteral("GET /api/v1/folders parent_id=7"),
                        QStringLiteral("DELETE /api/v1/sync/files/u1 "),
                        QStringLiteral("GET /api/v1/folders parent_id=7"),
                        QStringLiteral("DELETE /api/v1/folders/11 "),
                        QStringLiteral("GET /api/v1/folders parent_id=7"),
                    }));

    // A refused operation reaches the caller and does not reload.
    f.http.requests.clear();
    // A 422 answer's message reaches the caller as the error, and the single recorded request
    // shows that no reload follows.
    f.http.on("PATCH", QStringLiteral("/api/v1/folders/11"),
              reply(422, R"({"message":"Nombre repetido"})"));
    QCOMPARE(errorOf([&] { wait(f.service.renameFolder(11, QStringLiteral("x"))); }),
             QStringLiteral("Nombre repetido"));
    QCOMPARE(f.http.requests.size(), 1);
}

// Each upload is initiate, chunk, complete, then a sync request and a reload. Bytes are named by
// the name given; a file on disk is named by its file name, and its size is 19 bytes. folder_id 7
// comes from the folder in view, and a new file carries no file_uuid.
void TestRealtimeModel::uploads() {
    ServiceFixture f;
    f.lend();
    f.listing(R"([])", R"([])");
    f.tree(R"([{"id":7,"name":"Docs","parent_id":null}])");
    wait(f.service.loadFolder(7));
    int syncRuns = 0;
    // Counts sync requests: one per upload, two in all.
    f.service.onRequestSync = [&syncRuns]() -> QCoro::Task<> {
        ++syncRuns;
        co_return;
    };
    f.http.on("POST", QStringLiteral("/api/v1/files/upload/initiate"),
              reply(200, R"({"data":{"upload_uuid":"up-1"}})"));
    f.http.on("POST", QStringLiteral("/api/v1/files/upload/up-1/chunk"),
              reply(200, R"({"data":{}})"));
    f.http.on("POST", QStringLiteral("/api/v1/files/upload/up-1/complete"),
              reply(200, R"({"data":{"id":30}})"));
    f.http.requests.clear();

    wait(f.service.uploadFile(QByteArray("hola mundo"), QStringLiteral("saludo.txt")));
    QTemporaryDir dir;
    const QString local = dir.filePath(QStringLiteral("local.bin"));
    {
        QFile out(local);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("contenido del disco");
    }
    wait(f.service.uploadFile(local));
    QCOMPARE(syncRuns, 2);

    QList<RecordedRequest> initiates;
    QList<RecordedRequest> chunks;
    for (const RecordedRequest& r : f.http.requests) {
        if (r.path.endsWith(QStringLiteral("/initiate")))
            initiates.append(r);
        if (r.path.endsWith(QStringLiteral("/chunk")))
            chunks.append(r);
    }
    QCOMPARE(initiates.size(), 2);
    QVERIFY(initiates[0].body.contains(R"("name":"saludo.txt","size":10)"));
    QVERIFY(initiates[0].body.contains(R"("folder_id":7)"));
    QVERIFY(!initiates[0].body.contains("file_uuid"));
    QVERIFY(initiates[1].body.contains(R"("name":"local.bin","size":19)"));
    QCOMPARE(chunks.size(), 2);
    QVERIFY(chunks[0].body.contains("hola mundo"));
    QVERIFY(chunks[1].body.contains("contenido del disco"));
    // Each upload ends with a reload of the folder in view.
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/folders")), 2);
}

// After f.connect the socket id is 1.1, as the authorisation bodies show. lockStatus sets the
// answer for file 2 only, and file 1 comes out Available.
void TestRealtimeModel::subscriptionsFollowTheView() {
    ServiceFixture f;
    f.connect();
    f.listing(R"([])", twoFiles);
    f.lockStatus(2, R"({"locked":true,"locked_by":"Bruno","owned_by_me":false})");
    wait(f.service.loadFolder(7));

    // Each file: its lock state, then its channel authorised for our socket and subscribed.
    QCOMPARE(f.file(QStringLiteral("u1"))->lockState(), FileLockState::Lock::Available);
    QCOMPARE(f.file(QStringLiteral("u2"))->lockState(), FileLockState::Lock::LockedByOther);
    QCOMPARE(f.file(QStringLiteral("u2"))->lockedBy,
             std::optional<QString>(QStringLiteral("Bruno")));
    // Several files are watched at once: the order between them is the network's.
    QStringList auths;
    for (const RecordedRequest& r : f.http.requests)
        if (r.path == authPath)
            auths.append(QString::fromUtf8(r.body));
    // Sorting removes the network's ordering between the two concurrent authorisations.
    auths.sort();
    QCOMPARE(auths, (QStringList{QStringLiteral("socket_id=1.1&channel_name=presence-file.u1"),
                                 QStringLiteral("socket_id=1.1&channel_name=presence-file.u2")}));
    // Only the first connection is read; the service stays on it for the whole test.
    const auto subscribedNow = [&f] {
        const QStringList channels = subscribed(f.ws.connections[0].received);
        return QSet<QString>(channels.begin(), channels.end());
    };
    QTRY_COMPARE(subscribedNow(), (QSet<QString>{QStringLiteral("presence-file.u1"),
                                                 QStringLiteral("presence-file.u2")}));
    QCOMPARE(RealtimeTestAccess::presence(f.service).subscribed(),
             (QSet<QString>{QStringLiteral("u1"), QStringLiteral("u2")}));

    // Leaving the folder unsubscribes its files.
    f.listing(R"([])", R"([])");
    wait(f.service.loadFolder());
    // Going to the top level sends one unsubscribe for each of the two files and empties the
    // presence set.
    QTRY_COMPARE(subscribed(f.ws.connections[0].received, "pusher:unsubscribe").size(), 2);
    QVERIFY(RealtimeTestAccess::presence(f.service).subscribed().isEmpty());

    // Coming back subscribes them again and reads their lock state again.
    f.http.requests.clear();
    f.lockStatus(2, R"({"locked":false})");
    f.listing(R"([])", twoFiles);
    wait(f.service.loadFolder(7));
    // On return the lock state is read again, so file 2 now shows the new unlocked answer. The
    // count of 4 subscribe frames covers both visits on the same connection.
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/files/2/lock")), 1);
    QCOMPARE(f.file(QStringLiteral("u2"))->lockState(), FileLockState::Lock::Available);
    QTRY_COMPARE(subscribed(f.ws.connections[0].received).size(), 4);
}

// A reload makes new records for the same uuids, but they take the lock state of the old ones
// without reading it again (no GET of the lock), and later events reach the new records.
void TestRealtimeModel::reloadKeepsLockStateAndFollowsEvents() {
    ServiceFixture f;
    f.connect();
    f.listing(R"([])", twoFiles);
    wait(f.service.loadFolder(7));
    const FileRef first = f.file(QStringLiteral("u1"));
    f.ws.send(R"({"event":"FileEditingStarted","channel":"presence-file.u1",)"
              R"("data":"{\"user\":{\"id\":2,\"name\":\"Bruno\"}}"})");
    QTRY_VERIFY(first->locked);

    // The reload (after a rename, say) makes new records for the same files.
    f.http.requests.clear();
    wait(f.service.loadFolder(7));
    const FileRef second = f.file(QStringLiteral("u1"));
    QVERIFY(second != first);
    QCOMPARE(second->lockState(), FileLockState::Lock::LockedByOther);
    QCOMPARE(second->lockedBy, std::optional<QString>(QStringLiteral("Bruno")));
    QCOMPARE(f.count("GET", QStringLiteral("/api/v1/files/1/lock")), 0);

    // Later events act on the record the view shows now.
    f.ws.send(R"({"event":"FileEditingStopped","channel":"presence-file.u1","data":{}})");
    QTRY_VERIFY(!second->locked);
    f.ws.send(R"({"event":"FileEditingStarted","channel":"presence-file.u2","data":{}})");
    QTRY_VERIFY(f.file(QStringLiteral("u2"))->locked);
}

// A second connect makes a new client. The old one is deleted, so the QPointer goes null, and only
// one socket stays open. The files in view are authorised for the new socket id 2.2 in the order
// they are listed, then subscribed on the second connection.
void TestRealtimeModel::secondConnectMovesSubscriptions() {
    ServiceFixture f;
    f.connect();
    f.listing(R"([])", twoFiles);
    wait(f.service.loadFolder(7));
    QPointer<ReverbClient> earlier = RealtimeTestAccess::session(f.service).reverb;
    f.http.requests.clear();

    f.connect();
    QVERIFY(RealtimeTestAccess::session(f.service).reverb != earlier);
    QVERIFY(f.service.connected());
    // The earlier connection is closed; the files in view are on the new one.
    QTRY_COMPARE(f.ws.openCount(), 1);
    QTRY_VERIFY(!earlier);
    QCOMPARE(f.ws.connections.size(), 2);
    QStringList auths;
    for (const RecordedRequest& r : f.http.requests)
        if (r.path == authPath)
            auths.append(QString::fromUtf8(r.body));
    QCOMPARE(auths, (QStringList{QStringLiteral("socket_id=2.2&channel_name=presence-file.u1"),
                                 QStringLiteral("socket_id=2.2&channel_name=presence-file.u2")}));
    QTRY_COMPARE(subscribed(f.ws.connections[1].received).size(), 2);
    f.ws.send(R"({"event":"FileEditingStarted","channel":"presence-file.u1","data":{}})");
    QTRY_VERIFY(f.file(QStringLiteral("u1"))->locked);
}

void TestRealtimeModel::secondConnectWhileTheFirstWaits() {
    ServiceFixture f;
    // n numbers the connections from 1. Connection 1 never gets its established message, while
    // later ones are established with socket id "n.n", so the second is 2.2.
    f.ws.greeting = [](int n) -> std::optional<QByteArray> {
        if (n == 1)
            return std::nullopt; // the first connection is never established
        return ScriptedWsServer::established(QStringLiteral("%1.%1").arg(n));
    };
    auto first = f.service.connect(f.api, 1);
    QTRY_COMPARE(f.ws.connections.size(), 1);
    f.connect();
    // The superseded call ends quietly: the later one is the one that counts.
    QCOMPARE(errorOf([&] { wait(std::move(first)); }), QString());
    QVERIFY(f.service.connected());
    QCOMPARE(RealtimeTestAccess::session(f.service).reverb->socketId(),
             std::optional<QString>(QStringLiteral("2.2")));
    QTRY_COMPARE(f.ws.openCount(), 1);
}

// Close code 4200 makes the client reconnect by itself; code 4001 in the live scenario makes it
// stop. The states list records only changes of connected, so {false, true} means one drop and one
// return.
void TestRealtimeModel::droppedConnectionComesBackWithState() {
    ServiceFixture f;
    f.connect();
    f.listing(R"([])", twoFiles);
    wait(f.service.loadFolder(7));
    QList<bool> states;
    QObject::connect(&f.service, &RealtimeService::changed, &f.service, [&] {
        if (states.isEmpty() || states.last() != f.service.connected())
            states.append(f.service.connected());
    });
    // While we are away another user takes the lock: no event reaches us.
    f.lockStatus(1, R"({"locked":true,"locked_by":"Bruno","owned_by_me":false})");
    f.ws.closeAll(4200);
    QTRY_COMPARE(states, (QList<bool>{false, true}));
    QTRY_VERIFY(f.file(QStringLiteral("u1"))->locked);
    QCOMPARE(f.file(QStringLiteral("u1"))->lockedBy,
             std::optional<QString>(QStringLiteral("Bruno")));
    QTRY_COMPARE(subscribed(f.ws.connections[1].received).size(), 2);
    // The other file's state is read again too (and its answer taken in before the
    // fixture goes, so that no read outlives the test).
    QTRY_COMPARE(f.count("GET", QStringLiteral("/api/v1/files/2/lock")), 2);
    // The pause lets the second answer for file 2 be taken in before the fixture is destroyed.
    QTest::qWait(100);
    QVERIFY(!f.file(QStringLiteral("u2"))->locked);
}

REALTIME_TEST(TestRealtimeModel)
#include "test_realtime_model.moc"
