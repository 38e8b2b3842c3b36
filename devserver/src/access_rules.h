// Who may do what on a folder or a file. The one place that answers "may this user do
// this on folder F"; a file follows the folder it is in, and the top level (no folder) is
// open to every member of the company. The rules, in order:
//
// 1. A company administrator holds every permission everywhere.
// 2. A folder whose parent the user may not VIEW is hidden from him with all it holds: he
//    holds nothing there (the top level is always visible).
// 3. The creator of a folder, or of any folder above it, holds MANAGE on it.
// 4. The access list that applies is the folder's own, or else the nearest one above it
//    (a folder's first own entry starts from a copy of the list it inherited: Backend).
//    With no list at all the folder is open: every member holds every permission but
//    MANAGE. With a list, the user holds the union of the codes of the entries that name
//    him or a group he belongs to, and nothing when none does.
// 5. MANAGE implies every other permission.
#pragma once

#include <QFlags>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace ondrel::devserver {

// A value that may be left out, be null, or be an id (a JSON member "parent_id" etc.).
using OptionalId = std::optional<qint64>;

enum class Permission : unsigned {
    View = 1u << 0,
    Download = 1u << 1,
    Upload = 1u << 2, // create sub-folders and new files
    Edit = 1u << 3,
    Delete = 1u << 4,
    Move = 1u << 5,
    Share = 1u << 6,
    Manage = 1u << 7, // change the access list; implies all the others
};
Q_DECLARE_FLAGS(Permissions, Permission)
Q_DECLARE_OPERATORS_FOR_FLAGS(Permissions)

inline constexpr Permissions kEveryPermission = Permissions::fromInt(0xffu);

// The codes of the wire ("VIEW", "DOWNLOAD", ...), in the order the share dialog offers them.
const QList<std::pair<QString, Permission>>& permissionCodes();
std::optional<Permission> permissionFromCode(const QString& code);
Permissions permissionsFromCodes(const QStringList& codes); // unknown codes count as none

// What the rules read from the store. Each function is called at most once per id by one
// AccessRules object.
struct AccessFacts {
    struct Folder {
        OptionalId parentId;
        qint64 createdBy = 0;
    };
    struct Entry {
        bool group = false; // a group entry, else a user entry
        qint64 subjectId = 0;
        Permissions permissions;
    };
    struct Member {
        bool admin = false;
        QSet<qint64> groups;
    };

    std::function<bool()> anyEntries; // does any folder of the company have an access list
    std::function<std::optional<Folder>(qint64 id)> folder; // nullopt: no such folder
    std::function<QList<Entry>(qint64 folderId)> entries;   // the folder's own list
    std::function<Member()> member;                         // the user's role and groups
};

// The rules for one user, with what they read kept for the object's life (one request).
class AccessRules {
public:
    AccessRules(qint64 userId, AccessFacts facts);

    // May the user do `p` on the folder (the top level when empty)? A folder that does not
    // exist grants nothing.
    bool may(Permission p, OptionalId folder) const;
    // The same for a folder as if its parent were `parent`: where a moved folder was before.
    bool mayUnder(Permission p, qint64 folder, OptionalId parent) const;
    Permissions on(OptionalId folder) const;
    // The codes the user holds on the folder, as may() answers them, in the order of
    // permissionCodes(): what a folder record tells its reader he may do there.
    QStringList heldCodes(OptionalId folder) const;
    // The folder whose access list applies to `folder`: itself or the nearest one above with
    // a list; empty when none has one.
    OptionalId listFolder(qint64 folder) const;
    bool exists(qint64 folder) const;
    bool admin() const;
    qint64 userId() const { return _userId; }

private:
    struct Resolved {
        Permissions permissions;
        bool owner = false;    // created this folder or one above it
        OptionalId listFolder; // the folder whose access list applies
    };
    Resolved resolve(qint64 folder, std::optional<OptionalId> parentOverride) const;
    Resolved resolved(qint64 folder) const; // resolve() kept per folder
    Resolved topLevel() const;
    std::optional<AccessFacts::Folder> folderFacts(qint64 folder) const;
    const QList<AccessFacts::Entry>& entriesOf(qint64 folder) const;
    const AccessFacts::Member& member() const;
    bool anyEntries() const;

    qint64 _userId;
    AccessFacts _facts;
    mutable std::optional<bool> _anyEntries;
    mutable std::optional<AccessFacts::Member> _member;
    mutable QHash<qint64, std::optional<AccessFacts::Folder>> _folders;
    mutable QHash<qint64, QList<AccessFacts::Entry>> _entries;
    mutable QHash<qint64, Resolved> _resolved;
    mutable QSet<qint64> _resolving; // folders on the way up, to stop at a loop of parents
};

} // namespace ondrel::devserver
