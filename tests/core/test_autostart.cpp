// The autostart entry of the desktop program: where it goes, what its Exec line runs, and
// that it is written and removed on disk.

#include "platform/autostart.h"

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel::platform;
using ondrel::testing::wait;

namespace {

// Sets an environment variable for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv() {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeProgram(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n") > 0 &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

class TestAutostart : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void execLine_data();
    void execLine();
    void entryPlace_data();
    void entryPlace();
    void writtenAndRemoved();
    void failureLeavesNothing();
};

void TestAutostart::execLine_data() {
    // `place`: the program's folder below a temporary one; `onPath`: what PATH holds.
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("onPath");   // "same", "other" (another program of that name), "none"
    QTest::addColumn<QString>("expected"); // {dir} = the program's folder
    const QString installed = QStringLiteral("ondrel_cloud_desktop");
    QTest::newRow("installed, found on PATH")
        << QStringLiteral("bin") << installed << QStringLiteral("same")
        << QStringLiteral("ondrel_cloud_desktop --background");
    QTest::newRow("a build outside PATH")
        << QStringLiteral("build/host") << installed << QStringLiteral("none")
        << QStringLiteral("{dir}/ondrel_cloud_desktop --background");
    QTest::newRow("PATH finds another program of the name")
        << QStringLiteral("build/host") << installed << QStringLiteral("other")
        << QStringLiteral("{dir}/ondrel_cloud_desktop --background");
    QTest::newRow("a space in the folder")
        << QStringLiteral("mis programas") << installed << QStringLiteral("none")
        << QStringLiteral("\"{dir}/ondrel_cloud_desktop\" --background");
    // Inside quotes " ` $ \ take a backslash, which itself is doubled as in any string
    // value; % is doubled for the field codes.
    QTest::newRow("characters the quoting escapes")
        << QStringLiteral("a$b\"c`d\\e") << installed << QStringLiteral("none")
        << QStringLiteral("\"{dir}/ondrel_cloud_desktop\" --background");
    QTest::newRow("a percent sign") << QStringLiteral("100%") << installed << QStringLiteral("none")
                                    << QStringLiteral("{dir}/ondrel_cloud_desktop --background");
}

void TestAutostart::execLine() {
    QFETCH(QString, place);
    QFETCH(QString, name);
    QFETCH(QString, onPath);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(place);
    const QString program = dir + u'/' + name;
    QVERIFY(makeProgram(program));
    QString pathDir = tmp.filePath(QStringLiteral("empty"));
    QDir().mkpath(pathDir);
    if (onPath == QStringLiteral("same")) {
        pathDir = dir;
    } else if (onPath == QStringLiteral("other")) {
        pathDir = tmp.filePath(QStringLiteral("elsewhere"));
        QVERIFY(makeProgram(pathDir + u'/' + name));
    }
    ScopedEnv path("PATH", pathDir.toLocal8Bit());

    // What the entry must say for the folder: the same escapes, applied by hand.
    QString dirInEntry = dir;
    dirInEntry.replace(u'\\', QStringLiteral("\\\\\\\\"))
        .replace(u'"', QStringLiteral("\\\\\""))
        .replace(u'`', QStringLiteral("\\\\`"))
        .replace(u'$', QStringLiteral("\\\\$"))
        .replace(u'%', QStringLiteral("%%"));
    QCOMPARE(autostart::execLine(program),
             QString(expected).replace(QStringLiteral("{dir}"), dirInEntry));
    const QByteArray text = autostart::entryText(program);
    QVERIFY(text.contains("\nExec=" + autostart::execLine(program).toUtf8() + "\n"));
}

void TestAutostart::entryPlace_data() {
    QTest::addColumn<QByteArray>("configHome"); // null: unset; {tmp} = a temporary folder
    QTest::addColumn<QString>("expected");      // {home} = HOME
    QTest::newRow("XDG_CONFIG_HOME")
        << QByteArray("{tmp}/conf") << QStringLiteral("{tmp}/conf/autostart/ondrel-cloud.desktop");
    QTest::newRow("unset") << QByteArray()
                           << QStringLiteral("{home}/.config/autostart/ondrel-cloud.desktop");
    QTest::newRow("relative, ignored")
        << QByteArray("conf") << QStringLiteral("{home}/.config/autostart/ondrel-cloud.desktop");
}

void TestAutostart::entryPlace() {
    QFETCH(QByteArray, configHome);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    ScopedEnv home("HOME", tmp.filePath(QStringLiteral("home")).toLocal8Bit());
    ScopedEnv config("XDG_CONFIG_HOME",
                     configHome.isNull()
                         ? QByteArray()
                         : QByteArray(configHome).replace("{tmp}", tmp.path().toLocal8Bit()));
    QCOMPARE(autostart::entryPath(),
             QString(expected)
                 .replace(QStringLiteral("{tmp}"), tmp.path())
                 .replace(QStringLiteral("{home}"), tmp.filePath(QStringLiteral("home"))));
}

// Switched on, the entry is there with what the session needs to start the program hidden;
// switched on again it is rewritten whole; switched off it is gone.
void TestAutostart::writtenAndRemoved() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    ScopedEnv config("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("conf")).toLocal8Bit());
    const QString program = tmp.filePath(QStringLiteral("bin/ondrel_cloud_desktop"));
    QVERIFY(makeProgram(program));
    ScopedEnv path("PATH", tmp.filePath(QStringLiteral("bin")).toLocal8Bit());
    const QString entry = tmp.filePath(QStringLiteral("conf/autostart/ondrel-cloud.desktop"));

    QVERIFY(!wait(autostart::isEnabled()));
    QCOMPARE(wait(autostart::setEnabled(true, program)), std::optional<QString>());
    QVERIFY(wait(autostart::isEnabled()));
    const QByteArray expected = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Ondrel Cloud\n"
                                "Comment=Sincroniza tu carpeta con Ondrel Cloud\n"
                                "Exec=ondrel_cloud_desktop --background\n"
                                "Icon=ondrel-cloud\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n";
    QCOMPARE(readAll(entry), expected);

    // An older, longer entry is replaced whole, never left with a tail.
    {
        QFile old(entry);
        QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        old.write(expected + QByteArray(500, '#'));
    }
    QCOMPARE(wait(autostart::setEnabled(true, program)), std::optional<QString>());
    QCOMPARE(readAll(entry), expected);
    // Nothing but the entry is left in the folder (no temporary file).
    QCOMPARE(QDir(QFileInfo(entry).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("ondrel-cloud.desktop")});

    QCOMPARE(wait(autostart::setEnabled(false, program)), std::optional<QString>());
    QVERIFY(!QFileInfo::exists(entry));
    QVERIFY(!wait(autostart::isEnabled()));
    // Removing what is not there is no failure.
    QCOMPARE(wait(autostart::setEnabled(false, program)), std::optional<QString>());
}

// A configuration folder that cannot hold the entry: the failure is said, nothing is there.
void TestAutostart::failureLeavesNothing() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString conf = tmp.filePath(QStringLiteral("conf"));
    QVERIFY(QDir().mkpath(conf));
    {
        QFile blocker(conf + QStringLiteral("/autostart"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    }
    ScopedEnv config("XDG_CONFIG_HOME", conf.toLocal8Bit());
    const std::optional<QString> failure =
        wait(autostart::setEnabled(true, tmp.filePath(QStringLiteral("ondrel_cloud_desktop"))));
    QVERIFY(failure.has_value());
    QVERIFY2(failure->contains(conf), qPrintable(*failure));
    QVERIFY(!wait(autostart::isEnabled()));
}

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
