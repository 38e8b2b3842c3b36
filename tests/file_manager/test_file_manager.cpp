// The file-manager socket: the line protocol as a table of requests and answers against a
// real folder (links and ".." that lead out of it included), the peer check, the line cap,
// the socket's permissions, and what subscribers hear.

#include "file_manager/file_manager_server.h"
#include "file_manager/local_access.h"
#include "file_manager/protocol.h"
#include "line_client.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ondrel;
using namespace ondrel::fm;
using ondrel::testing::LineClient;
using namespace Qt::StringLiterals;

namespace {

// Shorthand for the protocol's path encoding, so each expected line is built the same way the
// server is expected to write it.
QByteArray enc(const QString& path) {
    return encodePath(path);
}

} // namespace

// Each test gets a fresh server, sync folder and outside folder from init; the state table and
// action log stand in for the owner the server consults.
class TestFileManager : public QObject {
    Q_OBJECT

    QTemporaryDir _tmp;
    QString _root;    // the sync folder
    QString _outside; // beside it
    // Map from a path relative to the sync folder to its state; the empty key is the folder
    // itself, and any path missing from the map reads as notSynced.
    QHash<QString, PathState> _states;
    QStringList _actions; // "<action> <relative path>" as the server handed them on
    std::unique_ptr<FileManagerServer> _server;

