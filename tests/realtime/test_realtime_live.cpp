// Two signed-in users against the in-process reference server: one takes a file's edit
// lock, the other sees it live (state, notification, read-only synced copy); the lock is
// given back or expires; the server drops every connection and the clients come back
// with their subscriptions.
#include "realtime_tests.h"

#include "api/api_client.h"
#include "realtime/realtime_service.h"

#include <devserver/dev_server.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    for (const FileRef& f : service.files)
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
        service.setTiming(timing);
        wait(service.connect(api, who.id));
    }
};

class Scenario {
public:
    Scenario() {
        QString error;
        started = server.start(&error);
        if (!started) {
            qWarning("reference server: %s", qPrintable(error));
            return;
        }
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
    void anotherUsersLockIsSeenLive();
    void expiredLockIsAvailableAgain();
    void droppedConnectionsComeBackWithTheirSubscriptions();
    void reconnectActionAfterTheServerSaidStop();
};

void TestRealtimeLive::anotherUsersLockIsSeenLive() {
    Scenario s;
    QVERIFY(s.started);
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
    QCOMPARE(s.b.service._openFile(QStringLiteral("informe.docx")), theirs);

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
        if (states.isEmpty() || states.last() != s.a.service.connected)
            states.append(s.a.service.connected);
    });

    s.server.closeAllWebSockets(4200);
    QTRY_COMPARE(states, (QList<bool>{false, true}));
    QTRY_COMPARE(s.server.webSocketCount(), 2);
    // The channel was authorised again, for the new socket id.
    const QStringList after = s.authorisedSockets(token);
    QCOMPARE(after.size(), before.size() + 1);
    QVERIFY(after.last() != before.last());

    // Events flow on the new connection.
    QTRY_VERIFY(s.b.service.connected);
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
    QPointer<ReverbClient> first = s.a.service._reverb;
    s.server.closeAllWebSockets(4001);
    QTRY_VERIFY(!s.a.service.connected);
    QCOMPARE(first->pendingReconnect(), std::nullopt);

    // The reconnect action: a new connection, the files in view subscribed on it.
    wait(s.a.service.connect(s.a.api, s.a.account.id));
    QVERIFY(s.a.service.connected);
    QVERIFY(s.a.service._reverb != first);
    QCOMPARE(s.a.service._subscribed, QSet<QString>{s.uuid});
    QVERIFY(!s.b.service.connected); // told to stop as well
    wait(s.b.service.connect(s.b.api, s.b.account.id));
    const FileRef theirs = entry(s.b.service, s.uuid);
    wait(s.b.service.acquire(theirs));
    QTRY_COMPARE(mine->lockState(), FileLockState::Lock::LockedByOther);
}

REALTIME_TEST(TestRealtimeLive)
#include "test_realtime_live.moc"
