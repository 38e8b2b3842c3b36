#pragma once

// The "Archivos" content area of the main window: the remote folder that the realtime
// service has in view (header bar, breadcrumb, folders and files with their edit-lock
// state) or the global search results, and the operations started from them.

#include "realtime/realtime_service.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QFrame;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace ondrel {

class AppContext;
class FileListModel;
class FileListView;
class FlowLayout;
class UploadQueue;

class FilesView : public QWidget {
    Q_OBJECT
public:
    // Rows above and below the screen whose files are watched as if on screen.
    static constexpr int nearbyRows = 40;
    // While the window is active, the folder in view is read again this often, so that
    // what other users add, rename or delete shows without "Recargar".
    static constexpr std::chrono::milliseconds quietRefresh{5000};

    explicit FilesView(AppContext& context, QWidget* parent = nullptr);
    ~FilesView() override;

    // Banner source: absent -> "Tiempo real desconectado" while not connected; text ->
    // "Tiempo real: {text}".
    void setRealtimeError(std::optional<QString> error);
    // True while the global search runs: the search results replace the folder.
    void setShowingSearch(bool showing);

    bool listMode() const { return _listMode; }
    const QString& filter() const { return _filter; }
    FileListModel* folderModel() const { return _folderModel; }
    FileListModel* searchModel() const { return _searchModel; }
    UploadQueue* uploads() const { return _uploads; }

    // The operations of the buttons; each completes when its dialog is closed and the
    // change it asked for has been made.
    QCoro::Task<> _newFolderDialog();
    QCoro::Task<> _pickAndUpload();
    QCoro::Task<> _renameDialog(QString currentName, std::function<QCoro::Task<>(QString)> save);
    QCoro::Task<bool> _confirm(QString title, QString message);
    QCoro::Task<> _openShare(QString resourceType, qint64 resourceId, QString resourceName);

Q_SIGNALS:
    void configureRequested();
    void reconnectRequested();
    void messageRequested(QString text);
    void searchFolderOpened();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _buildInfoStrip();
    QWidget* _buildHeader();
    QWidget* _buildUploadBar();
    QWidget* _buildBrowser();
    QWidget* _buildSearch();
    void _rebuild();
    void _rebuildBreadcrumb();
    void _onAction(const FileListModel& model, int row, int action);
    void _reload();
    // Puts the header's controls beside the title, or below it when they do not fit.
    void _placeHeader();
    // Opens the folder above the one in view (Alt+Up, Backspace).
    void _openParent();
    // Tells the service which files the listing shows now and which are near.
    void _reportOnScreen();
    void _setListMode(bool listMode);
    // Runs an operation whose failure the user is told about. (Operations whose failure
    // the screen does not show are started with startDetached, which logs it.)
    QCoro::Task<> _reporting(QCoro::Task<> task);

    AppContext& _context;
    RealtimeService& _service;
    bool _listMode = true;
    QString _filter;
    bool _showingSearch = false;
    std::optional<QString> _realtimeError;

    FileListModel* _folderModel = nullptr;
    FileListModel* _searchModel = nullptr;
    UploadQueue* _uploads = nullptr;

    QWidget* _infoStrip = nullptr;
    QLabel* _title = nullptr;
    QList<QWidget*> _folderOnly;
    QLineEdit* _filterField = nullptr;
    int _filterWidth = 180;
    QVBoxLayout* _headerColumn = nullptr;
    QHBoxLayout* _headerRow = nullptr;
    QWidget* _headerControls = nullptr;
    FlowLayout* _controlsLayout = nullptr;
    bool _headerWide = true;
    QToolButton* _layoutToggle = nullptr;
    QWidget* _connected = nullptr;
    QLabel* _connectedText = nullptr;
    QWidget* _uploadBar = nullptr;
    QLabel* _uploadName = nullptr;
    QProgressBar* _uploadProgress = nullptr;
    QStackedWidget* _body = nullptr;
    QFrame* _banner = nullptr;
    QLabel* _bannerText = nullptr;
    QWidget* _breadcrumb = nullptr;
    FlowLayout* _breadcrumbLayout = nullptr;
    QToolButton* _crumbHome = nullptr;
    QList<std::pair<QLabel*, QToolButton*>> _crumbs;
    QList<std::pair<qint64, QString>> _shownCrumbs;
    std::optional<bool> _shownAtTop;
    QStackedWidget* _listing = nullptr;
    FileListView* _list = nullptr;
    QLabel* _empty = nullptr;
    QWidget* _loadingPage = nullptr;
    QWidget* _errorPage = nullptr;
    QLabel* _errorText = nullptr;
    QTimer* _onScreenTimer = nullptr;
    QTimer* _refreshTimer = nullptr;
    QStackedWidget* _searchBody = nullptr;
    FileListView* _searchList = nullptr;
};

} // namespace ondrel
