/*
 * Tests for AppState, which holds the server address, device identity, signed-in user and token,
 * and saves them through a host's preferences and a credential store. Each test builds an AppState
 * over an in-memory host, an in-memory, gated or scripted credential store, and either a recording
 * HTTP server with canned replies or the reference dev server. It then drives init, login, logout
 * and the setters. wait() runs each task to its end and gives its result or rethrows its error.
 * The checks cover fields, stored preferences, stored keys, requests sent and the changed and
 * noticesChanged signals. Most tests call init first, because it reads the preferences and
 * restores any stored sign-in.
 */
#include "api/errors.h"
#include "app_state.h"
#include "memory_host.h"
#include "platform/coroutines.h"
#include "platform/defaults.h"
#include "recording_server.h"
#include "scripted_keychain.h"
#include "session/account.h"
#include "wait.h"

#include <devserver/dev_server.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {
// Login answer used by most sign-in tests. Its user id is 7.9, which userId() reports as 7, while
// the stored "user" preference keeps 7.9 as received. The realtime block is what makes
// api->realtime() set after login.
const QByteArray kLoginReply =
    R"({"data":{"token":"tok-123","user":{"id":7.9,"name":"Ana Torres","email":"ana@ondrel.test",)"
    R"("company":{"id":1,"name":"Ondrel Pruebas"}},"realtime":{"host":"rt.local","port":6001}}})";

// A closed loopback port: connections are refused at once.
QString unreachable() {
    // Also used inside keyOf, so the preferences and the credential store name the same account
    // even though no server answers.
    return QStringLiteral("http://127.0.0.1:1");
}

// The notice expected once per run when the keychain cannot keep the token: on a failed write, a
// refusal, or a write still pending past keyringPatience.
const QString kSessionNotKept = QStringLiteral(
    "No se pudo usar el llavero del sistema: la sesión durará solo hasta que cierres el programa");
// Login error left by init when "/auth/me" answers 200 with an id other than the stored user's.
const QString kOtherUsers =
    QStringLiteral("La sesión guardada es de otro usuario: inicia sesión de nuevo.");
// Login error left by init when "/auth/me" refuses the stored token with 401.
const QString kNoLongerValid =
    QStringLiteral("La sesión guardada ya no es válida: inicia sesión de nuevo.");

// Where an account's token is kept in the credential store.
QString keyOf(const QString& server, qint64 userId) {
    // The key depends on both the address and the user id. The tests rely on this to keep one user
    // on two servers, or two users on one server, under separate entries.
    return Account{server, userId}.key();
}

// Where versions before one key per account kept the token of whoever signed in last.
const QString kLegacyKey = QStringLiteral("token");

// What "/auth/me" answers for a token of user `id`.
CannedReply me(qint64 id) {
    // %1 appears twice, and arg fills both with the same id. The reply's data.id is what init
    // compares with the user id the preferences name.
    return reply(200, QStringLiteral(R"({"data":{"id":%1,"name":"Usuario %1"}})").arg(id).toUtf8());
}

// A credential store that holds its writes back until the test opens the gate (a keyring
// waiting for its unlock prompt), then does them, or refuses them.
class GatedStore : public QObject, public SecureStore {
    Q_OBJECT
public:
    // Where writes land once the gate lets them through. Reads and removals go straight to it and
    // are never gated, so any ordering of a removal behind a pending write comes from AppState.
    MemorySecureStore inner;
    // Once true, later writes pass the gate without needing the signal.
    bool open = false;
    // When set, a write let through by the gate throws instead of storing.
    bool refuse = false;
    // Counted on entry, before waiting, so a test can see a write was started while nothing has
    // been stored yet.
    int writesAsked = 0;
    // Writes that have ended, counted where the store may be gone by then.
    std::shared_ptr<int> writesEnded = std::make_shared<int>(0);

    // The flag is set before the signal, so a write woken by opened() sees the gate open.
    void openGate() {
        open = true;
        Q_EMIT opened();
    }

    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto reading = inner.read(key);
        co_return co_await std::move(reading);
    }
    // A write first waits at the gate, then fails or stores, depending on how the wait ended and
    // on refuse.
    QCoro::Task<> write(QString key, QString value) override {
        ++writesAsked;
        // A copy of the shared counter is taken before suspending. The increment below then stays
        // valid when the store has been destroyed during the wait, which is what the "never" row
        // of the keyring test checks.
        const std::shared_ptr<int> ended = writesEnded;
        // No timeout is given, so the wait ends only through the signal, the open flag, or the
        // store's destruction. The check below reads that last case from a false result.
        SignalWait gate(this, &GatedStore::opened, std::nullopt, [this] { return open; });
        const bool opened = co_await gate;
        // Every write that ends is counted, whether it stores, refuses or finds the store gone.
        ++*ended;
        if (!opened) // the store went away: nothing of it is touched any more
            throw Error(QStringLiteral("el llavero se cerró"));
        if (refuse)
            throw Error(QStringLiteral("el usuario cerró la ventana del llavero"));
        // Reached only with the gate open, the store alive and refuse unset.
        auto writing = inner.write(key, value);
        co_await std::move(writing);
    }
    QCoro::Task<> remove(QString key) override {
        auto removing = inner.remove(key);
        co_await std::move(removing);
    }

Q_SIGNALS:
    // Emitted by openGate to wake writes waiting at the gate.
    void opened();
};
} // namespace

// Each private slot is one test. Slots ending in _data fill the rows for the slot of the same name
// without that suffix.
class TestAppState : public QObject {
    Q_OBJECT

