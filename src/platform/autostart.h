#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace ondrel::platform {

// The program's entry in the desktop's autostart folder
// ($XDG_CONFIG_HOME/autostart/ondrel-cloud.desktop, by default ~/.config/autostart): the
// session starts the program at login with its window hidden (--background). The entry
// is there or not; nothing else about it is kept.
namespace autostart {

// Where the entry lives, as the environment says now.
QString entryPath();
// The Exec value that starts the program at `programPath` hidden: the program's name alone
// when PATH finds this same program under it, else its absolute path, quoted as desktop
// entries want it.
QString execLine(const QString& programPath);
// The whole entry for the program at `programPath`.
QByteArray entryText(const QString& programPath);

// Whether the entry exists (asked on the thread pool).
QCoro::Task<bool> isEnabled();
// Writes the entry (through a temporary file and a rename) or removes it, on the thread
// pool. Returns what went wrong, in words for the person, or nothing.
QCoro::Task<std::optional<QString>> setEnabled(bool on, QString programPath);

} // namespace autostart

} // namespace ondrel::platform
