// Whole passes of the sync engine against the reference server, run as its own process
// (so that memory figures are the client's alone), on real folders under /tmp:
//   idle10k   an idle pass over an unchanged tree of 10,000 files (1 GiB)
//   idle100k  an idle pass over an unchanged tree of 100,000 files
//   idle300k  an idle pass over an unchanged tree of 300,000 files (not in the default set)
//   idle1m    the same over 1,000,000 files in 10,000 folders (not in the default set; about
//             5 GB of disk for the inodes and blocks)
//   idle300k-patterns  the same with 50 ignore patterns besides the default list, and
//   idle300k-nopatterns  without any (neither in the default set; no pattern matches a file
//             of the tree, so the three do the same work but for the matching)
//   push1g    pushing one 1 GiB file: time, peak RSS, longest event-loop stall
//   push5000  the first push of 5,000 small files
//   renames   200 server folder renames pulled against 100,000 records
//   rmrf      the watcher seeing `rm -rf` of a folder with 10,000 files in 10,001 folders
// bench_sync_passes --devserver PATH [--work DIR] [scenario ...]   (all when none given)
// Every file it writes is removed at the end.

#include "api/api_client.h"
#include "bench_data.h"
#include "bench_support.h"
#include "platform/memory.h"
#include "session/account.h"
#include "sync_engine/local/directory_watcher.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/sha256.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/sync_engine.h"
#include "wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <ctime>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <sys/resource.h>

using namespace ondrel;
using ondrel::bench::Server;
using ondrel::bench::StallMeter;
using ondrel::testing::wait;

namespace {

QString g_devserver;
QString g_work;

// ---- measuring

qint64 procStatusKb(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    return -1;
}

void resetPeakRss() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// CPU seconds (user + system) of this process so far, all threads.
double cpuSeconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The longest stretch of CPU time the event loop's thread spent between two ticks of a 5 ms
// timer: the stall the program itself causes, which a busy machine's scheduling (the wall-
// clock StallMeter counts that too) does not inflate.
class CpuStallMeter {
public:
    CpuStallMeter() {
        _timer.setInterval(5);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = threadCpuNs();
            _worst = std::max(_worst, now - _last);
            _last = now;
        });
    }
    void start() {
        _worst = 0;
        _last = threadCpuNs();
        _timer.start();
    }
    double stopMs() {
        _timer.stop();
        return double(_worst) / 1e6;
    }

private:
    static qint64 threadCpuNs() {
        struct timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
    }
    QTimer _timer;
    qint64 _last = 0;
    qint64 _worst = 0;
};

// The peak RSS since the last reset and the RSS now, in MiB; starts the next phase's peak.
QString memoryPhase() {
    const double peak = double(procStatusKb("VmHWM:")) / 1024;
    const double now = double(procStatusKb("VmRSS:")) / 1024;
    resetPeakRss();
    QString text = QStringLiteral("peak RSS %1 MiB, RSS after %2 MiB")
                       .arg(peak, 0, 'f', 1)
                       .arg(now, 0, 'f', 1);
#ifdef __GLIBC__
    // What the program holds, against what the allocator keeps of the system's memory.
    const struct mallinfo2 info = ::mallinfo2();
    text += QStringLiteral(" (heap in use %1 MiB)")
                .arg(double(info.uordblks + info.hblkhd) / (1 << 20), 0, 'f', 1);
#endif
    return text;
}

// A fresh, empty folder below the work folder.
QString freshFolder(const QString& name) {
    const QString dir = g_work + QLatin1Char('/') + name;
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}

std::shared_ptr<ApiClient> signIn(const Server& server) {
    auto api = std::make_shared<ApiClient>(server.url);
    wait(api->login(QStringLiteral("bench"), QStringLiteral("ana@ondrel.test"),
                    QStringLiteral("ana-secreta")));
    return api;
}

// ---- trees

