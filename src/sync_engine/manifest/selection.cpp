/*
 * Keeps which server folders the user chose to sync, and reads and writes that choice as a JSON
 * file beside the manifest. folder() rates a path against the excluded and only lists: an
 * exclusion wins, an empty only list covers everything, and a folder above a kept one is a
 * Container. choose() swaps in a new choice and queues in toFetch each folder that becomes fully
 * covered; including() widens a choice to one folder. Reading and writing run on the thread pool.
 */
#include "sync_engine/manifest/selection.h"

#include "logger.h"
#include "platform/private_files.h"
#include "sync_engine/local/path_rules.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ondrel::sync {

namespace {

// An empty folder stands for the root and holds every path; otherwise rel must equal folder or lie
// below it.
bool atOrBelow(const QString& rel, const QString& folder) {
    return folder.isEmpty() || rel == folder || isBelow(rel, folder);
}

// A path of the selection file that can name a folder below the root.
bool usablePath(const QString& rel) {
    // Also rejects a trailing slash or a double slash, either of which would give an empty
    // segment.
    return !rel.isEmpty() && !leavesRoot(rel) && !rel.endsWith(QLatin1Char('/')) &&
           !rel.contains(QStringLiteral("//"));
}

QStringList readPaths(const QJsonValue& value, bool allowRoot) {
    QStringList out;
    for (const QJsonValue& item : value.toArray()) {
        const QString rel = item.toString();
        // The isString test matters: toString() gives an empty string for a non-string, which
        // would otherwise be taken as the root when allowRoot is set. A duplicate is kept once, in
        // first-seen order.
        if (item.isString() && (usablePath(rel) || (allowRoot && rel.isEmpty())) &&
            !out.contains(rel))
            out.append(rel);
    }
    return out;
}

} // namespace

SyncSelection::Coverage SyncSelection::folder(const QString& rel) const {
    // Exclusions are checked first. With excluded "a/x" and only "a", folder("a/x/y") is None
    // while folder("a/b") is Full.
    for (const Excluded& e : excluded) {
        if (atOrBelow(rel, e.path))
            return Coverage::None;
    }
    if (only.isEmpty())
        return Coverage::Full;
    bool above = false;
    for (const QString& kept : only) {
        if (atOrBelow(rel, kept))
            return Coverage::Full;
        // A Container is the root, or an ancestor of a kept folder. With only ["a/b"], folder("a")
        // is Container and folder("c") is None.
        above = above || rel.isEmpty() || isBelow(kept, rel);
    }
    return above ? Coverage::Container : Coverage::None;
}

bool SyncSelection::coversFile(const QString& rel) const {
    // A file needs its parent folder Full. With only ["a/b"], files directly in "a" are not
    // covered, because "a" is only a Container.
    return syncsEverything() || folder(parentPath(rel)) == Coverage::Full;
}

bool SyncSelection::isExcluded(const QString& rel) const {
    return std::any_of(excluded.cbegin(), excluded.cend(),
                       [&](const Excluded& e) { return e.path == rel; });
}

void SyncSelection::choose(const SyncSelection& next, bool withSetting) {
    // The old choice is copied so its coverage can still be asked once the fields are replaced.
    const SyncSelection before = *this;
    excluded = next.excluded;
    only = next.only;
    if (withSetting)
        syncNewTopLevel = next.syncNewTopLevel;
    // Coverage here is the new choice's. toFetch is not cleared, so queued folders from earlier
    // calls stay queued.
    const auto bringIn = [&](const QString& rel) {
        if (!toFetch.contains(rel) && folder(rel) == Coverage::Full)
            toFetch.append(rel);
    };
    for (const Excluded& e : before.excluded) {
        if (!isExcluded(e.path))
            bringIn(e.path);
    }
    // Going from a non-empty only list to an empty one covers everything, so the root ("") is
    // queued once instead of each folder.
    if (only.isEmpty() && !before.only.isEmpty()) {
        bringIn(QString());
    } else {
        for (const QString& kept : only) {
            if (before.folder(kept) != Coverage::Full)
                bringIn(kept);
        }
    }
}

SyncSelection SyncSelection::including(const QString& rel) const {
    SyncSelection out = *this;
    // Drops exclusions both above and below rel. For example, including("a/b") with "a" excluded
    // removes that exclusion, so all of "a" comes back.
    std::erase_if(out.excluded, [&](const Excluded& e) {
        return atOrBelow(rel, e.path) || atOrBelow(e.path, rel);
    });
    // An empty only list already covers everything; including the root empties the list.
    if (!out.only.isEmpty() && out.folder(rel) != Coverage::Full) {
        if (rel.isEmpty())
            out.only.clear();
        else
            out.only.append(rel);
    }
    return out;
}

