// ondrel_cloud_desktop: the desktop program. Opens the window, offers the native
// services and hands the window to the application library, which does the rest.

#include "main.h"
#include "file_action_arguments.h"
#include "main_window.h"
#include "native_services.h"
#include "single_instance.h"

#include "platform/memory.h"
#include "platform/quit_signals.h"
#include "session/account.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
    ondrel::platform::configureAllocator();
    QApplication app(argc, argv);
    QApplication::setApplicationName(ondrel::settings::application);
    QApplication::setOrganizationName(ondrel::settings::organization);
    QApplication::setDesktopFileName(QStringLiteral("ondrel-cloud"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/app-icon.png")));
    // The window decides on close (it may only hide, syncing on); menus and dialogs
    // closing while it is hidden must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // SIGTERM at logout, SIGINT, SIGHUP: the engine stops at a safe point, then the end.
    ondrel::platform::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &ondrel::platform::QuitSignals::received, &app,
                     [] { ondrel::quitApplication(); });

    // "--share PATH" and the like go to the instance running, or wait here for the sign-in.
    const auto fileAction = ondrel::host::fileActionFromArguments(QApplication::arguments());
    ondrel::host::SingleInstance instance;
    if (!instance.claim(fileAction ? ondrel::host::SingleInstance::fileActionMessage(
                                         fileAction->action, fileAction->absolutePath)
                                   : ondrel::host::SingleInstance::activateMessage()))
        return 0;

    // --background (the autostart entry at session login): the window stays hidden while
    // the program syncs with the stored sign-in.
    const bool background = QApplication::arguments().contains(QStringLiteral("--background"));

    ondrel::host::MainWindow window;
    ondrel::host::NativeServices services(&window);
    QObject::connect(
        &instance, &ondrel::host::SingleInstance::activationRequested, &window, [&window] {
            window.show();
            window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
            window.raise();
            window.activateWindow();
        });
    QObject::connect(&instance, &ondrel::host::SingleInstance::fileActionRequested,
                     [](const QString& action, const QString& path) {
                         ondrel::requestFileAction(action, path);
                     });
    if (!background)
        window.show();
    // ONDREL_CREDENTIAL_STORE=memory: this run keeps its sign-in in memory only and never
    // asks the desktop's keyring (for sessions without one, and for tests).
    std::unique_ptr<ondrel::SecureStore> store;
    if (qEnvironmentVariable("ONDREL_CREDENTIAL_STORE") == QStringLiteral("memory"))
        store = std::make_unique<ondrel::MemorySecureStore>();
    else
        store = std::make_unique<ondrel::KeychainSecureStore>();
    ondrel::startApplication(window.centralWidget(), &services, std::move(store), background);
    if (fileAction)
        ondrel::requestFileAction(fileAction->action, fileAction->absolutePath);
    return app.exec();
}
