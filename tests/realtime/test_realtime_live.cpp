// Two signed-in users against the in-process reference server: one takes a file's edit
// lock, the other sees it live (state, notification, read-only synced copy); the lock is
// given back or expires; the server drops every connection and the clients come back
// with their subscriptions. The first scenario runs over http/ws and over https/wss.
#include "realtime_tests.h"
#include "service_fixture.h"

#include "api/api_client.h"
#include "api/tls_trust.h"
#include "realtime/realtime_service.h"
#include "realtime/realtime_test_access.h"

#include <devserver/dev_server.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

bool writable(const QString& path) {
    return QFileInfo(path).permission(QFile::WriteOwner);
}

FileRef entry(const RealtimeService& service, const QString& uuid) {
    for (const FileRef& f : service.files())
        if (f->uuid == uuid)
            return f;
    return nullptr;
}

// One user of the reference server: signed in through the REST interface, with a
// realtime service connected and showing the shared folder.
struct User {
    devserver::Account account;
    std::shared_ptr<ApiClient> api;
    RealtimeService service;

    void signIn(const devserver::DevServer& server, const devserver::Account& who) {
        account = who;
        api = std::make_shared<ApiClient>(server.baseUrl());
        wait(api->login(QStringLiteral("equipo de ") + who.name, who.email, who.password));
        RealtimeService::Timing timing;
        timing.reverb.firstRetryDelay = 20ms;
        timing.reverb.maxRetryDelay = 200ms;
        service.setTiming(timing);
        wait(service.connect(api, who.id));
    }
};

devserver::ServerOptions serverOptions(bool secure) {
    devserver::ServerOptions options;
    options.tls = secure;
    return options;
}

class Scenario {
public:
    // `secure`: the server speaks https and wss with its own certificate, which the clients
    // trust as --ca-cert would make them.
    explicit Scenario(bool secure = false) : server(serverOptions(secure)) {
        QString error;
        started = server.start(&error);
        if (!started) {
            qWarning("reference server: %s", qPrintable(error));
            return;
        }
        if (secure)
            tls::trustCertificateFile(server.certificateFile());
        const qint64 ana = server.ana().id;
        folderId = server.createFolder(ana, QStringLiteral("Proyectos"), std::nullopt)
                       .value(QStringLiteral("id"))
                       .toInteger();
        const QJsonObject file =
            server.createFile(ana, folderId, QStringLiteral("informe.docx"), "primera versión");
        uuid = file.value(QStringLiteral("uuid")).toString();
        fileId = file.value(QStringLiteral("id")).toInteger();

        a.signIn(server, server.ana());
        b.signIn(server, server.bruno());
        wait(a.service.loadFolder(folderId));
        wait(b.service.loadFolder(folderId));

        // Ana's copy in her sync folder, reached through the hook the sync engine installs.
        copy = sync.filePath(QStringLiteral("Proyectos/informe.docx"));
        QDir().mkpath(QFileInfo(copy).absolutePath());
        QFile out(copy);
        out.open(QIODevice::WriteOnly);
        out.write("primera versión");
        out.close();
        a.service.onResolveLocalPath = [this](QString u) -> std::optional<QString> {
            return u == uuid ? std::optional<QString>(copy) : std::nullopt;
        };
    }

    // The socket ids Ana's channel authorisations were made for, in order.
    QStringList authorisedSockets(const QString& token) const {
        QStringList sockets;
        for (const auto& r : server.requests("POST", QStringLiteral("/api/broadcasting/auth")))
            if (r.header("Authorization") == "Bearer " + token.toUtf8())
                sockets.append(QString::fromUtf8(r.body).section(u'&', 0, 0));
        return sockets;
    }

    ~Scenario() { tls::resetTrust(); }

    devserver::DevServer server;
    bool started = false;
    QTemporaryDir sync;
    qint64 folderId = 0;
    qint64 fileId = 0;
    QString uuid;
    QString copy;
    User a;
    User b;
};

} // namespace

class TestRealtimeLive : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void anotherUsersLockIsSeenLive_data();
    void anotherUsersLockIsSeenLive();
    void expiredLockIsAvailableAgain();
    void droppedConnectionsComeBackWithTheirSubscriptions();
    void reconnectActionAfterTheServerSaidStop();
    void secondEditorGetsAReadOnlyCopy();
    void eachHeldLockIsRenewedUntilItsOwnRelease();
    void signOutGivesTheLocksBackAtOnce();
    void lockStateCatchesUpAfterRefusedAuthorisations();
};

void TestRealtimeLive::anotherUsersLockIsSeenLive_data() {
    QTest::addColumn<bool>("secure");
    QTest::newRow("http and ws") << false;
    QTest::newRow("https and wss") << true;
}

