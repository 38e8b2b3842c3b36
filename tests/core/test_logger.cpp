/*
 * Tests AppLog: which environment variable picks the home folder, where the log folder and file go
 * and with what permissions, how an existing open log is narrowed, how the file rotates, how
 * control characters from outside are escaped, what happens when the folder cannot be made or
 * vanishes, and how timestamps are formatted. Each test sets the variables it needs before calling
 * AppLog::init, which takes the log location from them, and unsets XDG_STATE_HOME afterwards so
 * the next test starts from HOME. initTestCase saves the variables and cleanupTestCase puts them
 * back.
 */
#include "hostile_names.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;

class TestLogger : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Filled by initTestCase; qgetenv gives an empty array for an unset variable, so these cannot
    // tell unset from set-but-empty.
    QByteArray _savedHome, _savedProfile, _savedAppData, _savedState;

    // Permission checks are masked with this so only the nine owner, group and other bits are
    // compared; QFileDevice also reports ReadUser-style bits that would make an exact comparison
    // fail.
    static constexpr QFileDevice::Permissions kEveryone =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

    // A file that cannot be opened reads as an empty array, so a missing log compares like an
    // empty one.
    static QByteArray contents(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A null QString unsets the variable, while an empty non-null one would set it to empty; the
    // data rows use QString() to mean unset.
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
        _savedState = qgetenv("XDG_STATE_HOME");
    }
    void cleanupTestCase() {
        qputenv("HOME", _savedHome);
        if (_savedProfile.isEmpty())
            qunsetenv("USERPROFILE");
        if (_savedAppData.isEmpty())
            qunsetenv("APPDATA");
        if (_savedState.isEmpty())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", _savedState);
    }

    // The rows fix the order HOME, then USERPROFILE, then APPDATA, and "." when none is set: the
    // expected value is always the first variable that is set.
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
        // All three variables are set or unset in every row, so nothing left by an earlier row
        // changes the result.
        setEnv("HOME", home);
        setEnv("USERPROFILE", profile);
        setEnv("APPDATA", appData);
        QCOMPARE(AppLog::homeFolder(), expected);
    }

    // Where Linux programs keep their logs: "$XDG_STATE_HOME/ondrel-cloud", by default
    // "~/.local/state/ondrel-cloud" (a relative XDG_STATE_HOME is ignored), never a
    // "Library/Logs" in a Linux home. Folder 0700, file 0600, one line per message.
    void writesLinesInOrderUnderTheStateFolder_data() {
        // A value starting with '/' is put below the temporary folder by the test; a relative one
        // is passed unchanged.
        QTest::addColumn<QString>("state");  // XDG_STATE_HOME, relative to the test folder
        QTest::addColumn<QString>("folder"); // expected, relative to the test folder
        QTest::newRow("XDG_STATE_HOME set")
            << QStringLiteral("/estado") << QStringLiteral("/estado/ondrel-cloud");
        QTest::newRow("XDG_STATE_HOME unset")
            << QString() << QStringLiteral("/home/.local/state/ondrel-cloud");
        QTest::newRow("XDG_STATE_HOME relative: ignored")
            << QStringLiteral("relativo") << QStringLiteral("/home/.local/state/ondrel-cloud");
    }
    void writesLinesInOrderUnderTheStateFolder() {
        QFETCH(QString, state);
        QFETCH(QString, folder);
        QTemporaryDir dir;
        setEnv("HOME", dir.path() + QStringLiteral("/home"));
        // For example, "/estado" becomes "<tmp>/estado", while "relativo" stays as it is and must
        // be ignored, so the folder falls back to "<tmp>/home/.local/state".
        setEnv("XDG_STATE_HOME", state.isNull()           ? QString()
                                 : state.startsWith(u'/') ? dir.path() + state
                                                          : state);
        AppLog::init();
        const QString expected = dir.path() + folder + QStringLiteral("/ondrel-cloud.log");
        QCOMPARE(AppLog::file(), expected);
        QCOMPARE(QFileInfo(dir.path() + folder).permissions() & kEveryone,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // init makes only the folder; the file must not exist until something is logged.
        QVERIFY(!QFile::exists(expected)); // created by the first line only
        QVERIFY(!QFileInfo::exists(dir.path() + QStringLiteral("/home/Library")));

        AppLog::log(QStringLiteral("primera línea"));
        AppLog::log(QStringLiteral("segunda\ncon salto"));
        // Only the owner may read or write the file once the first line has created it.
        QCOMPARE(QFileInfo(expected).permissions() & kEveryone,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Each line is a timestamp with milliseconds and optionally three more digits, two spaces,
        // then the message; the newline inside the second message is written as a backslash and
        // 'n', so two messages give exactly two lines.
        static const QRegularExpression line(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?  primera línea\\n"
            "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})?  segunda\\\\ncon "
            "salto\\n$"));
        const QString text = QString::fromUtf8(contents(expected));
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
        qunsetenv("XDG_STATE_HOME");
    }

    // A log an earlier version left readable by everybody, in a folder everybody can enter,
    // is narrowed by the next start and line.
    void anOpenLogIsNarrowed() {
        QTemporaryDir dir;
        setEnv("XDG_STATE_HOME", dir.path());
        const QString folder = dir.path() + QStringLiteral("/ondrel-cloud");
        QVERIFY(QDir().mkpath(folder));
        // The folder is opened to others (0705) and the file below is made 0644, as a log left
        // readable by everybody.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));
        QFile old(folder + QStringLiteral("/ondrel-cloud.log"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("línea vieja\n");
        old.close();
        QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ReadGroup | QFileDevice::ReadOther));
        AppLog::init();
        AppLog::log(QStringLiteral("nueva"));
        QCOMPARE(QFileInfo(folder).permissions() & kEveryone,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(QFileInfo(old.fileName()).permissions() & kEveryone,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The old content is still at the start, so narrowing keeps the file and appends to it
        // instead of starting a new one.
        QVERIFY(contents(old.fileName()).startsWith("línea vieja\n"));
        qunsetenv("XDG_STATE_HOME");
    }

    // The line that takes the file to the limit ends it: it becomes ".1", the one before ".2",
    // and the oldest goes; three files at the most.
    void theLogRotates() {
        QTemporaryDir dir;
        setEnv("XDG_STATE_HOME", dir.path());
        AppLog::init();
        const QString file = AppLog::file();
        // Replaces the log with exactly size bytes of c and reports false if it cannot be opened
        // or fully written.
        const auto fillUpTo = [&file](qint64 size, char c) {
            QFile f(file);
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            return f.write(QByteArray(size, c)) == size;
        };
        // Each generation fills the file to ten bytes under AppLog::rotateAt; the next line takes
        // it to the limit, so after writing it the file is rotated away and no longer exists under
        // its own name.
        for (const char generation : {'a', 'b', 'c'}) {
            QVERIFY(fillUpTo(AppLog::rotateAt - 10, generation));
            AppLog::log(QStringLiteral("cierra %1").arg(QLatin1Char(generation)));
            QVERIFY(!QFile::exists(file));
        }
        // After three rotations the newest closed file is ".1" with the 'c' generation and ".2"
        // holds 'b'; 'a' was pushed out, and the new line starts a small file of its own.
        AppLog::log(QStringLiteral("en un archivo nuevo"));
        QVERIFY(contents(file).endsWith("  en un archivo nuevo\n"));
        QVERIFY(contents(file).size() < 100);
        const QByteArray newest = contents(file + QStringLiteral(".1"));
        QVERIFY(newest.startsWith("cccc"));
        QVERIFY(newest.endsWith("  cierra c\n"));
        QVERIFY(contents(file + QStringLiteral(".2")).endsWith("  cierra b\n"));
        QVERIFY(!QFile::exists(file + QStringLiteral(".3"))); // "a" went
        QCOMPARE(QDir(dir.path() + QStringLiteral("/ondrel-cloud")).entryList(QDir::Files).size(),
                 3);
        qunsetenv("XDG_STATE_HOME");
    }

    // What a line carries from outside (a file name from the server, a message) cannot
    // move the cursor, retitle the terminal, colour text or start a line of its own when
    // somebody reads the log with cat or tail.
    void hostileTextIsEscapedInTheLog_data() { hostileNames(); }
    // The rows come from hostileNames, each giving a raw name and how it must appear once escaped.
    void hostileTextIsEscapedInTheLog() {
        QFETCH(QString, name);
        QFETCH(QString, escaped);
        QTemporaryDir dir;
        setEnv("XDG_STATE_HOME", dir.path());
        AppLog::init();
        AppLog::log(QStringLiteral("subida: \"%1\" falló").arg(name));
        const QByteArray text = contents(AppLog::file());
        QVERIFY2(text.endsWith(QStringLiteral("  subida: \"%1\" falló\n").arg(escaped).toUtf8()),
                 text.constData());
        // A single newline means nothing in the name started a line of its own.
        QCOMPARE(text.count('\n'), 1);
        // chopped(1) leaves out the final newline, which is the only byte allowed below 0x20.
        for (const char c : text.chopped(1))
            QVERIFY2(uchar(c) >= 0x20 && uchar(c) != 0x7f, text.constData());
        QVERIFY(!text.contains("\xc2\x9b")); // the C1 CSI in UTF-8
        qunsetenv("XDG_STATE_HOME");
    }

    // Uses the shared _dir so the blocking file does not need its own temporary folder.
    void aFolderThatCannotBeMadeDisablesLogging() {
        // HOME is a regular file: "Library/Logs" cannot be created below it.
        const QString blocker = _dir.path() + QStringLiteral("/not-a-folder");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        setEnv("HOME", blocker);
        qunsetenv("XDG_STATE_HOME");
        AppLog::init();
        // An empty file() means logging is off; log must then do nothing and create nothing below
        // the blocker.
        QVERIFY(AppLog::file().isEmpty());
        AppLog::log(QStringLiteral("se pierde")); // must not throw or crash
        QVERIFY(!QFile::exists(blocker + QStringLiteral("/.local")));
    }

    void aLineWhoseFolderVanishedIsLost() {
        setEnv("HOME", _dir.path() + QStringLiteral("/gone"));
        qunsetenv("XDG_STATE_HOME");
        // The folder can be made here, so init gives a path; removing it afterwards checks that
        // log does not recreate it and the line is simply lost.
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
        // 23 characters is the date, 'T', time and three millisecond digits; three microsecond
        // digits make 26, and they are shown whenever the microseconds below the millisecond are
        // not zero.
        QTest::newRow("whole milliseconds") << qint64(123000) << 23 << QStringLiteral(".123");
        QTest::newRow("with microseconds") << qint64(123456) << 26 << QStringLiteral(".123456");
        // Seven microseconds give ".000007": a zero millisecond part is still padded, and the
        // extra digits appear because the remainder is not zero.
        QTest::newRow("only microseconds") << qint64(7) << 26 << QStringLiteral(".000007");
        QTest::newRow("zero") << qint64(0) << 23 << QStringLiteral(".000");
    }
    void timestampShowsMicrosecondsOnlyWhenNotZero() {
        QFETCH(qint64, micros);
        QFETCH(int, length);
        QFETCH(QString, tail);
        // A whole number of seconds plus the row's microseconds, so the fraction shown depends
        // only on micros.
        const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                          std::chrono::microseconds(micros);
        const QString text = AppLog::timestamp(when);
        QCOMPARE(text.size(), length);
        QVERIFY2(text.endsWith(tail), qPrintable(text));
        // Index 10 follows the ten characters of the date, where the separator between date and
        // time must be.
        QCOMPARE(text.at(10), QLatin1Char('T'));
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this file.
QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
