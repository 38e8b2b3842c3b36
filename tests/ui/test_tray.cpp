// The tray icon, the close-to-tray choice and the desktop notifications, offscreen, with
// the tray's presence faked and the sync engine and realtime service talking to the
// reference server.

#include "home_world.h"
#include "realtime/realtime_test_access.h"
#include "sync_engine/sync_engine.h"
#include "ui/desktop_notifier.h"
#include "ui/login_page.h"
#include "ui/status_look.h"
#include "ui/tray_icon.h"

#include <QAction>
#include <QCheckBox>
#include <QImage>
#include <QJsonObject>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

const QString kUploads = QStringLiteral("/api/v1/files/upload/");

QAction* trayAction(const HomeWorld& world, const char* name) {
    TrayIcon* tray = world.shell ? world.shell->tray() : nullptr;
    return tray ? tray->menu()->findChild<QAction*>(QString::fromLatin1(name)) : nullptr;
}

// True when some pixel of the icon has the colour (the line icons are drawn in one).
bool iconHasColour(const QIcon& icon, const QColor& colour) {
    const QImage image = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 255 && pixel.rgb() == colour.rgb())
                return true;
        }
    return false;
}

// One shown notification: when (on the test's clock) and its text.
struct Shown {
    qint64 at;
    QString body;
};

} // namespace

class TestTray : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void trayWhileSignedIn_data();
    void trayWhileSignedIn();
    void trayShowsState_data();
    void trayShowsState();
    void pauseAndResumeFromTray();
    void openFolderAction_data();
    void openFolderAction();
    void openQuitAndSignOut();
    void closeToTray_data();
    void closeToTray();

    void notificationRules_data();
    void notificationRules();
    void syncErrorNotified_data();
    void syncErrorNotified();
    void editingNotified();

private:
    PrivateHome _home;
};

void TestTray::initTestCase() {
    QVERIFY(_home.setUp());
}

void TestTray::cleanup() {
    PrivateHome::clean();
}

// ---------------------------------------------------------------- the icon and its menu

void TestTray::trayWhileSignedIn_data() {
    QTest::addColumn<bool>("available");
    QTest::newRow("desktop with a tray") << true;
    QTest::newRow("desktop without a tray") << false;
}

// The icon is there from sign-in to sign-out, and only on a desktop that has a tray.
void TestTray::trayWhileSignedIn() {
    QFETCH(bool, available);
    HomeWorld world;
    QVERIFY(world.setUp());
    world.trayAvailable = available;
    world.start();
    QVERIFY(!world.shell->tray());
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    QCOMPARE(world.shell->tray() != nullptr, available);
    // Notifications go through the desktop's notification service, tray or not.
    QVERIFY(world.shell->notifier());
    if (!available)
        return;
    QPointer<TrayIcon> tray = world.shell->tray();
    QVERIFY(tray->icon()->isVisible());
    QVERIFY(!tray->icon()->icon().isNull());
    QStringList texts;
    for (QAction* action : tray->menu()->actions())
        if (!action->isSeparator())
            texts.append(action->text());
    QCOMPARE(texts,
             (QStringList{QStringLiteral("Abrir Ondrel Cloud"), QStringLiteral("Abrir carpeta"),
                          QStringLiteral("Pausar sincronización"), QStringLiteral("Cerrar sesión"),
                          QStringLiteral("Salir")}));
    tray->menu()->adjustSize();
    snap(tray->menu(), QStringLiteral("tray-menu.png"));

    wait(world.context->appState().logout());
    QTRY_VERIFY(world.shell->findChild<LoginPage*>());
    QVERIFY(!world.shell->tray());
    QTRY_VERIFY(!tray);
}

