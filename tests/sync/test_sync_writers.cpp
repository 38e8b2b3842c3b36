// Two clients writing the same file: two engines, each on a real folder of its own, against
// the in-process reference server. The server takes whatever version is stored last; no
// edit may end up in neither the file nor a conflict copy, on the server or on either side.

#include "sync_world.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

const QString file = u"plan.txt"_s;
const QString copy = u"plan (conflicted copy).txt"_s;

// The file-changed events of the server's feed for `uuid`, in order.
QJsonArray updatesOf(const devserver::DevServer& server, const QString& uuid) {
    QJsonArray out;
    for (const auto& v : server.events()) {
        const QJsonObject e = v.toObject();
        if (e.value(u"event_type"_s).toString() == u"file_updated"_s &&
            e.value(u"metadata"_s).toObject().value(u"uuid"_s).toString() == uuid)
            out.append(e);
    }
    return out;
}

} // namespace

class TestSyncWriters : public QObject {
    Q_OBJECT

    SyncWorld w;
    QString _otherRoot;
    std::shared_ptr<ApiClient> _otherApi;
    SyncState _otherState;

    // Our engine (Ana, this device) or the other one (Bruno, or Ana on a second device).
    std::unique_ptr<SyncEngine> engine(bool ours) {
        std::unique_ptr<SyncEngine> e;
        if (ours) {
            e = w.engine();
        } else {
            e = std::make_unique<SyncEngine>(_otherApi, u"otro equipo"_s, u"dispositivo-2"_s,
                                             std::make_unique<Manifest>(w.manifestPath(_otherRoot)),
                                             _otherRoot, &_otherState);
        }
        // No pass but those the test runs; a file written by the test counts as settled; the
        // time within which another version counts as made without ours is the program's.
        SyncEngine::Timing timing;
        timing.periodic = std::chrono::hours(1);
        timing.debounce = std::chrono::hours(1);
        timing.settle = {};
        e->setTiming(timing);
        wait(e->start());
        return e;
    }

    void writeIn(const QString& root, const QByteArray& bytes) const {
        QFile f(root + u'/' + file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }

private Q_SLOTS:
    void init() {
        QVERIFY(w.setUp());
        _otherRoot = w.tmp->filePath(u"Otro equipo"_s);
        QVERIFY(QDir().mkpath(_otherRoot));
    }
    void cleanup() {
        _otherApi.reset();
        w.tearDown();
    }

    // Both clients edit the agreed version. In the races, both see the server unchanged
    // since their last sync and send at once; the server stores the two versions 5 ms apart
    // and keeps the later. In the other rows the second edit is made on top of the first,
    // well after it reached the other side.
    void bothEditsSurvive_data() {
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<bool>("race");
        QTest::addColumn<bool>("restartLoser"); // the loser's engine stops before it pulls
        QTest::newRow("two accounts, stored 5 ms apart") << true << true << false;
        QTest::newRow("one account on two devices, stored 5 ms apart") << false << true << false;
        QTest::newRow("stored 5 ms apart, the loser restarted before it pulls")
            << true << true << true;
        QTest::newRow("two accounts, the second edit on top of the first")
            << true << false << false;
        QTest::newRow("one account on two devices, the second edit on top of the first")
            << false << false << false;
    }
    void bothEditsSurvive() {
        QFETCH(bool, otherUser);
        QFETCH(bool, race);
        QFETCH(bool, restartLoser);
        const QByteArray agreed = "versión acordada\n";
        const QByteArray mine = agreed + "línea de Ana\n";
        w.server->createFile(w.ana, std::nullopt, file, agreed);
        const QString uuid = w.uuidOf(file);
        _otherApi = std::make_shared<ApiClient>(
            w.server->baseUrl(), otherUser ? w.server->bruno().token : w.server->ana().token);
        auto ours = engine(true);
        auto other = engine(false);
        QCOMPARE(w.read(file), agreed);
        QCOMPARE(SyncWorld::filesBelow(_otherRoot).value(file), agreed);

        QByteArray theirs;
        QByteArray loser;  // the version the server replaced
        QByteArray winner; // the one it keeps
        if (race) {
            theirs = agreed + "línea del otro\n";
            w.write(file, mine);
            writeIn(_otherRoot, theirs);
            // Both uploads check the feed, find nothing newer, and wait at their completion.
            devserver::Fault hold;
            hold.hold = true;
            hold.times = 2;
            w.server->injectFault("POST", u"/api/v1/files/upload/*/complete"_s, hold);
            QCoro::Task<> oursPushing = ours->_push();
            QCoro::Task<> otherPushing = other->_push();
            QTRY_COMPARE_WITH_TIMEOUT(w.server->heldCount(), 2, 60000);
            w.server->releaseHeld(5);
            wait(std::move(oursPushing));
            wait(std::move(otherPushing));
            const QJsonArray updates = updatesOf(*w.server, uuid);
            QCOMPARE(updates.size(), 2); // both stored, no conflict seen by either upload
            winner = w.serverFiles().value(file);
            QVERIFY(winner == mine || winner == theirs);
            loser = winner == mine ? theirs : mine;
            QCOMPARE(
                updates.at(0).toObject().value(u"metadata"_s).toObject().value(u"hash_sha256"_s),
                hashOf(loser));
            if (restartLoser) {
                // Between its upload and its pull the loser's engine goes; the next one
                // starts from the manifest it left.
                std::unique_ptr<SyncEngine>& gone = loser == mine ? ours : other;
                const bool isOurs = loser == mine;
                wait(gone->stop());
                gone.reset();
                gone = engine(isOurs);
            }
        } else {
            w.write(file, mine);
            wait(ours->_push());
            QCOMPARE(w.serverFiles().value(file), mine);
            wait(other->_pull());
            QCOMPARE(SyncWorld::filesBelow(_otherRoot).value(file), mine);
            // Well past the time in which another version counts as made without ours.
            QTest::qWait(int(ours->timing().overtakenWithin.count()) + 300);
            theirs = mine + "línea del otro\n";
            writeIn(_otherRoot, theirs);
            wait(other->_push());
            winner = theirs;
        }

        // Both settle: each pulls what the other sent and sends what it kept.
        for (int round = 0; round < 2; ++round) {
            wait(ours->_pull());
            wait(ours->_push());
            wait(other->_pull());
            wait(other->_push());
        }
        wait(ours->_pull());

        Files expected{{file, winner}};
        if (race)
            expected.insert(copy, loser);
        QCOMPARE(w.serverFiles(), expected);
        QCOMPARE(w.localFiles(), expected);
        QCOMPARE(SyncWorld::filesBelow(_otherRoot), expected);
        wait(ours->stop());
        wait(other->stop());
    }
};

QTEST_GUILESS_MAIN(TestSyncWriters)
#include "test_sync_writers.moc"