QByteArray SyncSelection::encode() const {
    QJsonObject o;
    QJsonArray ex;
    for (const Excluded& e : excluded) {
        QJsonObject item{{QStringLiteral("path"), e.path}};
        if (e.id)
            item.insert(QStringLiteral("id"), double(*e.id));
        ex.append(item);
    }
    o.insert(QStringLiteral("excluded"), ex);
    o.insert(QStringLiteral("only"), QJsonArray::fromStringList(only));
    o.insert(QStringLiteral("sync_new_top_level"), syncNewTopLevel);
    if (knownTopLevel)
        o.insert(QStringLiteral("known_top_level"), QJsonArray::fromStringList(*knownTopLevel));
    if (!toFetch.isEmpty())
        o.insert(QStringLiteral("to_fetch"), QJsonArray::fromStringList(toFetch));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

std::optional<SyncSelection> SyncSelection::parse(const QByteArray& bytes, QString* error) {
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error)
            *error = QStringLiteral("no es un objeto JSON válido");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    SyncSelection out;
    for (const QJsonValue& item : o.value(QStringLiteral("excluded")).toArray()) {
        const QJsonObject e = item.toObject();
        const QString rel = e.value(QStringLiteral("path")).toString();
        // Unusable or repeated paths are skipped; the first record of a path wins.
        if (!usablePath(rel) || out.isExcluded(rel))
            continue;
        Excluded kept{rel, std::nullopt};
        const QJsonValue id = e.value(QStringLiteral("id"));
        // The cast round trip rejects fractions: 3.5 becomes 3 and no longer compares equal.
        if (id.isDouble() && id.toDouble() >= 1 && id.toDouble() < 9e15 &&
            double(qint64(id.toDouble())) == id.toDouble())
            kept.id = qint64(id.toDouble());
        out.excluded.push_back(kept);
    }
    out.only = readPaths(o.value(QStringLiteral("only")), false);
    // A missing or non-boolean value reads as true.
    out.syncNewTopLevel = o.value(QStringLiteral("sync_new_top_level")).toBool(true);
    // A missing key leaves knownTopLevel unset, which differs from an empty list. Names that fail
    // isSafeSegment are dropped.
    if (o.value(QStringLiteral("known_top_level")).isArray()) {
        QStringList known;
        for (const QJsonValue& item : o.value(QStringLiteral("known_top_level")).toArray()) {
            const QString name = item.toString();
            if (isSafeSegment(name))
                known.append(name);
        }
        out.knownTopLevel = known;
    }
    out.toFetch = readPaths(o.value(QStringLiteral("to_fetch")), true);
    return out;
}

QString SyncSelection::fileFor(const QString& manifestPath) {
    QString base = manifestPath;
    // "m.json" gives "m.selection.json"; a name without ".json" just gets the suffix.
    if (base.endsWith(QLatin1String(".json")))
        base.chop(5);
    return base + QStringLiteral(".selection.json");
}

QCoro::Task<SyncSelection> loadSelection(QString manifestPath) {
    const QString file = SyncSelection::fileFor(manifestPath);
    auto reading = QtConcurrent::run([file]() -> std::pair<std::optional<SyncSelection>, QString> {
        QFile f(file);
        // A missing file is no error and gives a default selection. At most 1 << 24 bytes are
        // read.
        if (!f.exists())
            return {SyncSelection{}, QString()};
        if (!f.open(QIODevice::ReadOnly))
            return {std::nullopt, f.errorString()};
        QString error;
        auto parsed = SyncSelection::parse(f.read(1 << 24), &error);
        return {parsed, error};
    });
    const auto [selection, error] = co_await reading;
    // An open failure and a parse failure both end here, with the error text logged and a default
    // selection returned.
    if (!selection) {
        AppLog::log(QStringLiteral("selección de carpetas: \"%1\" no se pudo leer (%2); se "
                                   "sincroniza todo")
                        .arg(file, error));
        co_return SyncSelection{};
    }
    co_return *selection;
}

QCoro::Task<QString> saveSelection(QString manifestPath, SyncSelection selection) {
    const QString file = SyncSelection::fileFor(manifestPath);
    // The bytes are encoded on the calling thread, so the worker never touches the selection.
    // QSaveFile replaces the file only when it is committed.
    auto writing = QtConcurrent::run([file, bytes = selection.encode()]() -> QString {
        QSaveFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() ||
            !platform::commitOwnerOnly(f))
            return f.errorString();
        return QString();
    });
    const QString error = co_await writing;
    if (!error.isEmpty())
        AppLog::log(QStringLiteral("selección de carpetas: no se pudo guardar \"%1\": %2")
                        .arg(file, error));
    // Empty on success; otherwise the error, which has also been logged.
    co_return error;
}

} // namespace ondrel::sync