// Writes `count` files of `size` bytes in `folders` folders and a manifest that records
// them all as synced (and the feed as read), as after a long-running sync.
QString makeSyncedTree(const QString& name, int count, int folders, qint64 size,
                       const QString& support) {
    const QString root = g_work + QLatin1Char('/') + name;
    QDir(root).removeRecursively();
    Manifest m(manifestPathFor(root, {}, support));
    m.cursor = qint64(1) << 60;
    m.files.reserve(count);
    bench::Random random;
    QByteArray content(size, Qt::Uninitialized);
    for (int d = 0; d < folders; ++d)
        QDir().mkpath(root + QStringLiteral("/%1 %2").arg(name).arg(d));
    for (int i = 0; i < count; ++i) {
        const QString rel =
            QStringLiteral("%1 %2/archivo %3.dat").arg(name).arg(i % folders).arg(i);
        random.fill(content);
        QFile f(root + QLatin1Char('/') + rel);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        ManifestEntry e;
        // Ids of the server's form (36 characters), as real records hold.
        e.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        e.hash = sync::sha256Hex(content);
        e.size = size;
        m.files.insert(rel, e);
    }
    wait(m.save());
    return root;
}

std::unique_ptr<SyncEngine> makeEngine(std::shared_ptr<ApiClient> api, const QString& root,
                                       const QString& support, SyncState* state) {
    auto e = std::make_unique<SyncEngine>(
        api, QStringLiteral("bench"), QStringLiteral("bench-device"),
        std::make_unique<Manifest>(manifestPathFor(root, {}, support)), root, state);
    e->setTiming({std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(0)});
    return e;
}

double seconds(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e9;
}

// ---- scenarios

// Patterns of the kinds people write: names, suffixes, prefixes, globs, folders, anchored
// paths, re-inclusions.
QStringList fiftyPatterns() {
    QStringList out;
    for (int i = 0; i < 50; ++i) {
        switch (i % 7) {
        case 0:
            out.append(QStringLiteral("*.ext%1").arg(i));
            break;
        case 1:
            out.append(QStringLiteral("nombre-%1.txt").arg(i));
            break;
        case 2:
            out.append(QStringLiteral("prefijo%1-*").arg(i));
            break;
        case 3:
            out.append(QStringLiteral("cache%1/").arg(i));
            break;
        case 4:
            out.append(QStringLiteral("/raiz/%1/*.o").arg(i));
            break;
        case 5:
            out.append(QStringLiteral("a?b[0-9]%1*.tmp2").arg(i));
            break;
        default:
            out.append(QStringLiteral("!guardar-%1.ext0").arg(i));
            break;
        }
    }
    return out;
}

enum class Patterns { Defaults, None, Fifty };

