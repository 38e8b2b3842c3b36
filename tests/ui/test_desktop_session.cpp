// The desktop program as a citizen of the desktop session, over a private session bus with
// a stand-in notification service and the reference server in-process: notifications
// without a tray, closing the window while syncing goes on, the start at login
// (--background), and the orderly end on SIGTERM, SIGINT and SIGHUP.

#include "home_world.h"

#include "main.h"
#include "main_window.h"
#include "platform/coroutines.h"
#include "platform/quit_signals.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_engine.h"
#include "ui/login_page.h"
#include "ui/notification_service.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

const QString kStillRunning =
    QStringLiteral("Ondrel Cloud sigue sincronizando en segundo plano. Ábrelo de nuevo para ver "
                   "la ventana.");

// A session bus of this test alone, with no services to start on demand: a daemon
// started before the application connects to any bus, ended with the test.
class PrivateBus {
public:
    PrivateBus() {
        _config = QDir::tempPath() + QStringLiteral("/ondrel-test-bus-%1.conf").arg(::getpid());
        QFile config(_config);
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        const QByteArray command = "exec dbus-daemon --nofork --print-address=1 --print-pid=1 "
                                   "--config-file='" +
                                   _config.toLocal8Bit() + "' 2>/dev/null";
        _pipe = ::popen(command.constData(), "r");
        if (!_pipe)
            return;
        char line[1024];
        if (!std::fgets(line, sizeof line, _pipe))
            return;
        address = QByteArray(line).trimmed();
        if (std::fgets(line, sizeof line, _pipe))
            _pid = QByteArray(line).trimmed().toInt();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~PrivateBus() {
        if (_pid > 0)
            ::kill(_pid, SIGTERM);
        if (_pipe)
            ::pclose(_pipe);
        QFile::remove(_config);
    }
    QByteArray address;

private:
    QString _config;
    FILE* _pipe = nullptr;
    int _pid = 0;
};

// The desktop's notification service as a recorder: every Notify call as it came.
class StandInNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString appName;
        uint replacesId;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };
    QList<Call> calls;

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout) {
        calls.append({appName, replacesId, icon, summary, body, actions, hints, timeout});
        return uint(100 + calls.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    void CloseNotification(uint) {}

Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);
};

// The stand-in on a connection of its own, as a separate program on the bus would be.
class StandIn {
public:
    StandIn()
        : _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("stand-in"))) {
        ok = _bus.isConnected() &&
             _bus.registerObject(NotificationService::path, &service,
                                 QDBusConnection::ExportAllSlots |
                                     QDBusConnection::ExportAllSignals) &&
             _bus.registerService(NotificationService::service);
    }
    ~StandIn() {
        _bus.unregisterService(NotificationService::service);
        _bus.unregisterObject(NotificationService::path);
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in"));
    }
    StandInNotifications service;
    bool ok = false;

private:
    QDBusConnection _bus;
};

QString userJson(const devserver::Account& account) {
    return QStringLiteral(R"({"id":%1,"name":"%2"})").arg(account.id).arg(account.name);
}

// The program as the host starts it: the main window, in-memory host services, and the
// application library's own start-up, with a stored sign-in or none.
class DesktopRun {
public:
    StandIn standIn; // the desktop's notification service
    HomeWorld world; // the server, the folders and the host's store
    std::unique_ptr<host::MainWindow> window;

