// Folder and file endpoints.
#include "api/api_client.h"
#include "api/chunk_sender.h"

#include "api/errors.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace ondrel {

namespace bj = json::bj;

// How much of a download may wait in memory for the file it goes to.
constexpr qint64 kDownloadBuffer = 1 << 20;

QCoro::Task<FolderListing> ApiClient::folders(std::optional<qint64> parentId) {
    Query query;
    if (parentId)
        query.emplace_back(QStringLiteral("parent_id"), *parentId);
    const Value data = co_await _getJson(QStringLiteral("/folders"), query);
    co_return FolderListing::parse(data);
}

QCoro::Task<std::vector<RemoteFolder>> ApiClient::folderTree() {
    const Value data = co_await _getJson(QStringLiteral("/folders/tree"));
    co_return parseList<RemoteFolder>(json::asArray(data, QStringLiteral("\"data\"")));
}

QCoro::Task<std::vector<RemoteFile>> ApiClient::files(std::optional<QString> q) {
    Query query;
    if (q)
        query.emplace_back(QStringLiteral("q"), *q);
    query.emplace_back(QStringLiteral("per_page"), qint64(filesPerPage));
    const Value data = co_await _getJson(QStringLiteral("/files"), query);
    co_return parseList<RemoteFile>(pageItems(data));
}

QCoro::Task<std::vector<RemoteFile>> ApiClient::allFiles() {
    std::vector<RemoteFile> all;
    for (qint64 page = 1;; ++page) {
        Query query;
        query.emplace_back(QStringLiteral("per_page"), qint64(filesPerPage));
        query.emplace_back(QStringLiteral("page"), page);
        const Value data = co_await _getJson(QStringLiteral("/files"), query);
        const Array items = pageItems(data);
        for (const auto& item : items)
            all.push_back(RemoteFile::parse(item));
        // A plain list, or a page without paging members, is the whole list.
        if (!data.is_object())
            break;
        const auto lastPage = json::optInt(data.get_object(), "last_page");
        if (!lastPage || page >= *lastPage || items.empty())
            break;
    }
    co_return all;
}

QCoro::Task<RemoteFolder> ApiClient::createFolder(QString name, std::optional<qint64> parentId) {
    bj::object body;
    body["name"] = json::toJson(name);
    body["parent_id"] = json::toJson(parentId);
    const Value data = co_await _sendJson("POST", QStringLiteral("/folders"), body);
    co_return RemoteFolder::parse(json::asObject(data, QStringLiteral("\"data\"")));
}

QCoro::Task<> ApiClient::renameFolder(qint64 id, QString name) {
    bj::object body;
    body["name"] = json::toJson(name);
    const Value data = co_await _sendJson("PATCH", QStringLiteral("/folders/%1").arg(id), body);
    json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<> ApiClient::renameFile(qint64 id, QString name) {
    bj::object body;
    body["name"] = json::toJson(name);
    const Value data = co_await _sendJson("PATCH", QStringLiteral("/files/%1").arg(id), body);
    json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<ApiClient::Deletion> ApiClient::_delete(QString path) {
    const Reply reply = co_await _send("DELETE", _headers(_uri(path)));
    co_return Deletion{reply.status, reply.status >= 400 ? messageOf(reply.body) : QString()};
}

QCoro::Task<ApiClient::Deletion> ApiClient::deleteFolder(qint64 id) {
    return _delete(QStringLiteral("/folders/%1").arg(id));
}

QCoro::Task<ApiClient::Deletion> ApiClient::deleteFile(QString uuid) {
    return _delete(QStringLiteral("/sync/files/") + pathSegment(uuid));
}

namespace {

// Anything but a success is a failed download: an error, and a redirect too (its page is
// never a file, and the token does not follow it).
void requireDownloaded(const ApiClient::Reply& reply) {
    if (reply.status < 200 || reply.status >= 300)
        throw ApiException(QStringLiteral("Error al descargar"), reply.status,
                           ApiClient::messageOf(reply.body));
}

} // namespace

QCoro::Task<QByteArray> ApiClient::download(QString uuid) {
    const Reply reply = co_await _send(
        "GET", _headers(_uri(QStringLiteral("/sync/download/") + pathSegment(uuid))));
    requireDownloaded(reply);
    co_return reply.body;
}

QCoro::Task<qint64> ApiClient::downloadTo(QString uuid, QIODevice* sink) {
    const QNetworkRequest request =
        _headers(_uri(QStringLiteral("/sync/download/") + pathSegment(uuid)));
    if (_direct) {
        auto exchanging = _direct->exchange("GET", request, {}, sink);
        const Reply result = co_await std::move(exchanging);
        requireDownloaded(result);
        co_return result.streamed;
    }
    QNetworkReply* reply = _nam->get(request);
    // Unbounded by default: a server faster than the disk (or a busy event loop) would
    // pile the whole file up in memory. With a cap, Qt stops reading the socket until
    // the sink has taken what arrived.
    reply->setReadBufferSize(kDownloadBuffer);
    auto awaiting = _await(reply, sink);
    const Reply result = co_await std::move(awaiting);
    requireDownloaded(result);
    co_return result.streamed;
}

} // namespace ondrel
