#pragma once

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QtGlobal>

#include <atomic>
#include <chrono>

namespace ondrel {

// A limit on the bytes that one direction of an engine's transfers moves per second, shared
// by every transfer of that direction that runs at once (a token bucket): each takes its
// bytes from it before they go, and waits while it is empty. The limit may be changed at
// any time, from any thread, and applies to the next bytes of the transfers under way; the
// bytes themselves are taken on one thread only (the one its transfers run on).
class Bandwidth {
public:
    // Bytes per second; 0 (or less): no limit.
    void setLimit(qint64 bytesPerSecond) { _limit.store(std::max<qint64>(bytesPerSecond, 0)); }
    qint64 limit() const { return _limit.load(); }

    // How many of `want` bytes may go now: all of them without a limit, else a share of a
    // fiftieth of a second's worth (or `want`, when less), or 0 until the bucket holds that.
    qint64 take(qint64 want);
    // How long until take() gives something again (zero without a limit).
    std::chrono::milliseconds untilNext();
    // take(), waiting as long as it gives nothing: at least one byte when `want` > 0.
    QCoro::Task<qint64> grant(qint64 want);

    // A whole request of `bytes` at the limit takes this long at least (zero without one):
    // time-outs that assume a rate make room for it.
    std::chrono::milliseconds timeFor(qint64 bytes) const;

private:
    void _refill(qint64 limit);

    std::atomic<qint64> _limit{0};
    // The bucket: bytes that may go now (negative: taken ahead, to be waited off).
    double _tokens = 0;
    qint64 _refilledNs = 0;
    QElapsedTimer _clock;
};

} // namespace ondrel
