#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace ondrel {

class AppContext;

// The "Archivos" content of the main window: the folder in view (or the global search
// results) of the realtime service, its breadcrumb, and the realtime warning strip.
class FilesView : public QWidget {
    Q_OBJECT
public:
    explicit FilesView(AppContext& context, QWidget* parent = nullptr);
    // "Tiempo real desconectado" / "Tiempo real: {error}" banner source (absent = no error).
    void setRealtimeError(std::optional<QString> error);
    // True while the global search runs: the view shows search results, not the folder.
    void setShowingSearch(bool showing);

Q_SIGNALS:
    void configureRequested();           // "Configurar" of the info strip
    void reconnectRequested();           // "Reconectar" of the warning strip
    void messageRequested(QString text); // a transient message through the window's queue
    void searchFolderOpened();           // a folder chosen among the search results

private:
    void _refresh();
    void _open(QListWidgetItem* item);

    AppContext& _context;
    std::optional<QString> _realtimeError;
    bool _showingSearch = false;
    QTimer _refreshTimer;
    QWidget* _banner = nullptr;
    QLabel* _bannerText = nullptr;
    QWidget* _infoStrip = nullptr;
    QLabel* _breadcrumb = nullptr;
    QListWidget* _list = nullptr;
};

} // namespace ondrel