void TestTray::trayShowsState_data() {
    QTest::addColumn<SyncStatus>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("pauseText");
    QTest::addColumn<bool>("pauseEnabled");

    const QString pause = QStringLiteral("Pausar sincronización");
    const QString resume = QStringLiteral("Reanudar sincronización");
    QTest::newRow("syncing") << SyncStatus::syncing << QStringLiteral("Subiendo a.txt")
                             << QStringLiteral("Sincronizando\u2026\nSubiendo a.txt") << pause
                             << true;
    QTest::newRow("paused") << SyncStatus::paused << QString() << QStringLiteral("Pausado")
                            << resume << true;
    QTest::newRow("error") << SyncStatus::error << QStringLiteral("Sin conexión con el servidor")
                           << QStringLiteral("Error\nSin conexión con el servidor") << pause
                           << false;
    QTest::newRow("synced") << SyncStatus::synced << QString() << QStringLiteral("Sincronizado")
                            << pause << false;
    QTest::newRow("disconnected") << SyncStatus::disconnected << QString()
                                  << QStringLiteral("Desconectado") << pause << false;
}

// Icon colour, tooltip and the pause action follow the sync state, as the sync screen.
void TestTray::trayShowsState() {
    QFETCH(SyncStatus, status);
    QFETCH(QString, message);
    QFETCH(QString, tooltip);
    QFETCH(QString, pauseText);
    QFETCH(bool, pauseEnabled);
    HomeWorld world;
    QVERIFY(world.setUp());
    world.trayAvailable = true;
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.shell->tray());
    TrayIcon* tray = world.shell->tray();

    world.syncState().update(status, message);
    QTRY_COMPARE(tray->icon()->toolTip(), tooltip);
    QCOMPARE(tooltip.section(QLatin1Char('\n'), 0, 0), SyncState::label(status));
    QCOMPARE(tray->shownStatus(), status);
    QVERIFY(iconHasColour(tray->icon()->icon(), statusLook(status).colour));
    for (SyncStatus other : {SyncStatus::synced, SyncStatus::paused, SyncStatus::error}) {
        if (statusLook(other).colour != statusLook(status).colour)
            QVERIFY(!iconHasColour(tray->icon()->icon(), statusLook(other).colour));
    }
    QAction* pause = trayAction(world, "trayPauseResumeAction");
    QVERIFY(pause);
    QCOMPARE(pause->text(), pauseText);
    QCOMPARE(pause->isEnabled(), pauseEnabled);
}

// The menu pauses the engine and resumes it (which asks the server for its changes again),
// as the sync screen's buttons.
void TestTray::pauseAndResumeFromTray() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    for (int i = 0; i < 4; ++i)
        HomeWorld::write(root + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    devserver::Fault slow;
    slow.delayMs = 300;
    slow.times = -1;
    world.server->injectFault("POST", kUploads + u'*', slow);
    world.trayAvailable = true;
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.shell->tray());
    QAction* action = trayAction(world, "trayPauseResumeAction");
    QTRY_VERIFY(action->isEnabled());
    QCOMPARE(action->text(), QStringLiteral("Pausar sincronización"));
    action->trigger();
    QTRY_COMPARE(world.syncState().status, SyncStatus::paused);
    QTRY_COMPARE(action->text(), QStringLiteral("Reanudar sincronización"));
    QCOMPARE(world.label("statusLabel"), QStringLiteral("Pausado"));
    QVERIFY(world.home()->engine()->isPaused());

    world.server->clearRequests();
    action->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(world.syncState().status, SyncStatus::synced, 20000);
    QVERIFY(!world.home()->engine()->isPaused());
    // Resuming pulls the server's changes again.
    QVERIFY(world.requestCount("GET", QStringLiteral("/api/v1/sync/changes")) >= 1);
    QTRY_COMPARE(action->text(), QStringLiteral("Pausar sincronización"));
}

void TestTray::openFolderAction_data() {
    QTest::addColumn<bool>("withFolder");
    QTest::newRow("a sync folder") << true;
    QTest::newRow("no sync folder yet") << false;
}

