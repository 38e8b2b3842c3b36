/*
 * Builds the signed-in main screen: a fixed-width sidebar (logo, search across the account, two
 * navigation buttons, and the user card at its foot) beside a stacked area that shows either the
 * file browser or the scrollable sync view. Requests from the two views are answered by coroutines
 * started with startDetached, and each coroutine holds a QPointer to the page so it stops when the
 * page is gone during an await. Changes to the app state, the sync state and the realtime service
 * all go through one Coalescer to _refresh, which redraws the user card and the sync indicator and
 * queues new notifications. The engine and the realtime connection start once, when the page is
 * first shown or when the window stays hidden. A failed realtime connection is retried after a
 * delay that grows each time.
 */
#include "ui/home_page.h"

#include "api/errors.h"
#include "app_context.h"
#include "app_state.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/system_commands.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_engine.h"
#include "ui/activity_model.h"
#include "ui/coalescer.h"
#include "ui/dialogs.h"
#include "ui/files_view.h"
#include "ui/folder_choice_dialog.h"
#include "ui/icons.h"
#include "ui/progress_circle.h"
#include "ui/sync_view.h"
#include "ui/theme.h"
#include "ui/toast_queue.h"

#include <QAction>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ondrel {

namespace {

using namespace std::chrono_literals;

// The accent marks the selected navigation item and the sync indicator; the muted colour tints
// icons that are not selected.
const QColor kAccent(0x25, 0x63, 0xEB);
const QColor kMuted(0x47, 0x55, 0x69);

// A one-line label that cuts its text with "…" when it is too long for its width; text()
// keeps the whole text.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;
    // A minimum width of zero lets the layout make the label narrower than its text. Without it, a
    // long name would push against the fixed sidebar width instead of being cut.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    // This draws the text itself, so the elision follows the current contents width. A name wider
    // than the area ends in "…", while text() and the tooltip keep the whole name.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        painter.drawText(area, int(Qt::AlignLeft | Qt::AlignVCenter),
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// The stylesheet colour is what sets the colour of the line that the frame draws.
QFrame* divider(QFrame::Shape shape, QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setStyleSheet(QStringLiteral("color: #E2E8F0;"));
    return line;
}

// The first character in upper case, or "?" for a missing or empty name.
QString initialOf(const std::optional<QString>& name) {
    if (!name || name->isEmpty())
        return QStringLiteral("?");
    // A character outside the Basic Multilingual Plane takes two UTF-16 units, so both units are
    // taken; with left(1) the high surrogate alone would be cut off and upper-cased. For example,
    // "𝒜na" gives a length of 2.
    const int length = name->at(0).isHighSurrogate() && name->size() > 1 ? 2 : 1;
    return name->left(length).toUpper();
}

} // namespace