void idlePass(const QString& name, int count, int folders, qint64 size,
              Patterns patterns = Patterns::Defaults) {
    Server server(g_devserver, g_work);
    if (!server.start())
        qFatal("devserver did not start");
    auto api = signIn(server);
    const QString support = g_work + QStringLiteral("/support");
    QElapsedTimer t;
    t.start();
    const QString root = makeSyncedTree(name, count, folders, size, support);
#ifdef __GLIBC__
    ::malloc_trim(0); // the engine's phases start from this process's own memory
#endif
    std::printf("%s: %d files of %lld bytes in %d folders written in %.1f s; %s\n",
                qPrintable(name), count, size, folders, seconds(t), qPrintable(memoryPhase()));
    QThread::msleep(1100); // the hash cache keeps no hash of a file modified in the last second
    SyncState state;
    auto engine = makeEngine(api, root, support, &state);
    if (patterns != Patterns::Defaults)
        engine->setIgnorePatterns(patterns == Patterns::Fifty,
                                  patterns == Patterns::Fifty ? fiftyPatterns() : QStringList(),
                                  false);
    qint64 before = sync::bytesHashedTotal();
    double cpu = cpuSeconds();
    t.start();
    wait(engine->start());
    std::printf("  start (first pass of this run, reads every file): %.2f s (CPU %.2f s), %.0f MB "
                "read, state %s; %s\n",
                seconds(t), cpuSeconds() - cpu, double(sync::bytesHashedTotal() - before) / 1e6,
                qPrintable(SyncState::label(state.status)), qPrintable(memoryPhase()));
    StallMeter stall;
    CpuStallMeter cpuStall;
    for (int round = 1; round <= 3; ++round) {
        before = sync::bytesHashedTotal();
        stall.start();
        cpuStall.start();
        cpu = cpuSeconds();
        t.start();
        wait(engine->_pull());
        wait(engine->_push());
        const double pass = seconds(t);
        const double stalled = stall.stopMs();
        const double cpuStalled = cpuStall.stopMs();
        std::printf("  idle pass %d (pull + push): %.3f s (CPU %.3f s), %lld bytes read, longest "
                    "loop stall %.1f ms (of it CPU on the loop's thread %.1f ms); %s\n",
                    round, pass, cpuSeconds() - cpu, sync::bytesHashedTotal() - before, stalled,
                    cpuStalled, qPrintable(memoryPhase()));
    }
    {
        // One save of the whole manifest with something changed, as a pass ends: the file is
        // written on the thread pool; the loop's stall is what the save costs the window.
        engine->manifest->cursor += 1;
        stall.start();
        t.start();
        wait(engine->manifest->save());
        std::printf(
            "  manifest save (%lld records): %.3f s, longest loop stall %.1f ms, file %.1f MB\n",
            qint64(engine->manifest->files.size()), seconds(t), stall.stopMs(),
            double(QFileInfo(manifestPathFor(root, {}, support)).size()) / 1e6);
    }
    before = sync::bytesHashedTotal();
    t.start();
    wait(engine->syncNow());
    std::printf("  syncNow (folder tree + pull + push): %.3f s, %lld bytes read; %s\n", seconds(t),
                sync::bytesHashedTotal() - before, qPrintable(memoryPhase()));
    wait(engine->stop());
    engine.reset();
    // The program started again: the first pass of the new run over the unchanged tree. A new
    // process would hold nothing of the old engine's memory.
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    resetPeakRss();
    engine = makeEngine(api, root, support, &state);
    before = sync::bytesHashedTotal();
    cpu = cpuSeconds();
    stall.start();
    t.start();
    wait(engine->start());
    std::printf("  restart (first pass of the next run): %.2f s (CPU %.2f s), %lld bytes read, "
                "longest loop stall %.1f ms, state %s; %s\n",
                seconds(t), cpuSeconds() - cpu, sync::bytesHashedTotal() - before, stall.stopMs(),
                qPrintable(SyncState::label(state.status)), qPrintable(memoryPhase()));
    wait(engine->stop());
    engine.reset();
    QDir(root).removeRecursively();
    QDir(support).removeRecursively();
}

void pushOneGiB() {
    Server server(g_devserver, g_work);
    if (!server.start())
        qFatal("devserver did not start");
    auto api = signIn(server);
    const QString support = g_work + QStringLiteral("/support");
    const QString root = g_work + QStringLiteral("/push1g");
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    bench::writeBigFile(root + QStringLiteral("/grande.bin"), 1024);
    SyncState state;
    auto engine = makeEngine(api, root, support, &state);
    const qint64 rssBefore = procStatusKb("VmRSS:");
    resetPeakRss();
    StallMeter stall;
    stall.start();
    QElapsedTimer t;
    t.start();
    wait(engine->start());
    const double total = seconds(t);
    const double stalled = stall.stopMs();
    const qint64 peak = procStatusKb("VmHWM:");
    const auto files = wait(api->allFiles());
    const QString local = sync::hashFile(root + QStringLiteral("/grande.bin")).hash.text();
    bool same = false;
    for (const RemoteFile& f : files)
        same |= f.hash == local;
    std::printf("push1g: one 1 GiB file pushed in %.2f s (%.0f MB/s, including hashing it first); "
                "state %s; server copy identical: %s\n",
                total, 1073.741824 / total, qPrintable(SyncState::label(state.status)),
                same ? "yes" : "NO");
    std::printf(
        "  RSS before %.1f MiB, peak during the push %.1f MiB; longest event-loop stall %.1f ms\n",
        double(rssBefore) / 1024, double(peak) / 1024, stalled);
    wait(engine->stop());
    engine.reset();
    QDir(root).removeRecursively();
    QDir(support).removeRecursively();
}

