// Opening a big folder in the file browser, with the realtime connection, against the
// in-process reference server reached through bench/latency_proxy (one proxy for the REST
// port, one for the WebSocket port). For every folder size and delay:
//
//   - click -> first paint: from the start of RealtimeService::loadFolder to the first paint
//     of the listing with all its rows (goal < 300 ms);
//   - click -> visible rows locked in: until every file row on screen shows its lock state
//     (goal < 1 s at 20 ms round trip);
//   - requests: HTTP requests the server received to open the folder, until the folder's
//     lock reads and channel subscriptions are done (goal <= 200 for 2,000 files); and the
//     channels subscribed then (one WebSocket message each).
//
//   bench_big_folder [--files 2000,10000] [--delays 0,10] [--runs R]
//
// --delays are one-way delays of the proxy in ms: 10 gives a round trip of 20 ms.

#include "app_context.h"
#include "app_state.h"
#include "big_folder.h"
#include "memory_host.h"
#include "platform/coroutines.h"
#include "realtime/realtime_service.h"
#include "realtime/realtime_test_access.h"
#include "ui/file_list_delegate.h"
#include "ui/file_list_model.h"
#include "ui/files_view.h"
#include "ui/theme.h"
#include "wait.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <devserver/dev_server.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace ondrel;

namespace {

// A latency_proxy process in front of one port; its own port once it listens.
struct Proxy {
    QProcess process;
    quint16 port = 0;

    bool start(quint16 target, int delayMs) {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(ONDREL_LATENCY_PROXY),
                      {QStringLiteral("--target"), QStringLiteral("127.0.0.1:%1").arg(target),
                       QStringLiteral("--delay-ms"), QString::number(delayMs)});
        const QRegularExpression listening(QStringLiteral("proxy en [^:]+:(\\d+)"));
        QByteArray out;
        for (int i = 0; i < 100 && port == 0; ++i) {
            process.waitForReadyRead(100);
            out += process.readAll();
            const auto m = listening.match(QString::fromUtf8(out));
            if (m.hasMatch())
                port = quint16(m.captured(1).toUInt());
        }
        return port != 0;
    }
    ~Proxy() {
        process.terminate();
        process.waitForFinished(3000);
    }
};

// Notes the first paint of the listing once it holds `rows` rows.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* viewport, const FileListModel* model) : _model(model) {
        viewport->installEventFilter(this);
    }
    int rows = -1;
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && _model->rowCount() == rows)
            painted = true;
        return false;
    }

private:
    const FileListModel* _model;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Every file row on screen shows a known lock state.
bool visibleRowsKnown(FileListView* list, const FileListModel* model) {
    const auto [first, last] = list->rowsOnScreen();
    if (last < first)
        return false;
    for (int row = first; row <= last; ++row) {
        const FileRef& file = model->row(row).file;
        if (file && file->lockState() == FileLockState::Lock::Checking)
            return false;
    }
    return true;
}

struct Figures {
    std::vector<double> firstPaint;
    std::vector<double> visibleLocks;
    std::vector<double> requests;
    std::vector<double> channels;
};

