#pragma once

#include <QString>

#include <chrono>

namespace ondrel {

// One-line diagnostic messages appended to "Library/Logs/ondrel-cloud.log" under the
// home folder. Never fails its caller: a line that cannot be written is lost.
class AppLog {
public:
    static void init();
    static void log(const QString& message);

    // The log file, empty while logging is disabled.
    static QString file();
    // The home folder: the first of HOME, USERPROFILE, APPDATA that is set, else ".".
    static QString homeFolder();
    // Local time, ISO 8601 without zone, milliseconds, and microseconds only when not zero.
    static QString timestamp(std::chrono::system_clock::time_point when);
};

} // namespace ondrel
