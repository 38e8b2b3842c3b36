/*
 * Counts the jobs running and the shares they hold, and runs each job in a coroutine that keeps a
 * reference to the slots. Every waiter is woken whenever a job ends, so it can test its condition
 * again.
 */
#include "sync_engine/server/transfer_slots.h"

#include "api/errors.h"
#include "logger.h"

namespace ondrel::sync {

QCoro::Task<> TransferSlots::_run(std::shared_ptr<TransferSlots> slots, int units,
                                  std::function<QCoro::Task<>()> job) {
    try {
        QCoro::Task<> running = job();
        co_await std::move(running);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("transferencia: %1").arg(errorText(e)));
    } catch (...) {
        AppLog::log(QStringLiteral("transferencia: error desconocido"));
    }
    // Reached after success and after a caught error alike, so the job's shares and count are
    // given back either way.
    slots->_jobEnded(units);
}

void TransferSlots::_jobEnded(int units) {
    --_running;
    _used -= units;
    std::vector<std::coroutine_handle<>> waiters;
    // The list is swapped out first, so a waiter that resumes, finds no room and waits again joins
    // a fresh list.
    waiters.swap(_waiters);
    for (const std::coroutine_handle<> waiter : waiters)
        QMetaObject::invokeMethod(
            this, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

QCoro::Task<> TransferSlots::vacancy(bool light) {
    while (_used + _units(light) > _capacity())
        co_await NextEnd{this};
}

QCoro::Task<> TransferSlots::drained() {
    while (_running > 0)
        co_await NextEnd{this};
}

void TransferSlots::start(std::shared_ptr<TransferSlots> slots, std::function<QCoro::Task<>()> job,
                          bool light) {
    const int units = slots->_units(light);
    ++slots->_running;
    slots->_used += units;
    _run(std::move(slots), units, std::move(job));
}

} // namespace ondrel::sync
