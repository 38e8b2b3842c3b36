#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel::cli {

// What the command line asked for.
struct Options {
    std::optional<QString> server; // as typed; the desktop program's otherwise
    // "-": standard input.
    QString email;
    std::optional<QString> passwordFile;
    QString folder;
    bool once = false;
    bool quiet = false;
    bool logJson = false;
    // Diagnostic lines on standard error instead of the log file.
    bool verbose = false;
    // What to do with deletions the engine held back because there were too many.
    bool confirmDeletions = false;
    bool restoreDeletions = false;
    // The folders kept here (relative to the folder, as the server names them): only these
    // (`only`), all but these (`exclude`), or all again (`allFolders`). Kept for later runs;
    // none given: the choice kept from before holds.
    QStringList only;
    QStringList exclude;
    bool allFolders = false;
    bool choosesFolders() const { return allFolders || !only.isEmpty() || !exclude.isEmpty(); }
    // Bandwidth limits in kB/s (1 kB = 1000 bytes); 0: none.
    qint64 limitUpKBps = 0;
    qint64 limitDownKBps = 0;
    // One pass that only says what it would do (implies --once).
    bool dryRun = false;
    // Certificates trusted besides the system's (a company's own authority, a server's own
    // certificate), PEM or DER.
    std::optional<QString> caCert;
};

// Exit statuses of the program (the help and the manual page list them).
enum ExitStatus {
    exitSynced = 0,
    exitSyncError = 1,
    exitUsage = 2,
    exitSignInRefused = 3,
    exitUnreachable = 4,
};

struct ParsedOptions {
    std::optional<Options> options; // absent: usage error, help or version
    bool help = false;
    bool version = false;
    QString error; // Spanish, for standard error
};

// `arguments` includes the program name first, as QCoreApplication::arguments() gives it.
ParsedOptions parseOptions(const QStringList& arguments);
QString usageText();
// "ondrel-cloud-sync 1.2.3".
QString versionText();
// The line that follows a usage error in place of the whole help.
QString usageHint();

} // namespace ondrel::cli
