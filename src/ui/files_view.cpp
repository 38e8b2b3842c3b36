/*
 * Builds the files screen: an info strip, a header with the folder controls, an upload bar, and a
 * stack with the folder browser and the global search results, each fed by its own FileListModel
 * over the same RealtimeService. Every change of the service, the app state, the folder model or
 * the upload queue leads to _rebuild, which sets visibility, texts and the page shown from the
 * current state alone. Row buttons of both lists reach _onAction, which starts service coroutines
 * detached or behind a dialog, with failures coming back as messageRequested. The rows on screen
 * and near it are handed to the service through setFilesOnScreen.
 */
#include "ui/files_view.h"

#include "api/errors.h"
#include "api/json.h"
#include "app_context.h"
#include "app_state.h"
#include "platform/coroutines.h"
#include "ui/dialogs.h"
#include "ui/file_list_delegate.h"
#include "ui/file_list_model.h"
#include "ui/flow_layout.h"
#include "ui/glyphs.h"
#include "ui/share_dialog.h"
#include "ui/theme.h"
#include "ui/upload_queue.h"

#include <QAction>
#include <QActionGroup>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace ondrel {

namespace {

using glyphs::Glyph;

// Colour of the connected dot and of its word.
const QColor kGreen(0x16, 0xA3, 0x4A);
// What the filter field takes beside its text: frame, margins and the search icon.
constexpr int filterChrome = 64;

// The grey shared by hints, inactive crumbs and the empty and loading texts.
QColor muted() {
    return theme::tone(40, 130);
}

// An icon button; with a shortcut, the shortcut presses it and its tooltip (and so its
// accessible name) says which keys ("Recargar (F5)").
QToolButton* iconButton(QWidget* parent, const char* objectName, Glyph glyph, const QString& tip,
                        const QKeySequence& shortcut = {}, const QString& keysText = {}) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setIcon(glyphs::icon(glyph, theme::tone(60, 80)));
    button->setIconSize(QSize(20, 20));
    // keysText only affects the text: "Recargar" with "F5" gives "Recargar (F5)", and with no
    // keysText the tip stays bare even when a shortcut is set.
    const QString fullTip = keysText.isEmpty() ? tip : QStringLiteral("%1 (%2)").arg(tip, keysText);
    // An empty sequence leaves the button without a shortcut, as for sort, the layout toggle and
    // reconnect.
    if (!shortcut.isEmpty())
        button->setShortcut(shortcut);
    button->setToolTip(fullTip);
    button->setAccessibleName(fullTip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    // The 36-pixel height matches the filter field and the connected indicator, so every header
    // control is the same height.
    button->setFixedSize(36, 36);
    return button;
}

// A button of the breadcrumb.
QToolButton* crumbButton(QWidget* parent, const char* objectName) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The folder in view and the folders above it in the accent colour, semi-bold.
void highlightCrumb(QToolButton* button, bool highlighted) {
    // The style sheet is replaced whole each time, so the padding is given again in both states.
    button->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; font-weight: %2; padding: 4px 6px; }")
            .arg(highlighted ? theme::accent().name() : muted().name(),
                 highlighted ? QStringLiteral("600") : QStringLiteral("400")));
    // Kept as a property too, so the state can be read back from the widget.
    button->setProperty("highlighted", highlighted);
}

// The local files among dropped items.
QStringList localFiles(const QMimeData* mime) {
    // Empty for no mime data, data without URLs, or only non-local URLs; callers read empty as
    // nothing to take.
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    return paths;
}

} // namespace

// The models and the upload queue are made before the sections because the builders connect to
// them: the list takes _folderModel and the upload bar's cancel goes to _uploads.
FilesView::FilesView(AppContext& context, QWidget* parent)
    : QWidget(parent), _context(context), _service(context.realtimeService()) {
    setObjectName(QStringLiteral("filesView"));
    // Drops on the view's own area; the list's viewport sends its drag events here through
    // eventFilter.
    setAcceptDrops(true);
    _folderModel = new FileListModel(_service, FileListModel::Mode::Folder, this);
    _searchModel = new FileListModel(_service, FileListModel::Mode::Search, this);
    _uploads = new UploadQueue(_service, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 8);
    layout->setSpacing(10);
    layout->addWidget(_buildInfoStrip());
    layout->addWidget(_buildHeader());
    layout->addWidget(_buildUploadBar());
    // Page 0 is the browser and page 1 the search, the indices _rebuild passes to setCurrentIndex.
    _body = new QStackedWidget(this);
    _body->setObjectName(QStringLiteral("filesBody"));
    _body->addWidget(_buildBrowser());
    _body->addWidget(_buildSearch());
    layout->addWidget(_body, 1);

    connect(&_service, &RealtimeService::changed, this, &FilesView::_rebuild);
    connect(&_context.appState(), &AppState::changed, this, &FilesView::_rebuild);
    // A reset means a new listing or filter result, so the list or empty page must be chosen
    // again.
    connect(_folderModel, &QAbstractItemModel::modelReset, this, &FilesView::_rebuild);
    connect(_uploads, &UploadQueue::changed, this, &FilesView::_rebuild);
    connect(_uploads, &UploadQueue::failed, this, &FilesView::messageRequested);

    // A quiet periodic reload of the folder in view, skipped while hidden, in a background window
    // or while search is shown.
    _refreshTimer = new QTimer(this);
    _refreshTimer->setInterval(quietRefresh);
    connect(_refreshTimer, &QTimer::timeout, this, [this] {
        if (isVisible() && isActiveWindow() && !_showingSearch)
            startDetached(_service.refreshListing(), QStringLiteral("carpeta en vista"));
    });
    _refreshTimer->start();
    // This first call sets every visible state before any signal arrives.
    _rebuild();
}

