/*
 * Main window with an empty named central area. Closing it either only hides the window, when
 * keepRunningOnClose answers true, or accepts the close and ends the application.
 */
#include "main_window.h"

#include "main.h"

#include <QCloseEvent>

namespace ondrel::host {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), keepRunningOnClose([] { return ondrel::keepRunningOnClose(); }) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Ondrel Cloud"));
    auto* area = new QWidget(this);
    area->setObjectName(QStringLiteral("centralArea"));
    setCentralWidget(area);
    resize(1180, 760);
    setMinimumSize(480, 360);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // An unset callback counts as false, so the close goes ahead.
    if (keepRunningOnClose && keepRunningOnClose()) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
    // The sync engine stops at its next safe point first.
    ondrel::quitApplication();
}

} // namespace ondrel::host
