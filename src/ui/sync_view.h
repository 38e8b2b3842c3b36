#pragma once

#include "sync_engine/sync_activity.h"
#include "sync_engine/sync_state.h"

#include <QCoro/QCoroTask>
#include <QWidget>

class QCheckBox;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;

namespace ondrel {

class ActivityModel;
class AppContext;
class Coalescer;

// "Sincronización": the state of the sync engine with its controls, the local folder, what
// is moving now and the recent activity. A view only: the main window owns the engine and
// answers the requests this screen emits.
class SyncView : public QWidget {
    Q_OBJECT
public:
    SyncView(AppContext& context, ActivityModel* activity, QWidget* parent = nullptr);

    // The transfer under way, as the engine reports it.
    void showProgress(const ondrel::SyncProgress& progress);
    // How many times the screen has been brought up to date (for the benchmark).
    int refreshes() const;

Q_SIGNALS:
    void pauseRequested();
    void resumeRequested();
    void retryRequested();
    void pickFolderRequested();
    void openFolderRequested();
    // Deletions the engine held back: sent to the server after all, or fetched back.
    void confirmDeletionsRequested();
    void restoreDeletionsRequested();
    // The user switched "Seguir sincronizando al cerrar la ventana" on or off.
    void keepSyncingToggled(bool on);
    void ignoreRequested();
    // "Elegir carpetas…": which server folders the sync folder keeps.
    void chooseFoldersRequested();
    // Local files and folders found where nothing is synced, to bring into the selection.
    void includeOutsideRequested(const QStringList& paths);
    void bandwidthRequested();
    // The state label has just changed to `label`.
    void statusShown(const QString& label);
    // Something to tell the person in passing (a transient message).
    void messageRequested(const QString& text);

private:
    void _refresh();
    void _onStatusButton();
    // "Iniciar al abrir la sesión": the box shows whether the autostart entry is there, and
    // writes or removes it.
    QCoro::Task<> _readAutostart();
    QCoro::Task<> _setAutostart(bool on);

    AppContext& _context;
    Coalescer* _coalescer = nullptr;
    SyncStatus _shownStatus = SyncStatus::disconnected;
    bool _anyShown = false;

    QLabel* _statusIcon = nullptr;
    QLabel* _statusLabel = nullptr;
    QLabel* _statusMessage = nullptr;
    QLabel* _pending = nullptr;
    QWidget* _progressBox = nullptr;
    QLabel* _progressFile = nullptr;
    QLabel* _progressBytes = nullptr;
    QProgressBar* _progressBar = nullptr;
    QPushButton* _statusButton = nullptr;
    QWidget* _heldBox = nullptr;
    QWidget* _outsideBox = nullptr;
    QLabel* _outsideText = nullptr;
    QLabel* _folderPath = nullptr;
    QPushButton* _pickButton = nullptr;
    QPushButton* _openButton = nullptr;
    QCheckBox* _keepSyncing = nullptr;
    QCheckBox* _autostart = nullptr;
    QListView* _activityList = nullptr;
    QLabel* _activityEmpty = nullptr;
};

} // namespace ondrel