    bool setUp() { return standIn.ok && world.setUp(); }
    void storeSignIn(const QString& root) {
        world.host.preferences.insert(QStringLiteral("user"), userJson(world.server->ana()));
        world.host.preferences.insert(QStringLiteral("root_folder"), root);
    }
    void start(bool background, bool withToken) {
        auto secure = std::make_unique<MemorySecureStore>();
        if (withToken)
            wait(secure->write(Account{world.server->baseUrl(), world.server->ana().id}.key(),
                               world.server->ana().token));
        window = std::make_unique<host::MainWindow>();
        if (!background)
            window->show();
        startApplication(window->centralWidget(), &world.host, std::move(secure), background);
        // Made at once; the screens come once the stored sign-in has been checked.
        AppContext* context = this->context();
        QVERIFY(context);
        context->enginePeriodic = std::chrono::hours(1);
        context->engineDebounce = std::chrono::milliseconds(60);
        context->engineSettle = std::chrono::milliseconds(0);
        context->trayAvailable = trayAvailable;
        QTRY_VERIFY(shell());
    }
    AppContext* context() const { return qApp->findChild<AppContext*>(); }
    OndrelCloudApp* shell() const {
        return window ? window->findChild<OndrelCloudApp*>() : nullptr;
    }
    HomePage* home() const { return window ? window->findChild<HomePage*>() : nullptr; }
    // Runs the event loop until the program ends; its exit status (99: it did not end).
    static int runToEnd() {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        return QCoreApplication::exec();
    }
    ~DesktopRun() {
        if (AppContext* context = this->context())
            wait(context->stopEngines());
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete context();
    }
    std::optional<bool> trayAvailable = false;
};

} // namespace

class TestDesktopSession : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void notifiedOverTheBus();
    void noServiceFallsBack_data();
    void noServiceFallsBack();
    void closingTheWindow_data();
    void closingTheWindow();
    void startAtLogin_data();
    void startAtLogin();
    void autostartBox();
    void signalEndsAtSafePoint_data();
    void signalEndsAtSafePoint();
    void programEndsOnSignal_data();
    void programEndsOnSignal();

private:
    PrivateHome _home;
};

void TestDesktopSession::initTestCase() {
    QVERIFY(_home.setUp());
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
    qputenv("XDG_CONFIG_HOME", (qgetenv("HOME") + "/config"));
}

void TestDesktopSession::cleanup() {
    PrivateHome::clean();
}

// A sync error while the window is away reaches the desktop's notification service with
// the program's name, icon, desktop entry and normal urgency, and an "Abrir" action that
// brings the window back; no tray is needed.
void TestDesktopSession::notifiedOverTheBus() {
    StandIn standIn;
    QVERIFY(standIn.ok);
    HomeWorld world;
    QVERIFY(world.setUp());
    world.host.preferences.insert(QStringLiteral("root_folder"),
                                  world.folder(QStringLiteral("raiz")));
    world.trayAvailable = false;
    world.startOnStoppedServer();
    world.shell->hide();
    QVERIFY(!world.shell->tray());

    QTRY_VERIFY_WITH_TIMEOUT(!standIn.service.calls.isEmpty(), 20000);
    const StandInNotifications::Call call = standIn.service.calls.first();
    QCOMPARE(call.appName, QStringLiteral("Ondrel Cloud"));
    QCOMPARE(call.replacesId, 0u);
    QCOMPARE(call.icon, QStringLiteral("ondrel-cloud"));
    QCOMPARE(call.summary, QStringLiteral("Ondrel Cloud"));
    QCOMPARE(call.body, world.syncState().message);
    QVERIFY(!call.body.isEmpty());
    QCOMPARE(call.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Abrir")}));
    QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("ondrel-cloud"));
    // A byte, as the service reads it: 1 is normal.
    QCOMPARE(call.hints.value(QStringLiteral("urgency")).metaType().id(), int(QMetaType::UChar));
    QCOMPARE(call.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(1));
    QCOMPARE(call.timeout, -1);

    // Another program's notification, or another action, opens nothing.
    const uint id = uint(100 + 1);
    Q_EMIT standIn.service.ActionInvoked(id + 50, QStringLiteral("default"));
    Q_EMIT standIn.service.ActionInvoked(id, QStringLiteral("other"));
    QTest::qWait(300);
    QVERIFY(!world.shell->isVisible());
    // A click on the notification brings the window back.
    world.shell->setWindowState(Qt::WindowMinimized);
    Q_EMIT standIn.service.ActionInvoked(id, QStringLiteral("default"));
    QTRY_VERIFY(world.shell->isVisible());
    QVERIFY(!(world.shell->windowState() & Qt::WindowMinimized));
}

void TestDesktopSession::noServiceFallsBack_data() {
    QTest::addColumn<bool>("service");
    QTest::newRow("a notification service") << true;
    QTest::newRow("none on the bus") << false;
}

