// Change feed, device registration and the three upload steps.
#include "api/api_client.h"

#include <QHttpMultiPart>

namespace ondrel {

namespace bj = json::bj;

QCoro::Task<ApiClient::Array> ApiClient::changes(qint64 since) {
    Query query;
    query.emplace_back(QStringLiteral("since"), since);
    query.emplace_back(QStringLiteral("limit"), qint64(changesLimit));
    const Value data = co_await _getJson(QStringLiteral("/sync/changes"), query);
    co_return json::asArray(data, QStringLiteral("\"data\""));
}

QCoro::Task<ApiClient::Object> ApiClient::registerDevice(QString deviceUuid, QString name) {
    bj::object body;
    body["device_uuid"] = json::toJson(deviceUuid);
    body["name"] = json::toJson(name);
    body["platform"] = platform;
    body["version"] = nullptr;
    const Value data = co_await _sendJson("POST", QStringLiteral("/sync/devices"), body);
    co_return json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<ApiClient::Object> ApiClient::initiateUpload(std::optional<qint64> folderId,
                                                         QString name, qint64 size,
                                                         std::optional<QString> fileUuid) {
    bj::object body;
    body["name"] = json::toJson(name);
    body["size"] = size;
    body["mime_type"] = mimeType;
    body["chunk_size"] = chunkSize;
    if (fileUuid)
        body["file_uuid"] = json::toJson(*fileUuid);
    if (folderId)
        body["folder_id"] = *folderId;
    const Value data = co_await _sendJson("POST", QStringLiteral("/files/upload/initiate"), body);
    co_return json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<ApiClient::Object> ApiClient::uploadChunk(QString uploadUuid, qint64 index,
                                                      QByteArray bytes) {
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart indexPart;
    indexPart.setRawHeader("Content-Disposition", "form-data; name=\"index\"");
    indexPart.setBody(QByteArray::number(index));
    QHttpPart chunkPart;
    chunkPart.setRawHeader("Content-Disposition", "form-data; name=\"chunk\"; filename=\"chunk\"");
    chunkPart.setRawHeader("Content-Type", mimeType);
    chunkPart.setBody(bytes);
    multipart->append(indexPart);
    multipart->append(chunkPart);
    const Reply reply = co_await _sendMultipart(
        _headers(_uri(QStringLiteral("/files/upload/%1/chunk").arg(uploadUuid))), multipart);
    co_return json::asObject(_decode(reply.status, reply.body), QStringLiteral("\"data\""));
}

QCoro::Task<ApiClient::Object> ApiClient::completeUpload(QString uploadUuid) {
    const Value data =
        co_await _postEmpty(QStringLiteral("/files/upload/%1/complete").arg(uploadUuid));
    co_return json::asObject(data, QStringLiteral("\"data\""));
}

} // namespace ondrel