FilesView::~FilesView() = default;

// Shown by _rebuild only while the app state has no root folder; its button just re-emits
// configureRequested.
QWidget* FilesView::_buildInfoStrip() {
    auto* strip = new QFrame(this);
    strip->setObjectName(QStringLiteral("syncInfoStrip"));
    strip->setStyleSheet(QStringLiteral("#syncInfoStrip { background: %1; border: 1px solid %2;"
                                        " border-radius: 10px; }")
                             .arg(theme::tone(90, 243).name(), theme::tone(80, 220).name()));
    auto* row = new QHBoxLayout(strip);
    row->setContentsMargins(12, 8, 8, 8);
    auto* icon = new QLabel(strip);
    icon->setPixmap(glyphs::pixmap(Glyph::Folder, theme::accent(), 20));
    auto* text = new QLabel(
        QStringLiteral("Configura tu carpeta de sincronización para abrir y sincronizar archivos."),
        strip);
    text->setWordWrap(true);
    auto* configure = new QPushButton(QStringLiteral("Configurar"), strip);
    configure->setObjectName(QStringLiteral("configureButton"));
    configure->setCursor(Qt::PointingHandCursor);
    connect(configure, &QPushButton::clicked, this, &FilesView::configureRequested);
    row->addWidget(icon);
    row->addWidget(text, 1);
    row->addWidget(configure);
    _infoStrip = strip;
    return strip;
}