HomePage::HomePage(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("homePage"));
    _activity = new ActivityModel(this);

    // Tab follows the order in which the widgets are made: the sidebar's search and
    // navigation, then the content area, then the user card at the sidebar's foot.
    QWidget* sidebar = _sidebar();
    _files = new FilesView(_context, this);
    _syncView = new SyncView(_context, _activity, this);
    auto* syncScroll = new QScrollArea(this);
    syncScroll->setObjectName(QStringLiteral("syncScroll"));
    syncScroll->setWidgetResizable(true);
    syncScroll->setFrameShape(QFrame::NoFrame);
    syncScroll->setWidget(_syncView);
    _content = new QStackedWidget(this);
    _content->setObjectName(QStringLiteral("content"));
    _content->addWidget(_files);
    _content->addWidget(syncScroll);
    // The user card is added only after the content widgets exist, so that it comes last in the
    // tab order. The cast depends on _sidebar() having given the bar a QVBoxLayout.
    static_cast<QVBoxLayout*>(sidebar->layout())->addLayout(_userCard(sidebar));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sidebar);
    layout->addWidget(divider(QFrame::VLine, this));
    // The sidebar is fixed at 230 pixels and the divider is thin, so the stretch factor of 1 gives
    // all the remaining width to the content.
    layout->addWidget(_content, 1);

    _toasts = new ToastQueue(this);
    // What the sign-in had to tell (a keychain that could not be used, say), now and later.
    auto showNotices = [this] {
        for (const QString& notice : _context.appState().takeNotices())
            _toasts->enqueue(notice);
    };
    // The connection covers notices that arrive later; the zero-delay call below handles those
    // already waiting once the event loop runs.
    connect(&_context.appState(), &AppState::noticesChanged, this, showNotices);
    QTimer::singleShot(0, this, showNotices);

    // Opens the sync screen, at navigation index 1.
    connect(_files, &FilesView::configureRequested, this, [this] { _setNavIndex(1); });
    connect(_files, &FilesView::reconnectRequested, this,
            [this] { startDetached(_setupRealtime(), QStringLiteral("realtime")); });
    connect(_files, &FilesView::messageRequested, _toasts, &ToastQueue::enqueue);
    connect(_files, &FilesView::searchFolderOpened, this, [this] {
        // Emptying the field runs the search with the empty text: it is cleared.
        const QSignalBlocker blocker(_searchField);
        _searchField->clear();
        _runGlobalSearch(QString());
    });
    connect(_syncView, &SyncView::pickFolderRequested, this,
            [this] { startDetached(_pickFolder(), QStringLiteral("elegir carpeta")); });
    connect(_syncView, &SyncView::openFolderRequested, this, &HomePage::_openFolder);
    connect(_syncView, &SyncView::messageRequested, _toasts, &ToastQueue::enqueue);
    connect(_syncView, &SyncView::pauseRequested, this, &HomePage::_pauseSync);
    connect(_syncView, &SyncView::resumeRequested, this, &HomePage::_resumeSync);
    connect(_syncView, &SyncView::keepSyncingToggled, this, [this](bool on) {
        startDetached(_context.appState().setKeepSyncingOnClose(on),
                      QStringLiteral("preferencias"));
    });
    connect(_syncView, &SyncView::ignoreRequested, this,
            [this] { startDetached(_editIgnore(), QStringLiteral("archivos ignorados")); });
    connect(_syncView, &SyncView::chooseFoldersRequested, this,
            [this] { startDetached(_chooseFolders(), QStringLiteral("elegir carpetas")); });
    // Each path is added to the selection one at a time; without a session, the request is
    // dropped.
    connect(_syncView, &SyncView::includeOutsideRequested, this, [this](const QStringList& paths) {
        if (AccountSession* session = _context.session()) {
            for (const QString& rel : paths)
                session->includeInSelection(rel);
        }
    });
    connect(_syncView, &SyncView::bandwidthRequested, this,
            [this] { startDetached(_editBandwidth(), QStringLiteral("límites de velocidad")); });
    connect(_syncView, &SyncView::confirmDeletionsRequested, this, [this] {
        // With no running engine, the request is ignored.
        if (SyncEngine* engine = this->engine())
            startDetached(engine->confirmDeletions(), QStringLiteral("sync"));
    });
    connect(_syncView, &SyncView::restoreDeletionsRequested, this, [this] {
        if (SyncEngine* engine = this->engine())
            startDetached(engine->restoreDeletions(), QStringLiteral("sync"));
    });
    // These connections are made only to the session that exists while the page is being built.
    if (AccountSession* session = _context.session()) {
        connect(session, &AccountSession::activity, _activity, &ActivityModel::add);
        connect(session, &AccountSession::activity, this, &HomePage::syncActivity);
        connect(session, &AccountSession::progress, _syncView, &SyncView::showProgress);
    }
    // A retry needs a chosen local folder; without one, the request does nothing.
    connect(_syncView, &SyncView::retryRequested, this, [this] {
        if (_context.appState().rootFolder)
            startDetached(_startEngine(), QStringLiteral("sync"));
    });

    // The timer fires once. Its interval is set anew each time _setupRealtime starts it, from the
    // current backoff.
    _realtimeRetry = new QTimer(this);
    _realtimeRetry->setSingleShot(true);
    connect(_realtimeRetry, &QTimer::timeout, this,
            [this] { startDetached(_setupRealtime(), QStringLiteral("realtime")); });

    // All three shared objects request a refresh through this coalescer instead of calling
    // _refresh directly, so a burst of changes does not redraw the sidebar once per signal.
    _coalescer = new Coalescer(
        50ms, [this] { _refresh(); }, this);
    connect(&_context.appState(), &AppState::changed, _coalescer, &Coalescer::request);
    connect(&_context.syncState(), &SyncState::changed, _coalescer, &Coalescer::request);
    connect(&_context.realtimeService(), &RealtimeService::changed, _coalescer,
            &Coalescer::request);
    // The first selection also gives the navigation icons their first tint. The direct _refresh
    // fills the user card before the first paint, without waiting for the coalescer.
    _setNavIndex(0);
    _refresh();
    // A window that stays hidden (a start at session login) syncs all the same.
    QTimer::singleShot(0, this, [this] {
        // When the window is shown, showEvent has already called _open, and the _opened guard
        // makes this call do nothing.
        if (!window()->isVisible())
            _open();
    });
}

