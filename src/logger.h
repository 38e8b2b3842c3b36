#pragma once

#include <QString>

#include <chrono>

namespace ondrel {

// One-line diagnostic messages, each with its time. Where they go: the log file (see
// folder()), or standard error once toStandardError() was called (ondrel-cloud-sync
// --verbose), or nowhere before either. Control characters in a message are escaped, so
// that a line is always one line. Never fails its caller: a line that cannot be written
// is lost.
class AppLog {
public:
    // The log file "ondrel-cloud.log" in folder(), made private to the user (0600, in a
    // 0700 folder). When the folder cannot be made, logging is off.
    static void init();
    // Lines go to standard error instead of the file.
    static void toStandardError();
    static void log(const QString& message);

    // The log file, empty while lines do not go to one.
    static QString file();
    // Where the log lives: "$XDG_STATE_HOME/ondrel-cloud" (by default
    // "~/.local/state/ondrel-cloud"), or "~/Library/Logs" on macOS.
    static QString folder();
    // The home folder: the first of HOME, USERPROFILE, APPDATA that is set, else ".".
    static QString homeFolder();
    // Local time, ISO 8601 without zone, milliseconds, and microseconds only when not zero.
    static QString timestamp(std::chrono::system_clock::time_point when);

    // A line that takes the file to this size or past it ends the file: it becomes
    // "ondrel-cloud.log.1", the one before "….2", and the oldest goes.
    static constexpr qint64 rotateAt = 10 * 1024 * 1024;
    static constexpr int olderFilesKept = 2;
};

} // namespace ondrel