QWidget* FilesView::_buildHeader() {
    // The title and the controls on one line; where they do not fit, the controls go on
    // lines of their own below the title, wrapping as the width asks (_placeHeader).
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("filesHeader"));
    // The column holds the title row and, when narrow, the controls beneath it; _placeHeader moves
    // _headerControls between the two.
    _headerColumn = new QVBoxLayout(header);
    _headerColumn->setContentsMargins(0, 0, 0, 0);
    _headerColumn->setSpacing(6);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    _headerColumn->addLayout(row);
    _headerRow = row;
    _headerControls = new QWidget(header);
    _headerControls->setObjectName(QStringLiteral("headerControls"));
    _controlsLayout = new FlowLayout(_headerControls, 6);
    _controlsLayout->setAlignRight(true);
    // Expanding lets the controls take the rest of the title row, where right alignment pushes
    // them to the edge.
    _headerControls->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    _title = new QLabel(header);
    _title->setObjectName(QStringLiteral("filesTitle"));
    QFont font = _title->font();
    font.setPixelSize(22);
    font.setWeight(QFont::Bold);
    _title->setFont(font);
    // A minimum of 1 lets the title shrink below its text instead of forcing the header wider.
    _title->setMinimumWidth(1);
    row->addWidget(_title);

    auto* newFolder =
        iconButton(header, "newFolderButton", Glyph::FolderPlus, QStringLiteral("Nueva carpeta"),
                   QKeySequence(Qt::CTRL | Qt::Key_N), QStringLiteral("Ctrl+N"));
    connect(newFolder, &QToolButton::clicked, this, [this] { _newFolderDialog(); });
    auto* upload =
        iconButton(header, "uploadButton", Glyph::Upload, QStringLiteral("Subir archivo"),
                   QKeySequence(Qt::CTRL | Qt::Key_U), QStringLiteral("Ctrl+U"));
    connect(upload, &QToolButton::clicked, this, [this] { _pickAndUpload(); });

    _filterField = new QLineEdit(header);
    _filterField->setObjectName(QStringLiteral("filterField"));
    _filterField->setPlaceholderText(QStringLiteral("Buscar en esta carpeta…"));
    // Wide enough for the whole hint beside the search icon, in any font.
    _filterWidth = std::max(
        180, _filterField->fontMetrics().horizontalAdvance(_filterField->placeholderText()) +
                 filterChrome);
    // For a hint 150 pixels wide this gives 214; any hint under 116 pixels gives the floor of 180.
    _filterField->setFixedSize(_filterWidth, 36);
    _filterField->setAccessibleName(QStringLiteral("Buscar en esta carpeta…"));
    _filterField->addAction(glyphs::icon(Glyph::Search, muted()), QLineEdit::LeadingPosition);
    _filterField->setToolTip(QStringLiteral("Buscar en esta carpeta (Ctrl+F)"));
    auto* findHere = new QAction(this);
    findHere->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    // This context keeps Ctrl+F and the up keys to this view and its children, so other pages do
    // not react to them.
    findHere->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(findHere, &QAction::triggered, this, [this] {
        // Search mode hides the filter field, so the shortcut does nothing there.
        if (_showingSearch)
            return;
        _filterField->setFocus(Qt::ShortcutFocusReason);
        _filterField->selectAll();
    });
    addAction(findHere);
    // Up to the parent folder.
    auto* up = new QAction(this);
    up->setShortcuts({QKeySequence(Qt::ALT | Qt::Key_Up), QKeySequence(Qt::Key_Backspace)});
    up->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(up, &QAction::triggered, this, &FilesView::_openParent);
    addAction(up);
    // The text is kept in _filter for the empty message and passed to the model to filter again;
    // _rebuild then chooses between the list and the empty page.
    connect(_filterField, &QLineEdit::textChanged, this, [this](const QString& text) {
        _filter = text;
        _folderModel->setFilter(text);
        _rebuild();
    });

    auto* sort = iconButton(header, "sortButton", Glyph::Sort, QStringLiteral("Ordenar"));
    sort->setPopupMode(QToolButton::InstantPopup);
    sort->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* sortMenu = new QMenu(sort);
    sortMenu->setObjectName(QStringLiteral("sortMenu"));
    auto* sortGroup = new QActionGroup(sortMenu);
    using Sort = FileListModel::Sort;
    // The four orders in menu order; the action group makes them exclusive, and the one checked at
    // start is the model's current order.
    for (const Sort order :
         {Sort::NameAscending, Sort::NameDescending, Sort::SizeDescending, Sort::SizeAscending}) {
        QAction* action = sortMenu->addAction(FileListModel::sortText(order));
        action->setCheckable(true);
        action->setChecked(order == _folderModel->sort());
        sortGroup->addAction(action);
        // Only the model is told; the check mark moves with the action group.
        connect(action, &QAction::triggered, this, [this, order] { _folderModel->setSort(order); });
    }
    sort->setMenu(sortMenu);

    // Icon and tooltip are set by _rebuild from _listMode.
    _layoutToggle = iconButton(header, "layoutToggle", Glyph::Grid, QString());
    connect(_layoutToggle, &QToolButton::clicked, this, [this] { _setListMode(!_listMode); });

    // Hidden while disconnected; its word is dropped in the narrow layout by _placeHeader.
    _connected = new QWidget(header);
    _connected->setObjectName(QStringLiteral("connectedIndicator"));
    auto* connectedRow = new QHBoxLayout(_connected);
    connectedRow->setContentsMargins(8, 0, 8, 0);
    connectedRow->setSpacing(6);
    auto* dot = new QLabel(_connected);
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(kGreen.name()));
    _connectedText = new QLabel(QStringLiteral("Conectado"), _connected);
    _connectedText->setStyleSheet(QStringLiteral("color: %1;").arg(kGreen.name()));
    _connected->setToolTip(QStringLiteral("Conectado"));
    _connected->setAccessibleName(QStringLiteral("Conectado"));
    connectedRow->addWidget(dot);
    connectedRow->addWidget(_connectedText);

    auto* reload = iconButton(header, "reloadButton", Glyph::Reload, QStringLiteral("Recargar"),
                              QKeySequence(Qt::Key_F5), QStringLiteral("F5"));
    connect(reload, &QToolButton::clicked, this, &FilesView::_reload);
    auto* reconnect =
        iconButton(header, "reconnectButton", Glyph::Reconnect, QStringLiteral("Reconectar"));
    connect(reconnect, &QToolButton::clicked, this, &FilesView::reconnectRequested);

    _connected->setFixedHeight(36);

    // These are hidden in search mode, while the connection state, reload and reconnect stay.
    _folderOnly = {newFolder, upload, _filterField, sort, _layoutToggle};
    for (QWidget* w : _folderOnly)
        _controlsLayout->addWidget(w);
    _controlsLayout->addWidget(_connected);
    _controlsLayout->addWidget(reload);
    _controlsLayout->addWidget(reconnect);
    row->addWidget(_headerControls, 1);
    // Resizes of the header reach eventFilter, which places the controls again.
    header->installEventFilter(this);
    return header;
}

