// First syncs against a running reference server (usually behind bench/latency_proxy), one
// step per process so that `/usr/bin/time -v` measures the client alone:
//   make-small DIR [COUNT]  writes COUNT (5,000) files of 1-4 KiB in 50 folders (no network)
//   make-big DIR [COUNT]    writes COUNT (1) files of 1 GiB (no network)
//   up DIR           first sync of DIR (holding files) with a fresh manifest: uploads them
//   down DIR         first sync of the empty DIR with a fresh manifest: downloads them all
// bench_transfers --url URL [--ca-cert FILE] [--transfers N] MODE DIR   (N transfers at once;
// the engine's own default when not given; FILE: certificates trusted besides the system's,
// as ondrel-cloud-sync --ca-cert)
// Prints the wall time and CPU time of the sync itself (the start of the engine, which runs
// the folder tree, the pull and the push), and what the server holds afterwards.
#include "api/api_client.h"
#include "api/errors.h"
#include "api/tls_trust.h"
#include "bench_data.h"
#include "platform/memory.h"
#include "session/account.h"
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

#include <sys/resource.h>

#include <cstdio>
#include <memory>

using namespace ondrel;
using ondrel::testing::wait;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int firstSync(const QString& url, const QString& mode, const QString& root, int transfers) {
    auto api = std::make_shared<ApiClient>(url);
    wait(api->login(QStringLiteral("bench"), QStringLiteral("ana@ondrel.test"),
                    QStringLiteral("ana-secreta")));
    const QString support = root + QStringLiteral(".support");
    QDir(support).removeRecursively();
    QDir().mkpath(root);
    SyncState state;
    SyncEngine engine(api, QStringLiteral("bench"), QStringLiteral("bench-device"),
                      std::make_unique<Manifest>(manifestPathFor(root, {}, support)), root, &state);
    engine.setTiming({std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(0)});
    if (transfers > 0)
        engine.parallelTransfers = transfers;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer t;
    t.start();
    wait(engine.start());
    const double wall = double(t.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    const QString status = SyncState::label(state.status);
    const QString message = state.message;
    wait(engine.stop());
    const auto files = wait(api->allFiles());
    qint64 bytes = 0;
    for (const RemoteFile& f : files)
        bytes += f.size;
    std::printf(
        "%s (%d at once): %.2f s wall, %.2f s CPU in the sync; server holds %zu files, %lld bytes; "
        "state %s %s\n",
        qPrintable(mode), engine.parallelTransfers, wall, cpu, files.size(), bytes,
        qPrintable(status), qPrintable(message));
    QDir(support).removeRecursively();
    return status == SyncState::label(SyncStatus::synced) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    ondrel::platform::configureAllocator(); // as the programs do
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if ((args.size() == 3 || args.size() == 4) && args[1] == QLatin1String("make-small")) {
        bench::writeSmallFiles(args[2], args.size() == 4 ? args[3].toInt() : 5000);
        return 0;
    }
    if ((args.size() == 3 || args.size() == 4) && args[1] == QLatin1String("make-big")) {
        QDir().mkpath(args[2]);
        const int count = args.size() == 4 ? args[3].toInt() : 1;
        for (int i = 0; i < count; ++i)
            bench::writeBigFile(args[2] + QStringLiteral("/grande%1.bin").arg(i), 1024, quint64(i));
        return 0;
    }
    if (args.size() >= 5 && args[3] == QLatin1String("--ca-cert")) {
        try {
            tls::trustCertificateFile(args[4]);
        } catch (const Error& e) {
            std::fprintf(stderr, "bench_transfers: %s\n", e.what());
            return 2;
        }
        args.remove(3, 2);
    }
    int transfers = 0;
    if (args.size() == 7 && args[3] == QLatin1String("--transfers")) {
        transfers = args[4].toInt();
        args.remove(3, 2);
    }
    if (args.size() == 5 && args[1] == QLatin1String("--url") &&
        (args[3] == QLatin1String("up") || args[3] == QLatin1String("down")))
        return firstSync(args[2], args[3], args[4], transfers);
    std::fprintf(stderr, "usage: bench_transfers make-small DIR [COUNT] | make-big DIR [COUNT]\n"
                         "       bench_transfers --url URL [--ca-cert FILE] [--transfers N] "
                         "up|down DIR\n");
    return 2;
}
