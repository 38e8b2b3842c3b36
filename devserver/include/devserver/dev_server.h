// Reference server for tests, benchmarks and the demo: REST under /api/v1, channel
// authorisation and a Pusher-protocol WebSocket, backed by SQLite and a blob folder.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <utility>

namespace ondrel::devserver {

struct ServerOptions {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0;   // 0 = a free port
    quint16 wsPort = 0; // 0 = a free port
    QString dataDir;    // empty = a private temporary dir, removed on destruction
    QString seedFile;   // empty = the built-in test seed
    int lockTtlSeconds = 120;
    // Realtime application key and secret. Empty = the seed's value, else the data folder's
    // own: random values made at its first start and kept in it.
    QString appKey;
    QString appSecret;

    // WebSocket liveness: "activity_timeout" announced to clients; a client silent for
    // idlePingMs (0 = activityTimeoutSeconds) gets "pusher:ping" and is dropped with
    // 4201 when nothing arrives within pongTimeoutMs.
    int activityTimeoutSeconds = 30;
    int idlePingMs = 0;
    int pongTimeoutMs = 30000;
    // PBKDF2-HMAC-SHA256 rounds for passwords this server stores (each hash keeps its
    // own count). Low by default so that tests start servers quickly; ondrel-devserver
    // uses 210000.
    int passwordIterations = 1000;
    // Keep every request for requests(); a long-running server turns this off.
    bool recordRequests = true;
    // HTTPS and wss instead of HTTP and ws. The certificate and its key are these PEM files,
    // or, when both are empty, a self-signed certificate for localhost and 127.0.0.1 made at
    // the first start into the data folder and reused afterwards.
    bool tls = false;
    QString tlsCertFile;
    QString tlsKeyFile;
};

struct Account {
    qint64 id = 0;
    QString name;
    QString email;
    QString password;
    QString token;
};

struct RecordedRequest {
    QByteArray method;                                // "GET", "POST", ...
    QString path;                                     // decoded path, e.g. "/api/v1/folders"
    QByteArray rawQuery;                              // without '?'
    QList<std::pair<QByteArray, QByteArray>> headers; // as received (names as sent)
    QByteArray body;                                  // at most the first 1 MiB
    qint64 bodySize = 0;                              // full size

    QByteArray header(const QByteArray& name) const; // first value, name case-insensitive
};

struct Fault {
    int status = 0;                // reply with this status (and `body`) instead of serving
    QByteArray body;               // default {"message":"Fallo inyectado"}
    int delayMs = 0;               // serve (or fail) after this delay
    bool cutShort = false;         // serve, send headers + part of the body, then close
    bool hang = false;             // never answer (and do not serve)
    bool dropAfterServing = false; // perform the operation, then close without answering
    bool hold = false;             // keep the request unserved until releaseHeld()
    int times = 1;                 // how many matching requests it applies to (-1 = forever)

    // A redirect: with `status` (302, say), a "Location" header with this value and, unless
    // `body` is set, a small HTML page as the body.
    // (Members added here carry an initializer: tests fill a Fault by position.)
    QByteArray location = {};
    QByteArray contentType = {}; // of an injected reply; empty = JSON, or HTML for a redirect
    // A slow body: the reply (served, or injected with `status`) sends its headers at once,
    // then `dripBytes` bytes of its body every `dripMs` milliseconds.
    int dripMs = 0;
    int dripBytes = 1;
};

class DevServerPrivate;

class DevServer : public QObject {
    Q_OBJECT
public:
    explicit DevServer(ServerOptions options = {}, QObject* parent = nullptr);
    ~DevServer() override;

    bool start(QString* error = nullptr); // binds HTTP and WebSocket ports
    void stop();
    bool isRunning() const;

    QString baseUrl() const; // "http://127.0.0.1:PORT" ("https://" with tls)
    // The realtime address ("ws://127.0.0.1:PORT/app/KEY", "wss://" with tls).
    QString realtimeUrl() const;
    // With tls, the certificate the server presents (PEM) and its file, for clients that
    // are to trust it; empty otherwise.
    QByteArray certificatePem() const;
    QString certificateFile() const;
    quint16 httpPort() const;
    quint16 wsPort() const;
    QString appKey() const;
    QString appSecret() const;
    QString dataDir() const;

