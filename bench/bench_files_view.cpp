// The file browser over a folder of many files on the reference server: the time from
// RealtimeService::loadFolder returning to the first paint of the listing, the time of
// one keystroke in the folder filter until the listing is painted again, and the longest
// step while scrolling from top to bottom (each step: move the scroll bar by what a wheel
// notch moves, let the event loop run, paint).
//
//   bench_files_view [--files N] [--runs R] [--grid] [--detail]
//
// --grid measures the grid layout (folders as cards, files as rows, section titles).
//
// The realtime connection is left out: with it, loadFolder would also ask the lock state
// of every file before returning, which is the server's time, not the view's.

#include "app_context.h"
#include "app_state.h"
#include "big_folder.h"
#include "memory_host.h"
#include "realtime/realtime_service.h"
#include "realtime/realtime_test_access.h"
#include "ui/file_list_model.h"
#include "ui/files_view.h"
#include "ui/theme.h"
#include "wait.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <devserver/dev_server.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace ondrel;

namespace {

// Notes when the watched widget paints.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

double ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

// Time this thread has run: unlike the wall clock, it leaves out the time the scheduler
// gave to other processes, which on a shared machine makes most of a long step.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Steps {
    double mean = 0;
    double p99 = 0;
    double longest = 0;
};

Steps summary(std::vector<double> v) {
    Steps s;
    if (v.empty())
        return s;
    for (const double x : v)
        s.mean += x;
    s.mean /= double(v.size());
    std::sort(v.begin(), v.end());
    s.p99 = v[v.size() * 99 / 100];
    s.longest = v.back();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    theme::apply();
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("files"), QStringLiteral("files in the folder"),
                      QStringLiteral("N"), QStringLiteral("10000")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("repetitions"), QStringLiteral("R"),
                      QStringLiteral("5")});
    parser.addOption({QStringLiteral("detail"), QStringLiteral("list the slowest scroll steps")});
    parser.addOption({QStringLiteral("grid"), QStringLiteral("the grid layout")});
    parser.process(app);
    const int count = parser.value(QStringLiteral("files")).toInt();
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());
    const bool detail = parser.isSet(QStringLiteral("detail"));

    devserver::ServerOptions options;
    options.recordRequests = false;
    devserver::DevServer server(options);
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "reference server: %s\n", qPrintable(error));
        return 1;
    }
    const qint64 folder = bench::makeBigFolder(server, count);

    testing::MemoryHost host;
    host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
    host.preferences.insert(QStringLiteral("root_folder"), QDir::tempPath());
    AppContext context(host, std::make_unique<MemorySecureStore>());
    testing::wait(context.appState().init());
    testing::wait(context.appState().login(server.ana().email, server.ana().password));
    RealtimeService& service = context.realtimeService();
    // Browsing without the realtime connection: the service is only lent the client.
    RealtimeTestAccess::lendApi(service, context.appState().api);

    FilesView view(context);
    view.resize(1100, 800);
    view.show();
    auto* list = view.findChild<QListView*>(QStringLiteral("fileList"));
    auto* filter = view.findChild<QLineEdit*>(QStringLiteral("filterField"));
    PaintWatch watch(list->viewport());
    const bool grid = parser.isSet(QStringLiteral("grid"));
    if (grid)
        QTest::mouseClick(view.findChild<QWidget*>(QStringLiteral("layoutToggle")), Qt::LeftButton);
    // The grid layout adds the section title "Archivos" above the files.
    const int rows = count + (grid ? 1 : 0);

    std::vector<double> firstPaint;
    std::vector<double> keystroke;
    std::vector<double> worstStep;
    std::vector<double> worstCpuStep;
    for (int run = 0; run < runs; ++run) {
        // From another folder into the big one.
        testing::wait(service.loadFolder(std::nullopt));
        QCoreApplication::processEvents();
        testing::wait(service.loadFolder(folder));
        // The rows are in the model now; layout and paint wait for the loop.
        watch.painted = false;
        QElapsedTimer t;
        t.start();
        while (!watch.painted && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        firstPaint.push_back(ms(t));
        if (view.folderModel()->rowCount() != rows) {
            std::fprintf(stderr, "expected %d rows, got %d\n", rows,
                         view.folderModel()->rowCount());
            return 1;
        }

        // One keystroke in the filter, then back.
        filter->clear();
        QCoreApplication::processEvents();
        watch.painted = false;
        t.restart();
        QTest::keyClick(filter, Qt::Key_7);
        while (!watch.painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        keystroke.push_back(ms(t));
        filter->clear();
        QCoreApplication::processEvents();

        // Scrolling top to bottom.
        QScrollBar* bar = list->verticalScrollBar();
        bar->setValue(0);
        QCoreApplication::processEvents();
        const int notch = 3 * 60;
        std::vector<double> wall;
        std::vector<double> cpu;
        for (int value = 0; value <= bar->maximum(); value += notch) {
            const double cpuStart = threadCpuMs();
            t.restart();
            bar->setValue(value);
            QCoreApplication::processEvents();
            list->viewport()->repaint();
            wall.push_back(ms(t));
            cpu.push_back(threadCpuMs() - cpuStart);
        }
        const Steps w = summary(wall);
        const Steps c = summary(cpu);
        worstStep.push_back(w.longest);
        worstCpuStep.push_back(c.longest);
        // On a shared machine a long step may be the scheduler's: the thread's own time
        // and the 99th percentile tell the view's worst case apart.
        std::printf("run %d: %zu scroll steps; wall: mean %.2f, 99th %.2f, longest %.2f ms; "
                    "thread time: mean %.2f, 99th %.2f, longest %.2f ms\n",
                    run + 1, wall.size(), w.mean, w.p99, w.longest, c.mean, c.p99, c.longest);
        if (detail) {
            std::vector<size_t> order(wall.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::sort(order.begin(), order.end(),
                      [&](size_t a, size_t b) { return cpu[a] > cpu[b]; });
            for (size_t i = 0; i < std::min<size_t>(8, order.size()); ++i)
                std::printf("  step %zu: wall %.2f ms, thread %.2f ms\n", order[i], wall[order[i]],
                            cpu[order[i]]);
        }
    }
    std::printf("files in folder:                 %d\n", count);
    std::printf("loadFolder return -> first paint: %8.2f ms (median of %d; goal < 200)\n",
                median(firstPaint), runs);
    std::printf("one filter keystroke -> painted:  %8.2f ms (median of %d; goal < 50)\n",
                median(keystroke), runs);
    std::printf("longest scroll step, top->bottom: %8.2f ms (median of %d; goal < 16)\n",
                median(worstStep), runs);
    std::printf("  the same in thread time:        %8.2f ms (median of %d)\n", median(worstCpuStep),
                runs);
    return 0;
}
