// The sync screen through a first sync of many small files against the reference server
// (a process of its own): the longest stall of the event loop while the screen is shown,
// and how often the window and the sync screen were repainted.
//   bench_sync_screen --devserver PATH [--work DIR] [--files N]   (N = 5000)
// Everything it writes below the work folder is removed at the end.

#include "app_context.h"
#include "app_state.h"
#include "bench_support.h"
#include "memory_host.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "ui/home_page.h"
#include "ui/ondrel_cloud_app.h"
#include "ui/sync_view.h"
#include "wait.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPushButton>

#include <cstdio>

using namespace ondrel;
using ondrel::bench::Server;
using ondrel::bench::StallMeter;
using ondrel::testing::MemoryHost;
using ondrel::testing::wait;

namespace {

// Counts the repaints of one widget.
class PaintCounter : public QObject {
public:
    // Installs itself as an event filter on the widget, so every event sent to that widget passes
    // through eventFilter first; only events of the given type are counted.
    PaintCounter(QWidget* widget, QEvent::Type type) : _type(type) {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    // Returns false for every event, so counting never consumes anything and the widget still
    // handles each event as usual.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == _type)
            ++count;
        return false;
    }

private:
    QEvent::Type _type;
};

// Returns the item right after the option name, or the fallback when the name is absent or is the
// last item; e.g. "--files 200" gives "200", while a trailing "--files" gives the fallback.
QString argument(const QStringList& args, const QString& name, const QString& fallback) {
    const int at = int(args.indexOf(name));
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    // The platform plugin is chosen when QApplication is constructed, so the offscreen fallback
    // has to be in the environment before that line.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString devserver = argument(args, QStringLiteral("--devserver"), QString());
    const QString work = argument(args, QStringLiteral("--work"),
                                  QDir::tempPath() + QStringLiteral("/ondrel-bench-screen"));
    // A non-numeric count converts to 0, which the check below rejects.
    const int fileCount = argument(args, QStringLiteral("--files"), QStringLiteral("5000")).toInt();
    if (devserver.isEmpty() || fileCount <= 0)
        qFatal("usage: bench_sync_screen --devserver PATH [--work DIR] [--files N]");
    // Clears what a previous run left, so the sync starts with no files, manifest or server data
    // from before.
    QDir(work).removeRecursively();
    QDir().mkpath(work + QStringLiteral("/home"));
    // Manifests go below HOME.
    qputenv("HOME", (work + QStringLiteral("/home")).toLocal8Bit());
    // Unset so that no data location given in the environment can lead outside the new HOME.
    qunsetenv("XDG_DATA_HOME");

    const QString root = work + QStringLiteral("/Sincronizada");
    // Files are spread over 50 folders by i % 50; e.g. i = 123 becomes
    // carpeta-23/archivo-00123.txt.
    for (int i = 0; i < fileCount; ++i) {
        const QString dir =
            root + QStringLiteral("/carpeta-%1").arg(i % 50, 2, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/archivo-%1.txt").arg(i, 5, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray("contenido del archivo número ") + QByteArray::number(i) + '\n');
    }

    // Stays 0 unless the 15-minute limit below is reached, and becomes the exit code.
    int rc = 0;
    {
        // Everything from the server to the shell lives in this block, so it is all destroyed
        // before the work folder is removed at the end.
        Server server(devserver, work);
        if (!server.start())
            qFatal("devserver did not start");
        MemoryHost host;
        host.preferences.insert(QStringLiteral("server_url"), server.url);
        AppContext context(host, std::make_unique<MemorySecureStore>());
        wait(context.appState().init());
        OndrelCloudApp shell(context);
        shell.resize(1180, 760);
        shell.show();
        wait(context.appState().login(QStringLiteral("ana@ondrel.test"),
                                      QStringLiteral("ana-secreta")));
        // Blocks on the event loop until the home page exists after the login.
        while (!shell.findChild<HomePage*>())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        auto* home = shell.findChild<HomePage*>();
        // The switch to the sync screen happens before the counters are attached, so its own
        // repaints are not counted.
        home->findChild<QPushButton*>(QStringLiteral("navSync"))->click();
        QCoreApplication::processEvents();

        int notifications = 0;
        QObject::connect(&context.syncState(), &SyncState::changed, [&] { ++notifications; });
        // UpdateRequest on the top-level window counts whole-window repaints; Paint on the sync
        // view counts that screen's own paints.
        PaintCounter windowRepaints(shell.window(), QEvent::UpdateRequest);
        PaintCounter screenPaints(home->syncView(), QEvent::Paint);
        // Baseline subtracted from the final refreshes() so only updates during the sync are
        // reported.
        const int refreshesBefore = home->syncView()->refreshes();

        StallMeter stall;
        QElapsedTimer clock;
        host.nextFolder = root;
        // The stall meter and the clock start just before the click, so both cover the sync from
        // its first step.
        stall.start();
        clock.start();
        home->findChild<QPushButton*>(QStringLiteral("pickFolderButton"))->click();
        int uploaded = 0;
        bool counting = false;
        QEventLoop loop;
        QTimer poll;
        // The engine may not exist until after the click has been handled, so the activity
        // connection is made on the first poll that finds one; counting stops a second connection.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!counting && home->engine()) {
                counting = true;
                QObject::connect(home->engine(), &SyncEngine::activity,
                                 [&](const SyncActivity& item) {
                                     if (item.kind == SyncActivity::Kind::uploaded)
                                         ++uploaded;
                                 });
            }
            // Both conditions must hold: every file reported as uploaded and the shared state
            // reading synced.
            if (uploaded >= fileCount && context.syncState().status == SyncStatus::synced)
                loop.quit();
            // After 15 minutes the loop ends anyway, with rc = 1 and "NOT DONE" printed.
            if (clock.elapsed() > 15 * 60 * 1000) {
                rc = 1;
                loop.quit();
            }
        });
        poll.start(50);
        loop.exec();
        const double seconds = double(clock.elapsed()) / 1000.0;
        const double worst = stall.stopMs();
        std::printf("sync screen, first sync of %d small files: %s in %.1f s\n", fileCount,
                    rc == 0 ? "done" : "NOT DONE", seconds);
        std::printf("  longest event-loop stall: %.1f ms\n", worst);
        std::printf("  window repaints: %d; sync screen paints: %d; screen updates: %d; "
                    "state notifications: %d\n",
                    windowRepaints.count, screenPaints.count,
                    home->syncView()->refreshes() - refreshesBefore, notifications);
    }
    QDir(work).removeRecursively();
    // 0 when the sync finished, 1 when it timed out.
    return rc;
}
