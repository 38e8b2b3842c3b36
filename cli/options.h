#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel::cli {

// What the command line asked for.
struct Options {
    std::optional<QString> server; // as typed; the desktop's or the default one otherwise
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
};

// Exit statuses of the program.
enum ExitStatus { exitSynced = 0, exitSyncError = 1, exitUsage = 2 };

struct ParsedOptions {
    std::optional<Options> options; // absent: usage error or help
    bool help = false;
    QString error; // Spanish, for standard error
};

// `arguments` includes the program name first, as QCoreApplication::arguments() gives it.
ParsedOptions parseOptions(const QStringList& arguments);
QString usageText();

} // namespace ondrel::cli
