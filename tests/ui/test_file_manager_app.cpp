// The program signed in and syncing, asked over its file-manager socket: a file's state
// follows the engine through a change, and "copy-link" makes one public link on the server
// and hands its address to the screens.

#include "file_manager/file_manager_bridge.h"
#include "home_world.h"
#include "line_client.h"

#include <QSignalSpy>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

class TestFileManagerApp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stateFollowsTheEngine();
    void copyLinkMakesOneLink();
};

namespace {
QByteArray enc(const QString& path) {
    return fm::encodePath(path);
}

// Signed in, the folder synced, the bridge listening; the file "informe.txt" holds "v1".
struct SyncedApp {
    HomeWorld world;
    QString root;
    QString file;
    std::unique_ptr<FileManagerBridge> bridge;

    bool setUp() {
        if (!world.setUp())
            return false;
        root = world.folder(u"raiz"_s);
        file = root + u"/informe.txt"_s;
        HomeWorld::write(file, "v1");
        world.host.preferences.insert(u"root_folder"_s, root);
        world.start();
        // Made as the program makes it: before the sign-in, so before any session exists.
        bridge = std::make_unique<FileManagerBridge>(*world.context);
        QString error;
        if (!bridge->listen(&error, world.tmp->filePath(u"ondrel-cloud/socket"_s))) {
            qWarning("listen: %s", qPrintable(error));
            return false;
        }
        world.signIn(world.server->ana());
        if (!QTest::qWaitFor([this] { return world.home() && world.home()->engine(); }, 20000) ||
            !QTest::qWaitFor([this] { return world.syncState().status == SyncStatus::synced; },
                             20000))
            return false;
        return true;
    }
    std::shared_ptr<ApiClient> api() const {
        return std::make_shared<ApiClient>(world.server->baseUrl(), world.server->ana().token);
    }
    QByteArray serverContent(const QString& name) const {
        const auto client = api();
        for (const RemoteFile& f : wait(client->allFiles()))
            if (f.name == name)
                return wait(client->download(f.uuid));
        return {};
    }
};
} // namespace

void TestFileManagerApp::stateFollowsTheEngine() {
    SyncedApp app;
    QVERIFY(app.setUp());
    QCOMPARE(app.serverContent(u"informe.txt"_s), QByteArray("v1"));
    LineClient client(app.bridge->server().path());
    QVERIFY(client.connected());
    QCOMPARE(client.ask("STATE " + enc(app.file)), "STATE synced " + enc(app.file));
    QCOMPARE(client.ask("STATE /etc/passwd"), QByteArray("STATE not-synced /etc/passwd"));
    QCOMPARE(client.ask("SUBSCRIBE " + enc(app.root)), "OK SUBSCRIBE " + enc(app.root));

    HomeWorld::write(app.file, "v2, más largo");
    // What the subscriber hears until the file is synced again.
    QList<QByteArray> heard;
    while (heard.isEmpty() || heard.last() != "STATE synced " + enc(app.file)) {
        const QByteArray line = client.next(20000);
        QVERIFY2(!line.isEmpty(), heard.join(" | ").constData());
        heard.append(line);
    }
    const QList<QByteArray> between = heard.mid(0, heard.size() - 1);
    QVERIFY2(between.contains("STATE pending-upload " + enc(app.file)) ||
                 between.contains("STATE syncing " + enc(app.file)),
             heard.join(" | ").constData());
    QCOMPARE(app.serverContent(u"informe.txt"_s), QByteArray("v2, más largo"));
    QCOMPARE(client.ask("STATE " + enc(app.file)), "STATE synced " + enc(app.file));
}

void TestFileManagerApp::copyLinkMakesOneLink() {
    SyncedApp app;
    QVERIFY(app.setUp());
    QSignalSpy copied(app.bridge.get(), &FileManagerBridge::linkReady);
    LineClient client(app.bridge->server().path());
    QVERIFY(client.connected());
    QCOMPARE(client.ask("ACTION copy-link " + enc(app.file)), QByteArray("OK copy-link"));
    QCOMPARE(copied.size(), 1);
    const auto api = app.api();
    std::vector<ShareLink> links = wait(api->shareLinks());
    QCOMPARE(links.size(), size_t(1));
    QCOMPARE(links.front().resourceType, u"file"_s);
    QCOMPARE(copied.at(0).at(0).toString(), api->linkAddress(links.front()));
    // Asked again: the same link, no second one.
    QCOMPARE(client.ask("ACTION copy-link " + enc(app.file)), QByteArray("OK copy-link"));
    QCOMPARE(copied.size(), 2);
    QCOMPARE(copied.at(1).at(0), copied.at(0).at(0));
    QCOMPARE(wait(api->shareLinks()).size(), size_t(1));
    // Outside the folder nothing is asked of the server.
    QVERIFY(client.ask("ACTION copy-link /etc/passwd").startsWith("ERROR "));
    QCOMPARE(copied.size(), 2);
}

QTEST_MAIN(TestFileManagerApp)
#include "test_file_manager_app.moc"