HomePage::~HomePage() = default;

SyncEngine* HomePage::engine() const {
    const AccountSession* session = _context.session();
    // Returns null when there is no session or when the session has no engine yet. Callers check
    // for null before using the result.
    return session ? session->engine() : nullptr;
}

QWidget* HomePage::_sidebar() {
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("sidebar"));
    bar->setFixedWidth(230);
    bar->setStyleSheet(QStringLiteral("QFrame#sidebar { background: #F8FAFC; }"));

    auto* logo = new QLabel(bar);
    logo->setObjectName(QStringLiteral("homeLogo"));
    // The logo is scaled to 44 logical pixels times the screen ratio and then marked with that
    // ratio. For example, at ratio 2 it is 88 device pixels tall but still takes 44 pixels of
    // layout.
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap = QPixmap(QStringLiteral(":/assets/logo.png"))
                         .scaledToHeight(qRound(44 * ratio), Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(ratio);
    logo->setPixmap(pixmap);
    logo->setAlignment(Qt::AlignCenter);

    auto* title = new QLabel(QStringLiteral("Ondrel Cloud"), bar);
    title->setObjectName(QStringLiteral("homeTitle"));
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setPixelSize(17);
    bold.setBold(true);
    title->setFont(bold);

    _searchField = new QLineEdit(bar);
    _searchField->setObjectName(QStringLiteral("globalSearchField"));
    _searchField->setPlaceholderText(QStringLiteral("Buscar en todo…"));
    _searchField->setAccessibleName(QStringLiteral("Buscar en todo"));
    // addAction returns the new action; giving it the text "Buscar" names the leading search icon.
    _searchField
        ->addAction(icons::tinted(QStringLiteral("search"), kMuted), QLineEdit::LeadingPosition)
        ->setText(QStringLiteral("Buscar"));
    // The clear action is made here but not yet added to the field. _runGlobalSearch adds or
    // removes it as results appear and go away.
    _clearSearch = new QAction(icons::tinted(QStringLiteral("close"), kMuted),
                               QStringLiteral("Borrar búsqueda"), _searchField);
    _clearSearch->setObjectName(QStringLiteral("clearSearchAction"));
    _clearSearch->setToolTip(QStringLiteral("Borrar búsqueda"));
    connect(_clearSearch, &QAction::triggered, this, [this] {
        const QSignalBlocker blocker(_searchField);
        _searchField->clear();
        _runGlobalSearch(QString());
    });
    // Every change of the text runs a search, or clears it once the text is only blanks.
    connect(_searchField, &QLineEdit::textChanged, this, &HomePage::_runGlobalSearch);

    // The indicator has no parent at this point; _navItem reparents it into the sync button.
    _syncIndicator = new ProgressCircle(kAccent, 14);
    _syncIndicator->setObjectName(QStringLiteral("syncIndicator"));
    _syncIndicator->setAccessibleName(QStringLiteral("Sincronizando"));
    _syncIndicator->hide();
    _navItem(0, QStringLiteral("folder"), QStringLiteral("Archivos"));
    // _navItem stores each button in _navButtons, which is why both calls come before the layout
    // below uses _navButtons[0] and [1].
    _navItem(1, QStringLiteral("sync"), QStringLiteral("Sincronización"), _syncIndicator);

    auto* layout = new QVBoxLayout(bar);
    layout->setContentsMargins(14, 20, 14, 14);
    layout->setSpacing(8);
    layout->addWidget(logo);
    layout->addWidget(title);
    layout->addSpacing(6);
    layout->addWidget(divider(QFrame::HLine, bar));
    layout->addSpacing(6);
    layout->addWidget(_searchField);
    layout->addSpacing(6);
    layout->addWidget(_navButtons[0]);
    layout->addWidget(_navButtons[1]);
    layout->addStretch(1);
    layout->addWidget(divider(QFrame::HLine, bar));
    return bar;
}

