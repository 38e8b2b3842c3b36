// Change feed, device registration and the three upload steps.
#include "api/api_client.h"

#include <QRandomGenerator>

#include <cstring>

namespace ondrel {

namespace bj = json::bj;

QCoro::Task<std::vector<ChangeEvent>> ApiClient::changes(qint64 since) {
    Query query;
    query.emplace_back(QStringLiteral("since"), since);
    query.emplace_back(QStringLiteral("limit"), qint64(changesLimit));
    const Value data = co_await _getJson(QStringLiteral("/sync/changes"), query);
    co_return parseList<ChangeEvent>(json::asArray(data, QStringLiteral("\"data\"")));
}

QCoro::Task<> ApiClient::registerDevice(QString deviceUuid, QString name) {
    bj::object body;
    body["device_uuid"] = json::toJson(deviceUuid);
    body["name"] = json::toJson(name);
    body["platform"] = platform;
    body["version"] = nullptr;
    const Value data = co_await _sendJson("POST", QStringLiteral("/sync/devices"), body);
    json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<QString> ApiClient::initiateUpload(std::optional<qint64> folderId, QString name,
                                               qint64 size, std::optional<QString> fileUuid) {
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
    co_return requireServerId(json::asObject(data, QStringLiteral("\"data\"")), "upload_uuid");
}

void ApiClient::checkStepReply(const Value& data) {
    json::asObject(data, QStringLiteral("\"data\""));
}

std::optional<QString> ApiClient::storedFileUuid(const Value& data) {
    const Object& object = json::asObject(data, QStringLiteral("\"data\""));
    if (!json::optText(object, "uuid"))
        return std::nullopt;
    return requireServerId(object, "uuid");
}

// A fresh random boundary per request; 128 random bits never occur in a chunk by chance.
QByteArray ApiClient::chunkFormBoundary() {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    return "OndrelFormBoundary" +
           QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

QByteArray ApiClient::chunkFormType(const QByteArray& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

QByteArray ApiClient::chunkFormHead(const QByteArray& boundary, qint64 index) {
    return "--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"index\"\r\n\r\n" +
           QByteArray::number(index) + "\r\n--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
           "Content-Type: " +
           mimeType + "\r\n\r\n";
}

QByteArray ApiClient::chunkFormTail(const QByteArray& boundary) {
    return "\r\n--" + boundary + "--\r\n";
}

// The form is written out here rather than by QHttpMultiPart, which would add a
// "MIME-Version" header and quote the boundary: what goes over the wire is exactly
// the common headers, the form's content type and these two parts.
ApiClient::ChunkForm ApiClient::chunkForm(qint64 index, qsizetype length, QByteArray storage) {
    ChunkForm form;
    form.boundary = chunkFormBoundary();
    const QByteArray head = chunkFormHead(form.boundary, index);
    const QByteArray tail = chunkFormTail(form.boundary);
    // A buffer still held elsewhere (by a request not yet let go) would be copied whole
    // on the first write; a fresh one costs less.
    if (!storage.isDetached())
        storage = QByteArray();
    form.body = std::move(storage);
    form.body.resize(head.size() + length + tail.size());
    std::memcpy(form.body.data(), head.constData(), size_t(head.size()));
    std::memcpy(form.body.data() + head.size() + length, tail.constData(), size_t(tail.size()));
    form.dataOffset = head.size();
    return form;
}

QCoro::Task<> ApiClient::uploadChunk(QString uploadUuid, qint64 index, QByteArray bytes) {
    ChunkForm form = chunkForm(index, bytes.size());
    std::memcpy(form.data(), bytes.constData(), size_t(bytes.size()));
    bytes = {}; // the chunk is held once, inside the form
    co_await uploadChunk(std::move(uploadUuid), std::move(form));
}

QCoro::Task<> ApiClient::uploadChunk(QString uploadUuid, ChunkForm form) {
    QNetworkRequest request =
        _headers(_uri(QStringLiteral("/files/upload/%1/chunk").arg(pathSegment(uploadUuid))));
    request.setRawHeader("Content-Type", chunkFormType(form.boundary));
    const Reply reply = co_await _send("POST", std::move(request), std::move(form.body));
    checkStepReply(_decode(reply.status, reply.body));
}

std::chrono::milliseconds ApiClient::completeUploadTimeout(qint64 size) const {
    // Assembly is taken to go at no less than one chunk a second.
    const qint64 chunks = size > 0 ? (size + chunkSize - 1) / chunkSize : 0;
    return _inactivityTimeout + std::chrono::seconds(chunks);
}

QCoro::Task<std::optional<QString>> ApiClient::completeUpload(QString uploadUuid, qint64 size) {
    const QNetworkRequest request =
        _headers(_uri(QStringLiteral("/files/upload/%1/complete").arg(pathSegment(uploadUuid))));
    const std::optional<std::chrono::milliseconds> limit = completeUploadTimeout(size);
    const Reply reply = co_await _send("POST", request, QByteArray(), limit);
    co_return storedFileUuid(_decode(reply.status, reply.body));
}

} // namespace ondrel
