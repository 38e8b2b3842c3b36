// The desktop program's own services: the preferences store kept across runs, and the
// guard that keeps one instance per user.

#include "native_services.h"
#include "single_instance.h"

#include "wait.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using ondrel::host::NativeServices;
using ondrel::host::SingleInstance;
using ondrel::testing::wait;

class TestHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void preferencesSurviveRestart();
    void secondStartRaisesFirst();
};

void TestHost::preferencesSurviveRestart() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("preferences.ini"));
    {
        NativeServices services(nullptr, file);
        QVERIFY(wait(services.loadPreferences()).isEmpty());
        wait(services.setPreference(QStringLiteral("server_url"),
                                    QStringLiteral("http://127.0.0.1:8000")));
        wait(services.setPreference(QStringLiteral("user"),
                                    QStringLiteral(R"({"id":7,"name":"Bruno Díaz"})")));
        wait(services.setPreference(QStringLiteral("root_folder"),
                                    QStringLiteral("/home/ana/Ondrel, nube")));
    }
    // A later run reads what the earlier one stored.
    NativeServices later(nullptr, file);
    const QMap<QString, QString> expected{
        {QStringLiteral("server_url"), QStringLiteral("http://127.0.0.1:8000")},
        {QStringLiteral("user"), QStringLiteral(R"({"id":7,"name":"Bruno Díaz"})")},
        {QStringLiteral("root_folder"), QStringLiteral("/home/ana/Ondrel, nube")}};
    QCOMPARE(wait(later.loadPreferences()), expected);

    wait(later.removePreference(QStringLiteral("user")));
    NativeServices third(nullptr, file);
    const auto values = wait(third.loadPreferences());
    QVERIFY(!values.contains(QStringLiteral("user")));
    QCOMPARE(values.size(), 2);
}

void TestHost::secondStartRaisesFirst() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("instance.socket"));

    SingleInstance first(name);
    QSignalSpy raised(&first, &SingleInstance::activationRequested);
    QVERIFY(first.claim());

    // The second start finds the first, asks it to come forward and must end.
    SingleInstance second(name);
    QVERIFY(!second.claim());
    QTRY_COMPARE(raised.size(), 1);
}

QTEST_MAIN(TestHost)
#include "test_host.moc"
