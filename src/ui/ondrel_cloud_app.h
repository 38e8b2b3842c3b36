#pragma once

#include "ui/desktop_notifier.h"
#include "ui/notification_service.h"
#include "ui/tray_icon.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace ondrel {

class AppContext;
class HomePage;

// The root of the user interface: sets the window title and the theme, and shows the
// login screen while nobody is signed in and the main screen while somebody is. The
// choice is made again at every change of the sign-in state. While somebody is signed
// in it also keeps the desktop notifications and, when the desktop has a tray, the tray
// icon.
class OndrelCloudApp : public QWidget {
    Q_OBJECT
public:
    explicit OndrelCloudApp(AppContext& context, QWidget* parent = nullptr);

    // The screen shown now (LoginPage or HomePage).
    QWidget* currentPage() const { return _page; }
    TrayIcon* tray() const { return _tray; }
    DesktopNotifier* notifier() const { return _notifier; }
    NotificationService* notifications() const { return _notifications; }

    // Whether closing the window should only hide it: the program goes on syncing in the
    // background (in the tray, if there is one).
    bool keepRunningOnClose() const;
    // The person closes the window: keepRunningOnClose(), and without a tray to show that
    // the program still runs, a notification says so (once a run).
    bool windowClosing();

    // Ends the program (the tray's "Salir").
    std::function<void()> onQuit;

private:
    void _update();
    void _startTray(HomePage* home);
    void _startNotifier(HomePage* home);
    void _stopTray();
    void _raiseWindow();
    void _forwardMessages();

    AppContext& _context;
    QPointer<QWidget> _page;
    bool _pageSignedIn = false;
    QPointer<TrayIcon> _tray;
    QPointer<DesktopNotifier> _notifier;
    NotificationService* _notifications = nullptr;
    qsizetype _forwardedMessages = 0;
    bool _toldStillRunning = false;
};

} // namespace ondrel
