#pragma once

#include "api/json.h"
#include "api/records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace ondrel {

class ChunkSender;

class Bandwidth;

// The program's one client of the server's REST interface: one server address, one
// bearer token, and the realtime settings received at sign-in. Shared by AppState
// (owner) and the engines and screens it is lent to, hence always held by shared_ptr.
class ApiClient {
public:
    using Object = json::bj::object;
    using Array = json::bj::array;
    using Value = json::bj::value;
    using QueryValue = std::variant<qint64, QString>;
    using Query = std::vector<std::pair<QString, QueryValue>>;

    static constexpr qint64 chunkSize = 10485760;
    static constexpr const char* mimeType = "application/octet-stream";
    static constexpr const char* platform = "macos";
    static constexpr int changesLimit = 500;
    static constexpr int filesPerPage = 200;
    // No byte received for this long fails a call with TimeoutError.
    static constexpr std::chrono::milliseconds defaultInactivityTimeout{120000};
    // A whole request may take this long, plus a second for every `deadlineBytesPerSecond`
    // bytes it sends and receives; longer fails it with TimeoutError, however much trickles.
    static constexpr std::chrono::milliseconds defaultDeadlineBase{90000};
    static constexpr qint64 deadlineBytesPerSecond = 64 * 1024;
    // A reply read whole into memory (every JSON reply) is refused above this size.
    static constexpr qint64 defaultMaxReplyBytes = qint64(64) << 20;
    // What is kept of a failed download's body, to read the server's message.
    static constexpr qint64 errorBodyCap = 64 * 1024;

    explicit ApiClient(QString baseUrl, std::optional<QString> token = std::nullopt);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const QString& baseUrl() const { return _baseUrl; }
    const std::optional<QString>& token() const { return _token; }
    const std::optional<Object>& realtime() const { return _realtime; }
    void setRealtime(std::optional<Object> realtime) { _realtime = std::move(realtime); }
    void setInactivityTimeout(std::chrono::milliseconds t) { _inactivityTimeout = t; }
    std::chrono::milliseconds inactivityTimeout() const { return _inactivityTimeout; }
    void setDeadlineBase(std::chrono::milliseconds base) { _deadlineBase = base; }
    // The deadline of a request that moves `bytes` in all (with room for a bandwidth limit).
    std::chrono::milliseconds deadlineFor(qint64 bytes) const;
    void setMaxReplyBytes(qint64 bytes) { _maxReplyBytes = bytes; }
    // Limits shared with other clients: the chunks of uploads go out, and downloads streamed
    // into a sink come in, no faster than these allow (see Bandwidth). Other requests are
    // small and go as they are. Set before the client's first request, on its thread.
    void setBandwidth(std::shared_ptr<Bandwidth> upload, std::shared_ptr<Bandwidth> download) {
        _uploadBandwidth = std::move(upload);
        _downloadBandwidth = std::move(download);
    }
    const std::shared_ptr<Bandwidth>& uploadBandwidth() const { return _uploadBandwidth; }
    const std::shared_ptr<Bandwidth>& downloadBandwidth() const { return _downloadBandwidth; }
    qint64 maxReplyBytes() const { return _maxReplyBytes; }
    // For a client that carries many small requests (the transfers of a sync): its requests
    // go over kept-alive sockets of its own (see ChunkSender::exchange) where the server is
    // plain "http". Qt's HTTP layer reads every reply's head a byte per system call and
    // hands each reply between two threads: for a file of a few KiB that costs more than
    // everything else of its transfer. Same requests, replies and errors either way. Set
    // before the client's first request, on its thread.
    void setDirect(bool on);
    // Connections its own sockets opened so far; -1 when its requests go through Qt.
    int directConnections() const;
    // The "message" of a reply envelope, or nothing when the body is not one.
    static QString messageOf(const QByteArray& body);

    // Address, headers and reply envelope shared by every endpoint.
    QUrl _uri(const QString& path, const Query& query = {}) const;
    // A value (an id the server gave) as one path segment, percent-encoded: it can neither
    // add segments nor start a query.
    static QString pathSegment(const QString& value);
    // Where a public link opens: its address, else one made from its token on this server;
    // empty when the record has neither.
    QString linkAddress(const ShareLink& link) const;
    QNetworkRequest _headers(const QUrl& url) const;
    static Value _decode(int status, const QByteArray& body);

