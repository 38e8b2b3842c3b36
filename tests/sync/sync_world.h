#pragma once

// A sync scenario: the reference server running in-process on a loopback port, a real
// temporary root folder, a support directory for manifests, and helpers to read all three.

#include "api/api_client.h"
#include "api/tls_trust.h"
#include "session/account.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/sha256.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "wait.h"

#include <devserver/dev_server.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

namespace ondrel::testing {

using Files = QMap<QString, QByteArray>;

class SyncWorld {
public:
    std::unique_ptr<devserver::DevServer> server;
    std::unique_ptr<QTemporaryDir> tmp;
    QString root;    // the synchronised folder
    QString support; // where manifests live
    std::shared_ptr<ApiClient> api;
    SyncState state;
    qint64 ana = 0;   // the signed-in user
    qint64 bruno = 0; // another user of the same company

    // Fresh server and folders; QVERIFY-style: check the result. Everything lives on a memory
    // file system when the machine has one: the engine and the server flush every file they
    // write to disk, which on a real disk costs milliseconds each. With `secure` the server speaks
    // https and wss with its own certificate, which the client trusts (as --ca-cert would
    // have it) unless `trusted` is false.
    bool setUp(bool secure = false, bool trusted = true) {
        const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                 ? QStringLiteral("/dev/shm/ondrel-sync-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/ondrel-sync-XXXXXX");
        tmp = std::make_unique<QTemporaryDir>(base);
        devserver::ServerOptions options;
        options.dataDir = tmp->filePath(QStringLiteral("server"));
        options.passwordIterations = 1000;
        options.tls = secure;
        QDir().mkpath(options.dataDir);
        server = std::make_unique<devserver::DevServer>(options);
        QString error;
        if (!tmp->isValid() || !server->start(&error)) {
            qWarning("setUp: %s", qPrintable(error));
            return false;
        }
        if (secure && trusted)
            tls::trustCertificateFile(server->certificateFile());
        root = tmp->filePath(QStringLiteral("Sincronizada"));
        support = tmp->filePath(QStringLiteral("support"));
        QDir().mkpath(root);
        QDir().mkpath(support);
        ana = server->ana().id;
        bruno = server->bruno().id;
        api = std::make_shared<ApiClient>(server->baseUrl(), server->ana().token);
        api->setInactivityTimeout(std::chrono::seconds(20));
        state.update(SyncStatus::disconnected);
        return true;
    }

    void tearDown() {
        tls::resetTrust();
        api.reset();
        server.reset();
        tmp.reset();
    }

    QString manifestPath(const QString& rootDir = {}) const {
        return manifestPathFor(rootDir.isEmpty() ? root : rootDir, {}, support);
    }

    std::unique_ptr<SyncEngine> engine(const QString& rootDir = {}) {
        const QString dir = rootDir.isEmpty() ? root : rootDir;
        auto e = std::make_unique<SyncEngine>(
            api, QStringLiteral("equipo-de-pruebas"), QStringLiteral("dispositivo-1"),
            std::make_unique<Manifest>(manifestPath(dir)), dir, &state);
        // No periodic pass unless a test asks for one; a short debounce; a file written by
        // a test counts as finished at once. Another's version that a test stores on the
        // server stands for an edit made on top of ours, however soon after it comes.
        SyncEngine::Timing timing;
        timing.periodic = std::chrono::hours(1);
        timing.debounce = std::chrono::milliseconds(60);
        timing.settle = std::chrono::milliseconds(0);
        timing.overtakenWithin = std::chrono::milliseconds(0);
        e->setTiming(timing);
        return e;
    }

    // ---- the local folder

    QString at(const QString& rel) const { return root + QLatin1Char('/') + rel; }

