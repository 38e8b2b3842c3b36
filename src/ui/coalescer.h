#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace ondrel {

// Turns a burst of change notifications into few updates of a screen: the action runs
// at the next turn of the event loop after a request, and then at most once per
// `spacing`, always once more after the last request of a burst.
class Coalescer : public QObject {
    Q_OBJECT
public:
    Coalescer(std::chrono::milliseconds spacing, std::function<void()> action,
              QObject* parent = nullptr);

    void request();
    // How many times the action has run.
    int runs() const { return _runs; }

private:
    void _run();

    std::chrono::milliseconds _spacing;
    std::function<void()> _action;
    QTimer _timer;
    QElapsedTimer _lastRun;
    int _runs = 0;
};

} // namespace ondrel