void TestRealtimeLive::anotherUsersLockIsSeenLive() {
    QFETCH(bool, secure);
    Scenario s(secure);
    QVERIFY(s.started);
    QVERIFY(RealtimeTestAccess::session(s.a.service).reverb);
    QCOMPARE(RealtimeTestAccess::session(s.a.service)
                 .reverb->address()
                 .startsWith(QStringLiteral("wss://")),
             secure);
    const FileRef mine = entry(s.a.service, s.uuid);
    const FileRef theirs = entry(s.b.service, s.uuid);
    QVERIFY(mine && theirs);
    QCOMPARE(mine->lockState(), FileLockState::Lock::Available);
    QVERIFY(writable(s.copy));
    // Ana's channel was authorised for her own socket.
    QCOMPARE(s.authorisedSockets(*s.a.api->token()).size(), 1);

    wait(s.b.service.acquire(theirs));
    QCOMPARE(theirs->lockState(), FileLockState::Lock::EditedByMe);
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);
    QCOMPARE(mine->lockedBy, std::optional<QString>(QStringLiteral("Bruno Díaz")));
    QCOMPARE(s.a.service.notifications(),
             QStringList{QStringLiteral("Bruno Díaz está editando \"informe.docx\"")});
    QTRY_VERIFY(!writable(s.copy));
    // Bruno's own event does not tell him about himself.
    QCOMPARE(s.b.service.notifications(), QStringList());

    // Ana cannot take it meanwhile.
    wait(s.a.service.acquire(mine));
    QCOMPARE(s.a.service.notifications().last(),
             QStringLiteral("El documento está siendo editado por otro usuario"));
    QCOMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);

    wait(s.b.service.release(theirs));
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::Available);
    QTRY_VERIFY(writable(s.copy));
    QCOMPARE(s.server.locks().size(), 0);

    // A reload of the folder in view shows the state the server has.
    wait(s.b.service.acquire(theirs));
    QTRY_VERIFY(mine->locked);
    wait(s.a.service.loadFolder(s.folderId));
    const FileRef reloaded = entry(s.a.service, s.uuid);
    QVERIFY(reloaded != mine);
    QCOMPARE(reloaded->lockedBy, std::optional<QString>(QStringLiteral("Bruno Díaz")));
    wait(s.b.service.release(theirs));
    QTRY_COMPARE(reloaded->lockState(), FileLockState::Lock::Available);
}

void TestRealtimeLive::expiredLockIsAvailableAgain() {
    Scenario s;
    QVERIFY(s.started);
    const FileRef mine = entry(s.a.service, s.uuid);
    const FileRef theirs = entry(s.b.service, s.uuid);
    wait(s.b.service.acquire(theirs));
    QTRY_VERIFY(!writable(s.copy));

    s.server.expireLocks();
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::Available);
    QTRY_VERIFY(writable(s.copy));
    // Bruno's record is no longer his lock, yet it stays among his held files.
    QTRY_COMPARE(theirs->lockState(), FileLockState::Lock::Available);
    QVERIFY(!theirs->ownedByMe);
    QCOMPARE(RealtimeTestAccess::locks(s.b.service).heldFile(QStringLiteral("informe.docx")),
             theirs);

    // Now Ana can take it.
    wait(s.a.service.acquire(mine));
    QCOMPARE(mine->lockState(), FileLockState::Lock::EditedByMe);
    QTRY_COMPARE(theirs->lockState(), FileLockState::Lock::LockedByOther);
    QCOMPARE(theirs->lockedBy, std::optional<QString>(QStringLiteral("Ana Torres")));
}

void TestRealtimeLive::droppedConnectionsComeBackWithTheirSubscriptions() {
    Scenario s;
    QVERIFY(s.started);
    const FileRef mine = entry(s.a.service, s.uuid);
    const FileRef theirs = entry(s.b.service, s.uuid);
    const QString token = *s.a.api->token();
    const QStringList before = s.authorisedSockets(token);
    QList<bool> states;
    QObject::connect(&s.a.service, &RealtimeService::changed, &s.a.service, [&] {
        if (states.isEmpty() || states.last() != s.a.service.connected())
            states.append(s.a.service.connected());
    });

    s.server.closeAllWebSockets(4200);
    QTRY_COMPARE(states, (QList<bool>{false, true}));
    QTRY_COMPARE(s.server.webSocketCount(), 2);
    // The channel was authorised again, for the new socket id.
    const QStringList after = s.authorisedSockets(token);
    QCOMPARE(after.size(), before.size() + 1);
    QVERIFY(after.last() != before.last());

    // Events flow on the new connection.
    QTRY_VERIFY(s.b.service.connected());
    wait(s.b.service.acquire(theirs));
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);
    QTRY_VERIFY(!writable(s.copy));

    // What happened while a client was away is read again when it comes back.
    s.server.closeAllWebSockets(4200);
    wait(s.b.service.release(theirs));
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::Available);
    QTRY_VERIFY(writable(s.copy));
}

