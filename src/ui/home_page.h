#pragma once

#include "sync_engine/sync_activity.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QLayout;
class QLineEdit;
class QAction;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace ondrel {

class ActivityModel;
class AppContext;
class AppState;
class Coalescer;
class FilesView;
class ProgressCircle;
class SyncEngine;
class SyncView;
class ToastQueue;

// The main window shown while somebody is signed in: the sidebar (search, the two
// navigation items, the user) and the content area ("Archivos" or "Sincronización"). Once
// it has been drawn (or at once, in a window started hidden) it asks the account's session to sync
// the chosen folder and opens the realtime connection, and it shows the realtime service's
// notifications as transient messages.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(AppContext& context, QWidget* parent = nullptr);
    ~HomePage() override;

    int navIndex() const { return _navIndex; }
    bool showingSearch() const { return _showingSearch; }
    std::optional<QString> realtimeError() const { return _realtimeError; }
    // The account session's engine, if one runs.
    SyncEngine* engine() const;
    ToastQueue* toasts() const { return _toasts; }
    SyncView* syncView() const { return _syncView; }
    ActivityModel* activity() const { return _activity; }

    // Operations of the screen, also reached from its controls.
    QCoro::Task<> _setupEngine();
    QCoro::Task<> _setupRealtime();
    QCoro::Task<> _pickFolder();
    QCoro::Task<> _editIgnore();
    QCoro::Task<> _chooseFolders();
    QCoro::Task<> _editBandwidth();
    QCoro::Task<> _startEngine();
    void _runGlobalSearch(const QString& text);
    void _setNavIndex(int index);
    void _pauseSync();
    void _resumeSync();
    void _logout();
    void _openFolder();

Q_SIGNALS:
    // Something the current sync engine did to a file.
    void syncActivity(const ondrel::SyncActivity& item);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The sidebar down to the navigation; the user card at its foot is made after the
    // content area (Tab reaches it last).
    QWidget* _sidebar();
    QLayout* _userCard(QWidget* bar);
    QPushButton* _navItem(int index, const QString& icon, const QString& label,
                          QWidget* trailing = nullptr);
    // Asks for the engine and the realtime connection, once: when first drawn, or at once
    // in a window that stays hidden.
    void _open();
    void _refresh();
    void _showNotifications();
    static QCoro::Task<> _openInFileManager(QPointer<ToastQueue> toasts, QString path);

    AppContext& _context;
    bool _syncStarted = false; // this screen has asked the session for an engine
    int _shownNotifications = 0;
    std::optional<QString> _realtimeError;
    // A failed realtime connection is tried again by itself, after a delay that doubles
    // from the realtime client's first retry delay up to its longest.
    QTimer* _realtimeRetry = nullptr;
    std::chrono::milliseconds _realtimeBackoff{0};
    int _navIndex = 0;
    bool _showingSearch = false;
    bool _opened = false;

    Coalescer* _coalescer = nullptr;
    ActivityModel* _activity = nullptr;
    ToastQueue* _toasts = nullptr;
    QLineEdit* _searchField = nullptr;
    QAction* _clearSearch = nullptr;
    QPushButton* _navButtons[2] = {nullptr, nullptr};
    ProgressCircle* _syncIndicator = nullptr;
    QLabel* _avatar = nullptr;
    QLabel* _userName = nullptr;
    QLabel* _companyName = nullptr;
    QStackedWidget* _content = nullptr;
    FilesView* _files = nullptr;
    SyncView* _syncView = nullptr;
};

} // namespace ondrel