QLayout* HomePage::_userCard(QWidget* bar) {
    _avatar = new QLabel(bar);
    _avatar->setObjectName(QStringLiteral("userAvatar"));
    _avatar->setFixedSize(36, 36);
    _avatar->setAlignment(Qt::AlignCenter);
    _avatar->setStyleSheet(QStringLiteral("background: #2563EB; color: white; border-radius: 18px; "
                                          "font-weight: bold; font-size: 15px;"));
    _userName = new ElidedLabel(bar);
    _userName->setObjectName(QStringLiteral("homeUserName"));
    QFont nameFont = _userName->font();
    nameFont.setWeight(QFont::DemiBold);
    _userName->setFont(nameFont);
    _companyName = new ElidedLabel(bar);
    _companyName->setObjectName(QStringLiteral("homeCompanyName"));
    _companyName->setStyleSheet(QStringLiteral("color: #64748B;"));
    QFont small = _companyName->font();
    small.setPixelSize(11);
    _companyName->setFont(small);

    auto* logout = new QPushButton(bar);
    logout->setObjectName(QStringLiteral("logoutButton"));
    logout->setIcon(theme::icon(QStringLiteral("system-log-out"), QStringLiteral("log-out")));
    logout->setToolTip(QStringLiteral("Cerrar sesión"));
    logout->setAccessibleName(QStringLiteral("Cerrar sesión"));
    logout->setFlat(true);
    logout->setCursor(Qt::PointingHandCursor);
    logout->setFixedSize(32, 32);
    connect(logout, &QPushButton::clicked, this, &HomePage::_logout);

    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    names->addWidget(_userName);
    names->addWidget(_companyName);
    auto* userRow = new QHBoxLayout;
    userRow->setSpacing(10);
    userRow->addWidget(_avatar);
    userRow->addLayout(names, 1);
    userRow->addWidget(logout);

    return userRow;
}

