// Bandwidth limits: the uploads, and the downloads, of an engine move no faster than their
// limit allows, all transfers of a direction together, and a change of the limit reaches the
// transfers under way. Against the in-process reference server; the rate is measured as the
// bytes the server stored (or sent) over the time the pass took. The limit is chosen so that
// each measure takes about five seconds: far longer than what a pass costs besides.

#include "api/bandwidth.h"
#include "sync_world.h"

#include <QElapsedTimer>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

constexpr qint64 limitKBps = 4000;
constexpr double limitBytesPerSecond = limitKBps * 1000.0;
// 20 MiB in two files that go at once.
constexpr qint64 fileSize = 10 * 1024 * 1024;

enum class Direction { up, down };

} // namespace

Q_DECLARE_METATYPE(Direction)

class TestSyncBandwidth : public QObject {
    Q_OBJECT

    SyncWorld w;

    static QString names(int i) { return u"Vídeos/parte-%1.bin"_s.arg(i); }

    // Puts the two files where the pass under test takes them from: here for an upload, on
    // the server for a download.
    void prepare(Direction direction, QByteArray* first, QByteArray* second) {
        *first = blockPattern(fileSize, 'a');
        *second = blockPattern(fileSize, 'k');
        if (direction == Direction::up) {
            w.write(names(1), *first);
            w.write(names(2), *second);
            QVERIFY(setModifiedAgo(w.at(names(1)), 3600));
            QVERIFY(setModifiedAgo(w.at(names(2)), 3600));
        } else {
            const qint64 folder =
                w.server->createFolder(w.ana, u"Vídeos"_s, std::nullopt).value(u"id"_s).toInteger();
            w.server->createFile(w.ana, folder, u"parte-1.bin"_s, *first);
            w.server->createFile(w.ana, folder, u"parte-2.bin"_s, *second);
        }
    }

    void checkArrived(Direction direction, const QByteArray& first, const QByteArray& second) {
        const Files arrived = direction == Direction::up ? w.serverFiles() : w.localFiles();
        QVERIFY(arrived.value(names(1)) == first);
        QVERIFY(arrived.value(names(2)) == second);
    }

    static void directions() {
        QTest::addColumn<Direction>("direction");
        QTest::newRow("uploads") << Direction::up;
        QTest::newRow("downloads") << Direction::down;
    }

    // `bytes` moved in `seconds`: within 15 % of the limit, either way.
    static void checkRate(qint64 bytes, double seconds) {
        const double rate = double(bytes) / seconds;
        qInfo("%s: %.0f kB/s over %.2f s (limit %lld kB/s)", QTest::currentDataTag(), rate / 1000.0,
              seconds, limitKBps);
        QVERIFY2(rate <= limitBytesPerSecond * 1.15, qPrintable(QString::number(rate)));
        QVERIFY2(rate >= limitBytesPerSecond * 0.85, qPrintable(QString::number(rate)));
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    void rateHoldsAcrossParallelTransfers_data() { directions(); }
    void rateHoldsAcrossParallelTransfers() {
        QFETCH(Direction, direction);
        auto e = w.engine();
        e->parallelTransfers = 4;
        wait(e->start());
        // The other direction's limit must not slow this one down.
        e->setBandwidthLimits(direction == Direction::up ? limitKBps : 1,
                              direction == Direction::down ? limitKBps : 1);
        QByteArray first, second;
        prepare(direction, &first, &second);
        if (QTest::currentTestFailed())
            return;

        QElapsedTimer clock;
        clock.start();
        // Through the engine's queue: the watcher's own push joins this pass.
        wait(e->syncNow());
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        checkArrived(direction, first, second);
        checkRate(first.size() + second.size(), seconds);
        wait(e->stop());
    }

    // A limit lifted while the files are on their way: the transfers
    // under way follow at once instead of keeping the pace they began with. (At the first
    // limit the pass would take 40 seconds.)
    void changedLimitReachesRunningTransfers_data() { directions(); }
    void changedLimitReachesRunningTransfers() {
        QFETCH(Direction, direction);
        auto e = w.engine();
        wait(e->start());
        e->setBandwidthLimits(500, 500);
        QByteArray first, second;
        prepare(direction, &first, &second);
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<> running = e->syncNow();
        QTest::qWait(1000);
        const auto& progress = direction == Direction::up ? w.serverFiles() : w.localFiles();
        QVERIFY(!progress.contains(names(1)) && !progress.contains(names(2)));
        e->setBandwidthLimits(0, 0);
        wait(std::move(running));
        checkArrived(direction, first, second);
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        wait(e->stop());
    }

    // Qt's HTTP layer carries the chunks to an "https" server: the same limit holds there.
    void limitHoldsOverQtHttp() {
        auto api = std::make_shared<ApiClient>(w.server->baseUrl(), w.server->ana().token);
        auto bandwidth = std::make_shared<Bandwidth>();
        bandwidth->setLimit(qint64(limitBytesPerSecond));
        api->setBandwidth(bandwidth, nullptr);
        const QByteArray bytes = blockPattern(2 * ApiClient::chunkSize, 'q');
        const QString upload = wait(api->initiateUpload(std::nullopt, u"qt.bin"_s, bytes.size()));
        QElapsedTimer clock;
        clock.start();
        for (qint64 index = 0; index < 2; ++index)
            wait(api->uploadChunk(upload, index,
                                  bytes.mid(index * ApiClient::chunkSize, ApiClient::chunkSize)));
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        wait(api->completeUpload(upload, bytes.size()));
        QVERIFY(w.serverFiles().value(u"qt.bin"_s) == bytes);
        checkRate(bytes.size(), seconds);
    }
};

QTEST_GUILESS_MAIN(TestSyncBandwidth)
#include "test_sync_bandwidth.moc"