void TestRealtimeLive::reconnectActionAfterTheServerSaidStop() {
    Scenario s;
    QVERIFY(s.started);
    const FileRef mine = entry(s.a.service, s.uuid);
    QPointer<ReverbClient> first = RealtimeTestAccess::session(s.a.service).reverb;
    s.server.closeAllWebSockets(4001);
    QTRY_VERIFY(!s.a.service.connected());
    QCOMPARE(first->pendingReconnect(), std::nullopt);

    // The reconnect action: a new connection, the files in view subscribed on it.
    wait(s.a.service.connect(s.a.api, s.a.account.id));
    QVERIFY(s.a.service.connected());
    QVERIFY(RealtimeTestAccess::session(s.a.service).reverb != first);
    QCOMPARE(RealtimeTestAccess::presence(s.a.service).subscribed(), QSet<QString>{s.uuid});
    QVERIFY(!s.b.service.connected()); // told to stop as well
    wait(s.b.service.connect(s.b.api, s.b.account.id));
    const FileRef theirs = entry(s.b.service, s.uuid);
    wait(s.b.service.acquire(theirs));
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);
}

void TestRealtimeLive::secondEditorGetsAReadOnlyCopy() {
    Scenario s;
    QVERIFY(s.started);
    FakeCommands commands;
    const auto noFetch = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return std::nullopt;
    };
    s.a.service.onEnsureLocal = noFetch;
    wait(s.a.service.openFile(entry(s.a.service, s.uuid)));
    QCOMPARE(commands.openedModes(), QStringList{QStringLiteral("rw")});
    QCOMPARE(s.server.locks().size(), 1);

    // Bruno opens it from a listing that hears no events (a search result, or while
    // disconnected): his copy in his own sync folder is writable until then.
    QTemporaryDir brunoSync;
    const QString brunoCopy = brunoSync.filePath(QStringLiteral("Proyectos/informe.docx"));
    QDir().mkpath(QFileInfo(brunoCopy).absolutePath());
    QFile out(brunoCopy);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("primera versión");
    out.close();
    RealtimeService bruno;
    RealtimeTestAccess::lendApi(bruno, s.b.api, s.b.account.id);
    bruno.onResolveLocalPath = [&](QString) { return std::optional<QString>(brunoCopy); };
    bruno.onEnsureLocal = noFetch;
    const FileRef found = FileLockState::fromRemote(RemoteFile::parse(
        json::parse(QStringLiteral(R"({"id":%1,"uuid":"%2","name":"informe.docx","folder_id":%3})")
                        .arg(s.fileId)
                        .arg(s.uuid)
                        .arg(s.folderId)
                        .toUtf8())));
    wait(bruno.openFile(found));

    // The editor saw a read-only copy, and Bruno was told why.
    QCOMPARE(commands.openedModes(), (QStringList{QStringLiteral("rw"), QStringLiteral("ro")}));
    QVERIFY(!writable(brunoCopy));
    QCOMPARE(bruno.notifications(),
             QStringList{QStringLiteral("El documento está siendo editado por otro usuario")});
    QCOMPARE(s.server.locks().size(), 1);
    QCOMPARE(s.server.locks()[0].toObject().value(QStringLiteral("user_id")).toInteger(),
             s.a.account.id);
    QVERIFY(RealtimeTestAccess::locks(bruno).heldFiles().isEmpty());
}

