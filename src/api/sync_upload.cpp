// Change feed, device registration and the three upload steps.
#include "api/api_client.h"

#include <QRandomGenerator>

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

namespace {
// A fresh random boundary per request; 128 random bits never occur in a chunk by chance.
QByteArray formBoundary() {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    return "OndrelFormBoundary" +
           QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}
} // namespace

// The form is written out here rather than by QHttpMultiPart, which would add a
// "MIME-Version" header and quote the boundary: what goes over the wire is exactly
// the common headers, the form's content type and these two parts.
QCoro::Task<ApiClient::Object> ApiClient::uploadChunk(QString uploadUuid, qint64 index,
                                                      QByteArray bytes) {
    const QByteArray boundary = formBoundary();
    QByteArray form;
    form.reserve(bytes.size() + 300);
    form += "--" + boundary + "\r\n";
    form += "Content-Disposition: form-data; name=\"index\"\r\n\r\n";
    form += QByteArray::number(index) + "\r\n";
    form += "--" + boundary + "\r\n";
    form += "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n";
    form += QByteArray("Content-Type: ") + mimeType + "\r\n\r\n";
    form += bytes;
    bytes = {}; // the chunk is held once, inside the form
    form += "\r\n--" + boundary + "--\r\n";

    QNetworkRequest request =
        _headers(_uri(QStringLiteral("/files/upload/%1/chunk").arg(uploadUuid)));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    const Reply reply = co_await _send("POST", std::move(request), std::move(form));
    co_return json::asObject(_decode(reply.status, reply.body), QStringLiteral("\"data\""));
}

std::chrono::milliseconds ApiClient::completeUploadTimeout(qint64 size) const {
    // Assembly is taken to go at no less than one chunk a second.
    const qint64 chunks = size > 0 ? (size + chunkSize - 1) / chunkSize : 0;
    return _inactivityTimeout + std::chrono::seconds(chunks);
}

QCoro::Task<ApiClient::Object> ApiClient::completeUpload(QString uploadUuid, qint64 size) {
    const QNetworkRequest request =
        _headers(_uri(QStringLiteral("/files/upload/%1/complete").arg(uploadUuid)));
    const std::optional<std::chrono::milliseconds> limit = completeUploadTimeout(size);
    const Reply reply = co_await _send("POST", request, QByteArray(), limit);
    const Value data = _decode(reply.status, reply.body);
    co_return json::asObject(data, QStringLiteral("\"data\""));
}

} // namespace ondrel
