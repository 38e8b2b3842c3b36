#pragma once

// Readers of the members that several parts of the program read from server records
// (folders, files, change events, lock status, sharing), so that each rule ("an id is a
// number truncated to an integer", "a null size counts as 0", "only true counts as
// locked") is written once. A record stays the JSON object the server sent; these only
// read it. Required members that are missing or mistyped throw TypeError; optional ones
// give nullopt for a missing or null member and throw TypeError for another type.

#include "api/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel::records {

using Object = json::bj::object;
using Array = json::bj::array;

// Folder and file records.
inline qint64 id(const Object& r) {
    return json::requireInt(r, "id");
}
inline QString name(const Object& r) {
    return json::requireText(r, "name");
}
inline QString uuid(const Object& r) {
    return json::requireText(r, "uuid");
}
inline std::optional<qint64> parentId(const Object& r) {
    return json::optInt(r, "parent_id");
}
inline std::optional<qint64> folderId(const Object& r) {
    return json::optInt(r, "folder_id");
}
inline qint64 size(const Object& r) {
    return json::optInt(r, "size").value_or(0);
}
inline std::optional<QString> mimeType(const Object& r) {
    return json::optText(r, "mime_type");
}
inline std::optional<QString> hash(const Object& r) {
    return json::optText(r, "hash_sha256");
}

// A list member ("folders", "files", "users", "groups"): null or missing is empty.
Array list(const Object& r, std::string_view key);
// Each element of a list that must hold server records.
const Object& element(const json::bj::value& v);

// Lock status: only JSON true counts.
inline bool locked(const Object& r) {
    return json::isTrue(r, "locked");
}
inline bool ownedByMe(const Object& r) {
    return json::isTrue(r, "owned_by_me");
}
inline std::optional<QString> lockedBy(const Object& r) {
    return json::optText(r, "locked_by");
}

// Change events: a missing or null kind reads as empty text (neither a delete nor a
// folder); "metadata" null or missing is an empty object.
inline QString eventType(const Object& e) {
    return json::optText(e, "event_type").value_or(QString());
}
inline QString resourceType(const Object& e) {
    return json::optText(e, "resource_type").value_or(QString());
}
Object metadata(const Object& e);

// ACL entries: the subject's name in its text form (any JSON value), nullopt for null;
// the permission codes, null counting as none.
std::optional<QString> subjectName(const Object& entry);
QStringList permissions(const Object& entry);

} // namespace ondrel::records
