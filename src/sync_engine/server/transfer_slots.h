#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtGlobal>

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

    // A light job moves next to nothing: the transfer of a small file is spent mostly
    // waiting for answers (an upload is three requests, one after the other). Up to
    // `lightPerPlace` of them share one place, so that a folder of small files is not held
    // to `limit` round trips at a time. A limit of 1 keeps one job at a time, light or not.
    static constexpr int lightPerPlace = 12;
    static constexpr qint64 lightBytes = qint64(1) << 20;
    static bool isLight(qint64 bytes) { return bytes <= lightBytes; }

    int limit() const { return _limit; }
    // Jobs running now.
    int running() const { return _running; }

    // Returns once a job (light or not) fits beside the jobs running.
    QCoro::Task<> vacancy(bool light = false);
    // Returns once no job runs.
    QCoro::Task<> drained();

    // Starts `job` now, holding its share of the places until it ends. The job handles
    // its own errors; one that escapes is logged and dropped.
    static void start(std::shared_ptr<TransferSlots> slots, std::function<QCoro::Task<>()> job,
                      bool light = false);

private:
    // Suspends the caller until the next job ends; it is resumed from the event loop, never
    // from inside the job that ended.
    struct NextEnd {
        TransferSlots* slots;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { slots->_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    static QCoro::Task<> _run(std::shared_ptr<TransferSlots> slots, int units,
                              std::function<QCoro::Task<>()> job);
    void _jobEnded(int units);
    // What a job takes of the places, and how much there is, in shares.
    int _units(bool light) const { return _limit == 1 || light ? 1 : lightPerPlace; }
    int _capacity() const { return _limit == 1 ? 1 : _limit * lightPerPlace; }

    int _limit = 1;
    int _running = 0;
    int _used = 0; // shares taken by the jobs running
    std::vector<std::coroutine_handle<>> _waiters;
};

} // namespace ondrel::sync