// Folder renames on the server against a large manifest: each moves the records below it.
void serverFolderRenames(int folders, int records) {
    Server server(g_devserver, g_work);
    if (!server.start())
        qFatal("devserver did not start");
    auto api = signIn(server);
    const QString support = g_work + QStringLiteral("/support");
    const QString root = freshFolder(QStringLiteral("renames"));
    std::vector<qint64> ids;
    {
        Manifest m(manifestPathFor(root, {}, support));
        for (int d = 0; d < folders; ++d) {
            const QString name = QStringLiteral("carpeta %1").arg(d);
            const qint64 id = wait(api->createFolder(name, std::nullopt)).id;
            ids.push_back(id);
            QDir().mkpath(root + QLatin1Char('/') + name);
            m.folders.insert(name, id);
        }
        for (qint64 c = 0;;) {
            const auto events = wait(api->changes(c));
            for (const ChangeEvent& event : events)
                c = event.id;
            if (events.size() < size_t(ApiClient::changesLimit)) {
                m.cursor = c;
                break;
            }
        }
        m.files.reserve(records);
        for (int i = 0; i < records; ++i) {
            ManifestEntry e;
            // Ids of the server's form (36 characters), as real records hold.
            e.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            e.hash = QString(64, QLatin1Char('0'));
            m.files.insert(QStringLiteral("carpeta %1/archivo %2.dat").arg(i % folders).arg(i), e);
        }
        wait(m.save());
    }
    SyncState state;
    auto engine = makeEngine(api, root, support, &state);
    wait(engine->manifest->load());
    wait(engine->_loadFolderTree());
    for (int d = 0; d < folders; ++d)
        wait(api->renameFolder(ids[size_t(d)], QStringLiteral("renombrada %1").arg(d)));
    QElapsedTimer t;
    t.start();
    wait(engine->_pull());
    const double took = seconds(t);
    int moved = 0;
    for (const auto& item : engine->manifest->files)
        moved += item.key.startsWith(QLatin1String("renombrada ")) ? 1 : 0;
    std::printf("renames: %d server folder renames pulled against %d records in %.3f s "
                "(%d records moved)\n",
                folders, records, took, moved);
    engine.reset();
    QDir(root).removeRecursively();
    QDir(support).removeRecursively();
}

// The watcher's work when a large tree goes at once.
void removeLargeTree(int files, int folders) {
    const QString root = freshFolder(QStringLiteral("rmrf"));
    for (int d = 0; d < folders; ++d)
        QDir().mkpath(root + QStringLiteral("/grande/sub %1/más").arg(d));
    for (int i = 0; i < files; ++i) {
        QFile f(root + QStringLiteral("/grande/sub %1/más/archivo %2").arg(i % folders).arg(i));
        f.open(QIODevice::WriteOnly);
    }
    DirectoryWatcher watcher(root);
    QString error;
    if (!watcher.start(&error))
        qFatal("watcher: %s", qPrintable(error));
    int removed = 0;
    const QString top = root + QStringLiteral("/grande");
    bool topGone = false;
    QObject::connect(&watcher, &DirectoryWatcher::changed,
                     [&](const QString& path, DirectoryWatcher::Change change) {
                         if (change == DirectoryWatcher::Change::Removed) {
                             ++removed;
                             topGone |= path == top;
                         }
                     });
    // rm runs beside the event loop, which reads the watcher's events as they come.
    QProcess rm;
    auto cpuSeconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    const double cpuBefore = cpuSeconds();
    QElapsedTimer t;
    t.start();
    rm.start(QStringLiteral("rm"), {QStringLiteral("-rf"), top});
    double rmDone = -1;
    QObject::connect(&rm, &QProcess::finished, [&] { rmDone = seconds(t); });
    while (!topGone || rmDone < 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    std::printf("rmrf: %d files in %d folders: rm -rf took %.2f s; the watcher had seen all of "
                "it %.2f s after rm began, using %.2f s of CPU (%d removals reported)\n",
                files, 2 * folders + 1, rmDone, seconds(t), cpuSeconds() - cpuBefore, removed);
    watcher.stop();
    QDir(root).removeRecursively();
}

void pushSmallFiles(int count) {
    Server server(g_devserver, g_work);
    if (!server.start())
        qFatal("devserver did not start");
    auto api = signIn(server);
    const QString support = g_work + QStringLiteral("/support");
    const QString root = g_work + QStringLiteral("/push%1").arg(count);
    QDir(root).removeRecursively();
    bench::writeSmallFiles(root, count);
    SyncState state;
    auto engine = makeEngine(api, root, support, &state);
    StallMeter stall;
    stall.start();
    QElapsedTimer t;
    t.start();
    wait(engine->start());
    const double total = seconds(t);
    const double stalled = stall.stopMs();
    const auto files = wait(api->allFiles());
    std::printf(
        "push%d: first push of %d small files (1-4 KiB, 50 folders): %.2f s (%.0f files/s); "
        "%zu files on the server; state %s; longest event-loop stall %.1f ms\n",
        count, count, total, count / total, files.size(),
        qPrintable(SyncState::label(state.status)), stalled);
    wait(engine->stop());
    engine.reset();
    QDir(root).removeRecursively();
    QDir(support).removeRecursively();
}

} // namespace

