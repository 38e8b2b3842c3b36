// Awaiting a signal: repeated emissions and an object that goes away.
#include "platform/coroutines.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

using namespace ondrel;

namespace {

class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

// Counts how many times it woke up, and whether the signal woke it; its frame is gone once
// it has.
QCoro::Task<> awaitOnce(Emitter* emitter, std::optional<std::chrono::milliseconds> timeout,
                        int* woke, bool* signalled) {
    SignalWait ended(emitter, &Emitter::ended, timeout);
    *signalled = co_await ended;
    ++*woke;
}

} // namespace

class TestSignalWait : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void settlesOnce_data();
    void settlesOnce();
};

void TestSignalWait::settlesOnce_data() {
    QTest::addColumn<int>("emissions");
    QTest::addColumn<bool>("destroy");
    QTest::addColumn<int>("timeoutMs"); // 0: none
    QTest::addColumn<bool>("signalled");
    QTest::newRow("one emission") << 1 << false << 0 << true;
    // Both emissions come before the event loop runs again: the waiter has ended (and
    // its frame is freed) when the second is delivered.
    QTest::newRow("two emissions back to back") << 2 << false << 0 << true;
    QTest::newRow("three emissions back to back") << 3 << false << 0 << true;
    QTest::newRow("the object goes away instead") << 0 << true << 0 << false;
    QTest::newRow("an emission within the time-out") << 1 << false << 5000 << true;
    QTest::newRow("the time-out runs out") << 0 << false << 30 << false;
}

void TestSignalWait::settlesOnce() {
    QFETCH(int, emissions);
    QFETCH(bool, destroy);
    QFETCH(int, timeoutMs);
    QFETCH(bool, signalled);
    auto emitter = std::make_unique<Emitter>();
    int woke = 0;
    bool wokeBySignal = false;
    const auto timeout =
        timeoutMs > 0 ? std::optional<std::chrono::milliseconds>(timeoutMs) : std::nullopt;
    awaitOnce(emitter.get(), timeout, &woke, &wokeBySignal);
    QCoreApplication::processEvents();
    QCOMPARE(woke, 0);
    for (int i = 0; i < emissions; ++i)
        Q_EMIT emitter->ended();
    if (destroy)
        emitter.reset();
    // Never from inside the emit: the awaiter resumes from the event loop.
    QCOMPARE(woke, 0);
    QTRY_COMPARE(woke, 1);
    QCOMPARE(wokeBySignal, signalled);
    if (emitter) {
        Q_EMIT emitter->ended();
        QTest::qWait(20);
    }
    QCOMPARE(woke, 1);
}

QTEST_GUILESS_MAIN(TestSignalWait)
#include "test_signal_wait.moc"
