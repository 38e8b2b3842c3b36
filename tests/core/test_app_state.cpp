#include "api/errors.h"
#include "app_state.h"
#include "memory_host.h"
#include "platform/defaults.h"
#include "recording_server.h"
#include "scripted_keychain.h"
#include "wait.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;

namespace {
const QByteArray kLoginReply =
    R"({"data":{"token":"tok-123","user":{"id":7.9,"name":"Ana Torres","email":"ana@ondrel.test",)"
    R"("company":{"id":1,"name":"Ondrel Pruebas"}},"realtime":{"host":"rt.local","port":6001}}})";

// A closed loopback port: connections are refused at once.
QString unreachable() {
    return QStringLiteral("http://127.0.0.1:1");
}

const QString kSessionNotKept = QStringLiteral(
    "No se pudo usar el llavero del sistema: la sesión durará solo hasta que cierres el programa");
} // namespace

class TestAppState : public QObject {
    Q_OBJECT

    struct Fixture {
        MemoryHost host;
        MemorySecureStore secure;
        AppState state{host, secure};
    };

private Q_SLOTS:
    void firstStartIsSignedOutWithDefaults() {
        Fixture f;
        QSignalSpy changed(&f.state, &AppState::changed);
        wait(f.state.init());
        QCOMPARE(f.state.serverUrl, QString::fromLatin1(defaults::serverUrl));
        QVERIFY(!f.state.token);
        QVERIFY(!f.state.api);
        QVERIFY(!f.state.signedIn());
        static const QRegularExpression uuid4(QStringLiteral(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
        QVERIFY2(uuid4.match(f.state.deviceUuid).hasMatch(), qPrintable(f.state.deviceUuid));
        // A new identity is stored by the next sign-in, not at start.
        QVERIFY(!f.host.preferences.contains(QStringLiteral("device_uuid")));
        QCOMPARE(changed.count(), 1);
    }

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
        wait(f.state.setServerUrl(typed));
        QCOMPARE(f.state.serverUrl, stored);
        QCOMPARE(f.host.preferences.value(QStringLiteral("server_url")), stored);
        QCOMPARE(changed.count(), 1);
    }

    void loginStoresTheSignInAndLogoutKeepsAddressAndDevice() {
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        Fixture f;
        f.state.deviceName = [] { return QStringLiteral("mi-portátil"); };
        wait(f.state.init());
        wait(f.state.setServerUrl(server.baseUrl() + QStringLiteral("/")));
        const QString device = f.state.deviceUuid;

        QSignalSpy changed(&f.state, &AppState::changed);
        wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral(" clave ")));
        QCOMPARE(changed.count(), 1);

        QCOMPARE(server.requests.size(), 1);
        const RecordedRequest& sent = server.last();
        QCOMPARE(sent.path, QStringLiteral("/api/v1/auth/login"));
        QCOMPARE(
            sent.body,
            QByteArray(
                R"({"email":"ana@ondrel.test","password":" clave ","device_name":"mi-portátil"})"));
        QVERIFY(!sent.hasHeader("Authorization"));

        QVERIFY(f.state.signedIn());
        QCOMPARE(*f.state.token, QStringLiteral("tok-123"));
        QCOMPARE(f.state.userId(), std::optional<qint64>(7));
        QCOMPARE(f.state.userName(), std::optional<QString>(QStringLiteral("Ana Torres")));
        QCOMPARE(f.state.companyName(), std::optional<QString>(QStringLiteral("Ondrel Pruebas")));
        QVERIFY(f.state.api);
        QCOMPARE(f.state.api->token(), std::optional<QString>(QStringLiteral("tok-123")));
        QVERIFY(f.state.api->realtime());

        // The token lives in the secure store only.
        QCOMPARE(f.secure.values().value(QStringLiteral("token")), QStringLiteral("tok-123"));
        QVERIFY(!f.host.preferences.contains(QStringLiteral("token")));
        QCOMPARE(f.host.preferences.value(QStringLiteral("server_url")), server.baseUrl());
        QCOMPARE(f.host.preferences.value(QStringLiteral("device_uuid")), device);
        const QString storedUser = f.host.preferences.value(QStringLiteral("user"));
        QVERIFY(storedUser.startsWith(QStringLiteral("{\"id\":7.9")));

