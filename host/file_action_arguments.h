#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ondrel::host {

// An action on a file of the sync folder asked on the command line: "--share PATH",
// "--lock PATH", "--unlock PATH", "--copy-link PATH", "--show PATH" (or "--share=PATH").
struct FileActionArgument {
    QString action;       // "share", "lock", "unlock", "copy-link", "show"
    QString absolutePath; // made absolute against the working folder of this start
};
// The first such action in `arguments` (the program's name first); nullopt when there is none.
std::optional<FileActionArgument> fileActionFromArguments(const QStringList& arguments);

} // namespace ondrel::host
