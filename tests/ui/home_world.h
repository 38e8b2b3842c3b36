#pragma once

// A signed-in main window over the reference server: the server in-process on a loopback
// port, the shell with in-memory host services, real temporary sync folders, and helpers
// that read the screen by object name.

#include "app_context.h"
#include "app_state.h"
#include "memory_host.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"
#include "ui/home_page.h"
#include "ui/ondrel_cloud_app.h"
#include "wait.h"

#include <devserver/dev_server.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

namespace ondrel::testing {

template <typename T = QWidget> T* child(const QObject* root, const char* name) {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

inline QString screenshotDir() {
    const QString fromEnv = qEnvironmentVariable("ONDREL_SCREENSHOT_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(ONDREL_SCREENSHOT_DEFAULT_DIR) : fromEnv;
}

// A picture of the window for a person to look at.
inline void snap(QWidget* widget, const QString& name) {
    QDir dir(screenshotDir());
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    QCoreApplication::processEvents();
    const QPixmap picture = widget->window()->grab();
    QVERIFY(!picture.isNull());
    QVERIFY2(picture.save(dir.filePath(name)), qPrintable(dir.filePath(name)));
}

// Manifests and the diagnostic log go below HOME: a test case keeps them in a private
// folder, emptied after each test.
class PrivateHome {
public:
    bool setUp() {
        if (!_dir.isValid())
            return false;
        qputenv("HOME", _dir.path().toUtf8());
        qunsetenv("XDG_DATA_HOME");
        return true;
    }
    static void clean() {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).removeRecursively();
    }

private:
    QTemporaryDir _dir;
};

class HomeWorld {
public:
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<devserver::DevServer> server;
    MemoryHost host;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<OndrelCloudApp> shell;
    // Whether the desktop offers a tray (absent: as the platform says).
    std::optional<bool> trayAvailable;

    // Fresh server, folders and program state; check the result with QVERIFY.
    bool setUp() {
        const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm/ondrel-home-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/ondrel-home-XXXXXX");
        tmp = std::make_unique<QTemporaryDir>(base);
        if (!tmp->isValid())
            return false;
        devserver::ServerOptions options;
        options.dataDir = tmp->filePath(QStringLiteral("server"));
        QDir().mkpath(options.dataDir);
        server = std::make_unique<devserver::DevServer>(options);
        QString error;
        if (!server->start(&error)) {
            qWarning("setUp: %s", qPrintable(error));
            return false;
        }
        host.preferences.insert(QStringLiteral("server_url"), server->baseUrl());
        return true;
    }

    ~HomeWorld() {
        shell.reset();
        // Let engines that are stopping end before their server goes.
        if (context) {
            if (context->stoppingEngines() > 0 &&
                !QTest::qWaitFor([this] { return context->stoppingEngines() == 0; }, 20000))
                qWarning("an engine did not stop within 20 s");
        }
        context.reset();
        server.reset();
    }

    // The program as it starts, with whatever the test put into the host's store.
    void start(std::unique_ptr<SecureStore> secure = std::make_unique<MemorySecureStore>()) {
        context = std::make_unique<AppContext>(host, std::move(secure));
        // No periodic pass unless a test asks for one; a short push after file events.
        context->enginePeriodic = std::chrono::hours(1);
        context->engineDebounce = std::chrono::milliseconds(60);
        // A file a test wrote counts as finished at once.
        context->engineSettle = std::chrono::milliseconds(0);
        context->trayAvailable = trayAvailable;
        RealtimeService::Timing timing;
        timing.reverb.establishTimeout = std::chrono::seconds(3);
        timing.reverb.firstRetryDelay = std::chrono::milliseconds(10);
        context->realtimeService().setTiming(timing);
        wait(context->appState().init());
        shell = std::make_unique<OndrelCloudApp>(*context);
        shell->resize(1180, 760);
        shell->show();
    }

    // A sign-in kept from an earlier run: the stored user record is `userJson`.
    void startSignedIn(const QString& userJson) {
        auto secure = std::make_unique<MemorySecureStore>();
        wait(
            secure->write(Account{server->baseUrl(), server->ana().id}.key(), server->ana().token));
        host.preferences.insert(QStringLiteral("user"), userJson);
        start(std::move(secure));
    }

    // A sign-in kept from an earlier run on a server that has gone away since.
    void startOnStoppedServer() {
        const QString gone = server->baseUrl();
        const QString token = server->ana().token;
        server->stop();
        host.preferences.insert(QStringLiteral("server_url"), gone);
        host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":1,"name":"Ana"})"));
        auto secure = std::make_unique<MemorySecureStore>();
        wait(secure->write(Account{gone, 1}.key(), token));
        start(std::move(secure));
    }

    void signIn(const devserver::Account& account) {
        wait(context->appState().login(account.email, account.password));
    }

    HomePage* home() const { return shell ? shell->findChild<HomePage*>() : nullptr; }
    SyncState& syncState() const { return context->syncState(); }

    // ---- the sync screen
    QString label(const char* name) const {
        auto* l = child<QLabel>(home(), name);
        return l ? l->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(home(), name); }
    void click(const char* name) const {
        auto* b = child<QAbstractButton>(home(), name);
        QVERIFY2(b && b->isVisible(), name);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    void openSyncScreen() const { click("navSync"); }

    // ---- folders on disk
    QString folder(const QString& name) const {
        const QString path = tmp->filePath(name);
        QDir().mkpath(path);
        return path;
    }
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    static QByteArray read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    int requestCount(const QByteArray& method, const QString& prefix) const {
        return int(server->requests(method, prefix).size());
    }
};

// A stand-in opener first on PATH that logs its arguments, for as long as it lives.
class FakeOpener {
public:
    FakeOpener() : _savedPath(qgetenv("PATH")) {
        _opener = _bin.filePath(QStringLiteral("xdg-open"));
        HomeWorld::write(_opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.log\"\n");
        QFile::setPermissions(_opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", _bin.path().toLocal8Bit() + ':' + _savedPath);
    }
    ~FakeOpener() { qputenv("PATH", _savedPath); }
    bool isValid() const { return _bin.isValid(); }
    // What it was asked to open, one line per call.
    QByteArray log() const { return HomeWorld::read(_opener + QStringLiteral(".log")); }

private:
    QTemporaryDir _bin;
    QString _opener;
    QByteArray _savedPath;
};

} // namespace ondrel::testing