    // The reference server, its data in `dir`; null (and a warning) when it cannot start.
    static std::unique_ptr<devserver::DevServer> startServer(const QTemporaryDir& dir) {
        // The server keeps its files in a "server" subdirectory of the test's temporary directory,
        // created before start.
        devserver::ServerOptions options;
        options.dataDir = dir.filePath(u"server"_s);
        QDir().mkpath(options.dataDir);
        auto server = std::make_unique<devserver::DevServer>(options);
        QString error;
        // On failure it returns null after a warning, so the calling test fails its QVERIFY on the
        // pointer instead of dereferencing it.
        if (!server->start(&error)) {
            qWarning("reference server: %s", qPrintable(error));
            return nullptr;
        }
        return server;
    }

    // AppState is given the host and the store at construction. It is declared after them, so it
    // is built after them and destroyed before them.
    struct Fixture {
        MemoryHost host;
        MemorySecureStore secure;
        AppState state{host, secure};
    };

private Q_SLOTS:
    // The first init on empty preferences emits changed exactly once and picks the default server
    // address.
    void firstStartIsSignedOutWithDefaults() {
        Fixture f;
        QSignalSpy changed(&f.state, &AppState::changed);
        wait(f.state.init());
        QCOMPARE(f.state.serverUrl, QString::fromLatin1(defaults::serverUrl));
        QVERIFY(!f.state.token);
        QVERIFY(!f.state.api);
        QVERIFY(!f.state.signedIn());
        // Lowercase version-4 form: the version digit 4 at index 14, and the variant digit 8, 9, a
        // or b at index 19.
        static const QRegularExpression uuid4(QStringLiteral(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY2(uuid4.match(f.state.deviceUuid).hasMatch(), qPrintable(f.state.deviceUuid));
        // A new identity is stored by the next sign-in, not at start.
        QVERIFY(!f.host.preferences.contains(QStringLiteral("device_uuid")));
        QCOMPARE(changed.count(), 1);
    }

    // Generates 2000 ids. Each must have 36 characters with the version and variant digits in
    // place, and the set size of 2000 proves no two were the same.
    void generatedUuidsAreVersion4AndDistinct() {
        QSet<QString> seen;
        for (int i = 0; i < 2000; ++i) {
            const QString u = AppState::_generateUuid();
            QCOMPARE(u.size(), 36);
            QCOMPARE(u.at(14), QLatin1Char('4'));
            QVERIFY(QStringLiteral("89ab").contains(u.at(19)));
            seen.insert(u);
        }
        QCOMPARE(seen.size(), 2000);
    }

    // Surrounding spaces and every trailing slash are cut, while a path before them stays. An
    // address of only spaces or slashes ends empty.
    void serverAddressIsNormalised_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("spaces and slashes") << QStringLiteral("  http://nube.example:8000///  ")
                                            << QStringLiteral("http://nube.example:8000");
        QTest::newRow("already clean")
            << QStringLiteral("https://a.b") << QStringLiteral("https://a.b");
        QTest::newRow("path kept") << QStringLiteral("http://a/b/") << QStringLiteral("http://a/b");
        QTest::newRow("empty stays empty") << QStringLiteral("   ") << QString();
        QTest::newRow("only slashes") << QStringLiteral("///") << QString();
    }
    void serverAddressIsNormalised() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        Fixture f;
        QSignalSpy changed(&f.state, &AppState::changed);
        // Runs without init: setServerUrl stores the normalised address and emits changed once on
        // its own.
        wait(f.state.setServerUrl(typed));
        QCOMPARE(f.state.serverUrl, stored);
        QCOMPARE(f.host.preferences.value(QStringLiteral("server_url")), stored);
        QCOMPARE(changed.count(), 1);
    }

