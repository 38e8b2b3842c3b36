// A big upload cut short and carried on by a new engine: how many bytes go again after the
// restart (goal: at most one chunk). Against the in-process reference server: a first engine
// uploads a file of --size MiB (256 by default; 2048 for the figure of a 2 GiB file) and is
// stopped at the chunk boundary at 90 % of the file (each chunk request is held by the
// server until the one before was answered); a second engine, as the program started again,
// uploads the file, and the chunk bytes it sends are counted on the wire. The server's copy
// is checked against the file's hash.
//
// bench_resume [--size MiB] [--dir DIR]   (DIR: where the files go; a temporary folder)
#include "api/api_client.h"
#include "bench_data.h"
#include "session/account.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "wait.h"

#include <devserver/dev_server.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

using namespace ondrel;
using ondrel::testing::wait;

namespace {

// Runs the event loop until `done` holds (or a minute passed).
bool runUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > 60000)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

qint64 chunkBytes(const devserver::DevServer& server, int* count) {
    qint64 bytes = 0;
    *count = 0;
    for (const auto& r : server.requests("POST", QStringLiteral("/api/v1/files/upload/")))
        if (r.path.endsWith(QLatin1String("/chunk"))) {
            bytes += r.bodySize;
            ++*count;
        }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    int mebibytes = 256;
    QString dir;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--size"))
            mebibytes = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--dir"))
            dir = args[i + 1];
    }
    if (mebibytes < 21 || (args.size() % 2) != 1) {
        std::fprintf(stderr, "usage: bench_resume [--size MiB (from 21)] [--dir DIR]\n");
        return 2;
    }
    QTemporaryDir tmp(dir.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-resume-XXXXXX")
                                    : dir + QStringLiteral("/bench-resume-XXXXXX"));
    devserver::ServerOptions options;
    options.dataDir = tmp.filePath(QStringLiteral("server"));
    QDir().mkpath(options.dataDir);
    devserver::DevServer server(options);
    QString error;
    if (!tmp.isValid() || !server.start(&error)) {
        std::fprintf(stderr, "bench_resume: %s\n", qPrintable(error));
        return 1;
    }
    const QString root = tmp.filePath(QStringLiteral("root"));
    const QString support = tmp.filePath(QStringLiteral("support"));
    QDir().mkpath(root);
    QDir().mkpath(support);
    const QString file = root + QStringLiteral("/grande.bin");
    bench::writeBigFile(file, mebibytes);
    const sync::HashResult hashed = sync::hashFile(file);
    const qint64 size = qint64(mebibytes) << 20;
    const qint64 chunks = (size + ApiClient::chunkSize - 1) / ApiClient::chunkSize;
    const qint64 cutAfter = std::max<qint64>(1, chunks * 9 / 10);

    auto api = std::make_shared<ApiClient>(server.baseUrl(), server.ana().token);
    SyncState state;
    const auto engine = [&] {
        auto e = std::make_unique<SyncEngine>(
            api, QStringLiteral("bench"), QStringLiteral("bench-device"),
            std::make_unique<Manifest>(manifestPathFor(root, {}, support)), root, &state);
        e->setTiming({std::chrono::hours(1), std::chrono::hours(1), std::chrono::milliseconds(0)});
        return e;
    };

    // The first run: stopped once `cutAfter` chunks were acknowledged.
    devserver::Fault hold;
    hold.hold = true;
    hold.times = -1;
    server.injectFault("POST", QStringLiteral("/api/v1/files/upload/*/chunk"), hold);
    auto first = engine();
    QCoro::Task<> starting = first->start();
    for (qint64 served = 0;; ++served) {
        if (!runUntil([&] { return server.heldCount() == 1; })) {
            std::fprintf(stderr, "bench_resume: the upload did not reach chunk %lld\n", served);
            return 1;
        }
        if (served + 1 == cutAfter)
            break;
        server.releaseHeld();
    }
    QCoro::Task<> stopping = first->stop();
    server.clearFaults();
    server.releaseHeld();
    wait(std::move(stopping));
    try {
        wait(std::move(starting));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_resume: first run: %s\n", e.what());
    } catch (const SyncEngine::Interrupted&) {
        // stopped, as asked
    }
    first.reset();
    int before = 0;
    const qint64 sentBefore = chunkBytes(server, &before);

    // The second run.
    server.clearRequests();
    QElapsedTimer clock;
    clock.start();
    auto second = engine();
    wait(second->start());
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    int again = 0;
    const qint64 sentAgain = chunkBytes(server, &again);
    const auto stored = server.fileByPath(QStringLiteral("grande.bin"));
    const bool intact =
        stored && stored->value(QStringLiteral("hash_sha256")).toString() == hashed.hash.text();
    wait(second->stop());

    std::printf("file: %d MiB in %lld chunks of %lld bytes; cut after %lld chunks (%lld bytes "
                "sent in %d requests)\n",
                mebibytes, chunks, ApiClient::chunkSize, cutAfter, sentBefore, before);
    std::printf("after the restart: %lld chunk bytes in %d requests (%.2f chunks), %.2f s; "
                "chunks the server already had, sent again: %lld; goal: at most one chunk: %s\n",
                sentAgain, again, double(sentAgain) / double(ApiClient::chunkSize), seconds,
                std::max<qint64>(0, qint64(again) - (chunks - cutAfter)),
                again - (chunks - cutAfter) <= 1 ? "met" : "NOT MET");
    std::printf("server copy: %s\n", intact ? "the file's hash" : "WRONG");
    return intact ? 0 : 1;
}
