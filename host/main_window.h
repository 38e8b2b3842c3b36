#pragma once

#include <QMainWindow>

namespace ondrel::host {

// The program's one window. Its central area is handed to the application library,
// which fills it; the window itself holds no logic.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

protected:
    // Hides the window instead when the application goes on in the tray; otherwise the
    // program ends.
    void closeEvent(QCloseEvent* event) override;
};

} // namespace ondrel::host
