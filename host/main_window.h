#pragma once

#include <QMainWindow>

#include <functional>

namespace ondrel::host {

// The program's one window. Its central area is handed to the application library,
// which fills it; the window itself holds no logic.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Asked when the user closes the window: true = only hide it, the program goes on
    // syncing in the background. The application library answers; tests give their own.
    std::function<bool()> keepRunningOnClose;

protected:
    // Hides the window instead when the application goes on in the background; otherwise
    // the program ends (in order: ondrel::quitApplication).
    void closeEvent(QCloseEvent* event) override;
};

} // namespace ondrel::host
