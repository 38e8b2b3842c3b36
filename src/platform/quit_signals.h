#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace ondrel::platform {

// SIGTERM (the end of the desktop session), SIGINT and SIGHUP as a Qt signal on the thread
// that made this object: the handler only writes the signal's number to a socket pair,
// which the event loop reads. The program then ends in its own order (the sync engine at
// its next safe point, its manifest saved) instead of dying where it stands. One per
// process; the handlers go back to the default when it is destroyed.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the socket pair could not be made: the signals keep their default effect.
    bool isValid() const { return _notifier != nullptr; }

Q_SIGNALS:
    void received(int signal);

private:
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace ondrel::platform
