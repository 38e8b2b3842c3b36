// Edit lock endpoints.
#include "api/api_client.h"

#include "api/errors.h"

namespace ondrel {

// A 409 becomes a specific "being edited by another user" error before _decode sees the status;
// any other reply must decode to an object.
QCoro::Task<> ApiClient::acquireLock(qint64 fileId) {
    const Reply reply =
        co_await _send("POST", _headers(_uri(QStringLiteral("/files/%1/lock").arg(fileId))));
    if (reply.status == 409)
        throw ApiException(QStringLiteral("El documento está siendo editado por otro usuario"));
    json::asObject(_decode(reply.status, reply.body), QStringLiteral("\"data\""));
}

QCoro::Task<> ApiClient::renewLock(qint64 fileId) {
    const Value data = co_await _postEmpty(QStringLiteral("/files/%1/lock/renew").arg(fileId));
    json::asObject(data, QStringLiteral("\"data\""));
}

// Unlike acquire and renew, no shape is required of the reply body here.
QCoro::Task<> ApiClient::releaseLock(qint64 fileId) {
    co_await _sendIgnoringStatus("DELETE", QStringLiteral("/files/%1/lock").arg(fileId));
}

QCoro::Task<LockStatus> ApiClient::lockStatus(qint64 fileId) {
    const Value data = co_await _getJson(QStringLiteral("/files/%1/lock").arg(fileId));
    co_return LockStatus::parse(data);
}

} // namespace ondrel