// Shown only while the upload queue is busy; _rebuild fills the name and percent on each queue
// change.
QWidget* FilesView::_buildUploadBar() {
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("uploadBar"));
    bar->setStyleSheet(QStringLiteral("#uploadBar { background: white; border: 1px solid %1;"
                                      " border-radius: 10px; }")
                           .arg(theme::tone(50, 215).name()));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 6, 6, 6);
    auto* icon = new QLabel(bar);
    icon->setPixmap(glyphs::pixmap(Glyph::Upload, theme::accent(), 18));
    _uploadName = new QLabel(bar);
    _uploadName->setObjectName(QStringLiteral("uploadName"));
    // Plain text, so a file name is never read as rich text.
    _uploadName->setTextFormat(Qt::PlainText);
    _uploadName->setMinimumWidth(1);
    _uploadProgress = new QProgressBar(bar);
    _uploadProgress->setObjectName(QStringLiteral("uploadProgress"));
    _uploadProgress->setRange(0, 100);
    // The format shows the percent with a space before the sign, such as "42 %".
    _uploadProgress->setFormat(QStringLiteral("%p %"));
    _uploadProgress->setFixedWidth(200);
    _uploadProgress->setAccessibleName(QStringLiteral("Progreso de la subida"));
    auto* cancel = new QPushButton(QStringLiteral("Cancelar"), bar);
    cancel->setObjectName(QStringLiteral("uploadCancelButton"));
    cancel->setCursor(Qt::PointingHandCursor);
    connect(cancel, &QPushButton::clicked, _uploads, &UploadQueue::cancel);
    row->addWidget(icon);
    row->addWidget(_uploadName, 1);
    row->addWidget(_uploadProgress);
    row->addWidget(cancel);
    _uploadBar = bar;
    return bar;
}

QWidget* FilesView::_buildBrowser() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("browserView"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // Shown while the realtime service is not connected, with the error from setRealtimeError when
    // one is set.
    _banner = new QFrame(page);
    _banner->setObjectName(QStringLiteral("realtimeBanner"));
    _banner->setStyleSheet(QStringLiteral("#realtimeBanner { background: #FEF3C7; border: 1px "
                                          "solid #FCD34D; border-radius: 10px; }"
                                          "#realtimeBanner QLabel { color: #92400E; }"));
    auto* bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(12, 8, 12, 8);
    auto* cloud = new QLabel(_banner);
    cloud->setPixmap(glyphs::pixmap(Glyph::CloudOff, QColor(0x92, 0x40, 0x0E), 20));
    _bannerText = new QLabel(_banner);
    _bannerText->setObjectName(QStringLiteral("bannerText"));
    _bannerText->setTextFormat(Qt::PlainText);
    _bannerText->setWordWrap(true);
    bannerRow->addWidget(cloud);
    bannerRow->addWidget(_bannerText, 1);
    column->addWidget(_banner);

    _breadcrumb = new QWidget(page);
    _breadcrumb->setObjectName(QStringLiteral("breadcrumbBar"));
    _breadcrumbLayout = new FlowLayout(_breadcrumb, 2);
    _crumbHome = crumbButton(_breadcrumb, "breadcrumbHome");
    _crumbHome->setText(QStringLiteral("Inicio"));
    _crumbHome->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The home crumb loads with no folder id, which is the top level.
    connect(_crumbHome, &QToolButton::clicked, this,
            [this] { startDetached(_service.loadFolder(), QStringLiteral("abrir carpeta")); });
    _breadcrumbLayout->addWidget(_crumbHome);
    column->addWidget(_breadcrumb);

    // _rebuild switches this stack with setCurrentWidget, so the order of the addWidget calls
    // below does not matter to it.
    _listing = new QStackedWidget(page);
    _list = new FileListView(_listing);
    _list->setObjectName(QStringLiteral("fileList"));
    _list->setAccessibleName(QStringLiteral("Archivos"));
    _list->setModel(_folderModel);
    // The viewport's drag events come to eventFilter and from there to this view's drag handlers.
    _list->viewport()->installEventFilter(this);
    connect(_list->delegate(), &FileListDelegate::actionTriggered, this,
            [this](const QModelIndex& index, FileListModel::Action action) {
                _onAction(*_folderModel, index.row(), int(action));
            });
    _empty = new QLabel(_listing);
    _empty->setObjectName(QStringLiteral("emptyLabel"));
    _empty->setTextFormat(Qt::PlainText);
    _empty->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    _empty->setContentsMargins(0, 40, 0, 0);
    _empty->setStyleSheet(QStringLiteral("color: %1;").arg(muted().name()));
    _loadingPage = new QWidget(_listing);
    _loadingPage->setObjectName(QStringLiteral("loadingPage"));
    auto* loadingColumn = new QVBoxLayout(_loadingPage);
    loadingColumn->setContentsMargins(0, 40, 0, 0);
    auto* loadingText = new QLabel(QStringLiteral("Cargando…"), _loadingPage);
    loadingText->setAlignment(Qt::AlignHCenter);
    loadingText->setStyleSheet(QStringLiteral("color: %1;").arg(muted().name()));
    auto* loadingBar = new QProgressBar(_loadingPage);
    loadingBar->setObjectName(QStringLiteral("loadingIndicator"));
    loadingBar->setAccessibleName(QStringLiteral("Cargando…"));
    // A range of 0 to 0 makes the bar a busy indicator with no value.
    loadingBar->setRange(0, 0);
    loadingBar->setTextVisible(false);
    loadingBar->setFixedSize(200, 6);
    loadingColumn->addWidget(loadingText, 0, Qt::AlignHCenter);
    loadingColumn->addWidget(loadingBar, 0, Qt::AlignHCenter);
    loadingColumn->addStretch(1);

    _errorPage = new QWidget(_listing);
    _errorPage->setObjectName(QStringLiteral("loadErrorPage"));
    auto* errorColumn = new QVBoxLayout(_errorPage);
    errorColumn->setContentsMargins(0, 40, 0, 0);
    errorColumn->setSpacing(12);
    _errorText = new QLabel(_errorPage);
    _errorText->setObjectName(QStringLiteral("loadErrorText"));
    _errorText->setTextFormat(Qt::PlainText);
    _errorText->setWordWrap(true);
    _errorText->setAlignment(Qt::AlignHCenter);
    _errorText->setStyleSheet(QStringLiteral("color: #B91C1C;"));
    auto* retry = new QPushButton(QStringLiteral("Reintentar"), _errorPage);
    retry->setObjectName(QStringLiteral("retryButton"));
    retry->setCursor(Qt::PointingHandCursor);
    // Retry loads the current folder id again, which is empty at the top level.
    connect(retry, &QPushButton::clicked, this, [this] {
        startDetached(_service.loadFolder(_service.currentFolderId()),
                      QStringLiteral("abrir carpeta"));
    });
    errorColumn->addWidget(_errorText);
    errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
    errorColumn->addStretch(1);

    _listing->addWidget(_list);
    _listing->addWidget(_empty);
    _listing->addWidget(_loadingPage);
    _listing->addWidget(_errorPage);
    column->addWidget(_listing, 1);

    // The rows on screen are watched first: told after every change of what shows.
    _onScreenTimer = new QTimer(this);
    // Single shot and restarted on each scroll change, so a burst of scrolling gives one report 30
    // ms after the last step.
    _onScreenTimer->setSingleShot(true);
    _onScreenTimer->setInterval(30);
    connect(_onScreenTimer, &QTimer::timeout, this, &FilesView::_reportOnScreen);
    const auto soon = [this] { _onScreenTimer->start(); };
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, soon);
    connect(_list->verticalScrollBar(), &QScrollBar::rangeChanged, this, soon);
    // A new listing is told at once, before its first lock states are asked for.
    connect(_folderModel, &QAbstractItemModel::modelReset, this,
            [this] { QTimer::singleShot(0, this, &FilesView::_reportOnScreen); });
    return page;
}

