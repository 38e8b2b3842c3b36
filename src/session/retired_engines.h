#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

namespace ondrel {

class SyncEngine;

// Engines let go (a sign-out, another folder, the end of a run): each is stopped here and
// kept until its stop, the save of its manifest included, has ended. The next engine waits
// for allStopped(), so that two engines never work on one folder at once. One per program.
class RetiredEngines : public QObject {
    Q_OBJECT
public:
    explicit RetiredEngines(QObject* parent = nullptr) : QObject(parent) {}

    void retire(std::unique_ptr<SyncEngine> engine);
    // Completes once every retired engine has stopped.
    QCoro::Task<> allStopped();
    int stopping() const { return _stopping; }

Q_SIGNALS:
    void engineStopped();

private:
    static QCoro::Task<> _stopThenRelease(QPointer<RetiredEngines> yard,
                                          std::unique_ptr<SyncEngine> engine);
    int _stopping = 0;
};

} // namespace ondrel
