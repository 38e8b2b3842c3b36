#include "main.h"

#include "api/errors.h"
#include "app_context.h"
#include "app_state.h"
#include "logger.h"
#include "platform/system_commands.h"
#include "ui/ondrel_cloud_app.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

namespace ondrel {

namespace {
// The shell of this run, once it exists.
QPointer<OndrelCloudApp> shell;

QCoro::Task<> start(QPointer<QWidget> area, HostServices* services,
                    std::unique_ptr<SecureStore> secureStore) {
    // 1. The windowing toolkit is up: the host made the QApplication.
    // 2. The diagnostic log.
    AppLog::init();
    // 3. The sign-in state, shared with every screen until the program ends.
    auto* context = new AppContext(*services, std::move(secureStore), QCoreApplication::instance());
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
}
} // namespace

bool keepRunningOnClose() {
    return shell && shell->keepRunningOnClose();
}

void startApplication(QWidget* centralArea, HostServices* services) {
    startApplication(centralArea, services, std::make_unique<KeychainSecureStore>());
}

void startApplication(QWidget* centralArea, HostServices* services,
                      std::unique_ptr<SecureStore> secureStore) {
    // When the opener program cannot be started, the toolkit's URL service opens the file
    // (it lives in the windowing layer, which the core does without).
    platform::setFallbackOpener([](const QString& path) {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            return false;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    });
    start(centralArea, services, std::move(secureStore));
}

} // namespace ondrel