    // Authentication. `login` keeps the token and the realtime settings of the reply and
    // gives the user record; `logout` gives the token back (the reply is not looked at).
    QCoro::Task<UserRecord> login(QString deviceName, QString email, QString password);
    QCoro::Task<UserRecord> me();
    QCoro::Task<> logout();
    // The realtime settings received at sign-in (or set from "/auth/me"), read; a member of
    // the wrong type throws TypeError.
    std::optional<RealtimeSettings> realtimeSettings() const;

    // Folders and files.
    QCoro::Task<FolderListing> folders(std::optional<qint64> parentId = std::nullopt);
    QCoro::Task<std::vector<RemoteFolder>> folderTree();
    QCoro::Task<std::vector<RemoteFile>> files(std::optional<QString> q = std::nullopt);
    // Every page of the file list (follows "last_page"); for callers that must see all files.
    QCoro::Task<std::vector<RemoteFile>> allFiles();
    QCoro::Task<RemoteFolder> createFolder(QString name, std::optional<qint64> parentId);
    QCoro::Task<> renameFolder(qint64 id, QString name);
    QCoro::Task<> renameFile(qint64 id, QString name);
    // The server answers a refusal with an error status that these hand back instead of
    // throwing (a refused deletion is not a failed call; one already gone, 404, counts as
    // done); a network failure throws.
    struct Deletion {
        int status = 0;
        QString message; // the server's words on a refusal
        bool done() const { return status < 400 || status == 404; }
        // A refusal in the server's words ("Error" when it gave none).
        QString text() const { return message.isEmpty() ? QStringLiteral("Error") : message; }
    };
    QCoro::Task<Deletion> deleteFolder(qint64 id);
    QCoro::Task<Deletion> deleteFile(QString uuid);
    QCoro::Task<QByteArray> download(QString uuid);
    // Streams the body into `sink` as it arrives; returns the number of bytes written.
    // Same status rule as download(), and a failure status writes nothing into the sink.
    // A failure after the first bytes (cut short, time-out, sink full) leaves a partial
    // body behind: write into a QSaveFile and commit only when this returns.
    // The sink must outlive the call.
    QCoro::Task<qint64> downloadTo(QString uuid, QIODevice* sink);

    // Sync and upload. `name` is the file's base name, without folders.
    QCoro::Task<std::vector<ChangeEvent>> changes(qint64 since);
    QCoro::Task<> registerDevice(QString deviceUuid, QString name);
    // The upload's uuid ("upload_uuid").
    QCoro::Task<QString> initiateUpload(std::optional<qint64> folderId, QString name, qint64 size,
                                        std::optional<QString> fileUuid = std::nullopt);
    QCoro::Task<> uploadChunk(QString uploadUuid, qint64 index, QByteArray bytes);
    // The multipart body of one chunk with room for `length` bytes at data(), so that a
    // caller can read the chunk from disk straight into the body it sends. `storage` lends
    // its allocation when nobody else holds it (a buffer reused from chunk to chunk).
    struct ChunkForm {
        QByteArray boundary;
        QByteArray body;
        qsizetype dataOffset = 0;
        char* data() { return body.data() + dataOffset; }
    };
    static ChunkForm chunkForm(qint64 index, qsizetype length, QByteArray storage = {});
    // The pieces of that form, for senders that write the chunk's bytes themselves: a fresh
    // boundary, the request's content type, what goes before the bytes and what after.
    static QByteArray chunkFormBoundary();
    static QByteArray chunkFormType(const QByteArray& boundary);
    static QByteArray chunkFormHead(const QByteArray& boundary, qint64 index);
    static QByteArray chunkFormTail(const QByteArray& boundary);
    QCoro::Task<> uploadChunk(QString uploadUuid, ChunkForm form);
    // The server assembles the file before it answers: the silence allowed grows with the
    // file's size (see completeUploadTimeout). Gives the stored file's uuid ("uuid", text or
    // null).
    QCoro::Task<std::optional<QString>> completeUpload(QString uploadUuid, qint64 size = 0);
    // The inactivity limit plus one second for every chunk of the file.
    std::chrono::milliseconds completeUploadTimeout(qint64 size) const;
    // The "data" of an upload step's reply, checked: an object, and for the last step the
    // stored file's uuid. Shared with the senders that speak HTTP themselves.
    static void checkStepReply(const Value& data);
    static std::optional<QString> storedFileUuid(const Value& data);