    // First and second user of the seed (the built-in test seed: Ana Torres and Bruno
    // Díaz), each with a token already issued.
    Account ana() const;
    Account bruno() const;
    QList<Account> accounts() const; // every seeded or created account
    Account createUser(const QString& name, const QString& email, const QString& password);
    // A group of the company with these members; its id, or 0 when refused.
    qint64 createGroup(const QString& name, const QList<qint64>& memberIds);
    qint64 groupId(const QString& name) const; // -1 when unknown
    // A company administrator holds every permission on every folder.
    void setCompanyAdmin(qint64 userId, bool admin = true);

    // Acting as a user: same checks, change events and broadcasts as the REST API. A
    // refused operation logs a warning and returns an empty object / does nothing.
    QJsonObject createFolder(qint64 actor, const QString& name, std::optional<qint64> parentId);
    QJsonObject createFile(qint64 actor, std::optional<qint64> folderId, const QString& name,
                           const QByteArray& content);
    QJsonObject updateFile(qint64 actor, const QString& uuid, const QByteArray& content);
    void renameFile(qint64 actor, const QString& uuid, const QString& name);
    void moveFile(qint64 actor, const QString& uuid, std::optional<qint64> folderId);
    void renameFolder(qint64 actor, qint64 id, const QString& name);
    void moveFolder(qint64 actor, qint64 id, std::optional<qint64> parentId);
    void deleteFile(qint64 actor, const QString& uuid);
    void deleteFolder(qint64 actor, qint64 id);
    // An entry of a folder's access list ("user" or "group", codes such as "VIEW"), as the
    // share dialog grants it; the actor needs MANAGE on the folder.
    QJsonObject grantAccess(qint64 actor, qint64 folderId, const QString& subjectType,
                            qint64 subjectId, const QStringList& codes);
    bool acquireLock(qint64 actor, qint64 fileId); // false when held by someone else
    void releaseLock(qint64 actor, qint64 fileId);
    void expireLocks(); // every lock expires now (FileLockExpired)
    void setLockTtlSeconds(int seconds);

    // Reading state.
    QJsonArray folders() const; // id, name, parent_id
    QJsonArray files() const;   // id, uuid, name, size, mime_type, folder_id, hash_sha256
    QJsonArray events() const;  // id, event_type, resource_type, metadata
    QJsonArray locks() const;   // file_id, user_id, user_name, expires_at
    std::optional<QByteArray> fileContent(const QString& uuid) const;
    // Stores `bytes` in place of a file's content and keeps its recorded size and hash, so
    // that its record and the change feed announce a "hash_sha256" (and size) that the bytes
    // served no longer match. False when the file is unknown.
    bool corruptContent(const QString& uuid, const QByteArray& bytes);
    std::optional<QJsonObject> fileByPath(const QString& relPath) const; // "A/B/name.txt"
    std::optional<QJsonObject> folderByPath(const QString& relPath) const;

    // Wire record.
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray& method, const QString& pathPrefix) const;
    void clearRequests();

    // Faults, matched on method and path (a '*' in the path stands for any text, e.g.
    // "/api/v1/files/upload/*" or "/api/v1/files/upload/*/complete"); method "*" matches any.
    void injectFault(const QByteArray& method, const QString& path, Fault fault);
    void clearFaults();
    // Requests kept by a `hold` fault: how many wait, and serving them all now. A test can
    // act (another client's upload, say) while a request is on hold. With `apartMs`, they are
    // served in the order they came, that many milliseconds one after the other: two uploads
    // of one file held at their completion are stored that far apart.
    int heldCount() const;
    void releaseHeld(int apartMs = 0);

    // Realtime.
    void closeAllWebSockets(int code = 4200);
    int webSocketCount() const;

Q_SIGNALS:
    // A request was put on hold by a `hold` fault.
    void requestHeld();

private:
    std::unique_ptr<DevServerPrivate> d;
};

// HMAC-SHA256 signature of channel authorisation, lowercase hex:
// HMAC(secret, "socket_id:channel_name" or "socket_id:channel_name:channel_data").
QByteArray channelSignature(const QByteArray& secret, const QByteArray& socketId,
                            const QByteArray& channelName, const QByteArray& channelData = {});

} // namespace ondrel::devserver
