#include "api/bandwidth.h"

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {

// What one take() gives at most: small enough that parallel transfers share the limit
// evenly and the rate holds over fractions of a second, large enough that a fast limit
// is not spent in tiny writes.
qint64 shareOf(qint64 limit) {
    return std::clamp<qint64>(limit / 50, 1024, 256 * 1024);
}

// What the bucket holds at most when nothing takes from it: a tenth of a second.
double burstOf(qint64 limit) {
    return std::max<double>(double(limit) / 10.0, double(shareOf(limit)));
}

} // namespace

void Bandwidth::_refill(qint64 limit) {
    if (!_clock.isValid()) {
        _clock.start();
        _refilledNs = 0;
        _tokens = double(shareOf(limit));
        return;
    }
    const qint64 now = _clock.nsecsElapsed();
    _tokens = std::min(_tokens + double(now - _refilledNs) * double(limit) / 1e9, burstOf(limit));
    _refilledNs = now;
}

qint64 Bandwidth::take(qint64 want) {
    const qint64 limit = _limit.load();
    if (limit <= 0) {
        _clock.invalidate(); // a limit set later starts from a fresh bucket
        return want;
    }
    if (want <= 0)
        return 0;
    _refill(limit);
    // Whole shares only: handing out the few bytes that trickle in meanwhile would spend the
    // limit in tiny writes.
    const qint64 given = std::min(want, shareOf(limit));
    if (_tokens < double(given))
        return 0;
    _tokens -= double(given);
    return given;
}

std::chrono::milliseconds Bandwidth::untilNext() {
    const qint64 limit = _limit.load();
    if (limit <= 0)
        return std::chrono::milliseconds(0);
    _refill(limit);
    const double missing = double(shareOf(limit)) - _tokens;
    if (missing <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(qint64(std::ceil(missing * 1000.0 / double(limit))));
}

QCoro::Task<qint64> Bandwidth::grant(qint64 want) {
    for (;;) {
        const qint64 given = take(want);
        if (given > 0 || want <= 0)
            co_return given;
        const std::chrono::milliseconds wait = std::max(untilNext(), std::chrono::milliseconds(1));
        auto sleeping = QCoro::sleepFor(wait);
        co_await std::move(sleeping);
    }
}

std::chrono::milliseconds Bandwidth::timeFor(qint64 bytes) const {
    const qint64 limit = _limit.load();
    if (limit <= 0 || bytes <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(bytes * 1000 / limit);
}

} // namespace ondrel
