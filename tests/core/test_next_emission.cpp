// Awaiting a signal: repeated emissions and an object that goes away.
#include "platform/next_emission.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTest>

#include <memory>

using namespace ondrel;

namespace {

class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended();
};

// Counts how many times it woke up; its frame is gone once it has.
QCoro::Task<> awaitOnce(Emitter* emitter, int* woke) {
    co_await nextEmission(emitter, &Emitter::ended);
    ++*woke;
}

} // namespace

class TestNextEmission : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void settlesOnce_data();
    void settlesOnce();
};

void TestNextEmission::settlesOnce_data() {
    QTest::addColumn<int>("emissions");
    QTest::addColumn<bool>("destroy");
    QTest::newRow("one emission") << 1 << false;
    // Both emissions come before the event loop runs again: the waiter has ended (and
    // its frame is freed) when the second is delivered.
    QTest::newRow("two emissions back to back") << 2 << false;
    QTest::newRow("three emissions back to back") << 3 << false;
    QTest::newRow("the object goes away instead") << 0 << true;
}

void TestNextEmission::settlesOnce() {
    QFETCH(int, emissions);
    QFETCH(bool, destroy);
    auto emitter = std::make_unique<Emitter>();
    int woke = 0;
    awaitOnce(emitter.get(), &woke);
    QCoreApplication::processEvents();
    QCOMPARE(woke, 0);
    for (int i = 0; i < emissions; ++i)
        Q_EMIT emitter->ended();
    if (destroy)
        emitter.reset();
    // Never from inside the emit: the awaiter resumes from the event loop.
    QCOMPARE(woke, 0);
    QTRY_COMPARE(woke, 1);
    if (emitter) {
        Q_EMIT emitter->ended();
        QTest::qWait(20);
    }
    QCOMPARE(woke, 1);
}

QTEST_GUILESS_MAIN(TestNextEmission)
#include "test_next_emission.moc"
