// ondrel-cloud-sync run for real: a child process against the in-process reference server,
// with a private home so that its manifests and preferences live in the test's folder.
// Assertions are on the exit status, what it printed, the server's state and its requests.

#include "hostile_names.h"
#include "session/account.h"
#include "sync_world.h"

#include "api/errors.h"
#include "sign_in.h"
#include "sync_engine/local/folder_lock.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSslError>
#include <QTcpServer>

#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

struct Finished {
    int code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
    QString err;
};

// The JSON lines of --log-json as (action, path) pairs.
QStringList actions(const QString& out) {
    QStringList seen;
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return {u"no es JSON: "_s + line};
        seen.append(doc.object().value(u"action"_s).toString() + u' ' +
                    doc.object().value(u"path"_s).toString());
    }
    seen.sort();
    return seen;
}

devserver::Fault fault(int status, int delayMs) {
    devserver::Fault f;
    f.status = status;
    f.delayMs = delayMs;
    f.times = -1;
    return f;
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT

    SyncWorld w;

    QString home() const { return w.tmp->filePath(u"home"_s); }
    // Where the program keeps its manifests: the desktop program's support folder.
    QString supportDir() const { return home() + u"/.local/share/Ondrel/Ondrel Cloud"_s; }
    QString desktopSettingsFile() const { return home() + u"/.config/Ondrel/Ondrel Cloud.ini"_s; }
    QString account() const { return Account{w.server->baseUrl(), w.ana}.key(); }

    QProcessEnvironment environment(const QMap<QString, QString>& extra) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home());
        env.insert(u"XDG_DATA_HOME"_s, home() + u"/.local/share"_s);
        env.insert(u"XDG_CONFIG_HOME"_s, home() + u"/.config"_s);
        env.insert(u"XDG_CACHE_HOME"_s, home() + u"/.cache"_s);
        // No credential store in reach, as on a server.
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=/nonexistent/bus"_s);
        env.remove(u"ONDREL_PASSWORD"_s);
        env.insert(u"LSAN_OPTIONS"_s,
                   u"suppressions="_s + QStringLiteral(ONDREL_LSAN_SUPPRESSIONS));
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    QStringList arguments(const QStringList& extra, const QString& folder = {}) const {
        return QStringList{u"--server"_s, w.server->baseUrl(), u"--email"_s, u"ana@ondrel.test"_s} +
               extra + QStringList{folder.isEmpty() ? w.root : folder};
    }

    std::unique_ptr<QProcess> start(const QStringList& args,
                                    const QMap<QString, QString>& env = {}) const {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment(env));
        p->setProgram(QStringLiteral(ONDREL_CLI_PROGRAM));
        p->setArguments(args);
        p->start();
        return p;
    }

    // The event loop keeps running meanwhile: the server lives in this process.
    static Finished finish(QProcess& p) {
        if (p.state() != QProcess::NotRunning) {
            QEventLoop loop;
            connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return {p.exitCode(), p.exitStatus(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    Finished run(const QStringList& args, const QMap<QString, QString>& env = {}) const {
        auto p = start(args, env);
        return finish(*p);
    }

    // With `input` on standard input, which is then closed unless `keepOpen`.
    Finished runWithInput(const QStringList& args, const QByteArray& input,
                          bool keepOpen = false) const {
        auto p = start(args);
        p->write(input);
        if (!keepOpen)
            p->closeWriteChannel();
        return finish(*p);
    }

    // Runs the event loop until the process wrote `text` on the given channel (it keeps
    // what it read for the caller in `seen`).
    static bool waitForOutput(QProcess& p, QProcess::ProcessChannel channel, const QString& text,
                              QString* seen) {
        QEventLoop loop;
        auto check = [&] {
            p.setReadChannel(channel);
            *seen += QString::fromUtf8(p.readAll());
            if (seen->contains(text) || p.state() == QProcess::NotRunning)
                loop.quit();
        };
        connect(&p, &QProcess::readyReadStandardOutput, &loop, check);
        connect(&p, &QProcess::readyReadStandardError, &loop, check);
        connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
        check();
        if (!seen->contains(text) && p.state() != QProcess::NotRunning)
            loop.exec();
        return seen->contains(text);
    }

    std::unique_ptr<SyncEngine> engineLikeTheProgram(SyncState* state) const {
        auto e = std::make_unique<SyncEngine>(
            w.api, u"escritorio"_s, u"dispositivo-escritorio"_s,
            std::make_unique<Manifest>(manifestPathFor(w.root, account(), supportDir())), w.root,
            state);
        // A file a test wrote counts as finished at once.
        SyncEngine::Timing timing;
        timing.settle = std::chrono::milliseconds(0);
        e->setTiming(timing);
        return e;
    }

    QByteArray manifestBytes() const {
        QFile f(manifestPathFor(w.root, account(), supportDir()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    int completes() const {
        int n = 0;
        for (const auto& r : w.server->requests("POST", u"/api/v1/files/upload/"_s))
            n += r.path.endsWith(u"/complete"_s) ? 1 : 0;
        return n;
    }

private Q_SLOTS:
    void init() {
        QVERIFY(w.setUp());
        QVERIFY(QDir().mkpath(home()));
    }
    void cleanup() { w.tearDown(); }

    void onceSyncsAFreshFolder_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("ONDREL_PASSWORD") << u"environment"_s;
        QTest::newRow("--password-file") << u"file"_s;
        QTest::newRow("--password-file, line ending CRLF") << u"file-crlf"_s;
        QTest::newRow("--password-file - (standard input closed after the line)") << u"stdin"_s;
        QTest::newRow("--password-file - (the writer keeps standard input open)")
            << u"stdin-open"_s;
    }
    void onceSyncsAFreshFolder() {
        QFETCH(QString, source);
        const QByteArray password = w.server->ana().password.toUtf8();
        const qint64 remoteFolder =
            w.server->createFolder(w.ana, u"Remota"_s, std::nullopt).value(u"id"_s).toInteger();
        w.server->createFile(w.ana, remoteFolder, u"del servidor.txt"_s, "desde el servidor");
        w.write(u"nota.txt"_s, "una nota");
        w.write(u"Docs/plan.txt"_s, "el plan");
        w.server->clearRequests();

        QMap<QString, QString> env;
        QStringList extra{u"--once"_s, u"--log-json"_s};
        const bool fromInput = source.startsWith(u"stdin"_s);
        if (source == u"environment"_s) {
            env.insert(u"ONDREL_PASSWORD"_s, QString::fromUtf8(password));
        } else if (fromInput) {
            extra << u"--password-file"_s << u"-"_s;
        } else {
            const QString file = w.tmp->filePath(u"clave"_s);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(password + (source == u"file-crlf"_s ? "\r\n" : "\n") + "otra línea\n");
            f.close();
            // Its owner's only: a file others can read is refused.
            QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            extra << u"--password-file"_s << file;
        }
        const auto runOnce = [&] {
            return fromInput ? runWithInput(arguments(extra), password + "\notra línea\n",
                                            source == u"stdin-open"_s)
                             : run(arguments(extra), env);
        };
        const Finished r = runOnce();
        QCOMPARE(r.status, QProcess::NormalExit);
        QVERIFY2(r.code == 0, qPrintable(r.err));

        const Files expected{{u"nota.txt"_s, "una nota"},
                             {u"Docs/plan.txt"_s, "el plan"},
                             {u"Remota/del servidor.txt"_s, "desde el servidor"}};
        QCOMPARE(w.serverFiles(), expected);
        QCOMPARE(w.localFiles(), expected);
        QCOMPARE(actions(r.out),
                 (QStringList{u"downloaded Remota/del servidor.txt"_s, u"uploaded Docs/plan.txt"_s,
                              u"uploaded nota.txt"_s}));
        // One sign-in, one device registration, two uploads; the password never shown, and
        // the token made for the run given back at its end.
        QCOMPARE(w.requests("POST", u"/api/v1/auth/login"_s), 1);
        QCOMPARE(w.requests("POST", u"/api/v1/auth/logout"_s), 1);
        const auto logout = w.server->requests("POST", u"/api/v1/auth/logout"_s).constFirst();
        QCOMPARE(logout.header("Authorization"),
                 w.server->requests("POST", u"/api/v1/sync/devices"_s)
                     .constFirst()
                     .header("Authorization"));
        ApiClient stale(w.server->baseUrl(),
                        QString::fromUtf8(logout.header("Authorization").mid(7)));
        bool refused = false;
        try {
            wait(stale.me());
        } catch (const ApiException&) {
            refused = true;
        }
        QVERIFY(refused);
        QCOMPARE(w.requests("POST", u"/api/v1/sync/devices"_s), 1);
        QCOMPARE(completes(), 2);
        QVERIFY(!r.out.contains(QString::fromUtf8(password)));
        QVERIFY(!r.err.contains(QString::fromUtf8(password)));
        // The manifest is where the desktop program looks for this folder and account.
        QVERIFY(QFileInfo::exists(manifestPathFor(w.root, account(), supportDir())));

        // A second run finds nothing to do.
        w.server->clearRequests();
        const Finished again = runOnce();
        QVERIFY2(again.code == 0, qPrintable(again.err));
        QCOMPARE(actions(again.out), QStringList());
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/"_s), 0);
    }

    // The exit status tells a script what happened: 0 synced, 1 sync error, 2 bad usage,
    // 3 sign-in refused, 4 server out of reach (with --once, which gives up at once).
    void exitStatuses_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("fault"); // "uploads": refused; "login": a gateway's 502
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("logins");

        const QString good = u"ana-secreta"_s;
        const QString missing = u"/nonexistent/ondrel/carpeta"_s;
        QTest::newRow("synced") << QStringList{u"--once"_s} << good << QString() << 0 << u""_s << 1;
        QTest::newRow("server refuses the uploads")
            << QStringList{u"--once"_s} << good << u"uploads"_s << 1
            << u"La carpeta no quedó sincronizada."_s << 1;
        QTest::newRow("missing folder") << QStringList{u"--once"_s, missing} << good << QString()
                                        << 2 << u"No existe la carpeta \"%1\""_s.arg(missing) << 0;
        QTest::newRow("no password source (stdin is no terminal)")
            << QStringList{u"--once"_s} << QString() << QString() << 2 << u"Falta la contraseña"_s
            << 0;
        QTest::newRow("unknown option")
            << QStringList{u"--una-vez"_s} << good << QString() << 2 << u"una-vez"_s << 0;
        QTest::newRow("no --server, no desktop program configured")
            << QStringList{u"--once"_s, u"-server"_s} << good << QString() << 2
            << u"Falta --server"_s << 0;
        QTest::newRow("wrong password") << QStringList{u"--once"_s} << u"no-es-la-clave"_s
                                        << QString() << 3 << u"No se pudo iniciar sesión:"_s << 1;
        QTest::newRow("unreachable server")
            << QStringList{u"--once"_s, u"--server"_s, u"http://127.0.0.1:9"_s} << good << QString()
            << 4
            << u"No se pudo conectar con el servidor http://127.0.0.1:9: El servidor rechazó la "
               u"conexión"_s
            << 0;
        QTest::newRow("a gateway without its server (502)")
            << QStringList{u"--once"_s} << good << u"login"_s << 4
            << u"No se pudo conectar con el servidor"_s << 1;
    }
    void exitStatuses() {
        QFETCH(QStringList, args);
        QFETCH(QString, password);
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(int, logins);
        w.write(u"nota.txt"_s, "una nota");
        if (fault == u"uploads"_s)
            w.server->injectFault("POST", u"/api/v1/files/upload/initiate"_s, ::fault(500, 0));
        if (fault == u"login"_s)
            w.server->injectFault("POST", u"/api/v1/auth/login"_s, ::fault(502, 0));
        w.server->clearRequests();

        // Options given in a row come after the defaults (a later --server wins; "-server"
        // leaves it out); a row's own folder replaces the synchronised one.
        QStringList all = arguments({});
        all.removeLast();
        QString folder = w.root;
        for (const QString& a : args) {
            if (a == u"-server"_s)
                all.remove(all.indexOf(u"--server"_s), 2);
            else if (a.startsWith(u'/'))
                folder = a;
            else
                all.append(a);
        }
        all.append(folder);
        QMap<QString, QString> env;
        if (!password.isEmpty())
            env.insert(u"ONDREL_PASSWORD"_s, password);
        const Finished r = run(all, env);
        QCOMPARE(r.status, QProcess::NormalExit);
        QVERIFY2(r.code == code, qPrintable(r.err));
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QCOMPARE(w.requests("POST", u"/api/v1/auth/login"_s), logins);
        if (code >= 2) {
            // Nothing was synced: no registration, no upload, no folder made.
            QCOMPARE(w.requests("POST", u"/api/v1/sync/devices"_s), 0);
            QCOMPARE(w.requests("POST", u"/api/v1/files/upload/"_s), 0);
            QVERIFY(folder == w.root || !QFileInfo::exists(folder));
        } else if (code == 1) {
            QVERIFY(w.requests("POST", u"/api/v1/files/upload/initiate"_s) > 0);
            QVERIFY(!w.serverFiles().contains(u"nota.txt"_s));
        } else {
            QCOMPARE(w.serverFiles(), (Files{{u"nota.txt"_s, "una nota"}}));
        }
        QVERIFY(password.isEmpty() || !r.err.contains(password));
    }

    // Against an https server with its own certificate: trusted with --ca-cert, the folder
    // syncs; without it the server is refused with the client's words for a certificate
    // nobody vouches for; a --ca-cert that is no certificate is a usage error. Refused, the
    // server sees no sign-in and no upload.
    void httpsServerTrustedOnlyWithItsCertificate_data() {
        QTest::addColumn<QString>("caCert"); // "server": the server's own file
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("--ca-cert with the server's certificate") << u"server"_s << 0 << QString();
        QTest::newRow("no --ca-cert")
            << QString() << 4
            << networkErrorText(QNetworkReply::SslHandshakeFailedError,
                                {QSslError(QSslError::SelfSignedCertificate)});
        QTest::newRow("--ca-cert of a file without a certificate")
            << u"text"_s << 2 << u"no contiene ningún certificado (PEM o DER)"_s;
        QTest::newRow("--ca-cert of a missing file")
            << u"missing"_s << 2 << u"No se puede leer el certificado"_s;
    }
    void httpsServerTrustedOnlyWithItsCertificate() {
        QFETCH(QString, caCert);
        QFETCH(int, code);
        QFETCH(QString, message);
        w.tearDown();
        QVERIFY(w.setUp(true, false));
        QVERIFY(QDir().mkpath(home()));
        w.write(u"nota.txt"_s, "una nota");
        QStringList extra{u"--once"_s};
        if (caCert == u"server"_s) {
            extra << u"--ca-cert"_s << w.server->certificateFile();
        } else if (caCert == u"text"_s) {
            const QString path = w.tmp->filePath(u"no-es-un-certificado.pem"_s);
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("-----BEGIN CERTIFICATE-----\nnada\n-----END CERTIFICATE-----\n");
            file.close();
            extra << u"--ca-cert"_s << path;
        } else if (caCert == u"missing"_s) {
            extra << u"--ca-cert"_s << w.tmp->filePath(u"no-existe.pem"_s);
        }
        w.server->clearRequests();
        const Finished r = run(arguments(extra), {{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}});
        QCOMPARE(r.status, QProcess::NormalExit);
        QVERIFY2(r.code == code, qPrintable(r.err));
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        if (code == 0) {
            QCOMPARE(w.serverFiles(), (Files{{u"nota.txt"_s, "una nota"}}));
        } else {
            QVERIFY(w.server->requests().isEmpty());
            QCOMPARE(w.serverFiles(), Files());
        }
    }

    // A usage error is one line and where to read more, not the whole help; nothing is sent.
    void usageErrorsAreOneLineAndAHint_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        QTest::newRow("unknown option")
            << QStringList{u"--una-vez"_s, u"--email"_s, u"a@b"_s, u"/tmp"_s}
            << u"Opción desconocida: --una-vez"_s;
        QTest::newRow("option without its value")
            << QStringList{u"/tmp"_s, u"--email"_s} << u"Falta el valor de --email."_s;
        QTest::newRow("no --email")
            << QStringList{u"/tmp"_s} << u"Falta --email: el correo de la cuenta."_s;
        QTest::newRow("two folders") << QStringList{u"--email"_s, u"a@b"_s, u"/tmp"_s, u"/var"_s}
                                     << u"Se esperaba una sola carpeta y se dieron 2."_s;
        QTest::newRow("both deletion flags")
            << QStringList{u"--email"_s, u"a@b"_s, u"--confirm-deletions"_s,
                           u"--restore-deletions"_s, u"/tmp"_s}
            << u"--confirm-deletions y --restore-deletions no van juntas."_s;
        QTest::newRow("a folder choice leaving the folder")
            << QStringList{u"--email"_s, u"a@b"_s, u"--exclude"_s, u"../fuera"_s, u"/tmp"_s}
            << u"--exclude \"../fuera\" no es una carpeta dentro de la carpeta sincronizada."_s;
        QTest::newRow("all folders and a choice")
            << QStringList{u"--email"_s, u"a@b"_s, u"--all-folders"_s,
                           u"--only"_s,  u"a"_s,   u"/tmp"_s}
            << u"--all-folders no va con --only ni con --exclude."_s;
        for (const QString& limit : {u"--limit-up"_s, u"--limit-down"_s})
            for (const QString& value : {u"-1"_s, u"rápido"_s, u"1.5"_s, u"10000001"_s})
                QTest::addRow("%s %s", qPrintable(limit), qPrintable(value))
                    << QStringList{u"--email"_s, u"a@b"_s, limit, value, u"/tmp"_s}
                    << u"%1 espera un número entero de kB/s (1 kB = 1000 bytes), de 0 a "
                       u"10000000."_s.arg(limit);
        QTest::newRow("--dry-run with a deletion flag")
            << QStringList{u"--email"_s, u"a@b"_s, u"--dry-run"_s, u"--confirm-deletions"_s,
                           u"/tmp"_s}
            << u"--dry-run no cambia nada: no va con --confirm-deletions."_s;
    }
    void usageErrorsAreOneLineAndAHint() {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        w.server->clearRequests();
        const Finished r = run(args);
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.code, 2);
        QCOMPARE(r.err, u"ondrel-cloud-sync: %1\nPrueba «ondrel-cloud-sync --help» para más "
                        u"información.\n"_s.arg(line));
        QCOMPARE(r.out, QString());
        QCOMPARE(w.server->requests().size(), 0);
    }

    // --help lists the exit statuses a script may test; --version prints one line. Both on
    // standard output, with status 0.
    void helpAndVersion() {
        const Finished help = run({u"--help"_s});
        QCOMPARE(help.code, 0);
        for (const QString& status :
             {u"0  carpeta sincronizada"_s, u"1  error de sincronización"_s, u"2  uso incorrecto"_s,
              u"3  el servidor rechazó el inicio de sesión"_s,
              u"4  no se pudo conectar con el servidor"_s, u"--version"_s, u"--dry-run"_s})
            QVERIFY2(help.out.contains(status), qPrintable(status));
        const Finished version = run({u"--version"_s});
        QCOMPARE(version.code, 0);
        static const QRegularExpression line(u"^ondrel-cloud-sync \\d+\\.\\d+\\.\\d+\\n$"_s);
        QVERIFY2(line.match(version.out).hasMatch(), qPrintable(version.out));
        QCOMPARE(version.err, QString());
    }

    // --limit-up and --limit-down reach the engine: a file of 800 kB at 200 kB/s takes four
    // seconds each way (a pass without a limit takes a fraction of one).
    void limitsFromTheCommandLine_data() {
        QTest::addColumn<QString>("option");
        QTest::newRow("--limit-up") << u"--limit-up"_s;
        QTest::newRow("--limit-down") << u"--limit-down"_s;
    }
    void limitsFromTheCommandLine() {
        QFETCH(QString, option);
        const QByteArray bytes = blockPattern(800000, 'l');
        const bool up = option == u"--limit-up"_s;
        if (up) {
            w.write(u"limitado.bin"_s, bytes);
            QVERIFY(setModifiedAgo(w.at(u"limitado.bin"_s), 3600));
        } else {
            w.server->createFile(w.ana, std::nullopt, u"limitado.bin"_s, bytes);
        }
        QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, w.server->ana().password}};
        QElapsedTimer clock;
        clock.start();
        const Finished r = run(arguments({u"--once"_s, option, u"200"_s}), env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(w.serverFiles().value(u"limitado.bin"_s) == bytes);
        QVERIFY(w.read(u"limitado.bin"_s) == bytes);
        QVERIFY2(clock.elapsed() >= 3400, qPrintable(QString::number(clock.elapsed())));
    }

    // The program killed outright while a big file is on its way: the next run carries on
    // from the chunk that had not been acknowledged, and the server ends with the file.
    void killedUploadCarriesOnAtTheNextRun() {
        const QByteArray bytes = blockPattern(2 * ApiClient::chunkSize + 4321, 'k');
        w.write(u"grande.bin"_s, bytes);
        QVERIFY(setModifiedAgo(w.at(u"grande.bin"_s), 3600));
        devserver::Fault hold;
        hold.hold = true;
        hold.times = -1;
        w.server->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, hold);
        const QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, w.server->ana().password}};
        auto p = start(arguments({u"--once"_s}), env);
        QTRY_VERIFY_WITH_TIMEOUT(w.server->heldCount() == 1, 60000);
        w.server->releaseHeld(); // the first chunk is acknowledged
        QTRY_VERIFY_WITH_TIMEOUT(w.server->heldCount() == 1, 60000);
        p->kill(); // while the second is on its way
        QCOMPARE(finish(*p).status, QProcess::CrashExit);
        w.server->clearFaults();
        w.server->releaseHeld();
        w.server->clearRequests();

        const Finished r = run(arguments({u"--once"_s}), env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(w.uploadSteps(u"/initiate"_s), 0);
        QCOMPARE(w.uploadSteps(u"/chunk"_s), 2); // the second and the third
        QVERIFY(w.serverFiles().value(u"grande.bin"_s) == bytes);
        QCOMPARE(w.server->fileByPath(u"grande.bin"_s)->value(u"hash_sha256"_s).toString(),
                 hashOf(bytes));
    }

    // --dry-run: one line per action a real pass would carry out (or one JSON object), the
    // counts, the exit status of the pass; the folder, the manifest and the server as they
    // were, and nothing but the sign-in and GETs on the wire.
    void dryRunSaysWhatAPassWouldDo_data() {
        QTest::addColumn<bool>("json");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("text") << false
                              << QStringList{
                                     u"Se descargaría \"Remota/nueva.txt\" (nuevo)"_s,
                                     u"Se borraría aquí \"Remota/vieja.txt\""_s,
                                     u"Se crearía en el servidor la carpeta \"Docs\""_s,
                                     u"Se subiría \"Docs/plan.txt\" (nuevo)"_s,
                                     u"Se subiría \"nota.txt\" (nueva versión)"_s,
                                     u"Se borraría en el servidor \"borrar.txt\""_s,
                                     u"Simulación: 2 subidas, 1 descarga, 0 renombrados o "
                                     u"movidos, 2 borrados, 1 carpeta creada, 0 conflictos; no "
                                     u"se ha cambiado nada."_s,
                                 };
        QTest::newRow("--log-json") << true
                                    << QStringList{
                                           u"downloaded local Remota/nueva.txt new"_s,
                                           u"deleted local Remota/vieja.txt"_s,
                                           u"created_folder server Docs folder"_s,
                                           u"uploaded server Docs/plan.txt new"_s,
                                           u"uploaded server nota.txt version"_s,
                                           u"deleted_on_server server borrar.txt"_s,
                                       };
    }
    void dryRunSaysWhatAPassWouldDo() {
        QFETCH(bool, json);
        QFETCH(QStringList, expected);
        const QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, w.server->ana().password}};
        const qint64 remote =
            w.server->createFolder(w.ana, u"Remota"_s, std::nullopt).value(u"id"_s).toInteger();
        const QString old = w.server->createFile(w.ana, remote, u"vieja.txt"_s, "vieja")
                                .value(u"uuid"_s)
                                .toString();
        w.write(u"borrar.txt"_s, "se borrará");
        w.write(u"nota.txt"_s, "una nota");
        QVERIFY(setModifiedAgo(w.at(u"nota.txt"_s), 60));
        QVERIFY(setModifiedAgo(w.at(u"borrar.txt"_s), 60));
        const Finished first = run(arguments({u"--once"_s}), env);
        QVERIFY2(first.code == 0, qPrintable(first.err));
        w.server->createFile(w.bruno, remote, u"nueva.txt"_s, "del servidor");
        w.server->deleteFile(w.bruno, old);
        w.write(u"Docs/plan.txt"_s, "el plan");
        w.write(u"nota.txt"_s, "una nota, cambiada");
        QVERIFY(QFile::remove(w.at(u"borrar.txt"_s)));
        QVERIFY(setModifiedAgo(w.at(u"Docs/plan.txt"_s), 60));
        QVERIFY(setModifiedAgo(w.at(u"nota.txt"_s), 60));
        const QByteArray manifest = manifestBytes();
        const Files local = w.localFiles();
        const QStringList folders = w.localFolders();
        const Files server = w.serverFiles();
        w.server->clearRequests();

        QStringList args{u"--dry-run"_s};
        if (json)
            args << u"--log-json"_s;
        const Finished r = run(arguments(args), env);
        QCOMPARE(r.status, QProcess::NormalExit);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QStringList said;
        for (const QString& line : r.out.split(u'\n', Qt::SkipEmptyParts)) {
            if (!json) {
                said.append(line);
                continue;
            }
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            QCOMPARE(o.value(u"planned"_s), QJsonValue(true));
            QVERIFY(!o.value(u"time"_s).toString().isEmpty());
            QString item = o.value(u"action"_s).toString() + u' ' + o.value(u"side"_s).toString() +
                           u' ' + o.value(u"path"_s).toString();
            if (o.contains(u"new"_s))
                item += o.value(u"new"_s).toBool() ? u" new"_s : u" version"_s;
            if (o.value(u"folder"_s).toBool())
                item += u" folder"_s;
            said.append(item);
        }
        // The counts last (in text).
        if (!json) {
            QCOMPARE(said.takeLast(), expected.takeLast());
        }
        said.sort();
        expected.sort();
        QCOMPARE(said, expected);
        if (json)
            QVERIFY2(r.err.contains(u"Simulación: 2 subidas, 1 descarga"_s), qPrintable(r.err));
        QCOMPARE(manifestBytes(), manifest);
        QCOMPARE(w.localFiles(), local);
        QCOMPARE(w.localFolders(), folders);
        QCOMPARE(w.serverFiles(), server);
        for (const auto& request : w.server->requests()) {
            const bool signIn =
                request.path == u"/api/v1/auth/login"_s || request.path == u"/api/v1/auth/logout"_s;
            QVERIFY2(request.method == "GET" || signIn,
                     qPrintable(QString::fromLatin1(request.method) + u' ' + request.path));
        }

        // A real pass does it: nothing is left for another dry run.
        QCOMPARE(run(arguments({u"--once"_s}), env).code, 0);
        const Finished after = run(arguments({u"--dry-run"_s}), env);
        QCOMPARE(after.code, 0);
        QCOMPARE(after.out, u"Simulación: 0 subidas, 0 descargas, 0 renombrados o movidos, 0 "
                            u"borrados, 0 carpetas creadas, 0 conflictos; no se ha cambiado "
                            u"nada.\n"_s);
    }

    // A folder whose marker is gone is named for what it lacks, with what to do here (not a
    // button of the window); nothing is deleted on the server.
    void aMissingMarkerSaysWhatToDoInTheTerminal() {
        w.write(u"nota.txt"_s, "una nota");
        QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, w.server->ana().password}};
        const Finished first = run(arguments({u"--once"_s}), env);
        QVERIFY2(first.code == 0, qPrintable(first.err));
        QVERIFY(QFile::remove(w.root + u"/.ondrel-root"_s));
        w.server->clearRequests();

        const Finished r = run(arguments({u"--once"_s}), env);
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(u"Falta el archivo"_s) && r.err.contains(u".ondrel-root"_s) &&
                     r.err.contains(u"vuelve a ejecutar la orden"_s) &&
                     !r.err.contains(u"Reintentar"_s),
                 qPrintable(r.err));
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.serverFiles(), (Files{{u"nota.txt"_s, "una nota"}}));
    }

    // Like ssh with a private key: a password file others can read is refused, and so is
    // anything but a regular file (a device or a pipe could feed it for ever), or a first
    // line longer than any password. Nothing is sent to the server.
    void passwordFileRules_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message"); // %1: the file
        QTest::newRow("readable by everybody (0644)")
            << u"0644"_s
            << u"El archivo de contraseña \"%1\" tiene permisos 0644: otros usuarios pueden "
               u"acceder a él y no se usa."_s;
        QTest::newRow("readable by the group (0640)")
            << u"0640"_s << u"El archivo de contraseña \"%1\" tiene permisos 0640"_s;
        QTest::newRow("/dev/zero") << u"/dev/zero"_s << u"\"%1\" no es un archivo normal"_s;
        QTest::newRow("a named pipe nobody writes")
            << u"fifo"_s << u"\"%1\" no es un archivo normal"_s;
        QTest::newRow("a folder") << u"folder"_s << u"\"%1\" no es un archivo normal"_s;
        QTest::newRow("a first line of 5000 bytes")
            << u"long"_s << u"La primera línea del archivo de contraseña \"%1\" pasa de 4 KiB"_s;
        QTest::newRow("standard input, empty")
            << u"-"_s << u"El archivo de contraseña \"%1\" está vacío."_s;
        QTest::newRow("standard input, a first line of 5000 bytes")
            << u"-long"_s << u"La primera línea del archivo de contraseña \"%1\" pasa de 4 KiB"_s;
    }
    void passwordFileRules() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QByteArray password = w.server->ana().password.toUtf8();
        QString file = w.tmp->filePath(u"clave-"_s + QString::number(qHash(kind)));
        if (kind == u"/dev/zero"_s || kind.startsWith(u'-')) {
            file = kind == u"/dev/zero"_s ? kind : u"-"_s;
        } else if (kind == u"fifo"_s) {
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        } else if (kind == u"folder"_s) {
            QVERIFY(QDir().mkpath(file));
        } else {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(kind == u"long"_s ? QByteArray(5000, 'a') : password + '\n');
            f.close();
            QVERIFY(f.setPermissions(
                kind == u"0644"_s ? QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ReadGroup | QFileDevice::ReadOther
                : kind == u"0640"_s
                    ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        w.write(u"nota.txt"_s, "una nota");
        w.server->clearRequests();
        const Finished r = runWithInput(arguments({u"--once"_s, u"--password-file"_s, file}),
                                        kind == u"-long"_s ? QByteArray(5000, 'a') : QByteArray());
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(message.arg(file)), qPrintable(r.err));
        QCOMPARE(w.server->requests().size(), 0);
        QVERIFY(!r.err.contains(QString::fromUtf8(password)));
    }

    // An address that sends the password in clear over the network is said before the
    // sign-in, as the login screen says it; loopback and https are not warned about.
    void unencryptedServerIsWarned_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("warned");
        QTest::addColumn<QString>("failure");
        QTest::newRow("http to a name on the network")
            << u"http://ondrel-nube.invalid"_s << true
            << u"No se encontró el servidor: revisa la dirección"_s;
        QTest::newRow("https to the same name")
            << u"https://ondrel-nube.invalid"_s << false
            << u"No se encontró el servidor: revisa la dirección"_s;
        QTest::newRow("http on loopback") << QString() << false << QString();
    }
    void unencryptedServerIsWarned() {
        QFETCH(QString, server);
        QFETCH(bool, warned);
        QFETCH(QString, failure);
        w.write(u"nota.txt"_s, "una nota");
        QStringList args = arguments({u"--once"_s});
        if (!server.isEmpty())
            args << u"--server"_s << server; // the later one wins
        const Finished r = run(args, {{u"ONDREL_PASSWORD"_s, w.server->ana().password}});
        const QString warning =
            u"La conexión no está cifrada: tu contraseña viajará sin protección"_s;
        QCOMPARE(r.err.contains(warning), warned);
        if (failure.isEmpty()) {
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QCOMPARE(w.requests("POST", u"/api/v1/auth/login"_s), 1);
        } else {
            QCOMPARE(r.code, 4);
            // The warning comes first; the failure is told in Spanish, Qt's English text
            // ("Host ... not found") goes to the log only.
            QVERIFY2(r.err.contains(
                         u"No se pudo conectar con el servidor %1: %2"_s.arg(server, failure)),
                     qPrintable(r.err));
            QVERIFY2(!r.err.contains(u"not found"_s), qPrintable(r.err));
            if (warned)
                QVERIFY(r.err.indexOf(warning) < r.err.indexOf(failure));
        }
    }

    // Names holding terminal controls reach the terminal as visible escapes: no title set,
    // no screen cleared, no coloured fake line. (A NUL cannot be in an argument; the log's
    // own test has that row.)
    void hostileNamesAreEscapedOnTheTerminal_data() { hostileNames(false); }
    void hostileNamesAreEscapedOnTheTerminal() {
        QFETCH(QString, name);
        QFETCH(QString, escaped);
        const QString folder = u"/nonexistent/ondrel/"_s + name;
        QStringList args = arguments({u"--once"_s}, folder);
        const Finished r = run(args, {{u"ONDREL_PASSWORD"_s, w.server->ana().password}});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(u"No existe la carpeta \"/nonexistent/ondrel/%1\"."_s.arg(escaped)),
                 qPrintable(r.err));
        const QByteArray bytes = r.err.toUtf8();
        for (const char c : bytes)
            QVERIFY2(uchar(c) >= 0x20 ? uchar(c) != 0x7f : c == '\n', bytes.toHex().constData());
        for (char16_t c = 0x80; c <= 0x9f; ++c)
            QVERIFY(!r.err.contains(QChar(c)));
    }

    // Everything the program writes about the account (preferences it shares with the desktop
    // program, manifest, hash cache, root identity, lock, log) is its owner's only: files
    // 0600 in folders 0700, whatever the umask says. The hash cache lives with the caches,
    // the log with the state files.
    void filesOfTheAccountArePrivate() {
        w.write(u"nota.txt"_s, "una nota");
        const Finished r =
            run(arguments({u"--once"_s}), {{u"ONDREL_PASSWORD"_s, w.server->ana().password}});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        const QString manifest = manifestPathFor(w.root, account(), supportDir());
        const QString name = QFileInfo(manifest).completeBaseName();
        const QStringList expected{
            manifest,
            manifest + u".lock"_s,
            supportDir() + u"/"_s + name + u".root"_s,
            home() + u"/.cache/Ondrel/Ondrel Cloud/"_s + name + u".hashes"_s,
            desktopSettingsFile(),
        };
        for (const QString& file : expected)
            QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        QVERIFY(!QFileInfo::exists(supportDir() + u"/"_s + name + u".hashes"_s));
        // Every file and folder the program made below the home.
        int files = 0;
        QDirIterator it(home(),
                        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo entry(it.next());
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(entry.filePath()).constData(), &st), 0);
            const mode_t expectedMode = entry.isDir() ? 0700 : 0600;
            QVERIFY2((st.st_mode & 07777) == expectedMode,
                     qPrintable(u"%1: %2"_s.arg(entry.filePath()).arg(st.st_mode & 07777, 4, 8)));
            files += entry.isFile() ? 1 : 0;
        }
        QVERIFY(files >= expected.size());
    }

    // The diagnostic lines: to standard error with --verbose, else to the log file where
    // the desktop program keeps its own ($XDG_STATE_HOME/ondrel-cloud), never "Library/Logs".
    // Qt's own text of a network failure is such a line: users get the Spanish one.
    void diagnosticLinesGoToTheLogOrWithVerboseToTheTerminal() {
        const QString state = home() + u"/estado"_s;
        const QString log = state + u"/ondrel-cloud/ondrel-cloud.log"_s;
        QStringList args = arguments({u"--once"_s});
        args << u"--server"_s << u"http://127.0.0.1:9"_s;
        const QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, w.server->ana().password},
                                         {u"XDG_STATE_HOME"_s, state}};
        static const QRegularExpression logged(
            u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d+  red: .*127\\.0\\.0\\.1:9.*: Connection refused$"_s,
            QRegularExpression::MultilineOption);

        const Finished quiet = run(args, env);
        QCOMPARE(quiet.code, 4);
        QVERIFY2(quiet.err.contains(u"El servidor rechazó la conexión"_s), qPrintable(quiet.err));
        QVERIFY2(!quiet.err.contains(u"Connection refused"_s), qPrintable(quiet.err));
        QFile file(log);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(log));
        const QByteArray written = file.readAll();
        QVERIFY2(logged.match(QString::fromUtf8(written)).hasMatch(), written.constData());
        QVERIFY(!QFileInfo::exists(home() + u"/Library"_s));

        const Finished verbose = run(args + QStringList{u"--verbose"_s}, env);
        QCOMPARE(verbose.code, 4);
        QVERIFY2(logged.match(verbose.err).hasMatch(), qPrintable(verbose.err));
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), written); // nothing more in the file
    }

    // The desktop program signed in as the same user on the same server, but no credential
    // store can be reached (a server without a desktop session): the program says so and
    // stops, without a request and without keeping the token anywhere.
    void desktopSignInWithoutCredentialStore() {
        {
            QSettings desktop(desktopSettingsFile(), QSettings::IniFormat);
            desktop.setValue(u"server_url"_s, w.server->baseUrl() + u"/"_s);
            desktop.setValue(
                u"user"_s,
                u"{\"id\":%1,\"name\":\"Ana Torres\",\"email\":\"ana@ondrel.test\"}"_s.arg(w.ana));
            desktop.setValue(u"device_uuid"_s, u"5a0c7d1e-0000-4000-8000-000000000001"_s);
        }
        w.write(u"nota.txt"_s, "una nota");
        w.server->clearRequests();
        const Finished r = run(arguments({u"--once"_s}));
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(u"no hay almacén seguro de credenciales"_s), qPrintable(r.err));
        QCOMPARE(w.server->requests().size(), 0);
        QSettings after(desktopSettingsFile(), QSettings::IniFormat);
        QVERIFY(!after.contains(u"token"_s));
        QVERIFY(!r.err.contains(w.server->ana().token));
    }

    // SIGTERM during the first pass: the program stops at a safe point and keeps what it
    // did; the next run finishes the job without uploading any file a second time.
    void sigtermDuringFirstSyncThenResume() {
        // More files than a pass has on their way at once.
        const int count = 120;
        Files expected;
        for (int i = 0; i < count; ++i) {
            const QString rel = u"Lote/archivo-%1.txt"_s.arg(i, 2, 10, QChar(u'0'));
            const QByteArray bytes = "contenido " + QByteArray::number(i);
            w.write(rel, bytes);
            expected.insert(rel, bytes);
        }
        // Slow uploads, so that the signal lands in the middle of the pass.
        w.server->injectFault("POST", u"/api/v1/files/upload/*"_s, fault(0, 100));
        w.server->clearRequests();
        const QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}};
        auto p = start(arguments({u"--once"_s, u"--log-json"_s}), env);
        QString out;
        QVERIFY(waitForOutput(*p, QProcess::StandardOutput, u"\"action\":\"uploaded\""_s, &out));
        p->terminate();
        const Finished first = finish(*p);
        QCOMPARE(first.status, QProcess::NormalExit);
        QCOMPARE(first.code, 1);
        QVERIFY2(first.err.contains(u"Sincronización interrumpida"_s), qPrintable(first.err));
        const int firstCompletes = completes();
        QVERIFY(firstCompletes >= 1);
        QVERIFY2(firstCompletes < count, "the signal came after the pass had ended");
        QVERIFY(QFileInfo::exists(manifestPathFor(w.root, account(), supportDir())));

        w.server->clearFaults();
        const Finished second = run(arguments({u"--once"_s}), env);
        QVERIFY2(second.code == 0, qPrintable(second.err));
        QCOMPARE(w.serverFiles(), expected);
        QCOMPARE(w.localFiles(), expected);
        // Every file completed exactly once over both runs.
        QCOMPARE(completes(), count);
    }

    void heldDeletionsNeedAFlag_data() {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("no flag: held, said, exit 1") << QString() << 1 << true << false;
        QTest::newRow("--confirm-deletions") << u"--confirm-deletions"_s << 0 << false << false;
        QTest::newRow("--restore-deletions") << u"--restore-deletions"_s << 0 << true << true;
    }
    // More files gone than the engine deletes without asking: the flag decides.
    void heldDeletionsNeedAFlag() {
        QFETCH(QString, flag);
        QFETCH(int, code);
        QFETCH(bool, onServer);
        QFETCH(bool, onDisk);
        for (int i = 0; i < 25; ++i)
            w.write(u"f%1.txt"_s.arg(i, 2, 10, QChar(u'0')), QByteArray::number(i));
        const QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}};
        const Finished first = run(arguments({u"--once"_s}), env);
        QVERIFY2(first.code == 0, qPrintable(first.err));
        QCOMPARE(w.serverFiles().size(), 25);

        QStringList gone;
        for (int i = 0; i < 6; ++i) {
            gone.append(u"f%1.txt"_s.arg(i, 2, 10, QChar(u'0')));
            QVERIFY(QFile::remove(w.root + u'/' + gone.last()));
        }
        w.server->clearRequests();
        QStringList extra{u"--once"_s};
        if (!flag.isEmpty())
            extra.append(flag);
        const Finished second = run(arguments(extra), env);
        QCOMPARE(second.status, QProcess::NormalExit);
        QVERIFY2(second.code == code, qPrintable(second.err));
        if (flag.isEmpty()) {
            QVERIFY2(second.err.contains(u"Se iban a eliminar 6 archivos"_s),
                     qPrintable(second.err));
            QVERIFY2(second.err.contains(u"--confirm-deletions"_s), qPrintable(second.err));
        }
        QCOMPARE(w.requests("DELETE", u"/api/v1/sync/files/"_s), onServer ? 0 : 6);
        const Files server = w.serverFiles();
        const Files local = w.localFiles();
        for (const QString& name : gone) {
            QCOMPARE(server.contains(name), onServer);
            QCOMPARE(local.contains(name), onDisk);
        }
        QCOMPARE(server.size(), onServer ? 25 : 19);
    }

    // --only and --exclude choose the folders kept here, for this run and the next ones;
    // --all-folders takes the choice back. What is made here where nothing is synced is said.
    void folderChoiceIsKeptBetweenRuns() {
        const qint64 kept = w.server->createFolder(w.bruno, u"Proyectos"_s, std::nullopt)
                                .value(u"id"_s)
                                .toInteger();
        const qint64 other =
            w.server->createFolder(w.bruno, u"Archivo"_s, std::nullopt).value(u"id"_s).toInteger();
        w.server->createFile(w.bruno, kept, u"a.txt"_s, "a");
        w.server->createFile(w.bruno, other, u"b.txt"_s, "b");
        const QMap<QString, QString> env{{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}};
        const Finished first = run(arguments({u"--once"_s, u"--only"_s, u"/Proyectos/"_s}), env);
        QVERIFY2(first.code == 0, qPrintable(first.err));
        QCOMPARE(w.localFiles().keys(), QStringList{u"Proyectos/a.txt"_s});

        w.write(u"Archivo/mío.txt"_s, "mío");
        const Finished second = run(arguments({u"--once"_s}), env);
        QVERIFY2(second.code == 0, qPrintable(second.err));
        QVERIFY2(second.err.contains(u"Aviso: \"Archivo\" no se sube"_s), qPrintable(second.err));
        QVERIFY(!w.serverFiles().contains(u"Archivo/mío.txt"_s));

        const Finished third = run(arguments({u"--once"_s, u"--all-folders"_s}), env);
        QVERIFY2(third.code == 0, qPrintable(third.err));
        QCOMPARE(w.read(u"Archivo/b.txt"_s), QByteArray("b"));
        QCOMPARE(w.serverFiles().value(u"Archivo/mío.txt"_s), QByteArray("mío"));
    }

    // One engine per folder and account: in this process, and across processes through the
    // lock file beside the manifest, which the kernel releases when its holder dies.
    void secondEngineInSameProcessFailsAndChangesNothing() {
        w.write(u"nota.txt"_s, "una nota");
        SyncState firstState;
        SyncState secondState;
        auto first = engineLikeTheProgram(&firstState);
        first->setTiming({std::chrono::hours(1), std::chrono::milliseconds(60)});
        wait(first->start());
        QVERIFY(first->isRunning());
        const QByteArray manifest = manifestBytes();

        w.write(u"otra.txt"_s, "otra nota");
        w.server->clearRequests();
        auto second = engineLikeTheProgram(&secondState);
        wait(second->start());
        QVERIFY(!second->isRunning());
        QCOMPARE(secondState.status, SyncStatus::error);
        QCOMPARE(secondState.message, u"La carpeta ya se está sincronizando en otro proceso"_s);
        QCOMPARE(w.server->requests().size(), 0);
        QVERIFY(!w.serverFiles().contains(u"otra.txt"_s));
        QCOMPARE(manifestBytes(), manifest);

        // Once the first has stopped, the folder is free.
        wait(first->stop());
        auto third = engineLikeTheProgram(&secondState);
        wait(third->start());
        QVERIFY(third->isRunning());
        QCOMPARE(w.serverFiles().value(u"otra.txt"_s), QByteArray("otra nota"));
        wait(third->stop());
    }

    void programRefusedWhileAnEngineRuns() {
        SyncState state;
        auto engine = engineLikeTheProgram(&state);
        engine->setTiming({std::chrono::hours(1), std::chrono::hours(1)});
        wait(engine->start());
        QVERIFY(engine->isRunning());
        w.write(u"nota.txt"_s, "una nota");
        w.server->clearRequests();

        const Finished r =
            run(arguments({u"--once"_s}), {{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(u"La carpeta ya se está sincronizando en otro proceso"_s),
                 qPrintable(r.err));
        // It signed in, touched nothing, and signed out.
        QCOMPARE(w.requests("POST", u"/api/v1/auth/login"_s), 1);
        QCOMPARE(w.requests("POST", u"/api/v1/auth/logout"_s), 1);
        QCOMPARE(w.server->requests().size(), 2);
        wait(engine->stop());
    }

    void engineRefusedWhileProgramRunsUntilItDies() {
        auto p = start(arguments({}), {{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}});
        QString err;
        QVERIFY2(waitForOutput(*p, QProcess::StandardError, u"Ctrl+C para parar"_s, &err),
                 qPrintable(err));

        SyncState state;
        auto refused = engineLikeTheProgram(&state);
        wait(refused->start());
        QCOMPARE(state.message, u"La carpeta ya se está sincronizando en otro proceso"_s);
        QVERIFY(!refused->isRunning());

        // Killed outright: no chance to clean up, the kernel lets the lock go.
        p->kill();
        QCOMPARE(finish(*p).status, QProcess::CrashExit);
        auto next = engineLikeTheProgram(&state);
        wait(next->start());
        QVERIFY(next->isRunning());
        QCOMPARE(state.status, SyncStatus::synced);
        wait(next->stop());
    }

    // A program the engine's process starts (the file opener, lsof) and that outlives it
    // must not keep the folder locked.
    void childProcessesDoNotKeepTheLock() {
        const QString file =
            FolderLock::lockFileFor(manifestPathFor(w.root, account(), supportDir()));
        FolderLock held(file);
        QVERIFY(held.tryLock());
        QProcess child;
        child.start(u"sleep"_s, {u"30"_s});
        QVERIFY(child.waitForStarted());
        held.unlock();

        FolderLock next(file);
        bool busy = true;
        const bool locked = next.tryLock(&busy);
        child.kill();
        child.waitForFinished();
        QVERIFY(locked);
        QVERIFY(!busy);
    }

    // Continuous mode stops on SIGINT as on SIGTERM and SIGHUP (a closed terminal), saves,
    // and exits with 0.
    void continuousModeStopsOnSignal_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void continuousModeStopsOnSignal() {
        QFETCH(int, signal);
        w.write(u"nota.txt"_s, "una nota");
        auto p = start(arguments({}), {{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}});
        QString err;
        QVERIFY2(waitForOutput(*p, QProcess::StandardError, u"Ctrl+C para parar"_s, &err),
                 qPrintable(err));
        // Sent once it has stopped changing (written moments before the program started).
        QTRY_COMPARE_WITH_TIMEOUT(w.serverFiles().value(u"nota.txt"_s), QByteArray("una nota"),
                                  15000);
        ::kill(pid_t(p->processId()), signal);
        const Finished r = finish(*p);
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.code, 0);
        // The lock went with it.
        FolderLock lock(FolderLock::lockFileFor(manifestPathFor(w.root, account(), supportDir())));
        QVERIFY(lock.tryLock());
    }

    // The first Ctrl+C waits for a safe point (here: the server is slow to take the sign-out
    // back); a second one ends the program at once.
    void secondInterruptStopsAtOnce() {
        w.server->injectFault("POST", u"/api/v1/auth/logout"_s, fault(0, 60000));
        auto p = start(arguments({}), {{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}});
        QString err;
        QVERIFY2(waitForOutput(*p, QProcess::StandardError, u"Ctrl+C para parar"_s, &err),
                 qPrintable(err));
        ::kill(pid_t(p->processId()), SIGINT);
        QVERIFY2(
            waitForOutput(*p, QProcess::StandardError, u"Ctrl+C otra vez para salir ya"_s, &err),
            qPrintable(err));
        QTRY_COMPARE_WITH_TIMEOUT(w.requests("POST", u"/api/v1/auth/logout"_s), 1, 15000);
        QCOMPARE(p->state(), QProcess::Running);
        ::kill(pid_t(p->processId()), SIGINT);
        const Finished r = finish(*p);
        QCOMPARE(r.status, QProcess::CrashExit);
        // What the engine had saved stays: the folder is free again.
        FolderLock lock(FolderLock::lockFileFor(manifestPathFor(w.root, account(), supportDir())));
        QVERIFY(lock.tryLock());
        QVERIFY(QFileInfo::exists(manifestPathFor(w.root, account(), supportDir())));
    }

    // `ondrel-cloud-sync --log-json … | head -1`: once the reader has gone, the program stops
    // at a safe point, says why and fails, instead of syncing on with its output lost.
    void closedStandardOutputStops() {
        w.write(u"a.txt"_s, "a");
        QProcess p;
        p.setProcessEnvironment(environment({{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}}));
        p.setProgram(u"bash"_s);
        p.setArguments(QStringList{u"-c"_s, u"\"$0\" \"$@\" | head -n 1; exit ${PIPESTATUS[0]}"_s,
                                   QStringLiteral(ONDREL_CLI_PROGRAM)} +
                       arguments({u"--log-json"_s}));
        p.start();
        QString out;
        QVERIFY(waitForOutput(p, QProcess::StandardOutput, u"\"action\":\"uploaded\""_s, &out));
        // head has gone; more actions follow until one of them finds no reader.
        for (int i = 0; i < 20 && p.state() == QProcess::Running; ++i) {
            w.write(u"más-%1.txt"_s.arg(i), "b");
            QTest::qWait(500);
        }
        const Finished r = finish(p);
        QCOMPARE(r.status, QProcess::NormalExit);
        QVERIFY2(r.code == 1, qPrintable(r.err));
        QVERIFY2(r.err.contains(u"No se puede escribir en la salida estándar"_s),
                 qPrintable(r.err));
        QCOMPARE(out.count(u'\n'), 1);
        // Stopped at a safe point: signed out, the folder free.
        QCOMPARE(w.requests("POST", u"/api/v1/auth/logout"_s), 1);
        FolderLock lock(FolderLock::lockFileFor(manifestPathFor(w.root, account(), supportDir())));
        QVERIFY(lock.tryLock());
    }

    // A computer up before its network: without --once, a server out of reach at the start
    // is asked again until it answers, then the folder syncs.
    void continuousModeWaitsForTheServer() {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            port = probe.serverPort();
        }
        w.write(u"nota.txt"_s, "una nota");
        QStringList args = arguments({});
        args.insert(args.size() - 1, u"--server"_s);
        args.insert(args.size() - 1, u"http://127.0.0.1:%1"_s.arg(port));
        auto p = start(args, {{u"ONDREL_PASSWORD"_s, u"ana-secreta"_s}});
        QString err;
        QVERIFY2(waitForOutput(*p, QProcess::StandardError, u"Se vuelve a intentar en 2 s"_s, &err),
                 qPrintable(err));
        QVERIFY2(waitForOutput(*p, QProcess::StandardError, u"Se vuelve a intentar en 4 s"_s, &err),
                 qPrintable(err));

        devserver::ServerOptions options;
        options.port = port;
        options.dataDir = w.tmp->filePath(u"servidor-tardio"_s);
        QVERIFY(QDir().mkpath(options.dataDir));
        devserver::DevServer late(options);
        QString error;
        QVERIFY2(late.start(&error), qPrintable(error));
        QVERIFY2(waitForOutput(*p, QProcess::StandardError, u"Ctrl+C para parar"_s, &err),
                 qPrintable(err));
        QTRY_VERIFY_WITH_TIMEOUT(!late.requests("POST", u"/api/v1/files/upload/"_s).isEmpty(),
                                 15000);
        QCOMPARE(late.requests("POST", u"/api/v1/auth/login"_s).size(), 1);
        ::kill(pid_t(p->processId()), SIGTERM);
        const Finished r = finish(*p);
        QCOMPARE(r.status, QProcess::NormalExit);
        QCOMPARE(r.code, 0);
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
