// SHA-256 of a 1 GiB file: the engine's streamed hashing (OpenSSL EVP, 1 MiB blocks, on the
// thread pool, awaited from the event loop) against `openssl dgst -sha256` on the same file,
// in the same run. Also the longest stall of the event loop while the engine hashes.
//
// bench_sync_hash [--file=PATH] [benchmark options]; without --file a 1 GiB file is written
// to /tmp and removed at the end.

#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/sha256.h"
#include "wait.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace ondrel;

namespace {

QString g_file;
QString g_ours;
QString g_theirs;
double g_bestOurs = std::numeric_limits<double>::max();
double g_bestTheirs = std::numeric_limits<double>::max();
double g_worstStallMs = 0;

void writeBigFile(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    QByteArray block(1 << 20, Qt::Uninitialized);
    quint64 x = 0x9E3779B97F4A7C15ULL;
    for (qint64 done = 0; done < size; done += block.size()) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        f.write(block);
    }
}

QCoro::Task<sync::HashResult> hashOnPool(QString path) {
    auto hashing = QtConcurrent::run([path] { return sync::hashFile(path); });
    co_return co_await hashing;
}

void EngineHash(benchmark::State& state) {
    for (auto _ : state) {
        // A 5 ms timer on the loop: the longest gap between its ticks is the stall.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 worst = 0;
        QTimer ticker;
        ticker.setInterval(5);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        ticker.start();
        QElapsedTimer t;
        t.start();
        const sync::HashResult r = testing::wait(hashOnPool(g_file));
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        ticker.stop();
        state.SetIterationTime(seconds);
        g_bestOurs = std::min(g_bestOurs, seconds);
        g_worstStallMs = std::max(g_worstStallMs, double(worst) / 1e6);
        g_ours = r.hash.text();
    }
    state.SetBytesProcessed(state.iterations() * QFile(g_file).size());
}

void OpensslDgst(benchmark::State& state) {
    for (auto _ : state) {
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(QStringLiteral("openssl"),
                {QStringLiteral("dgst"), QStringLiteral("-sha256"), g_file});
        p.waitForFinished(-1);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        g_bestTheirs = std::min(g_bestTheirs, seconds);
        const QByteArray out = p.readAllStandardOutput().trimmed();
        g_theirs = QString::fromLatin1(out.mid(out.lastIndexOf(' ') + 1));
    }
    state.SetBytesProcessed(state.iterations() * QFile(g_file).size());
}

} // namespace

BENCHMARK(OpensslDgst)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(EngineHash)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool made = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg.startsWith("--file="))
            g_file = QString::fromLocal8Bit(arg.mid(7));
    }
    if (g_file.isEmpty()) {
        g_file = QStringLiteral("/tmp/ondrel-bench-hash-1g.bin");
        writeBigFile(g_file, qint64(1) << 30);
        made = true;
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i)
        if (!QByteArray(argv[i]).startsWith("--file="))
            rest.push_back(argv[i]);
    int restCount = int(rest.size());
    // Both read the file from the page cache: read it once before either is timed.
    sync::hashFile(g_file);
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nbest of 5: openssl dgst %.3f s, engine %.3f s; engine speed = %.2f x openssl\n",
                g_bestTheirs, g_bestOurs, g_bestTheirs / g_bestOurs);
    std::printf("same digest: %s\n", g_ours == g_theirs ? "yes" : "NO");
    std::printf("longest event-loop stall while hashing: %.1f ms (5 ms timer)\n", g_worstStallMs);
    if (made)
        QFile::remove(g_file);
    return g_ours == g_theirs ? 0 : 1;
}