QPushButton* HomePage::_navItem(int index, const QString& icon, const QString& label,
                                QWidget* trailing) {
    auto* item = new QPushButton(label, this);
    item->setObjectName(index == 0 ? QStringLiteral("navFiles") : QStringLiteral("navSync"));
    item->setCursor(Qt::PointingHandCursor);
    item->setMinimumHeight(38);
    item->setIconSize(QSize(18, 18));
    // The [selected="true"] rule is driven by the dynamic property that _setNavIndex sets.
    item->setStyleSheet(QStringLiteral(
        "QPushButton { text-align: left; padding: 6px 10px; border: none; border-radius: 8px; "
        "color: #334155; background: transparent; }"
        "QPushButton:hover { background: #EEF2F7; }"
        "QPushButton[selected=\"true\"] { background: rgba(37, 99, 235, 0.12); color: #2563EB; "
        "font-weight: 600; }"));
    // The icon name is stored on the button so that _setNavIndex can tint the icon again when the
    // selection moves.
    item->setProperty("iconName", icon);
    if (trailing) {
        // The trailing widget sits inside the button, pushed to the right by the stretch, 10
        // pixels from its right edge.
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(0, 0, 10, 0);
        row->addStretch(1);
        trailing->setParent(item);
        row->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    connect(item, &QPushButton::clicked, this, [this, index] { _setNavIndex(index); });
    _navButtons[index] = item;
    return item;
}

void HomePage::_setNavIndex(int index) {
    _navIndex = index;
    for (int i = 0; i < 2; ++i) {
        QPushButton* item = _navButtons[i];
        // A plain button for a screen reader (a checkable one reads as a check box); the
        // selection shows through the style.
        item->setProperty("selected", i == index);
        // Style sheets do not re-match a property selector when the property changes. Unpolishing
        // and polishing again is what makes the new "selected" value take effect.
        item->style()->unpolish(item);
        item->style()->polish(item);
        item->setIcon(
            icons::tinted(item->property("iconName").toString(), i == index ? kAccent : kMuted));
    }
    // Index 0 shows the file browser; any other index shows the sync scroll area.
    _content->setCurrentIndex(index == 0 ? 0 : 1);
}

void HomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Every show reaches _open, but the _opened flag lets only the first one start anything.
    _open();
}

void HomePage::_open() {
    // Both the first show and the start with a hidden window lead here, so the flag keeps the
    // engine and the realtime setup from starting twice.
    if (_opened)
        return;
    _opened = true;
    // After the first frame: neither waits for the other.
    QTimer::singleShot(0, this, [this] {
        startDetached(_setupEngine(), QStringLiteral("sync"));
        startDetached(_setupRealtime(), QStringLiteral("realtime"));
    });
}

// Brings the sidebar up to date with the three shared objects and shows new notifications.
void HomePage::_refresh() {
    _showNotifications();
    const AppState& app = _context.appState();
    const std::optional<QString> name = app.userName();
    _avatar->setText(initialOf(name));
    // With no user name, a dash is shown. The tooltip repeats the full text, since the label may
    // cut it.
    _userName->setText(name.value_or(QStringLiteral("—")));
    _userName->setToolTip(_userName->text());
    _companyName->setText(app.companyName().value_or(QString()));
    // The company line is hidden when the company name is empty, so it takes no room in the card.
    _companyName->setVisible(!_companyName->text().isEmpty());
    const SyncStatus status = _context.syncState().status;
    // The indicator is visible only while the status is syncing or connecting.
    _syncIndicator->setVisible(status == SyncStatus::syncing || status == SyncStatus::connecting);
}

void HomePage::_showNotifications() {
    const QStringList all = _context.realtimeService().notifications();
    const int n = int(all.size());
    // _shownNotifications counts how many entries of the service's list have already been queued.
    // Only newer entries are shown: if the list grows from 3 to 5, entries 3 and 4 are queued. If
    // the list has shrunk, nothing is queued and the count stays as it was.
    if (_shownNotifications >= n)
        return;
    for (int i = _shownNotifications; i < n; ++i) {
        const QString text = all.at(i);
        // After the current frame, and only while this window is still shown.
        QTimer::singleShot(0, this, [this, text] { _toasts->enqueue(text); });
    }
    _shownNotifications = n;
}

