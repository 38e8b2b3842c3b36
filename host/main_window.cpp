#include "main_window.h"

namespace ondrel::host {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Ondrel Cloud"));
    auto* area = new QWidget(this);
    area->setObjectName(QStringLiteral("centralArea"));
    setCentralWidget(area);
    resize(1180, 760);
    setMinimumSize(480, 360);
}

} // namespace ondrel::host