// "Abrir carpeta" opens the sync folder with the desktop's opener; without a folder there
// is nothing to open and the action is off.
void TestTray::openFolderAction() {
    QFETCH(bool, withFolder);
    FakeOpener opener;
    QVERIFY(opener.isValid());
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("carpeta con espacios"));
    if (withFolder)
        world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.trayAvailable = true;
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.shell->tray());
    QAction* action = trayAction(world, "trayOpenFolderAction");
    QTRY_COMPARE(action->isEnabled(), withFolder);
    if (!withFolder) {
        // Choosing one switches it on.
        world.host.nextFolder = root;
        world.openSyncScreen();
        world.click("pickFolderButton");
        QTRY_VERIFY(action->isEnabled());
    }
    action->trigger();
    QTRY_COMPARE(opener.log(), root.toUtf8() + '\n');
}

// "Abrir Ondrel Cloud" brings a hidden window back, "Salir" ends the program and "Cerrar
// sesión" signs out and forgets the stored sign-in.
void TestTray::openQuitAndSignOut() {
    HomeWorld world;
    QVERIFY(world.setUp());
    world.trayAvailable = true;
    world.start();
    int quits = 0;
    world.shell->onQuit = [&quits] { ++quits; };
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.shell->tray());

    world.shell->hide();
    trayAction(world, "trayOpenAction")->trigger();
    QVERIFY(world.shell->isVisible());
    world.shell->setWindowState(Qt::WindowMinimized);
    trayAction(world, "trayOpenAction")->trigger();
    QVERIFY(!(world.shell->windowState() & Qt::WindowMinimized));

    QCOMPARE(quits, 0);
    trayAction(world, "trayQuitAction")->trigger();
    QCOMPARE(quits, 1);

    QVERIFY(world.host.preferences.contains(QStringLiteral("user")));
    trayAction(world, "trayLogoutAction")->trigger();
    QTRY_VERIFY(world.shell->findChild<LoginPage*>());
    QVERIFY(!world.context->appState().signedIn());
    // The stored sign-in is gone too.
    QVERIFY(!world.host.preferences.contains(QStringLiteral("user")));
    QVERIFY(!world.shell->tray());
    QCOMPARE(quits, 1);
}

void TestTray::closeToTray_data() {
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("keepRunning");
    QTest::newRow("tray, switched on") << true << true << true;
    QTest::newRow("tray, left off") << true << false << false;
    QTest::newRow("no tray, switched on") << false << true << true;
    QTest::newRow("no tray, left off") << false << false << false;
}

// The check box is off at first, is kept in the preferences across runs, and closing the
// window keeps the program syncing in the background whenever it is on, tray or not.
void TestTray::closeToTray() {
    QFETCH(bool, available);
    QFETCH(bool, checked);
    QFETCH(bool, keepRunning);
    HomeWorld world;
    QVERIFY(world.setUp());
    world.trayAvailable = available;
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    auto* box = child<QCheckBox>(world.home(), "keepSyncingCheck");
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("Seguir sincronizando al cerrar la ventana"));
    QVERIFY(!box->isChecked());
    QVERIFY(!world.shell->keepRunningOnClose());
    if (checked)
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QCOMPARE(box->isChecked(), checked);
    QTRY_COMPARE(world.host.preferences.value(QStringLiteral("keep_syncing_on_close")),
                 checked ? QStringLiteral("true") : QString());
    QCOMPARE(world.shell->keepRunningOnClose(), keepRunning);
    snap(world.shell.get(),
         QStringLiteral("sync-keep-syncing-%1.png").arg(checked ? u"on" : u"off"));

    // Signed out there is nothing to sync in the background.
    wait(world.context->appState().logout());
    QTRY_VERIFY(world.shell->findChild<LoginPage*>());
    QVERIFY(!world.shell->keepRunningOnClose());

    // The next run reads the choice back.
    world.shell.reset();
    QTRY_COMPARE(world.context->stoppingEngines(), 0);
    world.start();
    QCOMPARE(world.context->appState().keepSyncingOnClose, checked);
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QCOMPARE(child<QCheckBox>(world.home(), "keepSyncingCheck")->isChecked(), checked);
    QCOMPARE(world.shell->keepRunningOnClose(), keepRunning);
    if (checked) {
        child<QCheckBox>(world.home(), "keepSyncingCheck")->click();
        QTRY_COMPARE(world.host.preferences.value(QStringLiteral("keep_syncing_on_close")),
                     QStringLiteral("false"));
        QVERIFY(!world.shell->keepRunningOnClose());
    }
}