    // Creates the parent folders and an empty file; a failing QVERIFY here returns only from this
    // helper, though the failure is still recorded.
    void _touch(const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

private Q_SLOTS:
    void init() {
        QVERIFY(_tmp.isValid());
        _root = _tmp.filePath(u"Sincronizada"_s);
        _outside = _tmp.filePath(u"fuera"_s);
        _touch(_root + u"/a.txt"_s);
        _touch(_root + u"/sub/b c.txt"_s);
        // A name with a newline and a percent sign, which can only travel on one line if the
        // encoding escapes both.
        _touch(_root + u"/sub/línea\nnueva%.txt"_s);
        _touch(_outside + u"/secreto.txt"_s);
        // "enlace" inside the sync folder points to the outside folder, so a path through it looks
        // inside but resolves outside.
        QVERIFY(QFile::link(_outside, _root + u"/enlace"_s));
        _states = {{u""_s, PathState::synced},
                   {u"a.txt"_s, PathState::synced},
                   {u"sub"_s, PathState::syncing},
                   {u"sub/b c.txt"_s, PathState::syncing},
                   {u"sub/línea\nnueva%.txt"_s, PathState::lockedByOther},
                   {u"nuevo.txt"_s, PathState::pendingUpload}};
        _actions.clear();
        _server = std::make_unique<FileManagerServer>();
        // The server asks for the sync folder each time, so a later test can swap this to report
        // that nothing syncs.
        _server->syncRoot = [this] { return std::optional<QString>(_root); };
        _server->stateOf = [this](const QString& rel) {
            return _states.value(rel, PathState::notSynced);
        };
        // Every action that reaches the owner is logged as "<name> <relative path>"; an empty
        // reply means success, any other text is the error sent back.
        _server->onAction = [this](Action action, QString rel) -> QCoro::Task<QString> {
            _actions.append(actionName(action) + u' ' + rel);
            co_return rel == u"sub"_s ? u"no se puede"_s : QString();
        };
        QString error;
        // The socket sits in a subfolder of the temporary tree, so the server has to create and
        // restrict that folder itself.
        QVERIFY2(_server->listen(_tmp.filePath(u"ondrel-cloud/socket"_s), &error),
                 qPrintable(error));
    }
    // The server goes first, before the temporary tree that holds its socket and folders is
    // deleted.
    void cleanup() {
        _server.reset();
        QDir(_tmp.path()).removeRecursively();
    }

    void protocol_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("action"); // what reached the owner, if anything
        // Paths come from _tmp rather than _root, because QtTest runs the data function before
        // init has filled in _root.
        const QString r = _tmp.filePath(u"Sincronizada"_s);
        const QString out = _tmp.filePath(u"fuera"_s);
        // Builds the expected answer "STATE <state name> <encoded path>", echoing the path exactly
        // as it was sent.
        auto state = [](const char* name, const QString& path) {
            return "STATE " + QByteArray(name) + ' ' + enc(path);
        };
        QTest::newRow("file") << "STATE " + enc(r + u"/a.txt"_s) << state("synced", r + u"/a.txt"_s)
                              << QString();
        QTest::newRow("the folder itself") << "STATE " + enc(r) << state("synced", r) << QString();
        QTest::newRow("space in the name") << "STATE " + enc(r + u"/sub/b c.txt"_s)
                                           << state("syncing", r + u"/sub/b c.txt"_s) << QString();
        QTest::newRow("newline and percent in the name")
            << "STATE " + enc(r + u"/sub/línea\nnueva%.txt"_s)
            << state("locked-by-other", r + u"/sub/línea\nnueva%.txt"_s) << QString();
        QTest::newRow("not there yet") << "STATE " + enc(r + u"/nuevo.txt"_s)
                                       << state("pending-upload", r + u"/nuevo.txt"_s) << QString();
        // "sub/.." stays inside the folder, so the answer is a.txt's state while the reply still
        // names the path as the client wrote it.
        QTest::newRow("dot-dot that stays inside")
            << "STATE " + enc(r + u"/sub/../a.txt"_s) << state("synced", r + u"/sub/../a.txt"_s)
            << QString();
        QTest::newRow("outside") << "STATE " + enc(out + u"/secreto.txt"_s)
                                 << state("not-synced", out + u"/secreto.txt"_s) << QString();
        // Here ".." climbs out of the sync folder to the outside folder, which must not count as
        // synced.
        QTest::newRow("dot-dot leading out")
            << "STATE " + enc(r + u"/../fuera/secreto.txt"_s)
            << state("not-synced", r + u"/../fuera/secreto.txt"_s) << QString();
        // A path that only leaves the folder through the link must be judged by where it resolves,
        // not by its spelling.
        QTest::newRow("link leading out")
            << "STATE " + enc(r + u"/enlace/secreto.txt"_s)
            << state("not-synced", r + u"/enlace/secreto.txt"_s) << QString();
        // Relative paths and paths unrelated to the folder are not errors: they get not-synced,
        // echoed back unencoded because the request was plain.
        QTest::newRow("relative path")
            << QByteArray("STATE a.txt") << QByteArray("STATE not-synced a.txt") << QString();
        QTest::newRow("system file") << QByteArray("STATE /etc/passwd")
                                     << QByteArray("STATE not-synced /etc/passwd") << QString();
        QTest::newRow("unknown verb")
            << QByteArray("HELLO") << QByteArray("ERROR petición desconocida") << QString();
        QTest::newRow("no path") << QByteArray("STATE") << QByteArray("ERROR ruta no válida")
                                 << QString();
        QTest::newRow("bad escape")
            << QByteArray("STATE /tmp/a%zz") << QByteArray("ERROR ruta no válida") << QString();
        QTest::newRow("cut escape")
            << QByteArray("STATE /tmp/a%4") << QByteArray("ERROR ruta no válida") << QString();
        // A space separates fields, so an unencoded space in the path makes the request invalid
        // rather than naming a file.
        QTest::newRow("raw space") << "STATE " + (r + u"/sub/b c.txt"_s).toUtf8()
                                   << QByteArray("ERROR ruta no válida") << QString();
        QTest::newRow("encoded NUL")
            << QByteArray("STATE /tmp/a%00b") << QByteArray("ERROR ruta no válida") << QString();
        QTest::newRow("not UTF-8")
            << QByteArray("STATE /tmp/%FF%FE") << QByteArray("ERROR ruta no válida") << QString();
        // A trailing carriage return is dropped before the path is read, so CRLF clients get the
        // same answer.
        QTest::newRow("carriage return") << "STATE " + enc(r + u"/a.txt"_s) + '\r'
                                         << state("synced", r + u"/a.txt"_s) << QString();
        QTest::newRow("subscribe")
            << "SUBSCRIBE " + enc(r) << "OK SUBSCRIBE " + enc(r) << QString();
        QTest::newRow("action") << "ACTION lock " + enc(r + u"/a.txt"_s) << QByteArray("OK lock")
                                << u"lock a.txt"_s;
        // The owner's refusal text for "sub" comes back after "ERROR", and the action is still
        // logged as having reached it.
        QTest::newRow("action refused by the owner")
            << "ACTION share " + enc(r + u"/sub"_s) << QByteArray("ERROR no se puede")
            << u"share sub"_s;
        QTest::newRow("unknown action") << "ACTION fly " + enc(r + u"/a.txt"_s)
                                        << QByteArray("ERROR acción desconocida") << QString();
        // Actions outside the folder, directly or through the link, are refused before the owner
        // hears of them, so nothing is logged.
        QTest::newRow("action outside")
            << "ACTION copy-link " + enc(out + u"/secreto.txt"_s)
            << "ERROR " + (out + u"/secreto.txt no está en la carpeta sincronizada"_s).toUtf8()
            << QString();
        QTest::newRow("action through a link leading out")
            << "ACTION share " + enc(r + u"/enlace/secreto.txt"_s)
            << "ERROR " + (r + u"/enlace/secreto.txt no está en la carpeta sincronizada"_s).toUtf8()
            << QString();
    }
    // Each row opens its own connection, sends one request and checks both the answer and what
    // reached onAction.
    void protocol() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        QFETCH(QString, action);
        LineClient client(_server->path());
        QVERIFY(client.connected());
        QCOMPARE(client.ask(request), answer);
        // Only action rows expect exactly one logged entry; every other row must leave the log
        // empty.
        QCOMPARE(_actions, action.isEmpty() ? QStringList() : QStringList{action});
        // The connection goes on after any answer.
        QCOMPARE(client.ask("STATE " + enc(_root + u"/a.txt"_s)),
                 "STATE synced " + enc(_root + u"/a.txt"_s));
    }

    // The cap must hold both for a full overlong line and for a stream that never sends a newline.
    void overLongLineClosesOnlyThatConnection_data() {
        QTest::addColumn<bool>("withNewline");
        QTest::newRow("whole line") << true;
        QTest::newRow("no end in sight") << false;
    }
    void overLongLineClosesOnlyThatConnection() {
        QFETCH(bool, withNewline);
        LineClient client(_server->path());
        QVERIFY(client.connected());
        // Ten bytes past maxLineBytes, after the "STATE /" prefix, is enough to pass the cap in
        // both rows.
        QByteArray line = "STATE /" + QByteArray(maxLineBytes + 10, 'a');
        if (withNewline)
            line.append('\n');
        client.socket.write(line);
        QCOMPARE(client.next(), QByteArray("ERROR línea demasiado larga"));
        // After the error the server closes this connection; a new client right after must still
        // be served normally.
        QVERIFY(client.closedByServer());
        LineClient next(_server->path());
        QVERIFY(next.connected());
        QCOMPARE(next.ask("STATE " + enc(_root)), "STATE synced " + enc(_root));
    }

    // The tests run as root and cannot become another user: the peer's uid is made up here,
    // and the check on a real socket is seen to give this process's own uid.
    void peerOfAnotherUserRefused() {
        // Counts how often the server asks for the peer's uid and always reports a uid other than
        // this process's.
        int asked = 0;
        _server->peerOf = [&asked](qintptr) {
            ++asked;
            return std::optional<uid_t>(::getuid() + 1);
        };
        LineClient client(_server->path());
        // QTRY_COMPARE keeps the event loop running until the accepted connection has been checked
        // once.
        QTRY_COMPARE(asked, 1);
        QVERIFY(client.closedByServer());
        // A refused peer gets no error line at all; a short wait reads nothing.
        QCOMPARE(client.next(200), QByteArray());
        // An unknown peer uid is refused as well, not let through.
        _server->peerOf = [](qintptr) { return std::optional<uid_t>(); };
        LineClient unknown(_server->path());
        QVERIFY(unknown.closedByServer());
    }
    void peerCheck() {
        // A peer is accepted only when its uid is known and equals the server's own uid.
        QVERIFY(acceptedPeer(::getuid(), ::getuid()));
        QVERIFY(!acceptedPeer(::getuid() + 1, ::getuid()));
        QVERIFY(!acceptedPeer(std::nullopt, ::getuid()));
        // Both ends of a socketpair belong to this process, so peerUid on one end must give this
        // process's uid.
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        QCOMPARE(peerUid(pair[0]), std::optional<uid_t>(::getuid()));
        ::close(pair[0]);
        ::close(pair[1]);
        // An invalid descriptor yields no uid instead of an error or a made-up value.
        QCOMPARE(peerUid(-1), std::optional<uid_t>());
    }

    void socketIsPrivate() {
        struct stat folder {};
        struct stat socket {};
        const QString path = _server->path();
        QCOMPARE(::lstat(QFile::encodeName(QFileInfo(path).path()).constData(), &folder), 0);
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &socket), 0);
        // Only the permission bits are compared: the folder must be owner-only (0700) and the
        // socket owner read/write only (0600).
        QCOMPARE(folder.st_mode & 0777, mode_t(0700));
        QCOMPARE(socket.st_mode & 0777, mode_t(0600));
        // A folder that is a link, or open to others and not ours to close, is refused.
        QString error;
        const QString link = _tmp.filePath(u"link-dir"_s);
        QVERIFY(QFile::link(_outside, link));
        // A link in place of the socket folder is refused with this message, even though it points
        // to a real folder.
        QVERIFY(!prepareSocketFolder(link, &error));
        QCOMPARE(error, u"no es una carpeta"_s);
        const QString open = _tmp.filePath(u"open-dir"_s);
        QVERIFY(QDir().mkpath(open));
        // Sets every read, write and execute flag in Qt's layout for owner, user, group and
        // others, so the folder is wide open.
        QFile::setPermissions(open, QFileDevice::Permissions(0x7777));
        QVERIFY(prepareSocketFolder(open, &error));
        // A folder that is ours but open is accepted, with every group and other permission
        // removed.
        QCOMPARE(QFileInfo(open).permissions() & 0x0077, QFileDevice::Permissions());
    }

    void fallbackWithoutRuntimeFolder() {
        // The variable is saved and put back around socketPath so later tests see the same
        // environment.
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        const QString path = socketPath();
        qputenv("XDG_RUNTIME_DIR", saved);
        // Without a runtime folder the socket goes under the temp folder, in a folder named with
        // this user's uid.
        QCOMPARE(path, QDir::tempPath() + u"/ondrel-cloud-%1/socket"_s.arg(::getuid()));
    }

    void subscribersHearChanges() {
        LineClient subscriber(_server->path());
        LineClient other(_server->path());
        QVERIFY(subscriber.connected() && other.connected());
        // The subscriber learns a.txt through a "sub/.." spelling; notifications must echo that
        // spelling, not a tidied one.
        const QString a = _root + u"/sub/../a.txt"_s; // named as the client likes
        QCOMPARE(subscriber.ask("STATE " + enc(a)), "STATE synced " + enc(a));
        QCOMPARE(other.ask("STATE " + enc(_root + u"/a.txt"_s)),
                 "STATE synced " + enc(_root + u"/a.txt"_s));
        // Only this connection subscribes; "other" has asked about a.txt but stays unsubscribed.
        QCOMPARE(subscriber.ask("SUBSCRIBE " + enc(_root)), "OK SUBSCRIBE " + enc(_root));

        // A change nobody told: nothing. A change: the subscriber hears, the other not.
        _server->statesMayHaveChanged(u"a.txt"_s);
        // The state is still synced, so a change hint alone sends nothing within the wait.
        QCOMPARE(subscriber.next(400), QByteArray());
        _states[u"a.txt"_s] = PathState::error;
        _server->statesMayHaveChanged(u"a.txt"_s);
        // Once the state really changes, the subscriber hears it under its own spelling, and the
        // unsubscribed client hears nothing.
        QCOMPARE(subscriber.next(), "STATE error " + enc(a));
        QCOMPARE(other.next(400), QByteArray());
        // A path never asked about, below the folder: named from the subscribed folder.
        _states[u"sub/nuevo.txt"_s] = PathState::syncing;
        // The subscriber never asked about this file, so it is named by joining the subscribed
        // folder with the relative path.
        _server->statesMayHaveChanged(u"sub/nuevo.txt"_s);
        QCOMPARE(subscriber.next(), "STATE syncing " + enc(_root + u"/sub/nuevo.txt"_s));
        // Nothing syncs any more: every known path is no longer synced.
        _server->syncRoot = [] { return std::optional<QString>(); };
        _server->statesMayHaveChanged();
        // Exactly two lines are expected, one per known path, in no fixed order, hence the sort
        // before comparing.
        QStringList heard{QString::fromUtf8(subscriber.next()),
                          QString::fromUtf8(subscriber.next())};
        heard.sort();
        QCOMPARE(heard, (QStringList{u"STATE not-synced "_s + QString::fromUtf8(enc(a)),
                                     u"STATE not-synced "_s +
                                         QString::fromUtf8(enc(_root + u"/sub/nuevo.txt"_s))}));
    }

    void pathEncodingRoundTrip_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << u"/home/ana/Informe.odt"_s;
        QTest::newRow("space, percent, plus") << u"/a b/100% + 1.txt"_s;
        QTest::newRow("newline, tab") << u"/a\nb\tc"_s;
        QTest::newRow("accents and emoji") << u"/año/🙂.txt"_s;
    }
    void pathEncodingRoundTrip() {
        QFETCH(QString, path);
        const QByteArray encoded = encodePath(path);
        // Every encoded byte is printable ASCII above space, so an encoded path never breaks a
        // line or splits a field.
        for (const char c : encoded)
            QVERIFY(c > 0x20 && c < 0x7F);
        // Decoding must give back exactly the original path, including newlines, tabs and
        // non-ASCII characters.
        QCOMPARE(decodePath(encoded), std::optional<QString>(path));
    }
};

QTEST_GUILESS_MAIN(TestFileManager)
#include "test_file_manager.moc"