    // Edit locks.
    QCoro::Task<> acquireLock(qint64 fileId);
    QCoro::Task<> renewLock(qint64 fileId);
    QCoro::Task<> releaseLock(qint64 fileId);
    QCoro::Task<LockStatus> lockStatus(qint64 fileId);

    // Sharing.
    QCoro::Task<std::vector<AccessEntry>> aclEntries(qint64 folderId);
    QCoro::Task<> grantAcl(qint64 folderId, QStringList permissions, qint64 subjectId,
                           QString subjectType);
    // A refusal comes back as a Deletion, as for deleteFile.
    QCoro::Task<Deletion> revokeAcl(qint64 entryId);
    QCoro::Task<std::vector<ShareLink>> shareLinks();
    QCoro::Task<ShareLink> createShareLink(qint64 resourceId, QString resourceType);
    QCoro::Task<Deletion> deleteShareLink(qint64 linkId);
    QCoro::Task<CompanyPeople> companyPeople();

    struct Reply {
        int status = 0;
        QByteArray body;     // into a sink: only a failure's body (its first bytes)
        qint64 streamed = 0; // bytes written into the sink
    };
    // Sends one request and waits for the whole reply. Network failures throw
    // NetworkError with Qt's text; silence longer than the inactivity time-out throws
    // TimeoutError. The status is returned, never judged here. POST and PATCH always
    // carry a body (possibly empty, "Content-Length: 0"); other verbs only a non-empty one.
    // `inactivity` replaces the client's inactivity limit for this one request.
    QCoro::Task<Reply> _send(QByteArray verb, QNetworkRequest request, QByteArray body = {},
                             std::optional<std::chrono::milliseconds> inactivity = {});

private:
    QNetworkRequest _jsonRequest(const QUrl& url) const;
    QCoro::Task<Value> _getJson(QString path, Query query = {});
    QCoro::Task<Value> _sendJson(QByteArray verb, QString path, Value body);
    QCoro::Task<Value> _postEmpty(QString path);
    QCoro::Task<> _sendIgnoringStatus(QByteArray verb, QString path);
    QCoro::Task<Deletion> _delete(QString path);
    QCoro::Task<Reply> _await(QNetworkReply* reply, QIODevice* sink = nullptr,
                              std::optional<std::chrono::milliseconds> inactivity = {},
                              qint64 requestBytes = 0);

    QString _baseUrl;
    std::optional<QString> _token;
    std::optional<Object> _realtime;
    std::chrono::milliseconds _inactivityTimeout = defaultInactivityTimeout;
    std::chrono::milliseconds _deadlineBase = defaultDeadlineBase;
    qint64 _maxReplyBytes = defaultMaxReplyBytes;
    std::shared_ptr<Bandwidth> _uploadBandwidth;
    std::shared_ptr<Bandwidth> _downloadBandwidth;
    std::unique_ptr<QNetworkAccessManager> _nam;
    std::unique_ptr<ChunkSender> _direct;
};

// application/x-www-form-urlencoded, as a browser encodes a form field: UTF-8,
// unreserved characters kept, a space as '+', everything else percent-encoded.
QByteArray formEncode(const QString& text);

// An "http" address of a host other than this computer: what is sent to it, passwords
// included, crosses the network unencrypted.
bool travelsUnencrypted(const QString& address);

// What a user is told when Qt's network layer fails (Qt's own texts are English, and stay in
// the log): one Spanish text per failure, and for a refused TLS handshake the certificate's
// problems (`sslErrors`: not trusted, expired, of another name...).
QString networkErrorText(QNetworkReply::NetworkError error, const QList<QSslError>& sslErrors = {});

// The text of a TimeoutError after `wait` without a byte from the server.
QString silenceText(std::chrono::milliseconds wait);

// Lists that some endpoints return either plainly or as one page of a paginated object.
ApiClient::Array pageItems(const ApiClient::Value& data);

} // namespace ondrel