// Page 0 is the progress bar, 1 the results and 2 "Sin resultados.", the indices _rebuild chooses
// from.
QWidget* FilesView::_buildSearch() {
    _searchBody = new QStackedWidget(this);
    _searchBody->setObjectName(QStringLiteral("searchView"));
    auto* progressPage = new QWidget(_searchBody);
    auto* progressColumn = new QVBoxLayout(progressPage);
    auto* progress = new QProgressBar(progressPage);
    progress->setObjectName(QStringLiteral("searchProgress"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(200, 6);
    progressColumn->addStretch(1);
    progressColumn->addWidget(progress, 0, Qt::AlignCenter);
    progressColumn->addStretch(1);

    _searchList = new FileListView(_searchBody);
    _searchList->setObjectName(QStringLiteral("searchList"));
    _searchList->setAccessibleName(QStringLiteral("Resultados de búsqueda"));
    _searchList->setModel(_searchModel);
    connect(_searchList->delegate(), &FileListDelegate::actionTriggered, this,
            [this](const QModelIndex& index, FileListModel::Action action) {
                _onAction(*_searchModel, index.row(), int(action));
            });

    auto* none = new QLabel(QStringLiteral("Sin resultados."), _searchBody);
    none->setObjectName(QStringLiteral("searchEmpty"));
    none->setAlignment(Qt::AlignCenter);
    none->setStyleSheet(QStringLiteral("color: %1;").arg(muted().name()));

    _searchBody->addWidget(progressPage);
    _searchBody->addWidget(_searchList);
    _searchBody->addWidget(none);
    return _searchBody;
}

// Keeps the error text for the banner; nullopt brings back the generic text.
void FilesView::setRealtimeError(std::optional<QString> error) {
    _realtimeError = std::move(error);
    _rebuild();
}

// The same value again does nothing, so repeated calls do not rebuild.
void FilesView::setShowingSearch(bool showing) {
    if (showing == _showingSearch)
        return;
    _showingSearch = showing;
    _rebuild();
}

// Both the view and the model change: the model builds folder cards and section titles for the
// grid, and rows for the list.
void FilesView::_setListMode(bool listMode) {
    _listMode = listMode;
    _list->setGridLayout(!listMode);
    _folderModel->setListMode(listMode);
    _rebuild();
}

// Reads only current state, so it gives the same result however many signals call it and in any
// order.
void FilesView::_rebuild() {
    _infoStrip->setVisible(!_context.appState().rootFolder.has_value());

    _title->setText(_showingSearch ? QStringLiteral("Resultados de búsqueda")
                                   : QStringLiteral("Archivos"));
    for (QWidget* w : _folderOnly)
        w->setVisible(!_showingSearch);
    const QString toggleTip =
        _listMode ? QStringLiteral("Vista de cuadrícula") : QStringLiteral("Vista de lista");
    _layoutToggle->setIcon(
        glyphs::icon(_listMode ? Glyph::Grid : Glyph::List, theme::tone(60, 80)));
    _layoutToggle->setToolTip(toggleTip);
    _layoutToggle->setAccessibleName(toggleTip);
    _connected->setVisible(_service.connected());
    _placeHeader();

    // Name and progress are set every time, even while hidden, so they are right when the bar
    // appears.
    _uploadBar->setVisible(_uploads->busy());
    _uploadName->setText(_uploads->currentName());
    _uploadProgress->setValue(_uploads->percent());

    _body->setCurrentIndex(_showingSearch ? 1 : 0);
    _banner->setVisible(!_service.connected());
    _bannerText->setText(_realtimeError ? QStringLiteral("Tiempo real: ") + *_realtimeError
                                        : QStringLiteral("Tiempo real desconectado"));
    _rebuildBreadcrumb();

    // Loading wins over an error and an error over rows; an empty folder gets a different text
    // with a filter set, for example Sin resultados para "foo".
    if (_service.loading()) {
        _listing->setCurrentWidget(_loadingPage);
    } else if (const std::optional<QString>& error = _service.loadError()) {
        _errorText->setText(QStringLiteral("No se pudo abrir la carpeta: %1").arg(*error));
        _listing->setCurrentWidget(_errorPage);
    } else if (_folderModel->rowCount() > 0) {
        _listing->setCurrentWidget(_list);
    } else {
        _empty->setText(_filter.isEmpty()
                            ? QStringLiteral("Esta carpeta está vacía.")
                            : QStringLiteral("Sin resultados para \"%1\".").arg(_filter));
        _listing->setCurrentWidget(_empty);
    }

    // The search page is chosen even while the browser is shown, so switching to search needs no
    // further update.
    if (_service.searching())
        _searchBody->setCurrentIndex(0);
    else
        _searchBody->setCurrentIndex(_searchModel->rowCount() > 0 ? 1 : 2);
}

// Compares the id and name pairs and the top flag with what is shown, so a rename updates the
// crumbs and an unchanged path costs nothing.
void FilesView::_rebuildBreadcrumb() {
    QList<std::pair<qint64, QString>> crumbs;
    for (const RemoteFolder& folder : _service.breadcrumb())
        crumbs.append({folder.id, folder.displayName()});
    const bool atTop = !_service.currentFolderId().has_value();
    if (crumbs == _shownCrumbs && atTop == _shownAtTop)
        return;
    _shownCrumbs = crumbs;
    _shownAtTop = atTop;

    // The buttons stay from one folder to the next (and with them their place in the
    // order of Tab); only the ones a shorter path no longer needs go.
    highlightCrumb(_crumbHome, atTop);
    _crumbHome->setIcon(glyphs::icon(Glyph::Home, atTop ? theme::accent() : muted()));

    // Going from a path of three folders to one removes the last two chevron and button pairs;
    // going from one to three, the loop below makes two.
    while (_crumbs.size() > crumbs.size()) {
        const auto [chevron, button] = _crumbs.takeLast();
        for (QWidget* w : {static_cast<QWidget*>(chevron), static_cast<QWidget*>(button)}) {
            _breadcrumbLayout->removeWidget(w);
            // Gone at once for anyone who looks it up by name; deleted by the loop.
            w->hide();
            w->setObjectName(QString());
            w->deleteLater();
        }
    }
    QWidget* previous = _crumbHome;
    // i equals the number of buttons only past the reused ones, so each new pair is appended in
    // order.
    for (int i = 0; i < crumbs.size(); ++i) {
        if (i == _crumbs.size()) {
            auto* chevron = new QLabel(_breadcrumb);
            chevron->setObjectName(QStringLiteral("breadcrumbChevron"));
            chevron->setPixmap(glyphs::pixmap(Glyph::Chevron, muted(), 14));
            chevron->setFixedHeight(_crumbHome->sizeHint().height());
            _breadcrumbLayout->addWidget(chevron);
            QToolButton* crumb = crumbButton(_breadcrumb, "breadcrumbItem");
            highlightCrumb(crumb, true);
            // The id is read from the property at click time, so a reused button opens the folder
            // it now shows.
            connect(crumb, &QToolButton::clicked, this, [this, crumb] {
                startDetached(_service.loadFolder(crumb->property("folderId").toLongLong()),
                              QStringLiteral("abrir carpeta"));
            });
            _breadcrumbLayout->addWidget(crumb);
            // A widget made now would come last in the window's Tab order.
            QWidget::setTabOrder(previous, crumb);
            _crumbs.append({chevron, crumb});
        }
        // Every crumb, new or reused, gets its text and id here.
        QToolButton* crumb = _crumbs[i].second;
        crumb->setText(crumbs[i].second);
        crumb->setProperty("folderId", crumbs[i].first);
        previous = crumb;
    }
}

// Only rows with a file give a uuid; folders, section titles and rows without a file give an empty
// one and are skipped.
void FilesView::_reportOnScreen() {
    const auto [first, last] = _list->rowsOnScreen();
    const int rows = _folderModel->rowCount();
    const auto uuidOf = [this](int row) {
        const FileRef& file = _folderModel->row(row).file;
        return file ? file->uuid : QString();
    };
    QStringList onScreen;
    for (int row = first; row <= last; ++row)
        if (const QString uuid = uuidOf(row); !uuid.isEmpty())
            onScreen.append(uuid);
    // Nearest first, below before above (a folder is mostly read downwards).
    QStringList nearby;
    // With rows 10 to 14 on screen this takes 15, 9, 16, 8 and so on, stopping at either end of
    // the model.
    for (int step = 1; step <= nearbyRows; ++step) {
        if (last + step < rows)
            if (const QString uuid = uuidOf(last + step); !uuid.isEmpty())
                nearby.append(uuid);
        if (first - step >= 0)
            if (const QString uuid = uuidOf(first - step); !uuid.isEmpty())
                nearby.append(uuid);
    }
    // The service gets both lists on every report, even when they have not changed.
    _service.setFilesOnScreen(std::move(onScreen), std::move(nearby));
}

// Called from _rebuild and on each header resize.
void FilesView::_placeHeader() {
    QWidget* header = _headerControls->parentWidget();
    const int width = header->width();
    // A field wider than the whole header shrinks to it.
    _filterField->setFixedWidth(std::max(100, std::min(_filterWidth, width)));
    // The controls on one line, with the connection state in words.
    int oneLine = _controlsLayout->sizeHint().width();
    // While narrow the word is hidden and left out of the size hint, so its width and the spacing
    // of 6 are added back to judge the single line with the word shown.
    if (_connectedText->isHidden())
        oneLine += _connectedText->sizeHint().width() + 6;
    // With a title of 120, controls of 400 and a header of 530 the sum is 526 and the wide layout
    // holds; at 520 the controls go below.
    const bool wide = _title->sizeHint().width() + 6 + oneLine <= width;
    // Widgets move only when the choice flips.
    if (wide == _headerWide)
        return;
    _headerWide = wide;
    // Narrow, the green dot alone says it (its tooltip in words), and the controls start
    // at the left under the title.
    _connectedText->setVisible(wide);
    _controlsLayout->setAlignRight(wide);
    if (wide) {
        _headerColumn->removeWidget(_headerControls);
        _headerRow->addWidget(_headerControls, 1);
    } else {
        _headerRow->removeWidget(_headerControls);
        _headerColumn->addWidget(_headerControls);
    }
}

// Does nothing in search mode or at the top level.
void FilesView::_openParent() {
    if (_showingSearch || !_service.currentFolderId())
        return;
    const std::vector<RemoteFolder>& crumbs = _service.breadcrumb();
    std::optional<qint64> parent;
    // The parent is the next-to-last crumb; with a single crumb parent stays empty and the top
    // level loads.
    if (crumbs.size() >= 2)
        parent = crumbs[crumbs.size() - 2].id;
    else if (crumbs.empty())
        return; // where the folder in view lies is not known
    startDetached(_service.loadFolder(parent), QStringLiteral("abrir carpeta"));
}

// At the top level it loads the top again; otherwise it loads the last crumb, the folder in view.
void FilesView::_reload() {
    if (!_service.currentFolderId()) {
        startDetached(_service.loadFolder(), QStringLiteral("abrir carpeta"));
        return;
    }
    // With no crumbs the folder in view cannot be named, so nothing loads.
    if (_service.breadcrumb().empty())
        return;
    startDetached(_service.loadFolder(_service.breadcrumb().back().id),
                  QStringLiteral("abrir carpeta"));
}

// Shared by both lists; the index is checked against the model because its rows may have changed
// since the click.
void FilesView::_onAction(const FileListModel& model, int rowIndex, int actionValue) {
    if (rowIndex < 0 || rowIndex >= model.rowCount())
        return;
    using Action = FileListModel::Action;
    using RowKind = FileListModel::RowKind;
    // A copy, since the model's rows can be rebuilt while the dialogs and coroutines below run.
    const FileListModel::Row row = model.row(rowIndex);
    const auto action = Action(actionValue);
    // Every kind but FileRow counts as a folder, so rename, share and delete use folderId for
    // those rows.
    const bool isFolder = row.kind != RowKind::FileRow;
    const qint64 folder = row.folderId;
    const FileRef file = row.file;
    // A plain pointer for the lambdas below, which run after the rename and delete dialogs are
    // answered.
    RealtimeService* service = &_service;
    switch (action) {
    case Action::OpenFolder:
        // A folder from the search results first leaves search mode and clears the search, then
        // opens like any other folder.
        if (row.kind == RowKind::SearchFolder) {
            Q_EMIT searchFolderOpened();
            setShowingSearch(false);
            _service.clearSearch();
        }
        startDetached(_service.loadFolder(folder), QStringLiteral("abrir carpeta"));
        return;
    case Action::Rename:
        if (isFolder)
            _renameDialog(row.title, [service, folder](QString name) {
                return service->renameFolder(folder, name);
            });
        else
            _renameDialog(row.title, [service, file](QString name) {
                return service->renameFile(file, name);
            });
        return;
    case Action::Share:
        // For a folder the id is folderId, for a file the file's own id.
        _openShare(isFolder ? QStringLiteral("folder") : QStringLiteral("file"),
                   isFolder ? folder : file->id, row.title);
        return;
    case Action::Delete: {
        const QString title =
            isFolder ? QStringLiteral("Eliminar carpeta") : QStringLiteral("Eliminar archivo");
        const QString message =
            QStringLiteral("¿Eliminar \"%1\"? Se moverá a la papelera.").arg(row.title);
        // The coroutine checks the QPointer after the dialog, since the view may be gone by then;
        // removal errors reach messageRequested through _reporting.
        auto run = [](QPointer<FilesView> self, QString title, QString message,
                      std::function<QCoro::Task<>()> remove) -> QCoro::Task<> {
            const bool yes = co_await self->_confirm(title, message);
            if (yes && self)
                co_await self->_reporting(remove());
        };
        if (isFolder)
            run(this, title, message, [service, folder] { return service->deleteFolder(folder); });
        else
            run(this, title, message, [service, file] { return service->deleteFile(file); });
        return;
    }
    case Action::Open:
        startDetached(_service.openFile(file), QStringLiteral("abrir archivo"));
        return;
    case Action::Lock:
        startDetached(_service.acquire(file), QStringLiteral("bloqueo"));
        return;
    case Action::Unlock:
        startDetached(_service.release(file), QStringLiteral("bloqueo"));
        return;
    }
}

// Turns any std::exception of the task into a message; the QPointer keeps it from emitting on a
// view destroyed while waiting.
QCoro::Task<> FilesView::_reporting(QCoro::Task<> task) {
    QPointer<FilesView> self(this);
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        if (self)
            Q_EMIT self->messageRequested(errorText(e));
    }
}

QCoro::Task<> FilesView::_newFolderDialog() {
    QPointer<FilesView> self(this);
    const std::optional<QString> name = co_await askName(
        this, QStringLiteral("newFolderDialog"), QStringLiteral("Nueva carpeta"),
        QStringLiteral("Nombre de la carpeta"), QString(), QStringLiteral("Crear"));
    // A cancelled dialog or an empty name creates nothing.
    if (!self || !name || name->isEmpty())
        co_return;
    co_await _reporting(_service.createFolder(*name));
}

QCoro::Task<> FilesView::_renameDialog(QString currentName,
                                       std::function<QCoro::Task<>(QString)> save) {
    QPointer<FilesView> self(this);
    const std::optional<QString> name =
        co_await askName(this, QStringLiteral("renameDialog"), QStringLiteral("Renombrar"),
                         QStringLiteral("Nombre"), currentName, QStringLiteral("Guardar"));
    // An unchanged name saves nothing, as does a cancelled or empty one.
    if (!self || !name || name->isEmpty() || *name == currentName)
        co_return;
    co_await _reporting(save(*name));
}

QCoro::Task<bool> FilesView::_confirm(QString title, QString message) {
    co_return co_await confirmDelete(this, title, message);
}

QCoro::Task<> FilesView::_pickAndUpload() {
    QPointer<FilesView> self(this);
    // One file from the host's picker, queued the same way as a drop.
    const std::optional<QString> path = co_await _context.host().chooseFile();
    if (!self || !path)
        co_return;
    _uploads->enqueue({*path});
}

QCoro::Task<> FilesView::_openShare(QString resourceType, qint64 resourceId, QString resourceName) {
    // Without an API client no dialog opens.
    const std::shared_ptr<ApiClient> api = _context.appState().api;
    if (!api)
        co_return;
    auto* dialog = new ShareDialog(api, resourceType, resourceId, resourceName, this);
    connect(dialog, &ShareDialog::snackRequested, this, &FilesView::messageRequested);
    co_await showDialog(dialog);
}

// Accepted only outside search and with at least one local file, so any other drag shows as
// refused.
void FilesView::dragEnterEvent(QDragEnterEvent* event) {
    if (!_showingSearch && !localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void FilesView::dragMoveEvent(QDragMoveEvent* event) {
    if (!_showingSearch && !localFiles(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void FilesView::dropEvent(QDropEvent* event) {
    const QStringList paths = localFiles(event->mimeData());
    if (_showingSearch || paths.isEmpty())
        return;
    // Non-local URLs were already left out by localFiles; all local paths go to the queue
    // together.
    event->acceptProposedAction();
    _uploads->enqueue(paths);
}

// After _placeHeader a header resize still goes on to QWidget, while drag events on the list's
// viewport are consumed here.
bool FilesView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _headerControls->parentWidget() && event->type() == QEvent::Resize)
        _placeHeader();
    // The list handles drags itself for moving its own items: files from outside are
    // taken here instead.
    if (watched == _list->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
            dragEnterEvent(static_cast<QDragEnterEvent*>(event));
            return true;
        case QEvent::DragMove:
            dragMoveEvent(static_cast<QDragMoveEvent*>(event));
            return true;
        case QEvent::Drop:
            dropEvent(static_cast<QDropEvent*>(event));
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace ondrel
