#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <algorithm>
#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace ondrel::sync {

// The transfers of one pass that run at once: a pass starts each job once a place is free
// and waits for all of them before a step that depends on their outcome. Jobs run on the
// event loop beside the pass; each keeps the slots alive until it ends, so a pass that is
// torn down early never leaves a job pointing at nothing.
class TransferSlots : public QObject {
public:
    explicit TransferSlots(int limit) : _limit(std::max(limit, 1)) {}

    int limit() const { return _limit; }
    int running() const { return _running; }

    // Returns once fewer than `limit` jobs run.
    QCoro::Task<> vacancy();
    // Returns once no job runs.
    QCoro::Task<> drained();

    // Starts `job` now, holding one place until it ends. The job handles its own errors;
    // one that escapes is logged and dropped.
    static void start(std::shared_ptr<TransferSlots> slots, std::function<QCoro::Task<>()> job);

private:
    // Suspends the caller until the next job ends; it is resumed from the event loop, never
    // from inside the job that ended.
    struct NextEnd {
        TransferSlots* slots;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { slots->_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    static QCoro::Task<> _run(std::shared_ptr<TransferSlots> slots,
                              std::function<QCoro::Task<>()> job);
    void _jobEnded();

    int _limit = 1;
    int _running = 0;
    std::vector<std::coroutine_handle<>> _waiters;
};

} // namespace ondrel::sync
