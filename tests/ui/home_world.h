#pragma once

// A signed-in main window over the reference server: the server in-process on a loopback
// port, the shell with in-memory host services, real temporary sync folders, and helpers
// that read the screen by object name.

#include "app_state.h"
#include "memory_host.h"
#include "realtime/realtime_service.h"
#include "sync_engine/sync_state.h"
#include "ui/app_context.h"
#include "ui/home_page.h"
#include "ui/ondrel_cloud_app.h"
#include "wait.h"

#include <devserver/dev_server.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

namespace ondrel::testing {

template <typename T = QWidget> T* child(const QObject* root, const char* name) {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

class HomeWorld {
public:
    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<devserver::DevServer> server;
    MemoryHost host;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<OndrelCloudApp> shell;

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
        wait(secure->write(QStringLiteral("token"), server->ana().token));
        host.preferences.insert(QStringLiteral("user"), userJson);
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

} // namespace ondrel::testing
