#pragma once

// What the server sends, as small value types parsed in one place (records.cpp), so that
// each rule ("an id is a number truncated to an integer", "a null size counts as 0", "only
// true counts as locked") is written once and nothing above the API client reads JSON keys.
//
// `parse` throws TypeError ("Respuesta inesperada del servidor: …") for a value that is not
// an object, a required member that is missing, or a member of the wrong type; the members
// each type says it reads leniently never throw.

#include "api/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ondrel {

// A folder: "id" (number, required), "name" (text; absent when missing, null or of another
// type: a listing still shows such a folder), "parent_id" (number or null; null is the top
// level), "my_permissions" (the codes the signed-in user holds there; absent when missing
// or not a list, and then every code counts as held: a server that does not say restricts
// nothing here, and it refuses what it refuses anyway).
struct RemoteFolder {
    qint64 id = 0;
    std::optional<QString> name;
    std::optional<qint64> parentId;
    std::optional<QStringList> permissions = std::nullopt;

    static RemoteFolder parse(const json::bj::value& value);
    QString displayName() const { return name.value_or(QString()); }
    // Whether the user holds the code here ("MANAGE" holds every code).
    bool holds(const QString& code) const;
    // Files may be changed or added here: "EDIT" or "UPLOAD" is held.
    bool grantsWriting() const;
    bool operator==(const RemoteFolder&) const = default;
};

// A file: "id", "uuid" and "name" required; "size" a number or null (0); "mime_type" and
// "hash_sha256" text or null; "folder_id" a number or null (the top level).
struct RemoteFile {
    qint64 id = 0;
    QString uuid;
    QString name;
    qint64 size = 0;
    std::optional<QString> mimeType;
    std::optional<QString> hash;
    // Whether the record says which folder the file is in ("folder_id" present, null
    // meaning the top level), and that folder.
    bool folderKnown = false;
    std::optional<qint64> folderId;

    static RemoteFile parse(const json::bj::value& value);
    bool operator==(const RemoteFile&) const = default;
};

// One folder's content: its sub-folders and its files ("folders" and "files", each null or
// missing meaning none).
struct FolderListing {
    std::vector<RemoteFolder> folders;
    std::vector<RemoteFile> files;

    static FolderListing parse(const json::bj::value& value);
    bool empty() const { return folders.empty() && files.empty(); }
};

// One event of the change feed. "id" (number) is required; "resource_type" "folder" makes
// a folder event, anything else a file event; "event_type" "file_deleted" / "folder_deleted"
// a deletion, anything else a creation or change. The item's members come from "metadata"
// (null or missing: none); members that are missing are absent. A metadata member of the
// wrong type does not fail the feed: the event carries the problem in `error` and is not
// applied.
struct ChangeEvent {
    enum class Kind { FileChanged, FileDeleted, FolderChanged, FolderDeleted };
    qint64 id = 0;
    Kind kind = Kind::FileChanged;
    std::optional<QString> error;

    // File events.
    std::optional<QString> uuid;
    std::optional<QString> name; // file or folder name
    std::optional<QString> hash;
    std::optional<qint64> folderId;
    qint64 size = 0;
    // When the server stored the change ("created_at"), in milliseconds since the epoch;
    // absent when it does not say or says it in another form.
    std::optional<qint64> atMs;
    // Folder events.
    std::optional<qint64> folder; // the folder's own "id"
    std::optional<qint64> parentId;

    bool isFolderEvent() const {
        return kind == Kind::FolderChanged || kind == Kind::FolderDeleted;
    }
    bool isDeletion() const { return kind == Kind::FileDeleted || kind == Kind::FolderDeleted; }
    // The uuid of a file event that names one.
    std::optional<QString> fileUuid() const { return isFolderEvent() ? std::nullopt : uuid; }

    // Throws TypeError "Un evento de cambios no es un objeto" / "… no tiene \"id\"".
    static ChangeEvent parse(const json::bj::value& value);
};

// The edit lock of a file: only JSON true counts as locked or as ours; "locked_by" text or
// null.
struct LockStatus {
    bool locked = false;
    std::optional<QString> lockedBy;
    bool ownedByMe = false;

    static LockStatus parse(const json::bj::value& value);
    bool operator==(const LockStatus&) const = default;
};

// An entry of a folder's access list. Read leniently: whatever is missing or of another
// type is absent (a "permissions" that is not a list of texts reads as none), so that the
// share dialog can still show, and take away, an entry it cannot fully read.
struct AccessEntry {
    std::optional<qint64> id;
    std::optional<QString> subjectName; // any JSON value in its text form; absent for null
    QString subjectType;                // "user" / "group", or whatever text came
    std::optional<qint64> subjectId;
    QStringList permissions;

    static AccessEntry parse(const json::bj::value& value);
};

// A public link, read leniently like an access entry.
struct ShareLink {
    std::optional<qint64> id;
    QString resourceType;             // "folder" / "file"; empty when not a text
    std::optional<qint64> resourceId; // absent unless a whole number
    QString url;                      // empty when missing or null
    QString token;                    // likewise

    static ShareLink parse(const json::bj::value& value);
};

// A user or a group of the company, as the sharing lists give them.
struct Person {
    std::optional<qint64> id;
    QString name; // empty when missing or null

    bool operator==(const Person&) const = default;
};
struct CompanyPeople {
    std::vector<Person> users;
    std::vector<Person> groups;

    static CompanyPeople parse(const json::bj::value& value);
};

// The signed-in user. The record is kept whole in `record`: it is stored as received and
// read back at the next start. The members are read leniently.
struct UserRecord {
    std::optional<qint64> id;           // "id", a fractional number truncated
    std::optional<QString> name;        // "name" in its text form
    std::optional<QString> email;       // "email", text only
    std::optional<QString> companyName; // "company"."name" in its text form
    // The "realtime" object that "/auth/me" sends beside the user's members, if any.
    std::optional<json::bj::object> realtime;
    json::bj::object record;

    // Throws TypeError when `value` is not an object; nothing else does.
    static UserRecord parse(const json::bj::value& value, const QString& what);
};

// The realtime connection settings ("host", "port", "key", "scheme"), each optional. A
// member of another type throws TypeError.
struct RealtimeSettings {
    std::optional<QString> host;
    std::optional<qint64> port;
    std::optional<QString> key;
    std::optional<QString> scheme;

    static RealtimeSettings parse(const json::bj::object& object);
};

// The data of an editing event on a file's presence channel: who started editing
// ("user" object with "id" and "name"), each absent when missing or of another type.
struct EditorOfEvent {
    std::optional<qint64> id;
    std::optional<QString> name;

    static EditorOfEvent parse(const json::bj::object& data);
};

// Whether a text id the server gave (a file's uuid, an upload's) has the form ids have:
// 1 to 64 letters, digits and "-". Such an id can stand in a request's path; nothing else
// the server sends as an id is used.
bool isServerId(const QString& id);
// The same as a reader: the id, or TypeError naming `key`.
QString requireServerId(const json::bj::object& o, std::string_view key);

// A list whose elements must each be a record of type T.
template <typename T> std::vector<T> parseList(const json::bj::array& list) {
    std::vector<T> out;
    out.reserve(list.size());
    for (const auto& value : list)
        out.push_back(T::parse(value));
    return out;
}

} // namespace ondrel
