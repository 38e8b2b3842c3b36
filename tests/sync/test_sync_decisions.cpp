// The decisions of the push and the pull, as tables over what each side holds: no server, no
// disk. The scenario tests run the same decisions against the reference server.
#include "sync_engine/item_outcome.h"
#include "sync_engine/local/sha256.h"
#include "sync_engine/pull/folder_tree.h"
#include "sync_engine/pull/pull_decisions.h"
#include "sync_engine/push/push_decisions.h"

#include <QTest>

using namespace ondrel;
using namespace ondrel::sync;

namespace {

// Content hashes by letter: "a", "b" and "c" stand for three different contents.
ContentHash h(char content) {
    // Hashes the single byte, so distinct letters give distinct content hashes.
    return ContentHash(sha256Hex(QByteArray(1, content)));
}
// A zero char stands for "no content" and gives an empty optional; in the rows, oh(0) means the
// hash is unknown.
std::optional<ContentHash> oh(char content) {
    return content ? std::optional<ContentHash>(h(content)) : std::nullopt;
}

// The uuid that every record and event in these tables carries.
const QString uuid = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const QString other = QStringLiteral("11111111-2222-3333-4444-555555555555");

// A record: with or without a uuid, and the content agreed on ('\0' for none).
std::optional<ManifestEntry> rec(bool withUuid, char content) {
    ManifestEntry e;
    if (withUuid)
        e.uuid = FileId(uuid);
    e.hash = oh(content);
    return e;
}

// A present local file with the given content; the two constants below are the same aggregate for
// an empty place and for a folder in the file's place.
LocalFile file(char content) {
    return LocalFile{true, true, h(content)};
}
const LocalFile nothing{false, false, std::nullopt};
const LocalFile folder{true, false, std::nullopt};

} // namespace

// These declarations let QTest::addColumn and QFETCH carry these types through QVariant.
Q_DECLARE_METATYPE(std::optional<ManifestEntry>)
Q_DECLARE_METATYPE(std::optional<ContentHash>)
Q_DECLARE_METATYPE(LocalFile)
Q_DECLARE_METATYPE(PushAction)
Q_DECLARE_METATYPE(MissingAction)
Q_DECLARE_METATYPE(ChangeAction)
Q_DECLARE_METATYPE(FetchStep)
Q_DECLARE_METATYPE(ReplaceAction)
Q_DECLARE_METATYPE(DeletionAction)
Q_DECLARE_METATYPE(MoveAction)
Q_DECLARE_METATYPE(SentVerdict)
Q_DECLARE_METATYPE(EventGate)
Q_DECLARE_METATYPE(ErrorClass)