    void write(const QString& rel, const QByteArray& bytes) const {
        QDir().mkpath(QFileInfo(at(rel)).absolutePath());
        QFile f(at(rel));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    QByteArray read(const QString& rel) const {
        QFile f(at(rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    bool exists(const QString& rel) const { return QFileInfo::exists(at(rel)); }

    static Files filesBelow(const QString& dir) {
        Files out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = QDir(dir).relativeFilePath(path);
            if (rel == sync::rootMarkerName())
                continue; // the engine's mark on the root it synchronises
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            out.insert(rel, f.readAll());
        }
        return out;
    }
    Files localFiles() const { return filesBelow(root); }
    // Everything below the temporary folder but the server's own files: the root, the
    // manifests, and whatever a test put beside the root.
    Files ourFiles() const {
        Files files = filesBelow(tmp->path());
        files.removeIf(
            [](const auto& item) { return item.key().startsWith(QLatin1String("server/")); });
        return files;
    }
    QStringList localFolders() const {
        QStringList out;
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            out.append(QDir(root).relativeFilePath(it.next()));
        out.sort();
        return out;
    }

    // ---- the manifest file

    QByteArray manifestBytes(const QString& rootDir = {}) const {
        QFile f(manifestPath(rootDir));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    Manifest::Content manifestFile(const QString& rootDir = {}) const {
        const QByteArray bytes = manifestBytes(rootDir);
        return bytes.isEmpty() ? Manifest::Content{} : Manifest::decode(bytes);
    }
    std::optional<ManifestEntry> recorded(const QString& rel) const {
        for (const auto& [key, entry] : manifestFile().files)
            if (key == rel)
                return entry;
        return std::nullopt;
    }
    QStringList recordedFiles() const {
        QStringList out;
        for (const auto& [key, entry] : manifestFile().files)
            out.append(key);
        return out;
    }
    QStringList recordedFolders() const {
        QStringList out;
        for (const auto& [key, id] : manifestFile().folders)
            out.append(key);
        return out;
    }

    // ---- the server

    QString serverFolderPath(qint64 id) const {
        QHash<qint64, QJsonObject> byId;
        for (const auto& v : server->folders())
            byId.insert(v.toObject().value(QStringLiteral("id")).toInteger(), v.toObject());
        QStringList parts;
        for (int guard = 0; guard < 100 && byId.contains(id); ++guard) {
            const QJsonObject f = byId.value(id);
            parts.prepend(f.value(QStringLiteral("name")).toString());
            const QJsonValue parent = f.value(QStringLiteral("parent_id"));
            if (parent.isNull() || parent.isUndefined())
                break;
            id = parent.toInteger();
        }
        return parts.join(QLatin1Char('/'));
    }
    Files serverFiles() const {
        Files out;
        for (const auto& v : server->files()) {
            const QJsonObject f = v.toObject();
            const QJsonValue folder = f.value(QStringLiteral("folder_id"));
            const QString dir = folder.isNull() || folder.isUndefined()
                                    ? QString()
                                    : serverFolderPath(folder.toInteger());
            const QString name = f.value(QStringLiteral("name")).toString();
            out.insert(dir.isEmpty() ? name : dir + QLatin1Char('/') + name,
                       server->fileContent(f.value(QStringLiteral("uuid")).toString())
                           .value_or(QByteArray()));
        }
        return out;
    }
    QStringList serverFolders() const {
        QStringList out;
        for (const auto& v : server->folders())
            out.append(serverFolderPath(v.toObject().value(QStringLiteral("id")).toInteger()));
        out.sort();
        return out;
    }
    QString uuidOf(const QString& rel) const {
        const auto f = server->fileByPath(rel);
        return f ? f->value(QStringLiteral("uuid")).toString() : QString();
    }
    qint64 folderId(const QString& rel) const {
        const auto f = server->folderByPath(rel);
        return f ? f->value(QStringLiteral("id")).toInteger() : -1;
    }
    qint64 lastEventId() const {
        const QJsonArray events = server->events();
        return events.isEmpty() ? 0
                                : events.last().toObject().value(QStringLiteral("id")).toInteger();
    }
    int requests(const QByteArray& method, const QString& prefix) const {
        return int(server->requests(method, prefix).size());
    }
    // Requests of one step of the uploads ("/initiate", "/chunk", "/complete").
    int uploadSteps(const QString& step) const {
        int n = 0;
        for (const auto& r : server->requests("POST", QStringLiteral("/api/v1/files/upload/")))
            n += r.path.endsWith(step) ? 1 : 0;
        return n;
    }
};

// The lines of one kind in a spy on an engine's activity, as "path: detail" (the error lines
// by default).
inline QStringList activityLines(const QSignalSpy& spy,
                                 SyncActivity::Kind kind = SyncActivity::Kind::error) {
    QStringList out;
    for (const auto& args : spy) {
        const auto item = args.at(0).value<SyncActivity>();
        if (item.kind == kind)
            out.append(item.path + QStringLiteral(": ") + item.detail);
    }
    return out;
}

inline QString hashOf(const QByteArray& bytes) {
    return sync::sha256Hex(bytes);
}

// Content that differs in every 4 KiB block, so that a torn transfer shows.
inline QByteArray blockPattern(qint64 size, char seed) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char(seed + (i / 4096) % 61);
    return out;
}

// Sets the file's modification time `secondsAgo` before now.
inline bool setModifiedAgo(const QString& path, double secondsAgo) {
    const qint64 at = sync::wallClockNs() - qint64(secondsAgo * 1e9);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(at / 1000000000);
    times[1].tv_nsec = long(at % 1000000000);
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Names of the files in a folder that the engine wrote for a moment and should have removed.
inline QStringList leftovers(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, {QStringLiteral(".ondrel-*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() != sync::rootMarkerName())
            out.append(path);
    }
    return out;
}

} // namespace ondrel::testing
