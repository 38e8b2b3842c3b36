/*
 * Turns server JSON into the record structs of records.h, mixing two reading styles. The strict
 * json:: readers throw TypeError on a wrong type; the local lenient readers treat any unexpected
 * type as absent. Which style a member uses decides whether a bad value fails the whole parse or
 * only drops that member. ChangeEvent::parse wraps its metadata reads in a try block, so one
 * malformed event carries an error instead of ending the feed. Text ids such as a file's uuid must
 * pass isServerId.
 */
#include "api/records.h"

#include "api/errors.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace bj = json::bj;

namespace {

// Unlike json's member(), a null is returned as a value, so callers can tell a present null from a
// missing key, as RemoteFile::parse needs for folder_id.
const bj::value* member(const bj::object& o, std::string_view key) {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    return it == o.end() ? nullptr : &it->value();
}

// Lenient readers: anything but the expected type reads as absent.
std::optional<qint64> anyInt(const bj::object& o, std::string_view key) {
    // Example: anyInt gives nullopt for "7" (a string) and 7 for 7.9.
    const bj::value* v = member(o, key);
    if (!v || !json::isNumber(*v))
        return std::nullopt;
    return json::truncate(*v);
}
std::optional<QString> anyText(const bj::object& o, std::string_view key) {
    const bj::value* v = member(o, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return json::toQString(v->get_string());
}
// Any value but null in its text form.
std::optional<QString> textFormOf(const bj::object& o, std::string_view key) {
    // Example: 5 gives "5", false gives "false", and null gives nullopt.
    const bj::value* v = member(o, key);
    if (!v || v->is_null())
        return std::nullopt;
    return json::textForm(*v);
}

const bj::object& asRecord(const bj::value& value) {
    return json::asObject(value, QStringLiteral("un registro"));
}

} // namespace

// Only ASCII letters, digits and '-' pass, so an id never holds '/', '.', '%' or spaces. "a1-B2"
// passes, while "" and a 65-character id fail.
bool isServerId(const QString& id) {
    constexpr qsizetype maxLength = 64;
    if (id.isEmpty() || id.size() > maxLength)
        return false;
    return std::all_of(id.cbegin(), id.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
               c == u'-';
    });
}

QString requireServerId(const bj::object& o, std::string_view key) {
    const QString id = json::requireText(o, key);
    if (!isServerId(id))
        throw TypeError(QStringLiteral("Respuesta inesperada del servidor: \"%1\" no es un "
                                       "identificador válido")
                            .arg(QString::fromUtf8(key.data(), qsizetype(key.size()))));
    return id;
}

RemoteFolder RemoteFolder::parse(const bj::value& value) {
    const bj::object& o = json::asObject(value, QStringLiteral("una carpeta"));
    RemoteFolder folder;
    folder.id = json::requireInt(o, "id");
    // Lenient here while "id" is strict: a folder whose name is a number still parses, with its
    // name absent.
    folder.name = anyText(o, "name");
    folder.parentId = json::optInt(o, "parent_id");
    // Non-string codes are skipped one by one, whereas AccessEntry drops its whole list on one. An
    // empty list stays an empty list, which holds nothing except through holds()' missing-list
    // rule, unlike an absent list.
    if (const bj::value* codes = member(o, "my_permissions"); codes && codes->is_array()) {
        QStringList held;
        for (const auto& code : codes->get_array())
            if (code.is_string())
                held.append(json::toQString(code.get_string()));
        folder.permissions = std::move(held);
    }
    return folder;
}

// No list means every code is held; with a list, MANAGE covers every code. Example: ["UPLOAD"]
// holds UPLOAD but not EDIT, yet grantsWriting is true.
bool RemoteFolder::holds(const QString& code) const {
    return !permissions || permissions->contains(code) ||
           permissions->contains(QStringLiteral("MANAGE"));
}

bool RemoteFolder::grantsWriting() const {
    return holds(QStringLiteral("EDIT")) || holds(QStringLiteral("UPLOAD"));
}

