#include "main.h"

#include "api/errors.h"
#include "app_context.h"
#include "app_state.h"
#include "logger.h"
#include "ui/ondrel_cloud_app.h"

#include <QCoreApplication>
#include <QPointer>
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
    start(centralArea, services, std::move(secureStore));
}

} // namespace ondrel
