/*
 * Applies the folder permission rules declared in the header for one user. An AccessRules object
 * reads the store only through its AccessFacts callbacks and keeps every answer: folder rows,
 * access lists, the user's role and groups, and each folder's resolved outcome. Resolving a folder
 * first resolves its parent, recursively up to the top level, so one walk fills the cache for
 * every ancestor. may() and heldCodes() answer from those results, while mayUnder() resolves a
 * single folder under a different parent without storing the outcome. Wire codes become flag bits
 * through one ordered table.
 */
#include "access_rules.h"

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

const QList<std::pair<QString, Permission>>& permissionCodes() {
    static const QList<std::pair<QString, Permission>> codes = {
        {u"VIEW"_s, Permission::View},     {u"DOWNLOAD"_s, Permission::Download},
        {u"UPLOAD"_s, Permission::Upload}, {u"EDIT"_s, Permission::Edit},
        {u"DELETE"_s, Permission::Delete}, {u"MOVE"_s, Permission::Move},
        {u"SHARE"_s, Permission::Share},   {u"MANAGE"_s, Permission::Manage}};
    return codes;
}

std::optional<Permission> permissionFromCode(const QString& code) {
    for (const auto& [text, permission] : permissionCodes())
        if (text == code)
            return permission;
    return std::nullopt;
}

Permissions permissionsFromCodes(const QStringList& codes) {
    Permissions out;
    for (const QString& code : codes)
        if (const auto p = permissionFromCode(code))
            out |= *p;
    // MANAGE widens the set to every bit: {"VIEW", "MANAGE"} gives kEveryPermission, not just
    // those two bits.
    return out.testFlag(Permission::Manage) ? kEveryPermission : out;
}

AccessRules::AccessRules(qint64 userId, AccessFacts facts)
    : _userId(userId), _facts(std::move(facts)) {}

// When no folder of the company has a list, any permission but MANAGE is open on the top level and
// on any existing folder, with no resolving at all.
bool AccessRules::may(Permission p, OptionalId folder) const {
    // Without any access list in the company, only MANAGE depends on who asks.
    if (p != Permission::Manage && !anyEntries())
        return !folder || exists(*folder);
    // MANAGE, and everything once some list exists, goes through the resolved folder, or through
    // topLevel() when no folder is given.
    return on(folder).testFlag(p);
}

// The result is not kept in _resolved because the parent is hypothetical; only the ancestors above
// `parent` are cached as usual.
bool AccessRules::mayUnder(Permission p, qint64 folder, OptionalId parent) const {
    if (p != Permission::Manage && !anyEntries())
        return exists(folder);
    return resolve(folder, parent).permissions.testFlag(p);
}

Permissions AccessRules::on(OptionalId folder) const {
    return folder ? resolved(*folder).permissions : topLevel().permissions;
}

// With no lists anywhere, a non-admin member gets every code but MANAGE on an existing folder,
// because may() short-cuts for those codes while MANAGE is resolved.
QStringList AccessRules::heldCodes(OptionalId folder) const {
    QStringList out;
    for (const auto& [code, permission] : permissionCodes())
        if (may(permission, folder))
            out.append(code);
    return out;
}

OptionalId AccessRules::listFolder(qint64 folder) const {
    return resolved(folder).listFolder;
}

bool AccessRules::exists(qint64 folder) const {
    return folderFacts(folder).has_value();
}

bool AccessRules::admin() const {
    return member().admin;
}

// The top level has no owner and no list: members hold everything but MANAGE there, and
// administrators hold everything.
AccessRules::Resolved AccessRules::topLevel() const {
    Resolved top;
    top.permissions =
        admin() ? kEveryPermission : kEveryPermission & ~Permissions(Permission::Manage);
    return top;
}

AccessRules::Resolved AccessRules::resolved(qint64 folder) const {
    if (const auto it = _resolved.constFind(folder); it != _resolved.constEnd())
        return *it;
    // A folder that is missing or part of a loop is stored with no permissions, so it is never
    // resolved a second time.
    const Resolved r = resolve(folder, std::nullopt);
    _resolved.insert(folder, r);
    return r;
}

// parentOverride set to nullopt means "use the stored parent"; a value, even an empty one meaning
// the top level, replaces it.
AccessRules::Resolved AccessRules::resolve(qint64 folder,
                                           std::optional<OptionalId> parentOverride) const {
    const auto facts = folderFacts(folder);
    // A folder that is not there, or a loop of parents in a damaged store, grants nothing.
    if (!facts || _resolving.contains(folder))
        return {};
    const OptionalId parent = parentOverride ? *parentOverride : facts->parentId;
    _resolving.insert(folder);
    // Going through resolved() here is what caches every ancestor, so resolving a sibling later
    // costs no further lookups.
    const Resolved up = parent ? resolved(*parent) : topLevel();
    _resolving.remove(folder);

    Resolved r;
    // Ownership passes down: the creator of folder 3 also owns 3's children, grandchildren and so
    // on.
    r.owner = up.owner || facts->createdBy == _userId;
    // A folder without entries of its own takes its parent's list folder, so listFolder always
    // names the nearest folder above with a list.
    r.listFolder = entriesOf(folder).isEmpty() ? up.listFolder : OptionalId(folder);
    // These branches follow the rules in the header in order: administrator, hidden parent, owner,
    // no list, then the entries of the list.
    if (admin()) {
        r.permissions = kEveryPermission;
    } else if (!up.permissions.testFlag(Permission::View)) {
        r.permissions = {}; // hidden with its parent
    } else if (r.owner) {
        r.permissions = kEveryPermission;
    } else if (!r.listFolder) {
        r.permissions = kEveryPermission & ~Permissions(Permission::Manage);
    } else {
        // Example: entries {user 5: VIEW} and {group 2: EDIT}, user 5 in group 2, give VIEW|EDIT;
        // a user named by no entry keeps the empty set.
        const auto& groups = member().groups;
        for (const auto& entry : entriesOf(*r.listFolder))
            if (entry.group ? groups.contains(entry.subjectId) : entry.subjectId == _userId)
                r.permissions |= entry.permissions;
        if (r.permissions.testFlag(Permission::Manage))
            r.permissions = kEveryPermission;
    }
    return r;
}

// Unknown ids are cached as nullopt too, so every id reaches the callback at most once, as
// AccessFacts promises.
std::optional<AccessFacts::Folder> AccessRules::folderFacts(qint64 folder) const {
    auto it = _folders.find(folder);
    if (it == _folders.end())
        it = _folders.insert(folder, _facts.folder(folder));
    return *it;
}

const QList<AccessFacts::Entry>& AccessRules::entriesOf(qint64 folder) const {
    auto it = _entries.find(folder);
    if (it == _entries.end())
        it = _entries.insert(folder,
                             anyEntries() ? _facts.entries(folder) : QList<AccessFacts::Entry>());
    return *it;
}

const AccessFacts::Member& AccessRules::member() const {
    if (!_member)
        _member = _facts.member();
    return *_member;
}

bool AccessRules::anyEntries() const {
    if (!_anyEntries)
        _anyEntries = _facts.anyEntries();
    return *_anyEntries;
}

} // namespace ondrel::devserver
