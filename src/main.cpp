#include "main.h"

#include "api/errors.h"
#include "app_context.h"
#include "app_state.h"
#include "file_manager/file_manager_bridge.h"
#include "logger.h"
#include "ui/file_manager_screens.h"
#include "ui/ondrel_cloud_app.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace ondrel {

namespace {
// The shell of this run, once it exists.
QPointer<OndrelCloudApp> shell;
// The file manager's way in, once the context exists.
QPointer<FileManagerBridge> fileManager;

QCoro::Task<> start(QPointer<QWidget> area, HostServices* services,
                    std::unique_ptr<SecureStore> secureStore) {
    // 1. The windowing toolkit is up: the host made the QApplication.
    // 2. The diagnostic log.
    AppLog::init();
    // 3. The sign-in state, shared with every screen until the program ends.
    auto* context = new AppContext(*services, std::move(secureStore), QCoreApplication::instance());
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
    if (!area)
        co_return;
    auto* layout = area->layout();
    if (!layout) {
        layout = new QVBoxLayout(area);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    shell = new OndrelCloudApp(*context, area);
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
    return shell && shell->keepRunningOnClose();
}

void startApplication(QWidget* centralArea, HostServices* services) {
    startApplication(centralArea, services, std::make_unique<KeychainSecureStore>());
}

void startApplication(QWidget* centralArea, HostServices* services,
                      std::unique_ptr<SecureStore> secureStore) {
    start(centralArea, services, std::move(secureStore));
}

} // namespace ondrel
