#pragma once

// How coroutines are written in this program (QCoro 0.8, g++ 12). The rules, once:
//
// 1. Name the awaited task in a local, then await the local:
//        auto loading = service.loadFolder(id);
//        co_await std::move(loading);
//    g++ 12 destroys a capturing lambda, and mishandles temporaries, written inside a
//    co_await expression. Likewise `c ? co_await a() : co_await b()` runs both arms: use
//    if/else.
// 2. Coroutine parameters are taken by value: a reference dangles after the first co_await.
// 3. After every co_await in an object that can be destroyed meanwhile (screens, dialogs,
//    models, engines), the object is looked at again before it is touched:
//        QPointer<Self> self(this);
//        co_await std::move(step);
//        if (!self)
//            co_return;
//    A sync pass does the same through its checkpoint() (the engine gone, or the pass told
//    to stop, ends the pass with SyncEngine::Interrupted).
// 4. A coroutine that nobody awaits is started with startDetached(), which logs what it
//    throws; a task dropped on the floor would lose its error in silence.
// 5. A signal is awaited with SignalWait, never with QCoro's own signal awaiter (see below).

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace ondrel {

// Runs `task` to its end without anybody awaiting it. What it throws is written to the
// diagnostic log with `what` in front: the task reports its outcome through its own state,
// and its errors are never lost.
void startDetached(QCoro::Task<> task, QString what);

// co_await SignalWait(sender, &Sender::signal[, timeout][, alreadyDone]): suspends until the
// signal is emitted (true), or the time-out runs out or the sender is destroyed (false).
// `alreadyDone`, when given, is asked first: true resumes at once, as if signalled.
//
// The waiting coroutine is resumed from the event loop, never from inside the emission, and
// exactly once. (QCoro's own awaiter resumes from a queued slot that it frees itself: a
// signal emitted twice before that slot ran made the second call run on freed memory.)
template <typename Sender, typename Signal> class SignalWait {
public:
    SignalWait(Sender* sender, Signal signal,
               std::optional<std::chrono::milliseconds> timeout = std::nullopt,
               std::function<bool()> alreadyDone = {})
        : _state(std::make_shared<State>()) {
        _state->sender = sender;
        _state->signal = signal;
        _state->timeout = timeout;
        _state->alreadyDone = std::move(alreadyDone);
    }

    bool await_ready() {
        if (!_state->sender)
            return true;
        if (_state->alreadyDone && _state->alreadyDone()) {
            _state->signalled = true;
            return true;
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<> waiter) {
        // The state is shared by every copy the compiler makes of this awaiter; the
        // awaiter lives until the coroutine resumes, the connections only look at it.
        State* state = _state.get();
        const std::weak_ptr<State> weak = _state;
        state->waiter = waiter;
        state->fired = QObject::connect(state->sender.data(), state->signal, state->sender.data(),
                                        [weak](auto&&...) {
                                            if (const auto s = weak.lock())
                                                s->finish(true);
                                        });
        state->gone = QObject::connect(state->sender.data(), &QObject::destroyed, [weak] {
            if (const auto s = weak.lock())
                s->finish(false);
        });
        if (state->timeout) {
            state->timer.setSingleShot(true);
            QObject::connect(&state->timer, &QTimer::timeout, [weak] {
                if (const auto s = weak.lock())
                    s->finish(false);
            });
            state->timer.start(*state->timeout);
        }
    }
    bool await_resume() const noexcept { return _state->signalled; }

private:
    struct State {
        QPointer<Sender> sender;
        Signal signal;
        std::optional<std::chrono::milliseconds> timeout;
        std::function<bool()> alreadyDone;
        std::coroutine_handle<> waiter;
        QMetaObject::Connection fired;
        QMetaObject::Connection gone;
        QTimer timer;
        bool finished = false;
        bool signalled = false;

        ~State() {
            QObject::disconnect(fired);
            QObject::disconnect(gone);
        }

        void finish(bool wasSignalled) {
            if (finished)
                return;
            finished = true;
            signalled = wasSignalled;
            QObject::disconnect(fired);
            QObject::disconnect(gone);
            timer.stop();
            QTimer::singleShot(0, [handle = waiter] { handle.resume(); });
        }
    };
    std::shared_ptr<State> _state;
};

} // namespace ondrel
