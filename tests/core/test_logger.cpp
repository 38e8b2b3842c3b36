#include "logger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;

class TestLogger : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QByteArray _savedHome, _savedProfile, _savedAppData;

    void setEnv(const char* name, const QString& value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value.toUtf8());
    }

private Q_SLOTS:
    void initTestCase() {
        _savedHome = qgetenv("HOME");
        _savedProfile = qgetenv("USERPROFILE");
        _savedAppData = qgetenv("APPDATA");
    }
    void cleanupTestCase() {
        qputenv("HOME", _savedHome);
        if (_savedProfile.isEmpty())
            qunsetenv("USERPROFILE");
        if (_savedAppData.isEmpty())
            qunsetenv("APPDATA");
    }

    void homeFolderFollowsTheVariables_data() {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("appData");
        QTest::addColumn<QString>("expected");
        const QString a = QStringLiteral("/tmp/a"), b = QStringLiteral("/tmp/b"),
                      c = QStringLiteral("/tmp/c");
        QTest::newRow("HOME first") << a << b << c << a;
        QTest::newRow("USERPROFILE without HOME") << QString() << b << c << b;
        QTest::newRow("APPDATA alone") << QString() << QString() << c << c;
        QTest::newRow("none: current directory")
            << QString() << QString() << QString() << QStringLiteral(".");
    }
    void homeFolderFollowsTheVariables() {
        QFETCH(QString, home);
        QFETCH(QString, profile);
        QFETCH(QString, appData);
        QFETCH(QString, expected);
        setEnv("HOME", home);
        setEnv("USERPROFILE", profile);
        setEnv("APPDATA", appData);
        QCOMPARE(AppLog::homeFolder(), expected);
    }

    void writesLinesInOrderUnderLibraryLogs() {
        qunsetenv("HOME");
        setEnv("USERPROFILE", _dir.path());
        AppLog::init();
        const QString expected = _dir.path() + QStringLiteral("/Library/Logs/ondrel-cloud.log");
        QCOMPARE(AppLog::file(), expected);
        QVERIFY(QDir(_dir.path() + QStringLiteral("/Library/Logs")).exists());
        QVERIFY(!QFile::exists(expected)); // created by the first line only

        AppLog::log(QStringLiteral("primera línea"));
        AppLog::log(QStringLiteral("segunda\ncon salto"));
        QFile file(expected);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        static const QRegularExpression line(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?  primera línea\\n"
            "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?  segunda\\ncon "
            "salto\\n$"));
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }

    void aFolderThatCannotBeMadeDisablesLogging() {
        // HOME is a regular file: "Library/Logs" cannot be created below it.
        const QString blocker = _dir.path() + QStringLiteral("/not-a-folder");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        setEnv("HOME", blocker);
        AppLog::init();
        QVERIFY(AppLog::file().isEmpty());
        AppLog::log(QStringLiteral("se pierde")); // must not throw or crash
        QVERIFY(!QFile::exists(blocker + QStringLiteral("/Library")));
    }

    void aLineWhoseFolderVanishedIsLost() {
        setEnv("HOME", _dir.path() + QStringLiteral("/gone"));
        AppLog::init();
        QVERIFY(!AppLog::file().isEmpty());
        QVERIFY(QDir(_dir.path() + QStringLiteral("/gone")).removeRecursively());
        AppLog::log(QStringLiteral("nadie la lee"));
        QVERIFY(!QFile::exists(AppLog::file()));
    }

    void timestampShowsMicrosecondsOnlyWhenNotZero_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("tail");
        QTest::newRow("whole milliseconds") << qint64(123000) << 23 << QStringLiteral(".123");
        QTest::newRow("with microseconds") << qint64(123456) << 26 << QStringLiteral(".123456");
        QTest::newRow("only microseconds") << qint64(7) << 26 << QStringLiteral(".000007");
        QTest::newRow("zero") << qint64(0) << 23 << QStringLiteral(".000");
    }
    void timestampShowsMicrosecondsOnlyWhenNotZero() {
        QFETCH(qint64, micros);
        QFETCH(int, length);
        QFETCH(QString, tail);
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                          std::chrono::microseconds(micros);
        const QString text = AppLog::timestamp(when);
        QCOMPARE(text.size(), length);
        QVERIFY2(text.endsWith(tail), qPrintable(text));
        QCOMPARE(text.at(10), QLatin1Char('T'));
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