    void loginStoresTheSignInAndLogoutKeepsAddressAndDevice() {
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        Fixture f;
        // Whatever this hook returns is sent as "device_name" in the login body.
        f.state.deviceName = [] { return QStringLiteral("mi-portátil"); };
        wait(f.state.init());
        // The trailing slash is cut, so the stored address equals baseUrl exactly, as the checks
        // below require.
        wait(f.state.setServerUrl(server.baseUrl() + QStringLiteral("/")));
        const QString device = f.state.deviceUuid;

        QSignalSpy changed(&f.state, &AppState::changed);
        // The password is sent byte for byte, spaces included, unlike the address. Login emits
        // changed once.
        wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral(" clave ")));
        QCOMPARE(changed.count(), 1);

        QCOMPARE(server.requests.size(), 1);
        const RecordedRequest& sent = server.last();
        QCOMPARE(sent.path, QStringLiteral("/api/v1/auth/login"));
        QCOMPARE(
            sent.body,
            QByteArray(
                R"({"email":"ana@ondrel.test","password":" clave ","device_name":"mi-portátil"})"));
        // Login carries no bearer token, even though it runs through the same client that later
        // uses one.
        QVERIFY(!sent.hasHeader("Authorization"));

        QVERIFY(f.state.signedIn());
        QCOMPARE(*f.state.token, QStringLiteral("tok-123"));
        // 7.9 from the reply is truncated to 7.
        QCOMPARE(f.state.userId(), std::optional<qint64>(7));
        QCOMPARE(f.state.userName(), std::optional<QString>(QStringLiteral("Ana Torres")));
        QCOMPARE(f.state.companyName(), std::optional<QString>(QStringLiteral("Ondrel Pruebas")));
        QVERIFY(f.state.api);
        QCOMPARE(f.state.api->token(), std::optional<QString>(QStringLiteral("tok-123")));
        QVERIFY(f.state.api->realtime());

        // The token lives in the secure store only, under the account's own key.
        QCOMPARE(f.secure.values(),
                 (QMap<QString, QString>{{keyOf(server.baseUrl(), 7), QStringLiteral("tok-123")}}));
        QVERIFY(!f.host.preferences.contains(QStringLiteral("token")));
        QCOMPARE(f.host.preferences.value(QStringLiteral("server_url")), server.baseUrl());
        QCOMPARE(f.host.preferences.value(QStringLiteral("device_uuid")), device);
        const QString storedUser = f.host.preferences.value(QStringLiteral("user"));
        // The user record is stored as the server sent it, fraction included.
        QVERIFY(storedUser.startsWith(QStringLiteral("{\"id\":7.9")));

        // Logout clears the token, user, client and stored token, but keeps the address and device
        // id. It emits changed a second time and sends nothing to the server.
        wait(f.state.logout());
        QCOMPARE(changed.count(), 2);
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.user);
        QVERIFY(!f.state.api);
        QVERIFY(f.secure.values().isEmpty());
        QVERIFY(!f.host.preferences.contains(QStringLiteral("user")));
        QCOMPARE(f.host.preferences.value(QStringLiteral("server_url")), server.baseUrl());
        QCOMPARE(f.host.preferences.value(QStringLiteral("device_uuid")), device);
        QCOMPARE(server.requests.size(), 1); // signing out sends nothing

        // A new start reads the same address and identity back.
        MemorySecureStore secure2;
        // A second AppState over the same host and an empty store stands in for a restart with no
        // saved token: only the address and identity come back.
        AppState again(f.host, secure2);
        wait(again.init());
        QCOMPARE(again.serverUrl, server.baseUrl());
        QCOMPARE(again.deviceUuid, device);
        QVERIFY(!again.signedIn());
    }

    void failedLoginLeavesTheStateAsItWas_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("addressStored");
        // A 422 reply's "message" field becomes the error text.
        QTest::newRow("rejected password")
            << 422 << QByteArray(R"({"message":"Credenciales incorrectas"})")
            << QStringLiteral("Credenciales incorrectas") << false;
        // A body that is not JSON gives a fixed error whatever the status.
        QTest::newRow("html page")
            << 502 << QByteArray("<html>bad gateway</html>")
            << QStringLiteral("Respuesta inesperada del servidor: no es JSON") << false;
        // Only this row, a reply with a user but no token, leaves server_url stored. Every other
        // failure leaves the preferences untouched.
        QTest::newRow("no token") << 200 << QByteArray(R"({"data":{"user":{"id":1,"name":"X"}}})")
                                  << QStringLiteral("El servidor no devolvió un token de sesión")
                                  << true;
        // A token without a user fails with an error naming the missing field.
        QTest::newRow("user missing")
            << 200 << QByteArray(R"({"data":{"token":"t"}})")
            << QStringLiteral("Respuesta inesperada del servidor: falta \"user\"") << false;
    }
    void failedLoginLeavesTheStateAsItWas() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(bool, addressStored);
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(status, body));
        Fixture f;
        wait(f.state.init());
        // Set directly rather than through setServerUrl, so nothing is stored before login, and
        // the server_url check below sees only what login wrote.
        f.state.serverUrl = server.baseUrl();
        QSignalSpy changed(&f.state, &AppState::changed);
        try {
            wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
            QFAIL("login should have failed");
        } catch (const std::exception& e) {
            // errorText gives the user-facing text for any std::exception, compared against the
            // row.
            QCOMPARE(errorText(e), error);
        }
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.user);
        QVERIFY(!f.state.api);
        // A failed login emits no changed signal and stores no token, user or device id.
        QCOMPARE(changed.count(), 0);
        QVERIFY(f.secure.values().isEmpty());
        QCOMPARE(f.host.preferences.contains(QStringLiteral("server_url")), addressStored);
        QVERIFY(!f.host.preferences.contains(QStringLiteral("user")));
        QVERIFY(!f.host.preferences.contains(QStringLiteral("device_uuid")));
    }

    void loginAgainstNoServerRaisesTheNetworkError() {
        Fixture f;
        wait(f.state.init());
        f.state.serverUrl = unreachable();
        try {
            wait(f.state.login(QStringLiteral("a@b"), QStringLiteral("x")));
            QFAIL("login should have failed");
        } catch (const NetworkError& e) {
            QVERIFY(!e.text().isEmpty());
        }
        QVERIFY(!f.state.signedIn());
    }

    void storedTokenRestoresTheSignInAndAsksForRealtime() {
        RecordingServer server;
        server.on(
            "GET", QStringLiteral("/api/v1/auth/me"),
            reply(
                200,
                R"({"data":{"id":7,"realtime":{"host":"rt","port":6001,"key":"k","scheme":"ws"}}})"));
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        f.host.preferences.insert(QStringLiteral("user"),
                                  QStringLiteral(R"({"id":7,"name":"Ana"})"));
        f.host.preferences.insert(QStringLiteral("device_uuid"), QStringLiteral("dev-1"));
        f.host.preferences.insert(QStringLiteral("root_folder"), QStringLiteral("/tmp/sync"));
        // The token sits under the key of the account the preferences name: this server and user
        // 7.
        wait(f.secure.write(keyOf(server.baseUrl(), 7), QStringLiteral("tok-9")));
        // init sends one "/auth/me" with that token, and takes realtime settings from the answer.
        wait(f.state.init());

        QVERIFY(f.state.signedIn());
        QCOMPARE(f.state.userName(), std::optional<QString>(QStringLiteral("Ana")));
        QCOMPARE(f.state.deviceUuid, QStringLiteral("dev-1"));
        QCOMPARE(f.state.rootFolder, std::optional<QString>(QStringLiteral("/tmp/sync")));
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(server.last().header("Authorization"), QByteArray("Bearer tok-9"));
        QVERIFY(f.state.api);
        QVERIFY(f.state.api->realtime());
        // The realtime settings are kept as the server sent them: same fields, same order.
        QCOMPARE(json::serialize(*f.state.api->realtime()),
                 QByteArray(R"({"host":"rt","port":6001,"key":"k","scheme":"ws"})"));
    }

    void storedTokenWithServerDownStillSignsIn() {
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), unreachable());
        f.host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":7})"));
        wait(f.secure.write(keyOf(unreachable(), 7), QStringLiteral("tok")));
        // With the server unreachable, init still restores the sign-in with no login error. There
        // is no realtime, because "/auth/me" never answered.
        wait(f.state.init());
        QVERIFY(f.state.signedIn());
        QCOMPARE(f.state.takeLoginError(), std::nullopt);
        QVERIFY(f.state.api);
        QVERIFY(!f.state.api->realtime());
        // No identity was stored: a new one for this run, stored only at the next sign-in.
        QVERIFY(!f.state.deviceUuid.isEmpty());
        QVERIFY(!f.host.preferences.contains(QStringLiteral("device_uuid")));
    }

    // Moved once the server has said whose it is (the legacy rows of
    // restoreChecksTheStoredTokenWithTheServer cover the other outcomes).
    void tokenInThePreferencesMovesToTheSecureStore() {
        RecordingServer server;
        server.on("GET", QStringLiteral("/api/v1/auth/me"), me(7));
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        f.host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":7})"));
        f.host.preferences.insert(QStringLiteral("token"), QStringLiteral("old-token"));
        wait(f.state.init());
        // The old preferences token is used for the check, written under the account's key once
        // the server confirms user 7, and then removed from the preferences.
        QCOMPARE(f.state.token, std::optional<QString>(QStringLiteral("old-token")));
        QCOMPARE(server.last().header("Authorization"), QByteArray("Bearer old-token"));
        QCOMPARE(f.secure.values(), (QMap<QString, QString>{{keyOf(server.baseUrl(), 7),
                                                             QStringLiteral("old-token")}}));
        QVERIFY(!f.host.preferences.contains(QStringLiteral("token")));
    }

    void unreadablePreferencesDoNotStopStartUp() {
        Fixture f;
        // A load failure does not make init throw. It starts signed out with the default address.
        f.host.failLoad = true;
        wait(f.state.init());
        QVERIFY(!f.state.signedIn());
        QCOMPARE(f.state.serverUrl, QString::fromLatin1(defaults::serverUrl));
    }

    void storedUserThatIsNotAnObjectCountsAsAbsent_data() {
        QTest::addColumn<QString>("stored");
        // Each row stores something that is not a JSON object as the user.
        QTest::newRow("a list") << QStringLiteral("[1,2,3]");
        QTest::newRow("not JSON") << QStringLiteral("{no es json");
        QTest::newRow("a text") << QStringLiteral("\"Ana\"");
    }
    // Without a user the preferences name no account: no token is restored (whose would it
    // be?) and none is removed.
    void storedUserThatIsNotAnObjectCountsAsAbsent() {
        QFETCH(QString, stored);
        RecordingServer server;
        server.on("GET", QStringLiteral("/api/v1/auth/me"), me(7));
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        f.host.preferences.insert(QStringLiteral("user"), stored);
        // A token under the legacy key, which must stay put because no account claims it.
        wait(f.secure.write(kLegacyKey, QStringLiteral("tok")));
        wait(f.state.init());
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.user);
        QVERIFY(!f.state.userName());
        // No request is sent: without a user id there is nothing to check a token against.
        QVERIFY(server.requests.isEmpty());
        QCOMPARE(f.secure.values().value(kLegacyKey), QStringLiteral("tok"));
    }

    void preferencesAreReadOnce() {
        Fixture f;
        wait(f.state.init());
        wait(f.state.setRootFolder(QStringLiteral("/tmp/x")));
        wait(f.state.setServerUrl(QStringLiteral("http://a")));
        // init loads the preferences once, and later setters write to them without loading again.
        QCOMPARE(f.host.loads, 1);
        QCOMPARE(f.host.preferences.value(QStringLiteral("root_folder")), QStringLiteral("/tmp/x"));
    }

    void aRefusedPreferenceWriteFailsTheOperation() {
        Fixture f;
        wait(f.state.init());
        f.host.failWrites = true;
        // With writes refused, the setter's task throws instead of silently keeping the value in
        // memory only.
        QVERIFY_THROWS_EXCEPTION(std::exception, wait(f.state.setRootFolder(QStringLiteral("/x"))));
    }

    void signOutEndsTheSessionFirst_data() {
        QTest::addColumn<bool>("hookFails");
        QTest::newRow("session ended") << false;
        QTest::newRow("ending the session failed") << true;
    }
    // The onSignOut hook runs while the client and token still exist. If it throws, logout still
    // completes: signed out, token removed, and no exception from wait.
    void signOutEndsTheSessionFirst() {
        QFETCH(bool, hookFails);
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        Fixture f;
        wait(f.state.init());
        f.state.serverUrl = server.baseUrl();
        wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        QStringList seen;
        // The hook records the token the client held when called, or a marker if there was no
        // client.
        f.state.onSignOut = [&]() -> QCoro::Task<> {
            // Still signed in while the session ends: the client can give locks back.
            seen << (f.state.api ? *f.state.api->token() : QStringLiteral("sin cliente"));
            if (hookFails)
                throw std::runtime_error("sin red");
            co_return;
        };
        wait(f.state.logout());
        QCOMPARE(seen, QStringList{QStringLiteral("tok-123")});
        QVERIFY(!f.state.signedIn());
        QVERIFY(f.secure.values().isEmpty());
    }

    void signOutDeletesTheStoredToken_data() {
        // When the read fails during init, the kept session is not restored, and the test signs in
        // afresh before signing out.
        QTest::addColumn<bool>("failedEarlier"); // the keychain failed earlier in this run
        QTest::addColumn<bool>("deleteFails");
        QTest::addColumn<QString>("loginError");

        QTest::newRow("keychain in order") << false << false << QString();
        QTest::newRow("keychain failed earlier in the run") << true << false << QString();
        // A failed delete still signs out, but leaves this login error and the token in the
        // keychain.
        QTest::newRow("the delete fails")
            << false << true
            << QStringLiteral("No se pudo borrar la sesión del llavero del sistema: llavero "
                              "bloqueado");
    }
    void signOutDeletesTheStoredToken() {
        QFETCH(bool, failedEarlier);
        QFETCH(bool, deleteFails);
        QFETCH(QString, loginError);
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        server.on("GET", QStringLiteral("/api/v1/auth/me"), me(7));
        MemoryHost host;
        ScriptedKeychain keychain;
        // A session an earlier run kept.
        const QString key = keyOf(server.baseUrl(), 7);
        // A token from an earlier run, under this account's key.
        keychain.platform.insert(key, QStringLiteral("tok-viejo"));
        keychain.readFails = failedEarlier;
        host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":7})"));
        AppState state(host, keychain);
        wait(state.init());
        // Reads work again, so only the read made by init failed.
        keychain.readFails = false;
        if (failedEarlier) {
            QVERIFY(!state.signedIn());
            wait(state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        }
        QVERIFY(state.signedIn());
        keychain.removeFails = deleteFails;

        QSignalSpy changed(&state, &AppState::changed);
        wait(state.logout());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!state.signedIn());
        // Logout removes exactly once in every row, even after an earlier keychain failure.
        QCOMPARE(keychain.removals, 1);
        QCOMPARE(keychain.platform.contains(key), deleteFails);
        QCOMPARE(state.takeLoginError().value_or(QString()), loginError);
        // takeLoginError clears the error it returns, so a second call gives nothing.
        QCOMPARE(state.takeLoginError(), std::nullopt); // shown once

        // The next start does not come back signed in: the preferences no longer name the
        // account, so even a token the keychain failed to delete is not restored.
        ScriptedKeychain nextRun;
        // The next run sees the same keychain contents, including a token the delete failed to
        // remove. It stays signed out because the preferences no longer hold a user.
        nextRun.platform = keychain.platform;
        AppState next(host, nextRun);
        wait(next.init());
        QVERIFY(!next.signedIn());
    }

    void unusableKeychainIsToldOnce_data() {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("keychain works") << false;
        QTest::newRow("keychain cannot be written") << true;
    }
    // A keychain write failure does not fail login. The session continues in memory,
    // noticesChanged fires once, and the token is never written under the legacy key instead.
    void unusableKeychainIsToldOnce() {
        QFETCH(bool, writeFails);
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        MemoryHost host;
        ScriptedKeychain keychain;
        keychain.writeFails = writeFails;
        AppState state(host, keychain);
        wait(state.init());
        state.serverUrl = server.baseUrl();
        QSignalSpy told(&state, &AppState::noticesChanged);
        wait(state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        QVERIFY(state.signedIn());
        QCOMPARE(told.count(), writeFails ? 1 : 0);
        QCOMPARE(state.takeNotices(), writeFails ? QStringList{kSessionNotKept} : QStringList());
        // takeNotices empties the list.
        QCOMPARE(state.takeNotices(), QStringList());
        QCOMPARE(keychain.platform.contains(keyOf(server.baseUrl(), 7)), !writeFails);
        QVERIFY(!keychain.platform.contains(kLegacyKey));

        // Once per run.
        wait(state.logout());
        wait(state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        QCOMPARE(state.takeNotices(), QStringList());
    }

    void oldPreferencesTokenGoesOnlyOnceKept_data() {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("moved to the keychain") << false;
        QTest::newRow("keychain cannot be written: kept where it was") << true;
    }
    // A preferences token is used either way. It leaves the preferences only when the write under
    // the account's key succeeded, so a failed write loses nothing.
    void oldPreferencesTokenGoesOnlyOnceKept() {
        QFETCH(bool, writeFails);
        RecordingServer server;
        server.on("GET", QStringLiteral("/api/v1/auth/me"), me(7));
        MemoryHost host;
        ScriptedKeychain keychain;
        keychain.writeFails = writeFails;
        host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":7})"));
        host.preferences.insert(QStringLiteral("token"), QStringLiteral("old-token"));
        AppState state(host, keychain);
        wait(state.init());
        QCOMPARE(state.token, std::optional<QString>(QStringLiteral("old-token")));
        QCOMPARE(host.preferences.contains(QStringLiteral("token")), writeFails);
        QCOMPARE(keychain.platform.value(keyOf(server.baseUrl(), 7)),
                 writeFails ? QString() : QStringLiteral("old-token"));
    }

    void failedStartShowsTheErrorOnTheLoginScreen() {
        Fixture f;
        wait(f.secure.write(keyOf(unreachable(), 7), QStringLiteral("tok")));
        f.host.preferences.insert(QStringLiteral("server_url"), unreachable());
        f.host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":7})"));
        wait(f.state.init());
        QVERIFY(f.state.signedIn());
        QSignalSpy changed(&f.state, &AppState::changed);
        // startupFailed drops the restored sign-in and client, emits changed once, and keeps its
        // text as a one-time login error.
        f.state.startupFailed(QStringLiteral("No se pudo leer la configuración"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.api);
        QCOMPARE(f.state.takeLoginError(),
                 std::optional<QString>(QStringLiteral("No se pudo leer la configuración")));
        QCOMPARE(f.state.takeLoginError(), std::nullopt);
    }

    // A start restores only the token of the account the preferences name (their server
    // address and user), and only once the server has said the token is that user's.
    // `found`: where the one token of the row is kept: "own" (the account's key), "legacy"
    // (the single key of earlier versions), "preferences" (older still), "other server"
    // and "other user" (keys of other accounts sharing the keyring).
    void restoreChecksTheStoredTokenWithTheServer_data() {
        QTest::addColumn<QString>("found");
        QTest::addColumn<int>("meStatus");
        QTest::addColumn<qint64>("owner");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("loginError");
        QTest::addColumn<QString>("keptAt"); // where the token is afterwards, "" nowhere

        // A null string: no login error in a row's error column, and nowhere in its keptAt column.
        const QString none;
        QTest::newRow("own key, the server agrees")
            << u"own"_s << 200 << qint64(7) << true << none << u"own"_s;
        // A token under the account's own key that belongs to another user is removed. The
        // legacy-key row below instead leaves the token for its owner.
        QTest::newRow("own key, another user's token")
            << u"own"_s << 200 << qint64(8) << false << kOtherUsers << none;
        // For non-200 rows the owner is unused, because the reply is not built from it.
        QTest::newRow("own key, refused")
            << u"own"_s << 401 << qint64(0) << false << kNoLongerValid << none;
        // A server error proves nothing either way, so the token is kept and used for this run.
        QTest::newRow("own key, the server fails: kept for this run")
            << u"own"_s << 500 << qint64(0) << true << none << u"own"_s;
        QTest::newRow("legacy key, this account's: moved")
            << u"legacy"_s << 200 << qint64(7) << true << none << u"own"_s;
        QTest::newRow("legacy key, another user's: left for its owner")
            << u"legacy"_s << 200 << qint64(8) << false << kOtherUsers << u"legacy"_s;
        QTest::newRow("legacy key, refused: removed")
            << u"legacy"_s << 401 << qint64(0) << false << kNoLongerValid << none;
        QTest::newRow("preferences, this account's: moved")
            << u"preferences"_s << 200 << qint64(7) << true << none << u"own"_s;
        QTest::newRow("preferences, refused: removed")
            << u"preferences"_s << 401 << qint64(0) << false << kNoLongerValid << none;
        // Tokens of other accounts are never tried as this account's: no request, no error, and
        // the user preference stays.
        QTest::newRow("only another server's token")
            << u"other server"_s << 200 << qint64(7) << false << none << u"other server"_s;
        QTest::newRow("only another user's token on this server")
            << u"other user"_s << 200 << qint64(8) << false << none << u"other user"_s;
    }
    void restoreChecksTheStoredTokenWithTheServer() {
        QFETCH(QString, found);
        QFETCH(int, meStatus);
        QFETCH(qint64, owner);
        QFETCH(bool, signedIn);
        QFETCH(QString, loginError);
        QFETCH(QString, keptAt);
        RecordingServer server;
        // A 200 answers with the row's owner id. Any other status answers with the given status
        // and an "Unauthenticated." message.
        server.on("GET", QStringLiteral("/api/v1/auth/me"),
                  meStatus == 200 ? me(owner)
                                  : reply(meStatus, R"({"message":"Unauthenticated."})"));
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        f.host.preferences.insert(QStringLiteral("user"),
                                  QStringLiteral(R"({"id":7,"name":"Ana"})"));
        const QMap<QString, QString> keys{
            {u"own"_s, keyOf(server.baseUrl(), 7)},
            {u"legacy"_s, kLegacyKey},
            {u"other server"_s, keyOf(u"https://otra.example"_s, 7)},
            {u"other user"_s, keyOf(server.baseUrl(), 8)},
        };
        const QString token = QStringLiteral("tok-guardado");
        // The oldest place keeps the token as a "token" preference. Every other row writes it to
        // the store under that row's key.
        if (found == u"preferences"_s)
            f.host.preferences.insert(QStringLiteral("token"), token);
        else
            wait(f.secure.write(keys.value(found), token));

        wait(f.state.init());
        QCOMPARE(f.state.signedIn(), signedIn);
        QCOMPARE(f.state.takeLoginError().value_or(QString()), loginError);
        if (signedIn) {
            QCOMPARE(f.state.token, std::optional<QString>(token));
            QCOMPARE(f.state.userId(), std::optional<qint64>(7));
            QCOMPARE(f.state.api->token(), std::optional<QString>(token));
        } else {
            QVERIFY(!f.state.api);
        }
        // Asked only with a token that may be the account's, and asked with that token.
        const bool asked = found != u"other server"_s && found != u"other user"_s;
        QCOMPARE(server.requests.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(server.last().path, QStringLiteral("/api/v1/auth/me"));
            QCOMPARE(server.last().header("Authorization"), "Bearer " + token.toUtf8());
        }
        const QMap<QString, QString> expected =
            keptAt.isEmpty() ? QMap<QString, QString>{}
                             : QMap<QString, QString>{{keys.value(keptAt), token}};
        QCOMPARE(f.secure.values(), expected);
        // In every row a preferences token has left the preferences, either moved or dropped.
        QVERIFY(!f.host.preferences.contains(QStringLiteral("token")));
        // A start that ends signed out forgets the account, as a sign-out does.
        QCOMPARE(f.host.preferences.contains(QStringLiteral("user")), signedIn || !asked);
    }

    // Signing in and out of one account leaves the tokens of other accounts sharing the
    // keyring where they are.
    void signOutRemovesOnlyThatAccountsToken() {
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        Fixture f;
        // Two other accounts: another user on this server, and the same user id on another server.
        const QMap<QString, QString> others{{keyOf(server.baseUrl(), 8), u"tok-bruno"_s},
                                            {keyOf(u"https://otra.example"_s, 7), u"tok-otra"_s}};
        for (auto it = others.cbegin(); it != others.cend(); ++it)
            wait(f.secure.write(it.key(), it.value()));
        wait(f.state.init());
        f.state.serverUrl = server.baseUrl();
        // Signs in as user 7 from kLoginReply, adding that account's key beside the other two.
        wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        QMap<QString, QString> withAna = others;
        withAna.insert(keyOf(server.baseUrl(), 7), u"tok-123"_s);
        QCOMPARE(f.secure.values(), withAna);
        wait(f.state.logout());
        // Logout removes that key only.
        QCOMPARE(f.secure.values(), others);
    }

    // A keyring that keeps its answer back (its unlock prompt waiting for somebody, or shown
    // where nobody can see it) never holds up the sign-in: the session starts at once with
    // the token in memory, and the token is stored whenever the keyring answers. Past the
    // patience, or on a refusal, the user is told the session lasts for this run only.
    void aKeyringThatHoldsBackNeverHoldsUpTheSignIn_data() {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<bool>("told");
        QTest::addColumn<bool>("stored");
        // A patience of 60 seconds for this row, against 50 milliseconds for the others, so the
        // gate opens long before any notice.
        QTest::newRow("answers within the patience") << u"in time"_s << false << true;
        QTest::newRow("answers after the patience") << u"late"_s << true << true;
        QTest::newRow("refuses after the patience") << u"refuses"_s << true << false;
        QTest::newRow("never answers") << u"never"_s << true << false;
        QTest::newRow("signed out before it answered") << u"sign out"_s << true << false;
    }
    void aKeyringThatHoldsBackNeverHoldsUpTheSignIn() {
        QFETCH(QString, keyring);
        QFETCH(bool, told);
        QFETCH(bool, stored);
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        MemoryHost host;
        // Kept in a unique_ptr so the "never" row can destroy the store after the AppState.
        auto store = std::make_unique<GatedStore>();
        store->refuse = keyring == u"refuses"_s;
        // A copy of the counter that outlives the store.
        const std::shared_ptr<int> writesEnded = store->writesEnded;
        auto state = std::make_unique<AppState>(host, *store);
        state->keyringPatience = std::chrono::milliseconds(keyring == u"in time"_s ? 60000 : 50);
        wait(state->init());
        state->serverUrl = server.baseUrl();

        // Login returns with the write still held: signed in with the token in memory, one write
        // started, nothing stored.
        wait(state->login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        QVERIFY(state->signedIn());
        QCOMPARE(state->api->token(), std::optional<QString>(u"tok-123"_s));
        QCOMPARE(store->writesAsked, 1);
        QVERIFY(store->inner.values().isEmpty()); // still held back
        QCOMPARE(server.requests.size(), 1);
        // The address is stored even though the token write has not finished.
        QCOMPARE(host.preferences.value(QStringLiteral("server_url")), server.baseUrl());

        QSignalSpy noticed(state.get(), &AppState::noticesChanged);
        if (told) {
            // Waits until the 50-millisecond patience has passed and the single notice arrives.
            // The session stays signed in.
            QTRY_COMPARE(noticed.count(), 1);
            QCOMPARE(state->takeNotices(), QStringList{kSessionNotKept});
            QVERIFY(state->signedIn());
        }
        if (keyring == u"sign out"_s) {
            // The removal waits behind the write, and happens once the keyring answers.
            wait(state->logout());
            QVERIFY(!state->signedIn());
            QVERIFY(state->takeLoginError().value_or(QString()).contains(u"no respondió"_s));
        }
        if (keyring == u"never"_s) {
            // The program ends with the keyring still silent, and then the keyring goes.
            state.reset();
            store.reset();
            QTRY_COMPARE(*writesEnded, 1);
            return;
        }
        // Resumes the held write. The "refuses" row throws, and the "in time" and "late" rows
        // store the token.
        store->openGate();
        const QMap<QString, QString> expected =
            stored ? QMap<QString, QString>{{keyOf(server.baseUrl(), 7), u"tok-123"_s}}
                   : QMap<QString, QString>{};
        // The write has ended before the stored contents are compared, so a late write cannot
        // change them afterwards.
        QTRY_COMPARE(*writesEnded, 1);
        QTRY_COMPARE(store->inner.values(), expected);
        // A refusal ending after the first notice adds no second notice.
        QCOMPARE(state->takeNotices(), QStringList()); // told once at the most
    }

    // The recipe for a second person on one desktop: two homes (preferences of their own),
    // one keyring. Each instance signs in as its own user against the reference server and,
    // across a restart, comes back as that user with that user's token, as the server
    // confirms; a sign-out in one leaves the other signed in.
    void twoPeopleSharingAKeyringKeepTheirOwnSignIn() {
        QTemporaryDir dir;
        const auto started = startServer(dir);
        QVERIFY(started);
        devserver::DevServer& server = *started;
        // The reference server's two seeded accounts, each with its own email, password and id.
        const devserver::Account ana = server.ana(), bruno = server.bruno();

        // One keychain object shared by every instance, while each user has a separate preferences
        // host.
        ScriptedKeychain keyring; // the desktop's, shared
        MemoryHost anaHome, brunoHome;
        // Each call builds a new AppState over the given home and the shared keyring, and runs
        // init.
        const auto start = [&](MemoryHost& home) {
            auto state = std::make_unique<AppState>(home, keyring);
            wait(state->init());
            return state;
        };
        // Whose token the server saw on the last "/auth/me".
        const auto lastMeToken = [&server] {
            // The Authorization header of the latest "/auth/me" the reference server received, or
            // empty when there was none.
            const auto asked = server.requests("GET", u"/api/v1/auth/me"_s);
            return asked.isEmpty() ? QByteArray() : asked.constLast().header("Authorization");
        };
        {
            auto first = start(anaHome);
            wait(first->setServerUrl(server.baseUrl()));
            wait(first->login(ana.email, ana.password));
            auto second = start(brunoHome);
            wait(second->setServerUrl(server.baseUrl()));
            wait(second->login(bruno.email, bruno.password));
            QCOMPARE(first->userId(), std::optional<qint64>(ana.id));
            QCOMPARE(second->userId(), std::optional<qint64>(bruno.id));
            QVERIFY(*first->token != *second->token);
        }
        const QString anaKey = keyOf(server.baseUrl(), ana.id);
        const QString brunoKey = keyOf(server.baseUrl(), bruno.id);
        QStringList both{anaKey, brunoKey};
        // Sorted because the keychain's keys come back in key order.
        both.sort();
        QCOMPARE(keyring.platform.keys(), both);

        // Restarted, the first comes back as Ana, with Ana's token.
        auto first = start(anaHome);
        QVERIFY(first->signedIn());
        QCOMPARE(first->userId(), std::optional<qint64>(ana.id));
        QCOMPARE(first->token, std::optional<QString>(keyring.platform.value(anaKey)));
        // The restore asked the server with the first user's own stored token.
        QCOMPARE(lastMeToken(), "Bearer " + keyring.platform.value(anaKey).toUtf8());
        // A fresh call through the restored client confirms the server still sees the first user.
        const UserRecord anaSeen = wait(first->api->me());
        QCOMPARE(anaSeen.id, std::optional<qint64>(ana.id));
        auto second = start(brunoHome);
        QVERIFY(second->signedIn());
        QCOMPARE(second->userId(), std::optional<qint64>(bruno.id));
        const UserRecord brunoSeen = wait(second->api->me());
        QCOMPARE(brunoSeen.id, std::optional<qint64>(bruno.id));

        // Ana signs out: Bruno's sign-in survives it and the next restart.
        wait(first->logout());
        // Signing out the first user removes only that user's key.
        QCOMPARE(keyring.platform.keys(), QStringList{brunoKey});
        // The new instance is built before the old one is released by the assignment. It restores
        // the second user from the remaining key.
        second = start(brunoHome);
        QVERIFY(second->signedIn());
        QCOMPARE(second->userId(), std::optional<qint64>(bruno.id));
        first = start(anaHome);
        // The first user's preferences no longer hold a user, so nothing is restored.
        QVERIFY(!first->signedIn());
    }

    // The situation an earlier version left behind: one key for everybody, holding the
    // token of whoever signed in last (Bruno). Ana's instance finds it, learns from the
    // server that it is Bruno's and signs out with a reason; Bruno's takes it as his own.
    void theLegacyKeyGoesOnlyToItsOwner() {
        QTemporaryDir dir;
        const auto started = startServer(dir);
        QVERIFY(started);
        devserver::DevServer& server = *started;
        const devserver::Account ana = server.ana(), bruno = server.bruno();

        ScriptedKeychain keyring;
        // Only the legacy key exists, holding the second user's token.
        keyring.platform.insert(kLegacyKey, bruno.token);
        MemoryHost anaHome, brunoHome;
        // Both homes name the same server and their own user.
        for (const auto& [home, who] : {std::pair{&anaHome, ana}, std::pair{&brunoHome, bruno}}) {
            home->preferences.insert(u"server_url"_s, server.baseUrl());
            home->preferences.insert(u"user"_s,
                                     u"{\"id\":%1,\"name\":\"%2\"}"_s.arg(who.id).arg(who.name));
        }

        AppState anas(anaHome, keyring);
        // The first user's instance checks the legacy token, learns it is the second user's, and
        // signs out with kOtherUsers. The legacy key is left untouched.
        wait(anas.init());
        QVERIFY(!anas.signedIn());
        QCOMPARE(anas.takeLoginError(), std::optional<QString>(kOtherUsers));
        QCOMPARE(server.requests("GET", u"/api/v1/auth/me"_s).constLast().header("Authorization"),
                 "Bearer " + bruno.token.toUtf8());
        QCOMPARE(keyring.platform, (QMap<QString, QString>{{kLegacyKey, bruno.token}}));

        AppState brunos(brunoHome, keyring);
        // The second user's instance finds the server agreeing, and moves the token from the
        // legacy key to its own key.
        wait(brunos.init());
        QVERIFY(brunos.signedIn());
        QCOMPARE(brunos.userId(), std::optional<qint64>(bruno.id));
        QCOMPARE(keyring.platform,
                 (QMap<QString, QString>{{keyOf(server.baseUrl(), bruno.id), bruno.token}}));
    }

    void gettersReadTheRecord_data() {
        QTest::addColumn<QByteArray>("user");
        // An id of -1 in a row means userId() must give nothing.
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("company");
        QTest::newRow("complete") << QByteArray(
                                         R"({"id":3,"name":"Bruno","company":{"name":"Acme"}})")
                                  << qint64(3) << QStringLiteral("Bruno") << QStringLiteral("Acme");
        // The id is truncated toward zero: -2.7 gives -2.
        QTest::newRow("negative fraction truncates")
            << QByteArray(R"({"id":-2.7})") << qint64(-2) << QString() << QString();
        // A company object without a name gives no company name.
        QTest::newRow("company without name")
            << QByteArray(R"({"company":{}})") << qint64(-1) << QString() << QString();
        // A company that is not an object gives no company name, but the user's name is still
        // read.
        QTest::newRow("company not an object") << QByteArray(R"({"name":"X","company":"Acme"})")
                                               << qint64(-1) << QStringLiteral("X") << QString();
    }
    void gettersReadTheRecord() {
        QFETCH(QByteArray, user);
        QFETCH(qint64, id);
        QFETCH(QString, name);
        QFETCH(QString, company);
        Fixture f;
        // The record is set directly, without init, so the getters read only this record.
        f.state.user = UserRecord::parse(json::parse(user), QStringLiteral("user"));
        QCOMPARE(f.state.userId(), id == -1 ? std::nullopt : std::optional<qint64>(id));
        QCOMPARE(f.state.userName(), name.isNull() ? std::nullopt : std::optional<QString>(name));
        QCOMPARE(f.state.companyName(),
                 company.isNull() ? std::nullopt : std::optional<QString>(company));
    }
};

// Runs the slots as tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestAppState)
#include "test_app_state.moc"
