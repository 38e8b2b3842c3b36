// Two clients editing the same 30 files against the in-process reference server: two engines,
// each on a folder of its own, either for two accounts of one company or for one account on
// two devices. For a while (a minute by default) each client makes an edit every 1.5 s or
// so (--every) on a file picked at random: a unique line appended, or (--rename) the whole
// file written beside it and renamed over it, as editors save. Then both settle, and every
// edit is looked for on the server, in the files and their conflict copies: an edit found
// in none was lost.
//
// bench_two_clients [--seconds N] [--every MS] [--mode accounts|devices|both] [--rename]
//                   [--seed N]
// Prints, per mode: edits made, edits lost, conflict copies, files on the server.
#include "api/api_client.h"
#include "session/account.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "wait.h"

#include <devserver/dev_server.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace ondrel;
using ondrel::testing::wait;

namespace {

constexpr int fileCount = 30;
int editEveryMs = 1500; // on average, per client (--every)
// Past the 2-second wait for files modified moments before.
constexpr std::chrono::milliseconds settleWait{2500};

QString fileName(int i) {
    return QStringLiteral("nota-%1.txt").arg(i, 2, 10, QLatin1Char('0'));
}

void runFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Client {
    QString label;
    QString root;
    SyncState state;
    std::unique_ptr<SyncEngine> engine;
    QStringList edits; // the lines this client wrote (each in a file at the time)
    int skipped = 0;   // picked a file that was not there at that moment
};

// One edit: a unique line at the end of a file of the client's folder.
void edit(Client& c, bool byRename, QRandomGenerator& random) {
    const QString path = c.root + QLatin1Char('/') + fileName(int(random.bounded(fileCount)));
    const QString line = QStringLiteral("%1-%2-%3")
                             .arg(c.label)
                             .arg(c.edits.size() + 1, 4, 10, QLatin1Char('0'))
                             .arg(random.generate(), 8, 16, QLatin1Char('0'));
    const QByteArray bytes = line.toUtf8() + '\n';
    if (!QFile::exists(path)) {
        ++c.skipped;
        return;
    }
    if (byRename) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) {
            ++c.skipped;
            return;
        }
        const QByteArray content = in.readAll() + bytes;
        in.close();
        const QString temp = path + QStringLiteral(".tmp"); // the engine ignores "….tmp"
        QFile out(temp);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(content) != content.size()) {
            ++c.skipped;
            return;
        }
        out.close();
        if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) !=
            0) {
            QFile::remove(temp);
            ++c.skipped;
            return;
        }
    } else {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append) ||
            out.write(bytes) != bytes.size()) {
            ++c.skipped;
            return;
        }
    }
    c.edits.append(line);
}

struct Figures {
    qsizetype edits = 0;
    qsizetype lost = 0;
    qsizetype conflictCopies = 0;
    qsizetype serverFiles = 0;
    int skipped = 0;
};

Figures runScenario(bool twoAccounts, bool byRename, int seconds, quint32 seed) {
    QTemporaryDir tmp;
    devserver::ServerOptions options;
    options.dataDir = tmp.filePath(QStringLiteral("server"));
    options.passwordIterations = 1000;
    QDir().mkpath(options.dataDir);
    devserver::DevServer server(options);
    QString error;
    if (!server.start(&error))
        qFatal("the reference server did not start: %s", qPrintable(error));
    const auto ana = server.ana();
    const auto other = twoAccounts ? server.bruno() : server.ana();
    for (int i = 0; i < fileCount; ++i)
        server.createFile(ana.id, std::nullopt, fileName(i), "inicio\n");

    const QString support = tmp.filePath(QStringLiteral("support"));
    Client clients[2];
    const devserver::Account* accounts[2] = {&ana, &other};
    for (int k = 0; k < 2; ++k) {
        Client& c = clients[k];
        c.label = k == 0 ? QStringLiteral("A") : QStringLiteral("B");
        c.root = tmp.filePath(QStringLiteral("carpeta-") + c.label);
        QDir().mkpath(c.root);
        auto api = std::make_shared<ApiClient>(server.baseUrl(), accounts[k]->token);
        c.engine = std::make_unique<SyncEngine>(
            api, QStringLiteral("equipo-") + c.label, QStringLiteral("dispositivo-") + c.label,
            std::make_unique<Manifest>(manifestPathFor(c.root, accounts[k]->email, support)),
            c.root, &c.state);
        wait(c.engine->start());
    }

    QRandomGenerator random(seed);
    QTimer editors[2];
    for (int k = 0; k < 2; ++k) {
        QObject::connect(&editors[k], &QTimer::timeout, [&, k] {
            edit(clients[k], byRename, random);
            editors[k].start(editEveryMs / 2 + int(random.bounded(editEveryMs)));
        });
        editors[k].setSingleShot(true);
        editors[k].start(int(random.bounded(editEveryMs)));
    }
    runFor(std::chrono::seconds(seconds));
    for (QTimer& t : editors)
        t.stop();

    // Both settle: past the wait for fresh files, then passes on each side in turn until
    // the last edits have gone up and come down.
    for (int round = 0; round < 3; ++round) {
        runFor(settleWait);
        for (Client& c : clients)
            wait(c.engine->syncNow());
    }

    QByteArray everything;
    Figures f;
    for (const auto& value : server.files()) {
        const QJsonObject file = value.toObject();
        const QString name = file.value(QStringLiteral("name")).toString();
        ++f.serverFiles;
        if (name.contains(QLatin1String("(conflicted copy")))
            ++f.conflictCopies;
        everything += server.fileContent(file.value(QStringLiteral("uuid")).toString())
                          .value_or(QByteArray()) +
                      '\n';
    }
    for (Client& c : clients) {
        f.edits += c.edits.size();
        f.skipped += c.skipped;
        for (const QString& line : c.edits) {
            if (!everything.contains(line.toUtf8() + '\n'))
                ++f.lost;
        }
        wait(c.engine->stop());
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 60;
    QString mode = QStringLiteral("both");
    bool byRename = false;
    quint32 seed = 15;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--mode") && i + 1 < args.size())
            mode = args[++i];
        else if (args[i] == QLatin1String("--rename"))
            byRename = true;
        else if (args[i] == QLatin1String("--every") && i + 1 < args.size())
            editEveryMs = std::max(2, args[++i].toInt());
        else if (args[i] == QLatin1String("--seed") && i + 1 < args.size())
            seed = args[++i].toUInt();
    }
    const bool accounts = mode == QLatin1String("accounts") || mode == QLatin1String("both");
    const bool devices = mode == QLatin1String("devices") || mode == QLatin1String("both");
    std::printf("%-22s %7s %6s %9s %7s %8s\n", "escenario", "edits", "lost", "conflicts", "files",
                "skipped");
    for (int k = 0; k < 2; ++k) {
        if ((k == 0 && !accounts) || (k == 1 && !devices))
            continue;
        const Figures f = runScenario(k == 0, byRename, seconds, seed + quint32(k));
        std::printf("%-22s %7lld %6lld %9lld %7lld %8d\n",
                    k == 0 ? "two accounts" : "one account, 2 devices", qlonglong(f.edits),
                    qlonglong(f.lost), qlonglong(f.conflictCopies), qlonglong(f.serverFiles),
                    f.skipped);
        std::fflush(stdout);
    }
    return 0;
}