// The tray's balloon is only for a desktop without a notification service.
void TestDesktopSession::noServiceFallsBack() {
    QFETCH(bool, service);
    std::optional<StandIn> standIn;
    if (service) {
        standIn.emplace();
        QVERIFY(standIn->ok);
    }
    NotificationService notifications;
    QStringList fellBack;
    notifications.fallback = [&fellBack](QString summary, QString body) {
        fellBack.append(summary + u'|' + body);
    };
    notifications.notify(QStringLiteral("Ondrel Cloud"), QStringLiteral("uno"));
    if (service) {
        QTRY_COMPARE(standIn->service.calls.size(), 1);
        QCOMPARE(standIn->service.calls.first().body, QStringLiteral("uno"));
        QTest::qWait(200);
        QCOMPARE(fellBack, QStringList());
    } else {
        QTRY_COMPARE(fellBack, QStringList{QStringLiteral("Ondrel Cloud|uno")});
    }
}

void TestDesktopSession::closingTheWindow_data() {
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("tray");
    QTest::newRow("no tray, ticked: syncing goes on") << true << false;
    QTest::newRow("no tray, not ticked: the program ends") << false << false;
    QTest::newRow("tray, ticked: syncing goes on in the tray") << true << true;
}

// Closing the window with "Seguir sincronizando al cerrar la ventana" ticked hides it and
// the folder keeps syncing, tray or not; without a tray a notification says so, once.
// Unticked, closing ends the program (status 0).
void TestDesktopSession::closingTheWindow() {
    QFETCH(bool, ticked);
    QFETCH(bool, tray);
    DesktopRun run;
    QVERIFY(run.setUp());
    const QString root = run.world.folder(QStringLiteral("raiz"));
    run.storeSignIn(root);
    if (ticked)
        run.world.host.preferences.insert(QStringLiteral("keep_syncing_on_close"),
                                          QStringLiteral("true"));
    run.trayAvailable = tray;
    run.start(false, true);
    QTRY_VERIFY(run.home());
    QTRY_COMPARE_WITH_TIMEOUT(run.context()->syncState().status, SyncStatus::synced, 20000);
    QVERIFY(run.window->isVisible());

    run.window->close();
    if (!ticked) {
        QCOMPARE(DesktopRun::runToEnd(), 0);
        return;
    }
    QVERIFY(!run.window->isVisible());
    // Still syncing: a file written now reaches the server.
    HomeWorld::write(root + QStringLiteral("/despues.txt"), "escrito con la ventana cerrada");
    QVERIFY(run.home()->engine() && run.home()->engine()->isRunning());
    // Not left to the watcher's timing under load: a pass is asked for as well.
    startDetached(run.home()->engine()->syncNow(), QStringLiteral("test"));
    QTRY_VERIFY_WITH_TIMEOUT(run.world.server->fileByPath(QStringLiteral("despues.txt")), 20000);
    // Shown and closed again: said once a run.
    run.window->show();
    run.window->close();
    QVERIFY(!run.window->isVisible());
    QTest::qWait(300);
    QStringList bodies;
    for (const auto& call : run.standIn.service.calls)
        bodies.append(call.body);
    QCOMPARE(bodies, tray ? QStringList() : QStringList{kStillRunning});
}

void TestDesktopSession::startAtLogin_data() {
    QTest::addColumn<bool>("stored");
    QTest::newRow("a stored sign-in: hidden, syncing") << true;
    QTest::newRow("none: the window is shown") << false;
}

// --background: with a stored sign-in the window stays hidden and the folder syncs; with
// none the window is the only way on and is shown.
void TestDesktopSession::startAtLogin() {
    QFETCH(bool, stored);
    DesktopRun run;
    QVERIFY(run.setUp());
    const QString root = run.world.folder(QStringLiteral("raiz"));
    if (stored)
        run.storeSignIn(root);
    run.world.server->createFile(run.world.server->ana().id, std::nullopt,
                                 QStringLiteral("del servidor.txt"), "hola");
    run.start(true, stored);
    if (!stored) {
        QTRY_VERIFY(run.window->isVisible());
        QTRY_VERIFY(run.window->findChild<LoginPage*>());
        return;
    }
    QTRY_VERIFY(run.home());
    QTRY_COMPARE_WITH_TIMEOUT(HomeWorld::read(root + QStringLiteral("/del servidor.txt")),
                              QByteArray("hola"), 20000);
    QVERIFY(!run.window->isVisible());
}