int main(int argc, char** argv) {
    ondrel::platform::configureAllocator(); // as the programs do
    QCoreApplication app(argc, argv);
    QStringList scenarios;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--devserver") && i + 1 < args.size())
            g_devserver = args[++i];
        else if (args[i] == QLatin1String("--work") && i + 1 < args.size())
            g_work = args[++i];
        else
            scenarios.append(args[i]);
    }
    if (g_devserver.isEmpty())
        qFatal("usage: bench_sync_passes --devserver PATH [--work DIR] [scenario ...]");
    const bool own = g_work.isEmpty();
    if (own)
        g_work = QDir::tempPath() + QStringLiteral("/ondrel-bench-passes");
    QDir().mkpath(g_work);
    if (scenarios.isEmpty())
        scenarios = {QStringLiteral("idle10k"), QStringLiteral("idle100k"),
                     QStringLiteral("push1g"), QStringLiteral("push5000")};
    for (const QString& s : scenarios) {
        if (s == QLatin1String("idle10k"))
            idlePass(QStringLiteral("idle10k"), 10000, 100, 107376); // 1 GiB in all
        else if (s == QLatin1String("idle100k"))
            idlePass(QStringLiteral("idle100k"), 100000, 1000, 1024);
        else if (s == QLatin1String("idle300k"))
            idlePass(QStringLiteral("idle300k"), 300000, 3000, 64);
        else if (s == QLatin1String("idle1m")) {
            idlePass(QStringLiteral("idle1m"), 1000000, 10000, 16);
            std::printf("  goals: idle pass under 2.5 s, longest stall under 50 ms, peak RSS under "
                        "450 MiB; restart pass under 4 s reading no file; manifest save under 1 s "
                        "off the loop\n");
        } else if (s == QLatin1String("idle300k-patterns"))
            idlePass(QStringLiteral("idle300k"), 300000, 3000, 64, Patterns::Fifty);
        else if (s == QLatin1String("idle300k-nopatterns"))
            idlePass(QStringLiteral("idle300k"), 300000, 3000, 64, Patterns::None);
        else if (s == QLatin1String("push1g"))
            pushOneGiB();
        else if (s == QLatin1String("push5000"))
            pushSmallFiles(5000);
        else if (s == QLatin1String("renames"))
            serverFolderRenames(200, 100000);
        else if (s == QLatin1String("rmrf"))
            removeLargeTree(10000, 5000);
        else
            std::printf("unknown scenario %s\n", qPrintable(s));
        std::fflush(stdout);
    }
    if (own)
        QDir(g_work).removeRecursively();
    return 0;
}
