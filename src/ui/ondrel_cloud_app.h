#pragma once

#include "ui/desktop_notifier.h"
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
// in and the desktop has a tray, it also keeps the tray icon and the desktop
// notifications.
class OndrelCloudApp : public QWidget {
    Q_OBJECT
public:
    explicit OndrelCloudApp(AppContext& context, QWidget* parent = nullptr);

    // The screen shown now (LoginPage or HomePage).
    QWidget* currentPage() const { return _page; }
    TrayIcon* tray() const { return _tray; }
    DesktopNotifier* notifier() const { return _notifier; }

    // Whether closing the window should only hide it: the program goes on in the tray.
    bool keepRunningOnClose() const;

    // Ends the program (the tray's "Salir").
    std::function<void()> onQuit;

private:
    void _update();
    void _startTray(HomePage* home);
    void _stopTray();
    void _raiseWindow();
    void _forwardMessages();

    AppContext& _context;
    QPointer<QWidget> _page;
    bool _pageSignedIn = false;
    QPointer<TrayIcon> _tray;
    QPointer<DesktopNotifier> _notifier;
    qsizetype _forwardedMessages = 0;
};

} // namespace ondrel
