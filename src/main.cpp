#include "main.h"

#include "app_state.h"
#include "logger.h"
#include "platform/secure_store.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace ondrel {

namespace {
QCoro::Task<> start(QWidget* area, HostServices* services) {
    // 1. The windowing toolkit is up (the host made the QApplication). 2. The log.
    AppLog::init();
    // 3. The sign-in state.
    auto* secureStore = new KeychainSecureStore;
    auto* state = new AppState(*services, *secureStore, area);
    QObject::connect(state, &QObject::destroyed, [secureStore] { delete secureStore; });
    // 4. Restore the stored sign-in.
    co_await state->init();
    // 5-6. The screens come on top of this state.
    auto* layout = new QVBoxLayout(area);
    layout->addWidget(new QLabel(state->signedIn() ? QStringLiteral("Sesión iniciada")
                                                   : QStringLiteral("Sin sesión"),
                                 area));
}
} // namespace

void startApplication(QWidget* centralArea, HostServices* services) {
    start(centralArea, services);
}

} // namespace ondrel