void TestRealtimeLive::eachHeldLockIsRenewedUntilItsOwnRelease() {
    Scenario s;
    QVERIFY(s.started);
    s.server.setLockTtlSeconds(1);
    const QJsonObject other =
        s.server.createFile(s.a.account.id, s.folderId, QStringLiteral("datos.xlsx"), "cifras");
    const qint64 otherId = other.value(QStringLiteral("id")).toInteger();
    RealtimeService::Timing timing = s.a.service.timing();
    timing.locks.renewPeriod = 300ms; // well inside the lock's second of life
    s.a.service.setTiming(timing);
    wait(s.a.service.loadFolder(s.folderId));
    const FileRef report = entry(s.a.service, s.uuid);
    const FileRef figures = entry(s.a.service, other.value(QStringLiteral("uuid")).toString());
    QVERIFY(report && figures);
    wait(s.a.service.acquire(report));
    wait(s.a.service.acquire(figures));

    // Closing the first one leaves the other held: renewed, period after period, past
    // the time its lock would have lived.
    wait(s.a.service.release(report));
    s.server.clearRequests();
    const QString renewal = QStringLiteral("/api/v1/files/%1/lock/renew").arg(otherId);
    QTRY_VERIFY(s.server.requests("POST", renewal).size() >= 4);
    const QJsonArray locks = s.server.locks();
    QCOMPARE(locks.size(), 1);
    QCOMPARE(locks[0].toObject().value(QStringLiteral("file_id")).toInteger(), otherId);
    QCOMPARE(figures->lockState(), FileLockState::Lock::EditedByMe);

    // Bruno still cannot take it.
    wait(s.b.service.loadFolder(s.folderId));
    wait(s.b.service.acquire(entry(s.b.service, other.value(QStringLiteral("uuid")).toString())));
    QCOMPARE(s.b.service.notifications().last(),
             QStringLiteral("El documento está siendo editado por otro usuario"));
}

void TestRealtimeLive::signOutGivesTheLocksBackAtOnce() {
    Scenario s;
    QVERIFY(s.started);
    const FileRef mine = entry(s.a.service, s.uuid);
    const FileRef theirs = entry(s.b.service, s.uuid);
    wait(s.b.service.acquire(theirs));
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);
    QTRY_VERIFY(!writable(s.copy));
    QCOMPARE(s.server.locks().size(), 1);

    wait(s.b.service.signOut());
    // Given back, not left to expire.
    QCOMPARE(s.server.locks().size(), 0);
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::Available);
    QTRY_VERIFY(writable(s.copy));
    QVERIFY(!RealtimeTestAccess::renewing(s.b.service));
    QVERIFY(!RealtimeTestAccess::checkingClosedFiles(s.b.service));
    QVERIFY(RealtimeTestAccess::locks(s.b.service).heldFiles().isEmpty());
    QVERIFY(!RealtimeTestAccess::session(s.b.service).reverb);
    QVERIFY(!RealtimeTestAccess::session(s.b.service).api);
    QVERIFY(RealtimeTestAccess::presence(s.b.service).subscribed().isEmpty());
    QVERIFY(!s.b.service.connected());
    QTRY_COMPARE(s.server.webSocketCount(), 1); // only Ana's

    // Ana takes it at once; Bruno's old session hears nothing of it.
    wait(s.a.service.acquire(mine));
    QCOMPARE(mine->lockState(), FileLockState::Lock::EditedByMe);
    QCOMPARE(s.server.locks().size(), 1);
    QCOMPARE(theirs->lockState(), FileLockState::Lock::Available);
    QCOMPARE(s.b.service.notifications(), QStringList());
}

void TestRealtimeLive::lockStateCatchesUpAfterRefusedAuthorisations() {
    Scenario s;
    QVERIFY(s.started);
    const FileRef mine = entry(s.a.service, s.uuid);
    const QString token = *s.a.api->token();
    const QString lockPath = QStringLiteral("/api/v1/files/%1/lock").arg(s.fileId);
    const auto lockReads = [&] {
        int n = 0;
        for (const auto& r : s.server.requests("GET", lockPath))
            if (r.header("Authorization") == "Bearer " + token.toUtf8())
                ++n;
        return n;
    };
    QList<bool> states;
    QObject::connect(&s.a.service, &RealtimeService::changed, &s.a.service, [&] {
        if (states.isEmpty() || states.last() != s.a.service.connected())
            states.append(s.a.service.connected());
    });

    // A restarting server refuses every channel authorisation for a while.
    devserver::Fault refused;
    refused.status = 502;
    refused.times = -1;
    s.server.injectFault("POST", QStringLiteral("/api/broadcasting/auth"), refused);
    const int readsBefore = lockReads();
    s.server.closeAllWebSockets(4200);
    QTRY_COMPARE(states, (QList<bool>{false, true}));
    QTRY_VERIFY(lockReads() > readsBefore); // the state read on coming back

    // Bruno starts editing while Ana's channel is still refused.
    QVERIFY(s.server.acquireLock(s.b.account.id, s.fileId));
    QCOMPARE(mine->lockState(), FileLockState::Lock::Available);
    s.server.clearFaults();
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);
    QCOMPARE(mine->lockedBy, std::optional<QString>(QStringLiteral("Bruno Díaz")));
    QTRY_VERIFY(!writable(s.copy));

    // The channel itself is back: the next event arrives.
    s.server.releaseLock(s.b.account.id, s.fileId);
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::Available);
    QTRY_VERIFY(writable(s.copy));
}

REALTIME_TEST(TestRealtimeLive)
#include "test_realtime_live.moc"