void HomePage::_runGlobalSearch(const QString& text) {
    RealtimeService& service = _context.realtimeService();
    // Text that is only blanks counts as empty, so "  " clears the search instead of searching.
    if (!text.trimmed().isEmpty()) {
        _showingSearch = true;
        startDetached(service.search(text), QStringLiteral("búsqueda"));
    } else {
        _showingSearch = false;
        service.clearSearch();
    }
    // The clear button is there only while results are shown.
    if (_showingSearch != _searchField->actions().contains(_clearSearch)) {
        if (_showingSearch)
            _searchField->addAction(_clearSearch, QLineEdit::TrailingPosition);
        else
            _searchField->removeAction(_clearSearch);
    }
    _files->setShowingSearch(_showingSearch);
}

QCoro::Task<> HomePage::_setupEngine() {
    const AppState& app = _context.appState();
    // A folder chosen before the first frame has started an engine already.
    if (!app.rootFolder || !app.api || _syncStarted)
        co_return;
    auto start = _startEngine();
    co_await std::move(start);
}

QCoro::Task<> HomePage::_setupRealtime() {
    // After any co_await the page may have been destroyed. The QPointer is checked before members
    // are touched again.
    QPointer<HomePage> self(this);
    const AppState& app = _context.appState();
    const std::shared_ptr<ApiClient> api = app.api;
    if (!api)
        co_return;
    // A new attempt cancels any pending retry and clears the previous error from the file view.
    _realtimeRetry->stop();
    _realtimeError.reset();
    _files->setRealtimeError(std::nullopt);
    RealtimeService& service = _context.realtimeService();
    try {
        // A missing user id is passed as 0.
        auto connecting = service.connect(api, app.userId().value_or(0));
        co_await std::move(connecting);
        if (!self)
            co_return;
        // A successful connection resets the backoff, so the next failure waits only the first
        // delay again.
        _realtimeBackoff = std::chrono::milliseconds(0);
        // The folder in view stays in view (the top level at the first connection).
        auto loading = service.loadFolder(service.currentFolderId());
        co_await std::move(loading);
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        _realtimeError = errorText(e);
        _files->setRealtimeError(_realtimeError);
        // A retry is scheduled only when the service is not connected. A failure in loadFolder
        // after a successful connection shows the error but does not try to connect again.
        if (!service.connected()) {
            const ReverbTiming& timing = service.timing().reverb;
            // The first failure waits firstRetryDelay, and each later failure doubles the wait up
            // to maxRetryDelay. For example, with 1 s and 30 s the waits are 1, 2, 4, 8, 16, 30,
            // 30 seconds.
            _realtimeBackoff = _realtimeBackoff.count() == 0
                                   ? timing.firstRetryDelay
                                   : std::min(_realtimeBackoff * 2, timing.maxRetryDelay);
            _realtimeRetry->start(_realtimeBackoff);
        }
    }
}

QCoro::Task<> HomePage::_pickFolder() {
    QPointer<HomePage> self(this);
    // The context is copied as a reference into the coroutine frame, so the code after each await
    // reaches it without going through this.
    AppContext& context = _context;
    auto choosing = context.host().chooseFolder();
    const std::optional<QString> folder = co_await std::move(choosing);
    // A cancelled dialog gives no folder, and nothing changes.
    if (!folder || !self)
        co_return;
    // The folder is stored before the engine starts, because _startEngine reads rootFolder from
    // the app state.
    auto storing = context.appState().setRootFolder(*folder);
    co_await std::move(storing);
    if (!self)
        co_return;
    auto starting = _startEngine();
    co_await std::move(starting);
}

QCoro::Task<> HomePage::_editIgnore() {
    QPointer<HomePage> self(this);
    AppContext& context = _context;
    const AppState& app = context.appState();
    // The dialog starts from the current defaults flag, patterns and report setting; cancelling it
    // keeps all three as they are.
    auto asking = askIgnore(
        window(), IgnoreChoice{app.ignoreDefaults, app.ignorePatterns, app.reportIgnored});
    const std::optional<IgnoreChoice> chosen = co_await std::move(asking);
    if (!chosen || !self)
        co_return;
    auto keeping = context.setIgnore(chosen->defaults, chosen->patterns, chosen->report);
    co_await std::move(keeping);
}

