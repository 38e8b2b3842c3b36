#include "main.h"

#include "api/errors.h"
#include "app_context.h"
#include "app_state.h"
#include "file_manager/file_manager_bridge.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/system_commands.h"
#include "ui/file_manager_screens.h"
#include "ui/ondrel_cloud_app.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

namespace ondrel {

namespace {
// The shared objects and the shell of this run, once they exist.
QPointer<AppContext> context;
QPointer<OndrelCloudApp> shell;
bool quitting = false;

QCoro::Task<> stopThenQuit(QPointer<AppContext> ending) {
    if (ending) {
        auto stopping = ending->stopEngines();
        co_await std::move(stopping);
    }
    AppLog::log(QStringLiteral("fin del programa"));
    // Queued: the stop may have ended before the event loop started.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}
// The file manager's way in, once the context exists.
QPointer<FileManagerBridge> fileManager;

QCoro::Task<> start(QPointer<QWidget> area, HostServices* services,
                    std::unique_ptr<SecureStore> secureStore, bool background) {
    // 1. The windowing toolkit is up: the host made the QApplication.
    // 2. The diagnostic log.
    AppLog::init();
    // 3. The sign-in state, shared with every screen until the program ends.
    context = new AppContext(*services, std::move(secureStore), QCoreApplication::instance());
    // The file-manager socket; without it the program works, only the file manager sees no
    // states.
    fileManager = new FileManagerBridge(*context, context);
    QString socketError;
    if (!fileManager->listen(&socketError))
        AppLog::log(QStringLiteral("file-manager: sin socket: %1").arg(socketError));
    // 4. Restore the stored sign-in. When that fails the program still starts, signed
    //    out, and the login screen says what went wrong.
    try {
        co_await context->appState().init();
    } catch (const std::exception& e) {
        context->appState().startupFailed(errorText(e));
    }
    // 5. The sync state and the realtime service are made by the context when a screen
    //    first asks for them. 6. The shell.
    if (!area || !context)
        co_return;
    // Started hidden with nobody to sync for: the window is the only way on.
    if (background && !context->appState().signedIn())
        area->window()->show();
    auto* layout = area->layout();
    if (!layout) {
        layout = new QVBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    shell = new OndrelCloudApp(*context, area);
    shell->onQuit = [] { quitApplication(); };
    layout->addWidget(shell);
    if (fileManager)
        connectFileManagerScreens(*fileManager, *shell, *context);
}
} // namespace

bool requestFileAction(const QString& action, const QString& path) {
    const std::optional<fm::Action> known = fm::actionFromName(action.toUtf8());
    if (!known || !fileManager)
        return false;
    fileManager->request(*known, path);
    return true;
}

bool keepRunningOnClose() {
    return shell && shell->windowClosing();
}

void quitApplication() {
    if (std::exchange(quitting, true))
        return;
    AppLog::log(QStringLiteral("salida pedida: la sincronización para en un punto seguro"));
    startDetached(stopThenQuit(context), QStringLiteral("salir"));
}

void startApplication(QWidget* centralArea, HostServices* services) {
    startApplication(centralArea, services, std::make_unique<KeychainSecureStore>());
}

void startApplication(QWidget* centralArea, HostServices* services,
                      std::unique_ptr<SecureStore> secureStore, bool background) {
    // When the opener program cannot be started, the toolkit's URL service opens the file
    // (it lives in the windowing layer, which the core does without).
    platform::setFallbackOpener([](const QString& path) {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return false;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    });
    quitting = false;
    startDetached(start(centralArea, services, std::move(secureStore), background),
                  QStringLiteral("inicio"));
}

} // namespace ondrel