// ---------------------------------------------------------------- notifications

void TestTray::notificationRules_data() {
    // A script of steps, each "<ms> <what> [text]": c = conflict of a file, e = sync error,
    // u = upload, m = realtime message, f = the spacing timer fires, A / I = the window
    // becomes active / inactive.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("one conflict") << QStringLiteral("0 c Docs/Informe.docx")
                                  << QStringList{QStringLiteral(
                                         "Se guardó una copia en conflicto de Informe.docx")};
    QTest::newRow("a burst is summarised")
        << QStringLiteral("0 c a.txt; 100 c b.txt; 200 c c.txt; 300 c d.txt; 5000 f")
        << QStringList{QStringLiteral("Se guardó una copia en conflicto de a.txt"),
                       QStringLiteral("3 archivos en conflicto")};
    QTest::newRow("nothing before the spacing has passed")
        << QStringLiteral("0 c a.txt; 100 c b.txt; 4999 f")
        << QStringList{QStringLiteral("Se guardó una copia en conflicto de a.txt")};
    QTest::newRow("a lone late one is itself")
        << QStringLiteral("0 c a.txt; 100 c b.txt; 5100 f; 20000 c c.txt")
        << QStringList{QStringLiteral("Se guardó una copia en conflicto de a.txt"),
                       QStringLiteral("Se guardó una copia en conflicto de b.txt"),
                       QStringLiteral("Se guardó una copia en conflicto de c.txt")};
    QTest::newRow("not while the window is active")
        << QStringLiteral("0 A; 0 c a.txt; 10 e Sin conexión; 20 m Bruno está editando; 9000 f")
        << QStringList{};
    QTest::newRow("the window shown in between takes the rest")
        << QStringLiteral("0 c a.txt; 100 c b.txt; 200 A; 6000 f; 7000 I; 7100 c c.txt")
        << QStringList{QStringLiteral("Se guardó una copia en conflicto de a.txt"),
                       QStringLiteral("Se guardó una copia en conflicto de c.txt")};
    QTest::newRow("kinds summarised apart")
        << QStringLiteral("0 e Sin conexión; 100 c a.txt; 200 c b.txt; 300 e Disco lleno; "
                          "400 m Bruno Díaz está editando \"a.txt\"; 5300 f")
        << QStringList{QStringLiteral("Sin conexión"),
                       QStringLiteral("2 archivos en conflicto\nDisco lleno\n"
                                      "Bruno Díaz está editando \"a.txt\"")};
    QTest::newRow("many errors and messages counted")
        << QStringLiteral("0 u a.txt; 10 e uno; 20 e dos; 30 e tres; 40 m x; 50 m y; 6000 f")
        << QStringList{QStringLiteral("uno"),
                       QStringLiteral("2 errores de sincronización\n2 avisos nuevos")};
    QTest::newRow("uploads are not told") << QStringLiteral("0 u a.txt; 9000 f") << QStringList{};
}

