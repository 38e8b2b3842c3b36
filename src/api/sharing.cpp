// Access lists, share links and the company's people.
#include "api/api_client.h"

namespace ondrel {

namespace bj = json::bj;

// A url the server gave for the link wins. Otherwise the address is built from the base url and
// the token, and with neither an empty string comes back. For example, a link with no url and
// token "abc" gives the base url, then "/s/", then "abc" as passed through pathSegment.
QString ApiClient::linkAddress(const ShareLink& link) const {
    if (!link.url.isEmpty())
        return link.url;
    if (link.token.isEmpty())
        return {};
    return _baseUrl + QStringLiteral("/s/") + pathSegment(link.token);
}

QCoro::Task<std::vector<AccessEntry>> ApiClient::aclEntries(qint64 folderId) {
    const Value data = co_await _getJson(QStringLiteral("/folders/%1/acl").arg(folderId));
    // The access list is read from the array under "data" of the reply, with no paging.
    co_return parseList<AccessEntry>(json::asArray(data, QStringLiteral("\"data\"")));
}

// Each permission becomes one string in the "permissions" array, so an empty list sends an empty
// array.
QCoro::Task<> ApiClient::grantAcl(qint64 folderId, QStringList permissions, qint64 subjectId,
                                  QString subjectType) {
    bj::object body;
    body["subject_type"] = json::toJson(subjectType);
    body["subject_id"] = subjectId;
    bj::array codes;
    for (const QString& p : permissions)
        codes.push_back(json::toJson(p));
    body["permissions"] = std::move(codes);
    const Value data =
        co_await _sendJson("POST", QStringLiteral("/folders/%1/acl").arg(folderId), body);
    // The reply's "data" object is read and then dropped, because the grant returns nothing.
    json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<ApiClient::Deletion> ApiClient::revokeAcl(qint64 entryId) {
    // This is a plain return, not a coroutine: the task made by _delete is handed straight to the
    // caller.
    return _delete(QStringLiteral("/acl/%1").arg(entryId));
}

QCoro::Task<std::vector<ShareLink>> ApiClient::shareLinks() {
    const Value data = co_await _getJson(QStringLiteral("/share-links"));
    // Share links come through pageItems, unlike the access list, which is read directly from
    // "data".
    co_return parseList<ShareLink>(pageItems(data));
}

QCoro::Task<ShareLink> ApiClient::createShareLink(qint64 resourceId, QString resourceType) {
    bj::object body;
    body["resource_type"] = json::toJson(resourceType);
    body["resource_id"] = resourceId;
    // Every link made here allows downloads; the caller has no way to choose otherwise.
    body["allow_download"] = true;
    const Value data = co_await _sendJson("POST", QStringLiteral("/share-links"), body);
    co_return ShareLink::parse(json::asObject(data, QStringLiteral("\"data\"")));
}

QCoro::Task<ApiClient::Deletion> ApiClient::deleteShareLink(qint64 linkId) {
    return _delete(QStringLiteral("/share-links/%1").arg(linkId));
}

QCoro::Task<CompanyPeople> ApiClient::companyPeople() {
    const Value data = co_await _getJson(QStringLiteral("/company/people"));
    // The whole decoded reply goes to CompanyPeople::parse, not just its "data" member.
    co_return CompanyPeople::parse(data);
}

} // namespace ondrel
