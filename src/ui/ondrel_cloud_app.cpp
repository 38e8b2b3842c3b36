/*
 * The root widget swaps between LoginPage and HomePage whenever AppState changes, and while
 * someone is signed in it owns a TrayIcon (when a tray exists) and a DesktopNotifier that sends
 * through the NotificationService. _update runs once at construction and again on each
 * AppState::changed. Before building a new page it tears down the tray and notifier in _stopTray,
 * then recreates them for a signed-in page. Realtime messages reach the notifier through an index
 * counter, so each message is forwarded once. windowClosing decides whether closing the window
 * only hides it.
 */
#include "ui/ondrel_cloud_app.h"

#include "app_context.h"
#include "app_state.h"
#include "realtime/realtime_service.h"
#include "ui/desktop_notifier.h"
#include "ui/home_page.h"
#include "ui/login_page.h"
#include "ui/theme.h"
#include "ui/tray_icon.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <utility>

namespace ondrel {

namespace {
const QString kTitle = QStringLiteral("Ondrel Cloud");
const QString kStillRunning =
    QStringLiteral("Ondrel Cloud sigue sincronizando en segundo plano. Ábrelo de nuevo para ver "
                   "la ventana.");
} // namespace

OndrelCloudApp::OndrelCloudApp(AppContext& context, QWidget* parent)
    : QWidget(parent), onQuit([] { QCoreApplication::quit(); }), _context(context) {
    setObjectName(QStringLiteral("ondrelCloudApp"));
    theme::apply();
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setWindowTitle(kTitle);
    if (parent)
        parent->window()->setWindowTitle(kTitle);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The service is a child of this widget and lives as long as it does, unlike the tray and
    // notifier, which are rebuilt at every sign-in change.
    _notifications = new NotificationService(QDBusConnection::sessionBus(), this);
    // Only where the desktop has no notification service: the tray's balloon, if any.
    _notifications->fallback = [this](QString summary, QString body) {
        // _tray is a QPointer and is null while signed out or without a tray, so the fallback then
        // shows nothing.
        if (_tray)
            _tray->showMessage(summary, body);
    };
    connect(_notifications, &NotificationService::openRequested, this,
            &OndrelCloudApp::_raiseWindow);

    connect(&_context.appState(), &AppState::changed, this, &OndrelCloudApp::_update);
    // The first call builds the initial page because _page is still null.
    _update();
}

void OndrelCloudApp::_update() {
    const bool signedIn = _context.appState().token.has_value();
    // Only a change of sign-in state rebuilds: for example, another AppState change while signed
    // in keeps the same HomePage.
    if (_page && _pageSignedIn == signedIn)
        return;
    // The tray and notifier are wired to the old HomePage, so they go before the page is replaced;
    // below they are recreated only for a signed-in page.
    _stopTray();
    if (_page) {
        // The change may come from inside a handler of the old screen (its sign-out
        // button): take it away now, free it once that handler has returned.
        layout()->removeWidget(_page);
        _page->hide();
        _page->deleteLater();
    }
    QWidget* page = signedIn ? static_cast<QWidget*>(new HomePage(_context, this))
                             : static_cast<QWidget*>(new LoginPage(_context.appState(), this));
    _page = page;
    _pageSignedIn = signedIn;
    layout()->addWidget(page);
    page->show();
    const bool trayAvailable =
        _context.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    if (signedIn && trayAvailable)
        _startTray(static_cast<HomePage*>(page));
    if (signedIn)
        _startNotifier(static_cast<HomePage*>(page));
}

bool OndrelCloudApp::keepRunningOnClose() const {
    return _context.appState().signedIn() && _context.appState().keepSyncingOnClose;
}

bool OndrelCloudApp::windowClosing() {
    if (!keepRunningOnClose())
        return false;
    // std::exchange returns the old flag and sets it, so only the first trayless close of this
    // object's life notifies; later closes just hide.
    if (!_tray && !std::exchange(_toldStillRunning, true))
        _notifications->notify(kTitle, kStillRunning);
    return true;
}

void OndrelCloudApp::_startTray(HomePage* home) {
    _tray = new TrayIcon(_context, this);
    connect(_tray, &TrayIcon::openRequested, this, &OndrelCloudApp::_raiseWindow);
    // These connections end when the old HomePage is deleted, since Qt drops connections to a
    // destroyed receiver.
    connect(_tray, &TrayIcon::openFolderRequested, home, &HomePage::_openFolder);
    connect(_tray, &TrayIcon::pauseRequested, home, &HomePage::_pauseSync);
    connect(_tray, &TrayIcon::resumeRequested, home, &HomePage::_resumeSync);
    connect(_tray, &TrayIcon::logoutRequested, home, &HomePage::_logout);
    connect(_tray, &TrayIcon::quitRequested, this, [this] {
        if (onQuit)
            onQuit();
    });
}

void OndrelCloudApp::_startNotifier(HomePage* home) {
    _notifier = new DesktopNotifier(this);
    // The QPointer lets the callback tell whether the service has already been destroyed.
    const QPointer<NotificationService> notifications = _notifications;
    _notifier->show = [notifications](QString title, QString body) {
        if (notifications)
            notifications->notify(title, body);
    };
    _notifier->windowActive = [this] {
        // True only when the top window is both visible and the active window.
        return window()->isVisible() && window()->isActiveWindow();
    };
    connect(home, &HomePage::syncActivity, _notifier, &DesktopNotifier::addActivity);
    // Only what comes from now on: earlier messages were this session's toasts.
    RealtimeService& realtime = _context.realtimeService();
    // Starting at the current size skips messages already listed: with 3 present, a later change
    // to 5 forwards indices 3 and 4.
    _forwardedMessages = realtime.notifications().size();
    // With _notifier as context, the connection ends when _stopTray deletes the notifier.
    connect(&realtime, &RealtimeService::changed, _notifier, [this] { _forwardMessages(); });
}

void OndrelCloudApp::_forwardMessages() {
    const QStringList all = _context.realtimeService().notifications();
    // If the list shrank below the counter, nothing is forwarded and the counter drops to the new
    // size.
    for (qsizetype i = _forwardedMessages; i < all.size(); ++i)
        _notifier->addMessage(all.at(i));
    _forwardedMessages = all.size();
}

// The tray may be what asked for the change (its "Cerrar sesión"): the icon goes now, the
// objects once that handler has returned.
void OndrelCloudApp::_stopTray() {
    if (_tray) {
        _tray->icon()->hide();
        // Drops every connection from the tray to this widget, the quit lambda included, so a
        // signal still queued cannot reach it.
        _tray->disconnect(this);
        _tray->deleteLater();
        _tray = nullptr;
    }
    if (_notifier) {
        // Clearing show stops the notifier from sending anything before its deferred deletion.
        _notifier->show = nullptr;
        _notifier->deleteLater();
        _notifier = nullptr;
    }
}

void OndrelCloudApp::_raiseWindow() {
    QWidget* top = window();
    top->show();
    // Clears only the minimized bit and adds the active one, so a minimized window comes back and
    // keeps its other states.
    top->setWindowState((top->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    top->raise();
    top->activateWindow();
}

} // namespace ondrel
