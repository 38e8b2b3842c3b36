/*
 * Builds the tray menu and the click handling, then keeps the icon, the tooltip and the menu's
 * actions in step with the context's sync state and app state. Changes from both states reach
 * _refresh through one Coalescer built with a 200 ms interval, and _refresh also runs once in the
 * constructor before the icon is shown. _refresh redraws the icon and the pause/resume action only
 * when the status differs from the one last shown, but checks the tooltip and the folder action on
 * every call. The pause/resume handler reads that last-shown status, not the live one.
 */
#include "ui/tray_icon.h"

#include "app_context.h"
#include "app_state.h"
#include "ui/coalescer.h"
#include "ui/icons.h"
#include "ui/status_look.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace ondrel {

namespace {

using namespace std::chrono_literals;

// These two texts are kept as constants because _refresh swaps the one action's text between them
// according to the status.
const QString kPause = QStringLiteral("Pausar sincronización");
const QString kResume = QStringLiteral("Reanudar sincronización");

// Adds an entry at the end of the menu and gives it an object name, so the action can be found
// with findChild whatever its visible text.
QAction* addAction(QMenu* menu, const char* name, const QString& text) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

} // namespace

TrayIcon::TrayIcon(AppContext& context, QObject* parent) : QObject(parent), _context(context) {
    // The menu has no parent widget: the tray shows it on its own.
    _menu = new QMenu;
    _menu->setObjectName(QStringLiteral("trayMenu"));
    connect(addAction(_menu, "trayOpenAction", QStringLiteral("Abrir Ondrel Cloud")),
            &QAction::triggered, this, &TrayIcon::openRequested);
    _openFolder = addAction(_menu, "trayOpenFolderAction", QStringLiteral("Abrir carpeta"));
    connect(_openFolder, &QAction::triggered, this, &TrayIcon::openFolderRequested);
    _menu->addSeparator();
    // The action starts with the pause text; the _refresh call at the end of the constructor sets
    // its real text and enabled state.
    _pauseResume = addAction(_menu, "trayPauseResumeAction", kPause);
    connect(_pauseResume, &QAction::triggered, this, &TrayIcon::_onPauseResume);
    _menu->addSeparator();
    connect(addAction(_menu, "trayLogoutAction", QStringLiteral("Cerrar sesión")),
            &QAction::triggered, this, &TrayIcon::logoutRequested);
    connect(addAction(_menu, "trayQuitAction", QStringLiteral("Salir")), &QAction::triggered, this,
            &TrayIcon::quitRequested);

    // The icon is a child of this object and goes with it; the menu has no Qt parent, which is why
    // the destructor deletes it.
    _icon = new QSystemTrayIcon(this);
    _icon->setObjectName(QStringLiteral("trayIcon"));
    _icon->setContextMenu(_menu);
    // A plain click opens the window; the menu stays on the context click.
    connect(_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Other reasons, such as Context, emit nothing, so the context menu set above is
                // left to show on its own.
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                    Q_EMIT openRequested();
            });

    // The sync state changes thousands of times a minute while files move.
    _coalescer = new Coalescer(
        200ms, [this] { _refresh(); }, this);
    // Both sources go to the same coalescer rather than straight to _refresh.
    connect(&_context.syncState(), &SyncState::changed, _coalescer, &Coalescer::request);
    connect(&_context.appState(), &AppState::changed, _coalescer, &Coalescer::request);
    // On this first call _anyShown is false, so the icon and the action are set even when the
    // status equals the default disconnected value held in _shownStatus.
    _refresh();
    _icon->show();
}

// Hides the icon first, then deletes the parentless menu that the icon uses as its context menu.
TrayIcon::~TrayIcon() {
    _icon->hide();
    delete _menu;
}

void TrayIcon::showMessage(const QString& title, const QString& body) {
    _icon->showMessage(title, body, QSystemTrayIcon::Information);
}

void TrayIcon::_refresh() {
    const SyncState& state = _context.syncState();
    // After the first pass, the icon and the action are rebuilt only on a change of status;
    // message changes alone skip this block.
    if (!_anyShown || state.status != _shownStatus) {
        _anyShown = true;
        _shownStatus = state.status;
        const StatusLook look = statusLook(state.status);
        _icon->setIcon(icons::tinted(look.icon, look.colour));
        // As the sync screen's button: pause while work goes on, resume while paused.
        const StatusAction action = statusAction(state.status);
        _pauseResume->setText(action == StatusAction::resume ? kResume : kPause);
        // Statuses whose action is neither pause nor resume leave the item disabled, still showing
        // the pause text.
        _pauseResume->setEnabled(action == StatusAction::pause || action == StatusAction::resume);
    }
    // The tooltip is the status label, followed by the message on a second line when there is one:
    // label L and message M give "L\nM".
    QString tip = SyncState::label(state.status);
    if (!state.message.isEmpty())
        tip += QLatin1Char('\n') + state.message;
    // Compared first, so a refresh that changes nothing does not set the same tip again.
    if (_icon->toolTip() != tip)
        _icon->setToolTip(tip);
    // Open folder is enabled only while the app state holds a root folder.
    _openFolder->setEnabled(_context.appState().rootFolder.has_value());
}

// The action does what its text says: the state shown, not one that came since.
void TrayIcon::_onPauseResume() {
    // Any other action emits nothing, which matches the disabled menu item.
    const StatusAction action = statusAction(_shownStatus);
    if (action == StatusAction::pause)
        Q_EMIT pauseRequested();
    else if (action == StatusAction::resume)
        Q_EMIT resumeRequested();
}

} // namespace ondrel
