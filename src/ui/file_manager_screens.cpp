/*
 * Turns the file manager bridge's signals into actions on the main window: a link is copied and
 * announced, the window comes forward on the files or sync page, or the share dialog opens. Each
 * handler is connected with the shell as context, so the connections end with the shell. Messages
 * only show while the current page is a HomePage.
 */
#include "ui/file_manager_screens.h"

#include "app_context.h"
#include "file_manager/file_manager_bridge.h"
#include "platform/coroutines.h"
#include "ui/dialogs.h"
#include "ui/home_page.h"
#include "ui/ondrel_cloud_app.h"
#include "ui/share_dialog.h"
#include "ui/toast_queue.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace ondrel {

namespace {
// Navigation indices handed to HomePage::_setNavIndex for the files page and the sync page.
constexpr int kFilesPage = 0;
constexpr int kSyncPage = 1;

// Null when the shell shows any other page, so callers drop the request.
HomePage* homeOf(OndrelCloudApp& shell) {
    return qobject_cast<HomePage*>(shell.currentPage());
}

void raise(OndrelCloudApp& shell) {
    QWidget* top = shell.window();
    top->show();
    // Only the minimized bit is cleared, so a maximized or full-screen window keeps that state.
    top->setWindowState((top->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    top->raise();
    top->activateWindow();
}

void say(OndrelCloudApp& shell, const QString& text) {
    if (HomePage* home = homeOf(shell))
        home->toasts()->enqueue(text);
}

// The dialog is parented to the home page, and its messages join that page's toast queue.
QCoro::Task<> share(QPointer<HomePage> home, std::shared_ptr<ApiClient> api, QString type,
                    qint64 id, QString name) {
    auto* dialog = new ShareDialog(std::move(api), std::move(type), id, std::move(name), home);
    QObject::connect(dialog, &ShareDialog::snackRequested, home->toasts(), &ToastQueue::enqueue);
    auto showing = showDialog(dialog);
    co_await std::move(showing);
}
} // namespace

void connectFileManagerScreens(FileManagerBridge& bridge, OndrelCloudApp& shell,
                               AppContext& context) {
    QPointer<OndrelCloudApp> app(&shell);
    QObject::connect(&bridge, &FileManagerBridge::linkReady, &shell, [app](const QString& url) {
        QGuiApplication::clipboard()->setText(url);
        say(*app, QStringLiteral("Enlace copiado"));
    });
    QObject::connect(&bridge, &FileManagerBridge::notified, &shell,
                     [app](const QString& text) { say(*app, text); });
    QObject::connect(&bridge, &FileManagerBridge::browserRequested, &shell, [app] {
        raise(*app);
        if (HomePage* home = homeOf(*app))
            home->_setNavIndex(kFilesPage);
    });
    QObject::connect(&bridge, &FileManagerBridge::activityRequested, &shell, [app] {
        raise(*app);
        if (HomePage* home = homeOf(*app))
            home->_setNavIndex(kSyncPage);
    });
    QObject::connect(&bridge, &FileManagerBridge::shareRequested, &shell,
                     [app, &context](const QString& type, qint64 id, const QString& name) {
                         HomePage* home = homeOf(*app);
                         const std::shared_ptr<ApiClient> api = context.appState().api;
                         // With no home page or no API client the request is dropped before the
                         // window is raised.
                         if (!home || !api)
                             return;
                         raise(*app);
                         startDetached(share(home, api, type, id, name),
                                       QStringLiteral("compartir"));
                     });
}

} // namespace ondrel
