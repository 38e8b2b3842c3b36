#pragma once

#include "sync_engine/sync_state.h"

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace ondrel {

class AppContext;
class Coalescer;

// The program's icon in the desktop's tray while somebody is signed in: the sync state as
// its icon and tooltip, and a menu with the main window's everyday actions. A view only:
// the shell answers the requests it emits.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(AppContext& context, QObject* parent = nullptr);
    ~TrayIcon() override;

    QSystemTrayIcon* icon() const { return _icon; }
    QMenu* menu() const { return _menu; }
    // The state the icon, the tooltip and the pause action show now.
    SyncStatus shownStatus() const { return _shownStatus; }
    // A desktop notification through the tray.
    void showMessage(const QString& title, const QString& body);

Q_SIGNALS:
    void openRequested();
    void openFolderRequested();
    void pauseRequested();
    void resumeRequested();
    void logoutRequested();
    void quitRequested();

private:
    void _refresh();
    void _onPauseResume();

    AppContext& _context;
    Coalescer* _coalescer = nullptr;
    QSystemTrayIcon* _icon = nullptr;
    QMenu* _menu = nullptr;
    QAction* _openFolder = nullptr;
    QAction* _pauseResume = nullptr;
    SyncStatus _shownStatus = SyncStatus::disconnected;
    bool _anyShown = false;
};

} // namespace ondrel