RemoteFile RemoteFile::parse(const bj::value& value) {
    const bj::object& o = json::asObject(value, QStringLiteral("un archivo"));
    RemoteFile file;
    file.id = json::requireInt(o, "id");
    file.uuid = requireServerId(o, "uuid");
    file.name = json::requireText(o, "name");
    file.size = json::optInt(o, "size").value_or(0);
    file.mimeType = json::optText(o, "mime_type");
    file.hash = json::optText(o, "hash_sha256");
    // A "folder_id" of another type says nothing about where the file is.
    if (const bj::value* folder = member(o, "folder_id")) {
        // null gives folderKnown true with no folderId (top level), 12 gives true and 12, and "12"
        // gives false with no folderId. A missing key leaves both defaults.
        file.folderKnown = folder->is_null() || json::isNumber(*folder);
        file.folderId = anyInt(o, "folder_id");
    }
    return file;
}

FolderListing FolderListing::parse(const bj::value& value) {
    const bj::object& o = json::asObject(value, QStringLiteral("\"data\""));
    FolderListing listing;
    if (const bj::array* folders = json::optArray(o, "folders"))
        listing.folders = parseList<RemoteFolder>(*folders);
    if (const bj::array* files = json::optArray(o, "files"))
        listing.files = parseList<RemoteFile>(*files);
    return listing;
}

// Only a non-object or a missing or non-numeric id throws. Every later read is lenient or caught,
// so each returned event has an id and a kind.
ChangeEvent ChangeEvent::parse(const bj::value& value) {
    if (!value.is_object())
        throw TypeError(QStringLiteral("Un evento de cambios no es un objeto"));
    const bj::object& o = value.get_object();
    const bj::value* id = member(o, "id");
    if (!id || !json::isNumber(*id))
        throw TypeError(QStringLiteral("Un evento de cambios no tiene \"id\""));
    ChangeEvent event;
    event.id = json::truncate(*id);
    if (const auto at = anyText(o, "created_at")) {
        // A created_at in another format gives an invalid QDateTime and leaves atMs absent instead
        // of failing.
        const QDateTime time = QDateTime::fromString(*at, Qt::ISODateWithMs);
        if (time.isValid())
            event.atMs = time.toMSecsSinceEpoch();
    }
    // An absent optional compares unequal to any string, so a missing resource_type makes a file
    // event and a missing event_type makes a change.
    const bool folder = anyText(o, "resource_type") == QStringLiteral("folder");
    const std::optional<QString> type = anyText(o, "event_type");
    if (folder)
        event.kind =
            type == QStringLiteral("folder_deleted") ? Kind::FolderDeleted : Kind::FolderChanged;
    else
        event.kind = type == QStringLiteral("file_deleted") ? Kind::FileDeleted : Kind::FileChanged;
    // A wrong-typed metadata member, or a bad uuid, stops the remaining reads and lands in error;
    // members read before it keep their values.
    try {
        const bj::object* metadata = json::optObject(o, "metadata");
        // With metadata missing or null, the reads run against this empty object and each gives
        // nullopt.
        const bj::object none;
        const bj::object& m = metadata ? *metadata : none;
        event.name = json::optText(m, "name");
        if (folder) {
            event.folder = json::optInt(m, "id");
            event.parentId = json::optInt(m, "parent_id");
        } else {
            event.uuid = json::optText(m, "uuid");
            // An ill-formed uuid is raised as a TypeError, so the event carries it in error like
            // any other bad member.
            if (event.uuid && !isServerId(*event.uuid))
                throw TypeError(QStringLiteral("Respuesta inesperada del servidor: \"uuid\" no "
                                               "es un identificador válido"));
            event.hash = json::optText(m, "hash_sha256");
            event.folderId = json::optInt(m, "folder_id");
            event.size = json::optInt(m, "size").value_or(0);
        }
    } catch (const TypeError& e) {
        event.error = e.text();
    }
    return event;
}