// One folder size at one delay.
int measure(int count, int delayMs, int runs, Figures& out) {
    devserver::DevServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "reference server: %s\n", qPrintable(error));
        return 1;
    }
    const qint64 folder = bench::makeBigFolder(server, count);
    // A few files locked by another user, spread over the folder.
    const QJsonArray files = server.files();
    for (int i = 0; i < files.size(); i += 7)
        server.acquireLock(server.bruno().id,
                           files.at(i).toObject().value(QStringLiteral("id")).toInteger());

    Proxy rest;
    Proxy socket;
    if (!rest.start(server.httpPort(), delayMs) || !socket.start(server.wsPort(), delayMs)) {
        std::fprintf(stderr, "latency_proxy did not start (%s)\n", ONDREL_LATENCY_PROXY);
        return 1;
    }

    testing::MemoryHost host;
    host.preferences.insert(QStringLiteral("server_url"),
                            QStringLiteral("http://127.0.0.1:%1").arg(rest.port));
    host.preferences.insert(QStringLiteral("root_folder"), QDir::tempPath());
    AppContext context(host, std::make_unique<MemorySecureStore>());
    testing::wait(context.appState().init());
    testing::wait(context.appState().login(server.ana().email, server.ana().password));
    const std::shared_ptr<ApiClient> api = context.appState().api;
    // The socket goes through its proxy too.
    ApiClient::Object realtime = api->realtime().value_or(ApiClient::Object());
    realtime[std::string_view("port")] = int(socket.port);
    api->setRealtime(realtime);
    RealtimeService& service = context.realtimeService();
    testing::wait(service.connect(api, context.appState().userId().value_or(0)));

    FilesView view(context);
    view.resize(1100, 800);
    view.show();
    auto* list = view.findChild<FileListView*>(QStringLiteral("fileList"));
    PaintWatch watch(list->viewport(), view.folderModel());
    watch.rows = count;

    for (int run = 0; run < runs; ++run) {
        // From the top level into the big folder.
        testing::wait(service.loadFolder(std::nullopt));
        QCoreApplication::processEvents();
        server.clearRequests();
        watch.painted = false;
        bool loaded = false;
        QElapsedTimer t;
        t.start();
        const auto load = [](RealtimeService& s, qint64 id, bool& done) -> QCoro::Task<> {
            auto loading = s.loadFolder(id);
            co_await std::move(loading);
            done = true;
        };
        startDetached(load(service, folder, loaded), QStringLiteral("bench: carpeta"));
        double firstPaint = -1;
        double visibleLocks = -1;
        while (!loaded || firstPaint < 0 || visibleLocks < 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            if (firstPaint < 0 && watch.painted)
                firstPaint = double(t.nsecsElapsed()) / 1e6;
            if (firstPaint >= 0 && visibleLocks < 0 && visibleRowsKnown(list, view.folderModel()))
                visibleLocks = double(t.nsecsElapsed()) / 1e6;
            if (t.elapsed() > 120000) {
                std::fprintf(stderr, "folder not open after 120 s\n");
                return 1;
            }
        }
        const auto requests = server.requests();
        const auto channels = RealtimeTestAccess::presence(service).subscribed().size();
        std::printf("  %5d files, round trip %2d ms, run %d: first paint %7.1f ms, visible "
                    "rows' locks %7.1f ms, %4lld requests, %4lld channels\n",
                    count, 2 * delayMs, run + 1, firstPaint, visibleLocks,
                    qlonglong(requests.size()), qlonglong(channels));
        std::fflush(stdout);
        out.firstPaint.push_back(firstPaint);
        out.visibleLocks.push_back(visibleLocks);
        out.requests.push_back(double(requests.size()));
        out.channels.push_back(double(channels));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    theme::apply();
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("files"), QStringLiteral("folder sizes, comma-separated"),
                      QStringLiteral("N,..."), QStringLiteral("2000,10000")});
    parser.addOption({QStringLiteral("delays"),
                      QStringLiteral("one-way delays of the proxy in ms, comma-separated"),
                      QStringLiteral("MS,..."), QStringLiteral("0,10")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("repetitions"), QStringLiteral("R"),
                      QStringLiteral("3")});
    parser.process(app);
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());

    std::printf("%6s %8s %18s %22s %10s %10s\n", "files", "rtt ms", "first paint ms",
                "visible rows' locks ms", "requests", "channels");
    std::vector<QString> lines;
    for (const QString& files : parser.value(QStringLiteral("files")).split(u',')) {
        for (const QString& delay : parser.value(QStringLiteral("delays")).split(u',')) {
            Figures figures;
            if (const int failed = measure(files.toInt(), delay.toInt(), runs, figures))
                return failed;
            lines.push_back(QStringLiteral("%1 %2 %3 %4 %5 %6")
                                .arg(files.toInt(), 6)
                                .arg(2 * delay.toInt(), 8)
                                .arg(median(figures.firstPaint), 18, 'f', 1)
                                .arg(median(figures.visibleLocks), 22, 'f', 1)
                                .arg(median(figures.requests), 10, 'f', 0)
                                .arg(median(figures.channels), 10, 'f', 0));
        }
    }
    std::printf("medians of %d runs (goals: first paint < 300 ms; visible rows' locks < 1000 ms "
                "at 20 ms; requests <= 200 for 2000 files)\n",
                runs);
    for (const QString& line : lines)
        std::printf("%s\n", qPrintable(line));
    return 0;
}
