// The desktop program's own services: the preferences store kept across runs, and the
// guard that keeps one instance per user.

#include "main_window.h"
#include "native_services.h"
#include "single_instance.h"

#include "wait.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using ondrel::host::MainWindow;
using ondrel::host::NativeServices;
using ondrel::host::SingleInstance;
using ondrel::testing::wait;

class TestHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void preferencesSurviveRestart();
    void chooserAnswersOnce_data();
    void chooserAnswersOnce();
    void secondStartRaisesFirst();
    void closingTheWindow_data();
    void closingTheWindow();
};

namespace {
// Starts one chooser and stores its result in *answer, counting each completion in *answers so the
// test can see the coroutine resume exactly once. The outer optional stays empty until the chooser
// answers; the test expects the inner one to be empty on cancel.
QCoro::Task<> choose(NativeServices* services, bool folder,
                     std::optional<std::optional<QString>>* answer, int* answers) {
    if (folder)
        *answer = co_await services->chooseFolder();
    else
        *answer = co_await services->chooseFile();
    ++*answers;
}
} // namespace

// Three services objects on one file stand for three runs. The first writes into an empty store.
// The second must read back all three values unchanged, including JSON text with a non-ASCII
// letter and a path with a comma and a space. The third confirms that a removal lasts.
void TestHost::preferencesSurviveRestart() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("preferences.ini"));
    {
        // The inner scope ends this object's life before the next one opens the same file.
        NativeServices services(nullptr, file);
        // A file that does not exist yet must load as an empty map.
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
    // Removing one key of three leaves exactly two, so the other entries survive the removal.
    QCOMPARE(values.size(), 2);
}

void TestHost::chooserAnswersOnce_data() {
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("accept");
    QTest::newRow("folder chosen") << true << true;
    QTest::newRow("folder cancelled") << true << false;
    QTest::newRow("file chosen") << false << true;
    QTest::newRow("file cancelled") << false << false;
}

void TestHost::chooserAnswersOnce() {
    QFETCH(bool, folder);
    QFETCH(bool, accept);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A real entry is created in the temporary folder so the accepted dialog selects an existing
    // path.
    const QString name = folder ? QStringLiteral("Proyectos") : QStringLiteral("índice.md");
    if (folder) {
        QVERIFY(QDir(dir.path()).mkdir(name));
    } else {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QWidget window;
    window.show();
    NativeServices services(&window, dir.filePath(QStringLiteral("preferences.ini")));
    std::optional<std::optional<QString>> answer;
    int answers = 0;
    // The coroutine is started and not awaited. It suspends on the dialog, so the count must still
    // be 0 while the dialog is shown.
    choose(&services, folder, &answer, &answers);
    // The dialog appears from the event loop as a child of the window given as parent, so QTRY_
    // polls until it exists.
    QTRY_VERIFY(window.findChild<QFileDialog*>());
    auto* dialog = window.findChild<QFileDialog*>();
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(answers, 0);
    if (accept) {
        dialog->setDirectory(dir.path());
        dialog->selectFile(name);
        QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
    } else {
        dialog->reject();
    }
    // An accepted answer must be the absolute path of the entry, and a cancelled one an empty
    // inner optional.
    QTRY_COMPARE(answers, 1);
    QVERIFY(answer.has_value());
    if (accept)
        QCOMPARE(*answer, std::optional<QString>(QDir(dir.path()).absoluteFilePath(name)));
    else
        QCOMPARE(*answer, std::optional<QString>());
    // Once the dialog is gone, the count is checked again so that a second resume would show up.
    QTRY_VERIFY(!window.findChild<QFileDialog*>());
    QCOMPARE(answers, 1);
}

void TestHost::secondStartRaisesFirst() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("instance.socket"));

    SingleInstance first(name);
    // The spy is attached before either claim, so the request from the second start is counted
    // exactly once.
    QSignalSpy raised(&first, &SingleInstance::activationRequested);
    QVERIFY(first.claim());

    // The second start finds the first, asks it to come forward and must end.
    SingleInstance second(name);
    QVERIFY(!second.claim());
    QTRY_COMPARE(raised.size(), 1);
}

QTEST_MAIN(TestHost)
void TestHost::closingTheWindow_data() {
    QTest::addColumn<bool>("keepRunning");
    QTest::newRow("the program goes on in the tray") << true;
    QTest::newRow("the program ends") << false;
}

// The window asks the application on close: going on in the tray it only hides (the close
// is refused, so the program keeps running); otherwise the close goes through.
void TestHost::closingTheWindow() {
    QFETCH(bool, keepRunning);
    MainWindow window;
    int asked = 0;
    // The callback counts its calls, so the test checks that the window asks exactly once per
    // close.
    window.keepRunningOnClose = [&asked, keepRunning] {
        ++asked;
        return keepRunning;
    };
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A close event is sent directly; its accepted flag afterwards tells whether the close went
    // through.
    QCloseEvent close;
    QApplication::sendEvent(&window, &close);
    QCOMPARE(asked, 1);
    QCOMPARE(close.isAccepted(), !keepRunning);
    if (keepRunning)
        QVERIFY(!window.isVisible());
}

#include "test_host.moc"