QCoro::Task<> HomePage::_chooseFolders() {
    QPointer<HomePage> self(this);
    AccountSession* session = _context.session();
    SyncEngine* running = engine();
    // Choosing folders needs a running engine, since the current selection is read from it.
    if (!session || !running) {
        _toasts->enqueue(QStringLiteral("Elige primero la carpeta local que se sincroniza."));
        co_return;
    }
    // The selection is copied before any await, so it stays the same even if the engine stops
    // meanwhile.
    const sync::SyncSelection current = running->selection();
    const std::shared_ptr<ApiClient> api = session->api();
    std::vector<RemoteFolder> tree;
    try {
        auto loading = api->folderTree();
        tree = co_await std::move(loading);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("elegir carpetas: %1").arg(errorText(e)));
        if (self)
            _toasts->enqueue(
                QStringLiteral("No se pudo leer la lista de carpetas: %1").arg(errorText(e)));
        co_return;
    }
    if (!self)
        co_return;
    auto asking = askFolderChoice(window(), std::move(tree), current);
    const std::optional<sync::SyncSelection> chosen = co_await std::move(asking);
    if (!chosen || !self)
        co_return;
    // The session is looked up again after the dialog, because it may have changed or ended while
    // the dialog was open. With no session, the choice is dropped.
    if (AccountSession* now = _context.session())
        now->setSelection(*chosen);
}

QCoro::Task<> HomePage::_editBandwidth() {
    QPointer<HomePage> self(this);
    AppContext& context = _context;
    const AppState& app = context.appState();
    // The dialog starts from the current upload and download limits in KB/s.
    auto asking =
        askBandwidth(window(), BandwidthChoice{app.uploadLimitKBps, app.downloadLimitKBps});
    const std::optional<BandwidthChoice> chosen = co_await std::move(asking);
    if (!chosen || !self)
        co_return;
    auto keeping = context.setBandwidthLimits(chosen->uploadKBps, chosen->downloadKBps);
    co_await std::move(keeping);
}

// The session lets the engine there is go, waits for it (its manifest saved), then starts
// one for the chosen folder; of several starts asked for at once, the latest wins.
QCoro::Task<> HomePage::_startEngine() {
    const AppState& app = _context.appState();
    AccountSession* session = _context.session();
    if (!session || !app.rootFolder)
        co_return;
    // The flag is set before the await, so a _setupEngine that runs while the start is still
    // pending does not start a second engine.
    _syncStarted = true;
    auto starting = session->startSync(*app.rootFolder);
    co_await std::move(starting);
}

void HomePage::_pauseSync() {
    if (SyncEngine* engine = this->engine())
        startDetached(engine->pause(), QStringLiteral("sync"));
}

void HomePage::_resumeSync() {
    if (SyncEngine* engine = this->engine())
        startDetached(engine->resume(), QStringLiteral("sync"));
}

void HomePage::_openFolder() {
    // With no local folder chosen, there is nothing to open.
    if (const auto& root = _context.appState().rootFolder)
        startDetached(_openInFileManager(QPointer<ToastQueue>(_toasts), *root),
                      QStringLiteral("abrir carpeta"));
}

QCoro::Task<> HomePage::_openInFileManager(QPointer<ToastQueue> toasts, QString path) {
    auto opening = platform::openWithDefaultApp(path);
    const bool opened = co_await std::move(opening);
    // A failed open shows a toast naming the folder, provided the queue still exists.
    if (!opened && toasts)
        toasts->enqueue(QStringLiteral("No se pudo abrir la carpeta \"%1\"").arg(path));
}

void HomePage::_logout() {
    // A store that refused the removal leaves the state signed out in memory all the same:
    // nothing for this screen to show, and the log says why.
    startDetached(_context.appState().logout(), QStringLiteral("cerrar sesión"));
}

} // namespace ondrel