// "Iniciar al abrir la sesión" shows whether the autostart entry is there and writes or
// removes it.
void TestDesktopSession::autostartBox() {
    const QString entry =
        qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/ondrel-cloud.desktop");
    QFile::remove(entry);
    HomeWorld world;
    QVERIFY(world.setUp());
    world.trayAvailable = false;
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    auto* box = child<QCheckBox>(world.home(), "autostartCheck");
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("Iniciar al abrir la sesión"));
    QTRY_VERIFY(box->isEnabled());
    QVERIFY(!box->isChecked());
    snap(world.shell.get(), QStringLiteral("sync-autostart.png"));

    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QTRY_VERIFY(QFileInfo::exists(entry));
    QTRY_VERIFY(box->isEnabled());
    QVERIFY(box->isChecked());
    QVERIFY(HomeWorld::read(entry).contains(" --background\n"));

    // A later screen reads it back from the disk.
    world.shell.reset();
    QTRY_COMPARE(world.context->stoppingEngines(), 0);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    box = child<QCheckBox>(world.home(), "autostartCheck");
    QTRY_VERIFY(box->isEnabled());
    QVERIFY(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QTRY_VERIFY(!QFileInfo::exists(entry));
    QTRY_VERIFY(box->isEnabled());
    QVERIFY(!box->isChecked());
}

// The signals that end the program in order: the session's end, Ctrl+C, a closed terminal.
static void addSignalRows() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestDesktopSession::signalEndsAtSafePoint_data() {
    addSignalRows();
}

// A signal in the middle of an upload pass: the program ends with status 0, and the
// manifest on disk records every file the server took, none it did not.
void TestDesktopSession::signalEndsAtSafePoint() {
    QFETCH(int, signal);
    DesktopRun run;
    QVERIFY(run.setUp());
    const QString root = run.world.folder(QStringLiteral("raiz"));
    for (int i = 0; i < 8; ++i)
        HomeWorld::write(root + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
    run.storeSignIn(root);
    devserver::Fault slow;
    slow.delayMs = 300;
    slow.times = -1;
    run.world.server->injectFault("POST", QStringLiteral("/api/v1/files/upload/*"), slow);
    platform::QuitSignals quitSignals;
    QVERIFY(quitSignals.isValid());
    QObject::connect(&quitSignals, &platform::QuitSignals::received, [] { quitApplication(); });
    run.start(false, true);
    QTRY_VERIFY_WITH_TIMEOUT(run.world.server->files().size() >= 1, 20000);

    QCOMPARE(::kill(::getpid(), signal), 0);
    QCOMPARE(DesktopRun::runToEnd(), 0);

    QSet<QString> onServer;
    for (const auto& file : run.world.server->files())
        onServer.insert(file.toObject().value(QStringLiteral("name")).toString());
    Manifest manifest(Account{run.world.server->baseUrl(), run.world.server->ana().id}.manifestPath(
        root, QString()));
    wait(manifest.load());
    QSet<QString> recorded;
    for (const auto& item : manifest.files)
        recorded.insert(item.key);
    QVERIFY(!onServer.isEmpty());
    QCOMPARE(recorded, onServer);
}

void TestDesktopSession::programEndsOnSignal_data() {
    addSignalRows();
}

// The installed program itself: the end of the session's signal is an orderly end with
// status 0, not a death by the signal.
void TestDesktopSession::programEndsOnSignal() {
    QFETCH(int, signal);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("ONDREL_CREDENTIAL_STORE"), QStringLiteral("memory"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(ONDREL_DESKTOP_PROGRAM), {});
    QVERIFY(program.waitForStarted());
    // Listening for later starts: past the point where the signals are taken.
    const QString socket = home.filePath(QStringLiteral("ondrel-cloud-desktop.socket"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 30000);
    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

int main(int argc, char** argv) {
    // Before the application: every connection of this process goes to the private bus.
    PrivateBus bus;
    if (bus.address.isEmpty()) {
        std::fputs("test_desktop_session: no dbus-daemon to start a private session bus\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    TestDesktopSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_desktop_session.moc"
