#pragma once

// Awaiting the next emission of a signal without arguments.
//
// QCoro's own signal awaiter resumes the coroutine from a queued slot and is freed by
// it; when the signal fired twice before the first queued call ran, the second call
// runs on freed memory. Here the slot, connected directly, only settles a promise that
// it shares with the awaiter, so a late or repeated emission finds everything alive,
// and the coroutine resumes from the event loop, never from inside the emit.

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>

#include <memory>

namespace ondrel {

template <typename Object, typename Signal>
QCoro::Task<> nextEmission(Object* object, Signal signal) {
    struct Waiter {
        QPromise<void> promise;
        QMetaObject::Connection emitted;
        QMetaObject::Connection destroyed;
        void settle() {
            QObject::disconnect(emitted);
            QObject::disconnect(destroyed);
            if (!promise.future().isFinished())
                promise.finish();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    waiter->promise.start();
    QFuture<void> settled = waiter->promise.future();
    // The connections hold the waiter until one of them settles it; an object that
    // goes away settles it too, so the awaiter never waits on a signal that cannot come.
    waiter->emitted = QObject::connect(object, signal, object, [waiter] { waiter->settle(); });
    waiter->destroyed =
        QObject::connect(object, &QObject::destroyed, [waiter] { waiter->settle(); });
    co_await settled;
}

} // namespace ondrel
