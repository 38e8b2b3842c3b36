/*
 * Looks through the command line for the first known file action option and returns that action
 * with its path made absolute.
 */
#include "file_action_arguments.h"

#include <QFileInfo>

namespace ondrel::host {

std::optional<FileActionArgument> fileActionFromArguments(const QStringList& arguments) {
    static const QStringList actions = {QStringLiteral("share"), QStringLiteral("lock"),
                                        QStringLiteral("unlock"), QStringLiteral("copy-link"),
                                        QStringLiteral("show")};
    // Index 0 is the program name, so the scan starts at 1.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (!argument.startsWith(QLatin1String("--")))
            continue;
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        // For "--share=/a" equals is 7, and mid(2, 5) gives "share"; without "=" the rest after
        // "--" is taken.
        const QString name = argument.mid(2, equals < 0 ? -1 : equals - 2);
        if (!actions.contains(name))
            continue;
        // The path comes after "=", or else from the next argument. A lone trailing "--lock" gets
        // an empty path.
        const QString path = equals >= 0                ? argument.mid(equals + 1)
                             : i + 1 < arguments.size() ? arguments.at(i + 1)
                                                        : QString();
        // A known action without a path ends the search with nothing; later arguments are not
        // examined.
        if (path.isEmpty())
            return std::nullopt;
        return FileActionArgument{name, QFileInfo(path).absoluteFilePath()};
    }
    return std::nullopt;
}

} // namespace ondrel::host