        wait(f.state.logout());
        QCOMPARE(changed.count(), 2);
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.user);
        QVERIFY(!f.state.api);
        QVERIFY(!f.secure.values().contains(QStringLiteral("token")));
        QVERIFY(!f.host.preferences.contains(QStringLiteral("user")));
        QCOMPARE(f.host.preferences.value(QStringLiteral("server_url")), server.baseUrl());
        QCOMPARE(f.host.preferences.value(QStringLiteral("device_uuid")), device);
        QCOMPARE(server.requests.size(), 1); // signing out sends nothing

        // A new start reads the same address and identity back.
        MemorySecureStore secure2;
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
        QTest::newRow("rejected password")
            << 422 << QByteArray(R"({"message":"Credenciales incorrectas"})")
            << QStringLiteral("Credenciales incorrectas") << false;
        QTest::newRow("html page")
            << 502 << QByteArray("<html>bad gateway</html>")
            << QStringLiteral("Respuesta inesperada del servidor: no es JSON") << false;
        QTest::newRow("no token") << 200 << QByteArray(R"({"data":{"user":{"id":1,"name":"X"}}})")
                                  << QStringLiteral("El servidor no devolvió un token de sesión")
                                  << true;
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
        f.state.serverUrl = server.baseUrl();
        QSignalSpy changed(&f.state, &AppState::changed);
        try {
            wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
            QFAIL("login should have failed");
        } catch (const std::exception& e) {
            QCOMPARE(errorText(e), error);
        }
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.user);
        QVERIFY(!f.state.api);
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
        wait(f.secure.write(QStringLiteral("token"), QStringLiteral("tok-9")));
        wait(f.state.init());

        QVERIFY(f.state.signedIn());
        QCOMPARE(f.state.userName(), std::optional<QString>(QStringLiteral("Ana")));
        QCOMPARE(f.state.deviceUuid, QStringLiteral("dev-1"));
        QCOMPARE(f.state.rootFolder, std::optional<QString>(QStringLiteral("/tmp/sync")));
        QCOMPARE(server.requests.size(), 1);
        QCOMPARE(server.last().header("Authorization"), QByteArray("Bearer tok-9"));
        QVERIFY(f.state.api);
        QVERIFY(f.state.api->realtime());
        QCOMPARE(json::serialize(*f.state.api->realtime()),
                 QByteArray(R"({"host":"rt","port":6001,"key":"k","scheme":"ws"})"));
    }

    void storedTokenWithServerDownStillSignsIn() {
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), unreachable());
        wait(f.secure.write(QStringLiteral("token"), QStringLiteral("tok")));
        wait(f.state.init());
        QVERIFY(f.state.signedIn());
        QVERIFY(f.state.api);
        QVERIFY(!f.state.api->realtime());
        // No identity was stored: a new one for this run, stored only at the next sign-in.
        QVERIFY(!f.state.deviceUuid.isEmpty());
        QVERIFY(!f.host.preferences.contains(QStringLiteral("device_uuid")));
    }

    void tokenInThePreferencesMovesToTheSecureStore() {
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), unreachable());
        f.host.preferences.insert(QStringLiteral("token"), QStringLiteral("old-token"));
        wait(f.state.init());
        QCOMPARE(f.state.token, std::optional<QString>(QStringLiteral("old-token")));
        QCOMPARE(f.secure.values().value(QStringLiteral("token")), QStringLiteral("old-token"));
        QVERIFY(!f.host.preferences.contains(QStringLiteral("token")));
    }

    void unreadablePreferencesDoNotStopStartUp() {
        Fixture f;
        f.host.failLoad = true;
        wait(f.state.init());
        QVERIFY(!f.state.signedIn());
        QCOMPARE(f.state.serverUrl, QString::fromLatin1(defaults::serverUrl));
    }

    void storedUserThatIsNotAnObjectCountsAsAbsent_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("a list") << QStringLiteral("[1,2,3]");
        QTest::newRow("not JSON") << QStringLiteral("{no es json");
        QTest::newRow("a text") << QStringLiteral("\"Ana\"");
    }
    void storedUserThatIsNotAnObjectCountsAsAbsent() {
        QFETCH(QString, stored);
        Fixture f;
        f.host.preferences.insert(QStringLiteral("server_url"), unreachable());
        f.host.preferences.insert(QStringLiteral("user"), stored);
        wait(f.secure.write(QStringLiteral("token"), QStringLiteral("tok")));
        wait(f.state.init());
        QVERIFY(f.state.signedIn());
        QVERIFY(!f.state.user);
        QVERIFY(!f.state.userName());
    }

    void preferencesAreReadOnce() {
        Fixture f;
        wait(f.state.init());
        wait(f.state.setRootFolder(QStringLiteral("/tmp/x")));
        wait(f.state.setServerUrl(QStringLiteral("http://a")));
        QCOMPARE(f.host.loads, 1);
        QCOMPARE(f.host.preferences.value(QStringLiteral("root_folder")), QStringLiteral("/tmp/x"));
    }

    void aRefusedPreferenceWriteFailsTheOperation() {
        Fixture f;
        wait(f.state.init());
        f.host.failWrites = true;
        QVERIFY_THROWS_EXCEPTION(std::exception, wait(f.state.setRootFolder(QStringLiteral("/x"))));
    }

    void signOutEndsTheSessionFirst_data() {
        QTest::addColumn<bool>("hookFails");
        QTest::newRow("session ended") << false;
        QTest::newRow("ending the session failed") << true;
    }
    void signOutEndsTheSessionFirst() {
        QFETCH(bool, hookFails);
        RecordingServer server;
        server.on("POST", QStringLiteral("/api/v1/auth/login"), reply(200, kLoginReply));
        Fixture f;
        wait(f.state.init());
        f.state.serverUrl = server.baseUrl();
        wait(f.state.login(QStringLiteral("ana@ondrel.test"), QStringLiteral("x")));
        QStringList seen;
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
        QVERIFY(!f.secure.values().contains(QStringLiteral("token")));
    }

    void signOutDeletesTheStoredToken_data() {
        QTest::addColumn<bool>("failedEarlier"); // the keychain failed earlier in this run
        QTest::addColumn<bool>("deleteFails");
        QTest::addColumn<QString>("loginError");

        QTest::newRow("keychain in order") << false << false << QString();
        QTest::newRow("keychain failed earlier in the run") << true << false << QString();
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
        MemoryHost host;
        ScriptedKeychain keychain;
        // A session an earlier run kept.
        keychain.platform.insert(QStringLiteral("token"), QStringLiteral("tok-viejo"));
        keychain.readFails = failedEarlier;
        host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        AppState state(host, keychain);
        wait(state.init());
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
        QCOMPARE(keychain.removals, 1);
        QCOMPARE(keychain.platform.contains(QStringLiteral("token")), deleteFails);
        QCOMPARE(state.takeLoginError().value_or(QString()), loginError);
        QCOMPARE(state.takeLoginError(), std::nullopt); // shown once

        // The next start does not come back signed in (unless the delete failed).
        ScriptedKeychain nextRun;
        nextRun.platform = keychain.platform;
        AppState next(host, nextRun);
        wait(next.init());
        QCOMPARE(next.signedIn(), deleteFails);
    }

    void unusableKeychainIsToldOnce_data() {
        QTest::addColumn<bool>("writeFails");
        QTest::newRow("keychain works") << false;
        QTest::newRow("keychain cannot be written") << true;
    }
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
        QCOMPARE(state.takeNotices(), QStringList());
        QCOMPARE(keychain.platform.contains(QStringLiteral("token")), !writeFails);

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
    void oldPreferencesTokenGoesOnlyOnceKept() {
        QFETCH(bool, writeFails);
        MemoryHost host;
        ScriptedKeychain keychain;
        keychain.writeFails = writeFails;
        host.preferences.insert(QStringLiteral("server_url"), unreachable());
        host.preferences.insert(QStringLiteral("token"), QStringLiteral("old-token"));
        AppState state(host, keychain);
        wait(state.init());
        QCOMPARE(state.token, std::optional<QString>(QStringLiteral("old-token")));
        QCOMPARE(host.preferences.contains(QStringLiteral("token")), writeFails);
        QCOMPARE(keychain.platform.value(QStringLiteral("token")),
                 writeFails ? QString() : QStringLiteral("old-token"));
    }

    void failedStartShowsTheErrorOnTheLoginScreen() {
        Fixture f;
        wait(f.secure.write(QStringLiteral("token"), QStringLiteral("tok")));
        f.host.preferences.insert(QStringLiteral("server_url"), unreachable());
        wait(f.state.init());
        QVERIFY(f.state.signedIn());
        QSignalSpy changed(&f.state, &AppState::changed);
        f.state.startupFailed(QStringLiteral("No se pudo leer la configuración"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!f.state.signedIn());
        QVERIFY(!f.state.api);
        QCOMPARE(f.state.takeLoginError(),
                 std::optional<QString>(QStringLiteral("No se pudo leer la configuración")));
        QCOMPARE(f.state.takeLoginError(), std::nullopt);
    }

    void gettersReadTheRecord_data() {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("company");
        QTest::newRow("complete") << QByteArray(
                                         R"({"id":3,"name":"Bruno","company":{"name":"Acme"}})")
                                  << qint64(3) << QStringLiteral("Bruno") << QStringLiteral("Acme");
        QTest::newRow("negative fraction truncates")
            << QByteArray(R"({"id":-2.7})") << qint64(-2) << QString() << QString();
        QTest::newRow("company without name")
            << QByteArray(R"({"company":{}})") << qint64(-1) << QString() << QString();
        QTest::newRow("company not an object") << QByteArray(R"({"name":"X","company":"Acme"})")
                                               << qint64(-1) << QStringLiteral("X") << QString();
    }
    void gettersReadTheRecord() {
        QFETCH(QByteArray, user);
        QFETCH(qint64, id);
        QFETCH(QString, name);
        QFETCH(QString, company);
        Fixture f;
        f.state.user = UserRecord::parse(json::parse(user), QStringLiteral("user"));
        QCOMPARE(f.state.userId(), id == -1 ? std::nullopt : std::optional<qint64>(id));
        QCOMPARE(f.state.userName(), name.isNull() ? std::nullopt : std::optional<QString>(name));
        QCOMPARE(f.state.companyName(),
                 company.isNull() ? std::nullopt : std::optional<QString>(company));
    }
};

QTEST_GUILESS_MAIN(TestAppState)
#include "test_app_state.moc"
