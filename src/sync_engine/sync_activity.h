#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

namespace ondrel {

// One thing the sync engine did to a file, for the activity list of the sync screen and the
// command-line program's log. `path` is relative to the root folder; a rename or a conflict
// copy names the second file in `otherPath`; an error carries its text in `detail`.
struct SyncActivity {
    enum class Kind {
        uploaded,
        downloaded,
        deleted,
        deletedOnServer,
        renamed,
        conflict,
        error,
        ignored, // a new local file the ignore patterns keep off the server
        // a new local file or folder where the folder selection syncs nothing: not uploaded
        outsideSelection,
        // a synced copy removed here because its folder left the selection
        deselected,
    };
    Kind kind = Kind::uploaded;
    QString path;
    QString otherPath;
    QString detail;
    QDateTime time;

    // Machine-readable name of the kind ("uploaded", "conflict", …), for logs.
    static QString kindName(Kind kind);
};

// The transfer under way, for progress displays: the file moving now and the bytes of the
// pass's transfers done so far against those known to be coming. `active` is false once
// nothing moves (the display then hides its bar).
struct SyncProgress {
    bool active = false;
    bool upload = true;
    QString file;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
};

} // namespace ondrel

Q_DECLARE_METATYPE(ondrel::SyncActivity)
Q_DECLARE_METATYPE(ondrel::SyncProgress)