class TestSyncDecisions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // ---- the push

    // A file the walk found: (its content here, its record, the server) -> what goes up.
    void pushDecision_data() {
        // Columns in the order of FoundFile's fields, as pushDecision builds it: local hash,
        // record, whether the server has the file, and the server hash.
        QTest::addColumn<char>("local");
        QTest::addColumn<std::optional<ManifestEntry>>("recorded");
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<std::optional<ContentHash>>("server");
        QTest::addColumn<PushAction>("action");
        using A = PushAction;
        const std::optional<ManifestEntry> none;
        QTest::newRow("unchanged since the last sync")
            << 'a' << rec(true, 'a') << true << oh('a') << A::Nothing;
        // A file unchanged here is never pushed, even when the server holds other content; the
        // pull deals with that.
        QTest::newRow("unchanged, server changed (the pull's business)")
            << 'a' << rec(true, 'a') << true << oh('b') << A::Nothing;
        // Nothing recorded and nothing on the server: the file goes up as new.
        QTest::newRow("new here") << 'a' << none << false << oh(0) << A::UploadNew;
        QTest::newRow("recorded without a uuid")
            << 'b' << rec(false, 'a') << false << oh(0) << A::UploadNew;
        // The record has a uuid but the server no longer has the file, so a new upload replaces
        // the version upload.
        QTest::newRow("its server file is gone")
            << 'b' << rec(true, 'a') << false << oh(0) << A::UploadNew;
        QTest::newRow("changed here only")
            << 'b' << rec(true, 'a') << true << oh('a') << A::UploadVersion;
        QTest::newRow("changed here, server without a hash")
            << 'b' << rec(true, 'a') << true << oh(0) << A::UploadVersion;
        // The server already has the local content, so only the record is updated and no bytes are
        // sent.
        QTest::newRow("the server has this content already")
            << 'b' << rec(true, 'a') << true << oh('b') << A::RecordOnly;
        // Local, recorded and server contents all differ, so both are kept.
        QTest::newRow("changed on both sides")
            << 'b' << rec(true, 'a') << true << oh('c') << A::KeepBoth;
        // A record without a hash cannot show which side changed, so both are kept.
        QTest::newRow("recorded without a content, server has another")
            << 'b' << rec(true, 0) << true << oh('c') << A::KeepBoth;
    }
    void pushDecision() {
        QFETCH(char, local);
        QFETCH(std::optional<ManifestEntry>, recorded);
        QFETCH(bool, onServer);
        QFETCH(std::optional<ContentHash>, server);
        QFETCH(PushAction, action);
        QCOMPARE(decidePush(FoundFile{h(local), recorded, onServer, server}), action);
    }

    // A recorded file the walk did not find.
    void missingDecision_data() {
        QTest::addColumn<bool>("ignoredName");
        QTest::addColumn<bool>("presentNow");
        QTest::addColumn<bool>("hasUuid");
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<char>("recorded");
        QTest::addColumn<char>("server");
        QTest::addColumn<MissingAction>("action");
        using A = MissingAction;
        // Absent here, and the server still has the recorded content (or no hash): the deletion is
        // sent up.
        QTest::newRow("deleted here")
            << false << false << true << true << 'a' << 'a' << A::DeleteOnServer;
        QTest::newRow("deleted here, server without a hash")
            << false << false << true << true << 'a' << '\0' << A::DeleteOnServer;
        // Present again by the time of the check, so nothing is done.
        QTest::newRow("back already") << false << true << true << true << 'a' << 'a' << A::Leave;
        // The server content differs from the recorded content, so the file is not deleted there.
        QTest::newRow("changed on the server meanwhile")
            << false << false << true << true << 'a' << 'b' << A::ServerChanged;
        // Gone from the server too, or never uploaded: only the record is dropped.
        QTest::newRow("gone from the server too")
            << false << false << true << false << 'a' << '\0' << A::ForgetRecord;
        QTest::newRow("never uploaded")
            << false << false << false << false << 'a' << '\0' << A::ForgetRecord;
        // A lock file the walk never reports: its absence says nothing, whatever is there.
        QTest::newRow("ignored name")
            << true << true << true << true << 'a' << 'a' << A::ForgetRecord;
    }
    void missingDecision() {
        QFETCH(bool, ignoredName);
        QFETCH(bool, presentNow);
        QFETCH(bool, hasUuid);
        QFETCH(bool, onServer);
        QFETCH(char, recorded);
        QFETCH(char, server);
        QFETCH(MissingAction, action);
        // Built in the order of the columns above.
        const MissingFile missing{ignoredName, presentNow,   hasUuid,
                                  onServer,    oh(recorded), oh(server)};
        QCOMPARE(decideMissing(missing), action);
    }

    void tooManyDeletions_data() {
        QTest::addColumn<qint64>("deletions");
        QTest::addColumn<qint64>("records");
        QTest::addColumn<bool>("held");
        // Rows on the count limit: deletionLimit itself is not held and one more is held.
        QTest::newRow("a few of many") << qint64(3) << qint64(1000) << false;
        QTest::newRow("the limit itself") << deletionLimit << qint64(100000) << false;
        QTest::newRow("one past the limit") << deletionLimit + 1 << qint64(100000) << true;
        // Rows on the share rule: 5 of 25 records (20 %) pass, and 6 of 25 (24 %) are held.
        QTest::newRow("a fifth of a small folder") << qint64(5) << qint64(25) << false;
        QTest::newRow("more than a fifth") << qint64(6) << qint64(25) << true;
        // At deletionShareFloor records, 20 deletions are not held.
        QTest::newRow("all of a tiny folder") << qint64(20) << deletionShareFloor << false;
    }
    void tooManyDeletions() {
        QFETCH(qint64, deletions);
        QFETCH(qint64, records);
        // QTEST compares the result directly with the "held" column.
        QTEST(sync::tooManyDeletions(deletions, records), "held");
    }

    // ---- the pull

    void eventGate_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("withUuid");
        QTest::addColumn<EventGate>("gate");
        // Apply for a plain name with a uuid; Ignore for a missing uuid, a missing name or an
        // office lock file; Refuse for names that could leave their folder.
        QTest::newRow("a plain name") << QStringLiteral("Informe.docx") << true << EventGate::Apply;
        QTest::newRow("no uuid") << QStringLiteral("Informe.docx") << false << EventGate::Ignore;
        QTest::newRow("no name") << QString() << true << EventGate::Ignore;
        QTest::newRow("office lock file")
            << QStringLiteral("~$Informe.docx") << true << EventGate::Ignore;
        QTest::newRow("parent folder") << QStringLiteral("..") << true << EventGate::Refuse;
        QTest::newRow("a path") << QStringLiteral("a/../../x") << true << EventGate::Refuse;
        QTest::newRow("a backslash") << QStringLiteral("a\\b") << true << EventGate::Refuse;
    }
    void eventGate() {
        QFETCH(QString, name);
        QFETCH(bool, withUuid);
        QFETCH(EventGate, gate);
        ChangeEvent event;
        // A null name leaves the field unset, so the "no name" row tests an event without a name
        // rather than one with an empty name.
        if (!name.isNull())
            event.name = name;
        if (withUuid)
            event.uuid = uuid;
        QCOMPARE(gateFileEvent(event), gate);
    }

    void changeDecision_data() {
        QTest::addColumn<std::optional<ManifestEntry>>("here");
        QTest::addColumn<char>("incoming");
        QTest::addColumn<bool>("elsewhere");
        QTest::addColumn<ChangeAction>("action");
        const std::optional<ManifestEntry> none;
        // Same content as recorded: up to date; different content, or nothing recorded: fetch.
        QTest::newRow("recorded with this content")
            << rec(true, 'a') << 'a' << false << ChangeAction::UpToDate;
        QTest::newRow("recorded, a new version")
            << rec(true, 'a') << 'b' << false << ChangeAction::Fetch;
        QTest::newRow("nothing recorded") << none << 'a' << false << ChangeAction::Fetch;
        // When the uuid is recorded at another path, the move is followed, even when a record
        // without a uuid sits here.
        QTest::newRow("recorded elsewhere: moved on the server")
            << none << 'a' << true << ChangeAction::FollowMove;
        QTest::newRow("another file recorded here, this one elsewhere")
            << rec(false, 'a') << 'a' << true << ChangeAction::FollowMove;
    }
    void changeDecision() {
        QFETCH(std::optional<ManifestEntry>, here);
        QFETCH(char, incoming);
        QFETCH(bool, elsewhere);
        QFETCH(ChangeAction, action);
        // Arguments in order: the record here, the event's uuid, the incoming hash as text, and
        // whether the uuid is recorded elsewhere.
        QCOMPARE(decideChange(here, uuid, h(incoming).text(), elsewhere), action);
    }

    // What is at the place of a changed file, and the incoming content.
    void fetchDecision_data() {
        QTest::addColumn<LocalFile>("local");
        QTest::addColumn<char>("incoming"); // '\0': the event names no content
        QTest::addColumn<FetchStep>("step");
        // An empty place gets a fresh download; a folder blocks the file; matching content only
        // needs a record.
        QTest::newRow("nothing there") << nothing << 'a' << FetchStep::FetchNew;
        QTest::newRow("a folder there") << folder << 'a' << FetchStep::NotAFile;
        QTest::newRow("the incoming content there") << file('a') << 'a' << FetchStep::RecordLocal;
        QTest::newRow("other content there") << file('b') << 'a' << FetchStep::FetchAndCompare;
        // With no incoming hash named, even matching local content must be fetched and compared.
        QTest::newRow("no content named") << file('a') << '\0' << FetchStep::FetchAndCompare;
    }
    void fetchDecision() {
        QFETCH(LocalFile, local);
        QFETCH(char, incoming);
        QFETCH(FetchStep, step);
        // Passes the incoming hash as text, or no hash when the column is zero.
        const auto hash = incoming ? std::optional<QString>(h(incoming).text()) : std::nullopt;
        QCOMPARE(decideFetch(local, hash), step);
    }

    // The server's version lies beside the local file: (local, recorded, fetched).
    // `overtaken`: the content of a version sent from here that another replaced unseen.
    void replaceDecision_data() {
        QTest::addColumn<char>("local");
        QTest::addColumn<char>("recorded");
        QTest::addColumn<char>("fetched");
        QTest::addColumn<char>("overtaken");
        QTest::addColumn<ReplaceAction>("action");
        // Local equals fetched: only the record changes, whatever was recorded.
        QTest::newRow("the same after all")
            << 'b' << 'a' << 'b' << '\0' << ReplaceAction::RecordLocal;
        // Local equals recorded and nothing was overtaken: the server version simply replaces it.
        QTest::newRow("local is the recorded version")
            << 'a' << 'a' << 'b' << '\0' << ReplaceAction::Replace;
        // Local differs from both recorded and fetched, or was never recorded: a copy is kept
        // before replacing.
        QTest::newRow("edited here: a copy first")
            << 'c' << 'a' << 'b' << '\0' << ReplaceAction::KeepCopyThenReplace;
        QTest::newRow("never synced: a copy first")
            << 'c' << '\0' << 'b' << '\0' << ReplaceAction::KeepCopyThenReplace;
        // The overtaken content equals the local file, so the version sent from here is kept as a
        // copy even though local equals recorded.
        QTest::newRow("ours, overtaken unseen: a copy first")
            << 'a' << 'a' << 'b' << 'a' << ReplaceAction::KeepCopyThenReplace;
        // The overtaken content is not what is here any more, so the usual replace applies.
        QTest::newRow("overtaken version no longer here")
            << 'a' << 'a' << 'b' << 'c' << ReplaceAction::Replace;
        // The fetched version equals local again, and that wins over the overtaken mark.
        QTest::newRow("overtaken, but the server holds ours again")
            << 'a' << 'a' << 'a' << 'a' << ReplaceAction::RecordLocal;
    }
    void replaceDecision() {
        QFETCH(char, local);
        QFETCH(char, recorded);
        QFETCH(char, fetched);
        QFETCH(char, overtaken);
        QFETCH(ReplaceAction, action);
        QCOMPARE(decideReplace(h(local), oh(recorded), h(fetched), oh(overtaken)), action);
    }

    void deletionDecision_data() {
        QTest::addColumn<LocalFile>("local");
        QTest::addColumn<char>("recorded");
        QTest::addColumn<char>("overtaken");
        QTest::addColumn<DeletionAction>("action");
        // A local file matching the recorded content is deleted; a changed file, or a record
        // without content, keeps it.
        QTest::newRow("unchanged") << file('a') << 'a' << '\0' << DeletionAction::DeleteLocal;
        QTest::newRow("changed here") << file('b') << 'a' << '\0' << DeletionAction::KeepLocal;
        QTest::newRow("recorded without content")
            << file('a') << '\0' << '\0' << DeletionAction::KeepLocal;
        // Nothing, or a folder, at the path: only the record is dropped.
        QTest::newRow("not here any more")
            << nothing << 'a' << '\0' << DeletionAction::ForgetRecord;
        QTest::newRow("a folder in its place")
            << folder << 'a' << '\0' << DeletionAction::ForgetRecord;
        // The overtaken content equals the local file, so the deletion that followed our version
        // unseen does not remove it.
        QTest::newRow("ours, deleted unseen just after")
            << file('a') << 'a' << 'a' << DeletionAction::KeepLocal;
        // The overtaken content differs from what is here, so the unchanged file is deleted as
        // usual.
        QTest::newRow("overtaken version no longer here")
            << file('a') << 'a' << 'b' << DeletionAction::DeleteLocal;
    }
    void deletionDecision() {
        QFETCH(LocalFile, local);
        QFETCH(char, recorded);
        QFETCH(char, overtaken);
        QFETCH(DeletionAction, action);
        QCOMPARE(decideDeletion(local, oh(recorded), oh(overtaken)), action);
    }

    // A version sent from here (content 'a', sent at cursor 10) and the events that follow;
    // the feed's times are in milliseconds, the window is 1500 ms. `ownEvent` 0: ours not
    // yet seen in the feed; `storedAt` and `at` -1: the time not told.
    void sentVerdict_data() {
        QTest::addColumn<qint64>("ownEvent");
        QTest::addColumn<qint64>("storedAt");
        QTest::addColumn<qint64>("eventId");
        QTest::addColumn<char>("eventContent"); // '\0': a deletion
        QTest::addColumn<qint64>("at");
        QTest::addColumn<SentVerdict>("verdict");
        // Our own event has not been seen yet (ownEvent 0): an event after cursor 10 with our
        // content is ours, with or without a time.
        QTest::newRow("ours") << 0LL << -1LL << 12LL << 'a' << 5000LL << SentVerdict::Ours;
        QTest::newRow("ours, no time told")
            << 0LL << -1LL << 12LL << 'a' << -1LL << SentVerdict::Ours;
        // Event ids up to the cursor come before the send; id 9 is below 10.
        QTest::newRow("before our cursor")
            << 0LL << -1LL << 9LL << 'a' << 5000LL << SentVerdict::Unrelated;
        // Another content before our own event was seen counts as the version ours replaced.
        QTest::newRow("another before ours: ours replaced it")
            << 0LL << -1LL << 11LL << 'b' << 4990LL << SentVerdict::Unrelated;
        // Stored at 5000 ms; another event at 5006 ms is 6 ms later, inside the 1500 ms window, so
        // ours was overtaken. A deletion counts the same.
        QTest::newRow("another 6 ms after ours")
            << 12LL << 5000LL << 13LL << 'b' << 5006LL << SentVerdict::Overtaken;
        QTest::newRow("a deletion 6 ms after ours")
            << 12LL << 5000LL << 13LL << '\0' << 5006LL << SentVerdict::Overtaken;
        // 6499 - 5000 = 1499 ms is still inside the window, while 6500 - 5000 = 1500 ms is its end
        // and counts as outlived.
        QTest::newRow("another just inside the window")
            << 12LL << 5000LL << 40LL << 'b' << 6499LL << SentVerdict::Overtaken;
        QTest::newRow("another at the window's end")
            << 12LL << 5000LL << 40LL << 'b' << 6500LL << SentVerdict::Outlived;
        QTest::newRow("another well after ours")
            << 12LL << 5000LL << 40LL << 'b' << 9000LL << SentVerdict::Outlived;
        // Without either time the window cannot be measured, so the rows expect Overtaken.
        QTest::newRow("another, no time told")
            << 12LL << 5000LL << 13LL << 'b' << -1LL << SentVerdict::Overtaken;
        QTest::newRow("another, our time not told")
            << 12LL << -1LL << 13LL << 'b' << 9000LL << SentVerdict::Overtaken;
        // Our own event id seen again is not a new change.
        QTest::newRow("ours read again")
            << 12LL << 5000LL << 12LL << 'a' << 5000LL << SentVerdict::Unrelated;
        // Same bytes as ours just after: unrelated, not overtaken.
        QTest::newRow("the same bytes again just after")
            << 12LL << 5000LL << 13LL << 'a' << 5006LL << SentVerdict::Unrelated;
    }
    void sentVerdict() {
        QFETCH(qint64, ownEvent);
        QFETCH(qint64, storedAt);
        QFETCH(qint64, eventId);
        QFETCH(char, eventContent);
        QFETCH(qint64, at);
        QFETCH(SentVerdict, verdict);
        // The hash of 'a', cursor 10, and the id of our own event in the feed.
        SentVersion sent{h('a').text(), 10, ownEvent};
        // A negative column leaves the stored time unset.
        if (storedAt >= 0)
            sent.storedAtMs = storedAt;
        ChangeEvent event;
        event.id = eventId;
        event.uuid = uuid;
        event.name = QStringLiteral("plan.txt");
        // A zero content column turns the event into a deletion instead of a version.
        if (eventContent)
            event.hash = h(eventContent).text();
        else
            event.kind = ChangeEvent::Kind::FileDeleted;
        // The event's time is set only when the column gives one.
        if (at >= 0)
            event.atMs = at;
        QCOMPARE(judgeSent(sent, event, std::chrono::milliseconds(1500)), verdict);
    }

    void moveDecision_data() {
        QTest::addColumn<LocalFile>("old");
        QTest::addColumn<char>("recorded");
        QTest::addColumn<MoveAction>("action");
        // An unchanged file moves with the server; a changed one stays as its own file; an empty
        // old place only drops the record.
        QTest::newRow("unchanged: it moves") << file('a') << 'a' << MoveAction::Move;
        QTest::newRow("changed here: stays as its own")
            << file('b') << 'a' << MoveAction::KeepLocalAsOwn;
        QTest::newRow("gone from the old place") << nothing << 'a' << MoveAction::ForgetRecord;
    }
    void moveDecision() {
        QFETCH(LocalFile, old);
        QFETCH(char, recorded);
        QFETCH(MoveAction, action);
        QCOMPARE(decideMove(old, oh(recorded)), action);
    }

    // The paths the folder tree gives: names that could leave their folder, loops and
    // orphans.
    void folderPaths_data() {
        // Each row gives id, name and parent, with -1 for no parent; the expected strings follow
        // the order the rows were given.
        QTest::addColumn<QList<QList<QVariant>>>("tree"); // id, name, parent (-1: none)
        QTest::addColumn<QStringList>("paths");           // "id=path" in tree order
        const auto f = [](qint64 id, const char* name, qint64 parent) {
            return QList<QVariant>{id, QString::fromUtf8(name), parent};
        };
        // The child row comes before its parent, and the child still resolves to "A/B".
        QTest::newRow("nested") << QList<QList<QVariant>>{f(2, "B", 1), f(1, "A", -1)}
                                << QStringList{QStringLiteral("2=A/B"), QStringLiteral("1=A")};
        // An unknown parent (9) puts the folder at top level.
        QTest::newRow("parent not in the tree: top level")
            << QList<QList<QVariant>>{f(2, "B", 9)} << QStringList{QStringLiteral("2=B")};
        // ".." is dropped, and B below it is dropped too; only C remains.
        QTest::newRow("a name that leaves its folder, and what is below it")
            << QList<QList<QVariant>>{f(1, "..", -1), f(2, "B", 1), f(3, "C", -1)}
            << QStringList{QStringLiteral("3=C")};
        // 1 and 2 are each other's parents, and 3 sits below that loop, so no folder gets a path.
        QTest::newRow("a loop") << QList<QList<QVariant>>{f(1, "A", 2), f(2, "B", 1), f(3, "C", 1)}
                                << QStringList{};
    }
    void folderPaths() {
        QFETCH(QList<QList<QVariant>>, tree);
        QFETCH(QStringList, paths);
        std::vector<RemoteFolder> folders;
        for (const QList<QVariant>& row : tree) {
            // A negative parent becomes an empty optional, meaning top level.
            const qint64 parent = row[2].toLongLong();
            folders.push_back(
                RemoteFolder{row[0].toLongLong(), row[1].toString(),
                             parent < 0 ? std::nullopt : std::optional<qint64>(parent)});
        }
        const FolderPaths resolved = resolveFolderPaths(folders);
        QStringList got;
        for (const auto& item : resolved.idByPath)
            got.append(QStringLiteral("%1=%2").arg(item.value).arg(item.key));
        QCOMPARE(got, paths);
        // Every folder that is kept appears in both directions, and a dropped folder in neither.
        QCOMPARE(resolved.pathById.size(), qsizetype(paths.size()));
    }

    // ---- how an item ends

    void errorClasses_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<ErrorClass>("kind");
        // Rows 0 to 7 select the exception built in the switch below and the class it is expected
        // to get.
        QTest::newRow("no connection") << 0 << ErrorClass::network;
        QTest::newRow("the server went silent") << 1 << ErrorClass::network;
        QTest::newRow("refused by the server") << 2 << ErrorClass::refused;
        QTest::newRow("a reply that cannot be used") << 3 << ErrorClass::refused;
        QTest::newRow("the disk") << 4 << ErrorClass::localIo;
        QTest::newRow("changed meanwhile") << 5 << ErrorClass::conflict;
        QTest::newRow("a download cut by the network") << 6 << ErrorClass::network;
        QTest::newRow("a download refused") << 7 << ErrorClass::refused;
    }
    void errorClasses() {
        QFETCH(int, error);
        QFETCH(ErrorClass, kind);
        const QString text = QStringLiteral("x");
        // One exception type per code; default covers 7, a download failure with the refused
        // class.
        const auto classOf = [&]() -> ErrorClass {
            switch (error) {
            case 0:
                return errorClass(NetworkError(text));
            case 1:
                return errorClass(TimeoutError(text));
            case 2:
                return errorClass(ApiException(text));
            case 3:
                return errorClass(FormatError(text));
            case 4:
                return errorClass(LocalIoError(text));
            case 5:
                return errorClass(ChangedMeanwhile(text));
            case 6:
                // A download failure carries its own class, so the same type yields network or
                // refused.
                return errorClass(DownloadFailed(text, ErrorClass::network));
            default:
                return errorClass(DownloadFailed(text, ErrorClass::refused));
            }
        };
        QCOMPARE(classOf(), kind);
        // A failed outcome takes its class and reason from the exception passed in.
        const ItemOutcome failed = ItemOutcome::failed(QStringLiteral("a.txt"), LocalIoError(text));
        QCOMPARE(failed.kind, ItemOutcome::Kind::failed);
        QCOMPARE(failed.error, ErrorClass::localIo);
        QCOMPARE(failed.reason, text);
    }
};

// Runs the tests with a core application and no GUI.
QTEST_GUILESS_MAIN(TestSyncDecisions)
#include "test_sync_decisions.moc"