LockStatus LockStatus::parse(const bj::value& value) {
    const bj::object& o = json::asObject(value, QStringLiteral("\"data\""));
    LockStatus status;
    // A missing, null or non-boolean "locked" reads as unlocked.
    status.locked = json::isTrue(o, "locked");
    status.lockedBy = json::optText(o, "locked_by");
    status.ownedByMe = json::isTrue(o, "owned_by_me");
    return status;
}

AccessEntry AccessEntry::parse(const bj::value& value) {
    const bj::object& o = asRecord(value);
    AccessEntry entry;
    entry.id = anyInt(o, "id");
    entry.subjectName = textFormOf(o, "subject_name");
    entry.subjectType = textFormOf(o, "subject_type").value_or(QString());
    entry.subjectId = anyInt(o, "subject_id");
    // One non-string code empties the whole list: ["VIEW", 3] ends with no permissions, not with
    // VIEW.
    if (const bj::value* codes = member(o, "permissions"); codes && codes->is_array()) {
        for (const auto& code : codes->get_array()) {
            if (!code.is_string()) {
                entry.permissions.clear();
                break;
            }
            entry.permissions.append(json::toQString(code.get_string()));
        }
    }
    return entry;
}

ShareLink ShareLink::parse(const bj::value& value) {
    const bj::object& o = asRecord(value);
    ShareLink link;
    link.id = anyInt(o, "id");
    link.resourceType = anyText(o, "resource_type").value_or(QString());
    // A resource_id of 12.0 reads as 12; 12.5 fails the whole-number test and stays absent.
    if (const bj::value* id = member(o, "resource_id"); id && json::isNumber(*id)) {
        const double number = id->to_number<double>();
        if (std::trunc(number) == number)
            link.resourceId = json::truncate(*id);
    }
    link.url = textFormOf(o, "url").value_or(QString());
    link.token = textFormOf(o, "token").value_or(QString());
    return link;
}

CompanyPeople CompanyPeople::parse(const bj::value& value) {
    const bj::object& o = json::asObject(value, QStringLiteral("\"data\""));
    CompanyPeople people;
    // Members are lenient, but each list element must be an object; otherwise asRecord throws and
    // the whole parse fails.
    const auto read = [&](std::string_view key, std::vector<Person>& into) {
        const bj::array* list = json::optArray(o, key);
        if (!list)
            return;
        for (const auto& item : *list) {
            const bj::object& record = asRecord(item);
            into.push_back(
                Person{anyInt(record, "id"), textFormOf(record, "name").value_or(QString())});
        }
    };
    read("users", people.users);
    read("groups", people.groups);
    return people;
}

UserRecord UserRecord::parse(const bj::value& value, const QString& what) {
    const bj::object& o = json::asObject(value, what);
    UserRecord user;
    // The whole object is stored before any member is read, so members this parser ignores are
    // kept in record.
    user.record = o;
    user.id = anyInt(o, "id");
    user.name = textFormOf(o, "name");
    user.email = anyText(o, "email");
    // A company that is missing or not an object leaves companyName absent.
    if (const bj::value* company = member(o, "company"); company && company->is_object())
        user.companyName = textFormOf(company->get_object(), "name");
    if (const bj::value* realtime = member(o, "realtime"); realtime && realtime->is_object())
        user.realtime = realtime->get_object();
    return user;
}

// Strict readers, unlike UserRecord: a port sent as text throws TypeError.
RealtimeSettings RealtimeSettings::parse(const bj::object& object) {
    RealtimeSettings settings;
    settings.host = json::optText(object, "host");
    settings.port = json::optInt(object, "port");
    settings.key = json::optText(object, "key");
    settings.scheme = json::optText(object, "scheme");
    return settings;
}

EditorOfEvent EditorOfEvent::parse(const bj::object& data) {
    EditorOfEvent editor;
    const bj::value* user = member(data, "user");
    // A missing or non-object "user" leaves both members absent without an error.
    if (!user || !user->is_object())
        return editor;
    editor.id = anyInt(user->get_object(), "id");
    editor.name = anyText(user->get_object(), "name");
    return editor;
}

} // namespace ondrel
