#pragma once

// co_await SignalWait(sender, &Sender::signal, timeout): suspends until the signal is
// emitted (true), or the time-out runs out or the sender is destroyed (false). The
// waiting coroutine is always resumed from the event loop, never from inside the
// emission, and always exactly once: a sender that dies mid-wait cannot strand it.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace ondrel {

template <typename Sender, typename Signal> class SignalWait {
public:
    SignalWait(Sender* sender, Signal signal, std::chrono::milliseconds timeout,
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
        state->timer.setSingleShot(true);
        QObject::connect(&state->timer, &QTimer::timeout, [weak] {
            if (const auto s = weak.lock())
                s->finish(false);
        });
        state->timer.start(state->timeout);
    }
    bool await_resume() const noexcept { return _state->signalled; }

private:
    struct State {
        QPointer<Sender> sender;
        Signal signal;
        std::chrono::milliseconds timeout;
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
