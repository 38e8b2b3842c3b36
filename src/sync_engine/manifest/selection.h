#pragma once

// Which server folders a sync folder keeps here. Everything is synced unless the user
// unchecked folders ("excluded": each with everything below it) or named the only ones to
// keep ("only": each with everything below it; the folders above them are made here to hold
// them, but their own files stay on the server). A folder created on the server inside a
// synced folder is synced; a new top-level folder is synced when `syncNewTopLevel` is on.
//
// Kept in a file of its own beside the manifest ("<manifest>.selection.json"), read like any
// outside input: a path that could leave the root is dropped.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ondrel::sync {

struct SyncSelection {
    struct Excluded {
        QString path;             // relative to the root, as the server names it
        std::optional<qint64> id; // the server folder, once a tree showed it
        bool operator==(const Excluded&) const = default;
    };
    std::vector<Excluded> excluded;
    QStringList only;
    bool syncNewTopLevel = true;
    // The top-level folders the server showed last, to tell new ones (nullopt: none seen yet).
    std::optional<QStringList> knownTopLevel;
    // Folders brought into the selection whose server files have not been fetched yet ("" is
    // the whole tree).
    QStringList toFetch;

    enum class Coverage {
        Full,      // synced, its files and folders
        Container, // made here to hold a synced folder below; its own files are not synced
        None,      // not synced
    };
    Coverage folder(const QString& rel) const;
    // Whether the file at `rel` (its folder's coverage) is synced.
    bool coversFile(const QString& rel) const;
    // Nothing is left out (the common case: the passes skip every check).
    bool syncsEverything() const { return excluded.empty() && only.isEmpty(); }
    bool isExcluded(const QString& rel) const;

    // Changes the choice to `next`'s folders (its excluded and only lists, its setting), and
    // notes the folders it brings in, whose files are fetched at the next pass.
    // `withSetting` false keeps this choice's `syncNewTopLevel` (a choice of folders alone).
    void choose(const SyncSelection& next, bool withSetting = true);
    // The choice with the folder `rel` synced, with all it holds: excluded folders at, above
    // or below it are synced again; with a list of only folders, it joins the list (the root
    // "" empties the list: everything).
    SyncSelection including(const QString& rel) const;

    bool operator==(const SyncSelection&) const = default;

    QByteArray encode() const;
    // nullopt (and `error`) for a file that is not a selection; paths that could leave the
    // root or name nothing are dropped.
    static std::optional<SyncSelection> parse(const QByteArray& bytes, QString* error = nullptr);
    static QString fileFor(const QString& manifestPath);
};

// Reads the selection kept beside a manifest on the thread pool: everything synced when
// there is none; a damaged file is said in the log and read as everything synced (the
// safe side: nothing is removed here for it).
QCoro::Task<SyncSelection> loadSelection(QString manifestPath);
// Writes it through a temporary file and a rename, on the thread pool. Gives the error, or
// an empty text.
QCoro::Task<QString> saveSelection(QString manifestPath, SyncSelection selection);

} // namespace ondrel::sync