// What is shown, when: nothing while the window is active, then at most one notification
// per spacing, the ones that came in between summarised.
void TestTray::notificationRules() {
    QFETCH(QString, script);
    QFETCH(QStringList, expected);
    DesktopNotifier notifier;
    qint64 clock = 0;
    bool active = false;
    QList<Shown> shown;
    notifier.now = [&clock] { return std::chrono::milliseconds(clock); };
    notifier.windowActive = [&active] { return active; };
    notifier.show = [&shown, &clock](QString title, QString body) {
        QCOMPARE(title, QStringLiteral("Ondrel Cloud"));
        shown.append({clock, body});
    };

    for (const QString& step : script.split(QStringLiteral("; "))) {
        const QString what = step.section(QLatin1Char(' '), 1, 1);
        const QString text = step.section(QLatin1Char(' '), 2);
        clock = step.section(QLatin1Char(' '), 0, 0).toLongLong();
        SyncActivity item;
        item.time = QDateTime::currentDateTimeUtc();
        if (what == QStringLiteral("A") || what == QStringLiteral("I")) {
            active = what == QStringLiteral("A");
        } else if (what == QStringLiteral("f")) {
            notifier.flush();
        } else if (what == QStringLiteral("m")) {
            notifier.addMessage(text);
        } else {
            item.kind = what == QStringLiteral("c")   ? SyncActivity::Kind::conflict
                        : what == QStringLiteral("e") ? SyncActivity::Kind::error
                                                      : SyncActivity::Kind::uploaded;
            if (item.kind == SyncActivity::Kind::error)
                item.detail = text;
            else
                item.path = text;
            notifier.addActivity(item);
        }
    }
    QStringList bodies;
    for (const Shown& one : shown)
        bodies.append(one.body);
    QCOMPARE(bodies, expected);
    for (qsizetype i = 1; i < shown.size(); ++i)
        QVERIFY(shown.at(i).at - shown.at(i - 1).at >= DesktopNotifier::spacing.count());
}

void TestTray::syncErrorNotified_data() {
    QTest::addColumn<bool>("active");
    QTest::newRow("window in the background") << false;
    QTest::newRow("window active") << true;
}

// A sync engine that cannot reach its server: the error text it shows on the sync screen
// becomes a desktop notification, unless the window is the active one.
void TestTray::syncErrorNotified() {
    QFETCH(bool, active);
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.trayAvailable = true;
    world.startOnStoppedServer();
    QTRY_VERIFY(world.shell->notifier());
    DesktopNotifier* notifier = world.shell->notifier();
    QStringList shown;
    notifier->windowActive = [active] { return active; };
    notifier->show = [&shown](QString, QString body) { shown.append(body); };

    QTRY_COMPARE_WITH_TIMEOUT(world.syncState().status, SyncStatus::error, 20000);
    QVERIFY(!world.syncState().message.isEmpty());
    if (active) {
        // Give the engine's report the same turn of the loop it would have had.
        QCoreApplication::processEvents();
        QCOMPARE(shown, QStringList());
    } else {
        QTRY_VERIFY(!shown.isEmpty());
        QCOMPARE(shown.first(), world.syncState().message);
    }
}

// Another user starts editing a file of the folder in view: with the window in the
// background the realtime service's message becomes a desktop notification.
void TestTray::editingNotified() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QJsonObject file = world.server->createFile(world.server->ana().id, std::nullopt,
                                                      QStringLiteral("a.txt"), "uno");
    world.trayAvailable = true;
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.shell->notifier());
    DesktopNotifier* notifier = world.shell->notifier();
    QStringList shown;
    notifier->windowActive = [] { return false; };
    notifier->show = [&shown](QString, QString body) { shown.append(body); };
    RealtimeService& service = world.context->realtimeService();
    QTRY_VERIFY_WITH_TIMEOUT(service.connected() && !service.files().isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!RealtimeTestAccess::presence(service).subscribed().isEmpty(), 10000);

    // The client counts a channel as subscribed once its request is sent; an event the
    // server sends before it has read that request is lost. Bruno starts again until
    // one reaches Ana (stopping tells nothing).
    const devserver::Account bruno = world.server->bruno();
    const qint64 fileId = file.value(QStringLiteral("id")).toInteger();
    for (int attempt = 0; attempt < 10 && shown.isEmpty(); ++attempt) {
        QVERIFY(world.server->acquireLock(bruno.id, fileId));
        if (!QTest::qWaitFor([&shown] { return !shown.isEmpty(); }, 2000))
            world.server->releaseLock(bruno.id, fileId);
    }
    const QString expected = QStringLiteral("%1 está editando \"a.txt\"").arg(bruno.name);
    QCOMPARE(shown, QStringList{expected});
    QVERIFY(service.notifications().contains(expected));
}

QTEST_MAIN(TestTray)
#include "test_tray.moc"
