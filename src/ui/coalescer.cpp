/*
 * Runs an action from a single-shot timer, folding requests made while the timer is pending into
 * one run and keeping runs at least _spacing apart.
 */
#include "ui/coalescer.h"

namespace ondrel {

Coalescer::Coalescer(std::chrono::milliseconds spacing, std::function<void()> action,
                     QObject* parent)
    : QObject(parent), _spacing(spacing), _action(std::move(action)) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Coalescer::_run);
}

void Coalescer::request() {
    if (_timer.isActive())
        return;
    const qint64 spacing = _spacing.count();
    // Before the first run, since equals spacing and the delay is 0. With 250 ms spacing, 100 ms
    // after a run the timer waits 150 ms.
    const qint64 since = _lastRun.isValid() ? _lastRun.elapsed() : spacing;
    _timer.start(int(qMax<qint64>(0, spacing - since)));
}

void Coalescer::_run() {
    _lastRun.start();
    ++_runs;
    _action();
}

} // namespace ondrel
