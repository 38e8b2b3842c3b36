/*
 * Builds, writes, checks and removes the desktop autostart entry that starts the program hidden at
 * login. entryPath picks the file from the environment at each call, entryText fills a fixed entry
 * around execLine, and execLine turns the program path into one escaped Exec argument through
 * execArgument. isEnabled and setEnabled do their disk work on the Qt thread pool and hand back
 * coroutine tasks. setEnabled reports a failure as Spanish text meant for the person, and nothing
 * on success.
 */
#include "platform/autostart.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel::platform::autostart {

namespace {

// Characters that make a desktop entry's Exec argument need quotes.
const QString kReserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

// One argument of an Exec value: quoted when it holds a reserved character (inside the
// quotes ", `, $ and \ take a backslash), % doubled as field codes want, then the
// escapes of any string value (\ itself, and the line breaks).
QString execArgument(const QString& argument) {
    QString quoted;
    // An empty argument is quoted too, so it stays one argument ("") instead of vanishing from the
    // line.
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument) {
        if (kReserved.contains(c))
            needsQuotes = true;
        // % is doubled whether or not the argument ends up quoted; e.g. "a b%" becomes a b%% and,
        // holding a space, is then wrapped as "a b%%".
        if (c == u'%')
            quoted += QStringLiteral("%%");
        else if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += QLatin1Char('\\') + c;
        else
            quoted += c;
    }
    if (needsQuotes)
        quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    // This second layer escapes the whole quoted text as a string value, so every backslash added
    // above is doubled again: my\dir becomes "my\\dir" after the first pass and "my\\\\dir" here.
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

std::optional<QString> writeEntry(const QString& path, const QByteArray& text) {
    // mkpath also succeeds when the folder already exists; the message names the folder, not the
    // file.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("No se pudo crear la carpeta \"%1\".")
            .arg(QFileInfo(path).absolutePath());
    // QSaveFile writes a temporary file and renames it only on commit, so a failed or short write
    // leaves any earlier entry untouched; the || chain skips commit once a step fails.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        return QStringLiteral("No se pudo escribir \"%1\": %2").arg(path, file.errorString());
    return std::nullopt;
}

std::optional<QString> removeEntry(const QString& path) {
    QFile file(path);
    // A missing entry is already the wanted state, so it counts as success.
    if (!file.exists() || file.remove())
        return std::nullopt;
    return QStringLiteral("No se pudo borrar \"%1\": %2").arg(path, file.errorString());
}

} // namespace

QString entryPath() {
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored, as the base
    // directory rules say.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir(config).filePath(QStringLiteral("autostart/ondrel-cloud.desktop"));
}

QString execLine(const QString& programPath) {
    const QFileInfo program(programPath);
    const QString onPath = QStandardPaths::findExecutable(program.fileName());
    // Both canonical paths must be non-empty: canonicalFilePath is empty for a path that does not
    // exist, and two empty strings would compare equal. Comparing canonical paths follows
    // symlinks, so a link on PATH to this same binary counts as the same program.
    const bool sameProgram = !onPath.isEmpty() && !program.canonicalFilePath().isEmpty() &&
                             QFileInfo(onPath).canonicalFilePath() == program.canonicalFilePath();
    const QString command =
        sameProgram ? program.fileName() : QDir::cleanPath(program.absoluteFilePath());
    // Example: /usr/bin/ondrel-cloud found on PATH gives ondrel-cloud --background; /opt/My
    // App/ondrel, not on PATH, gives "/opt/My App/ondrel" --background, quoted because of the
    // space.
    return execArgument(command) + QStringLiteral(" --background");
}

QByteArray entryText(const QString& programPath) {
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Ondrel Cloud\n"
                                        "Comment=Sincroniza tu carpeta con Ondrel Cloud\n"
                                        "Exec=%1\n"
                                        "Icon=ondrel-cloud\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(execLine(programPath));
    // The text is encoded as UTF-8 because that is the encoding desktop entry files use.
    return text.toUtf8();
}

QCoro::Task<bool> isEnabled() {
    const QString path = entryPath();
    // The path is worked out on the calling thread and captured by value, so the pool thread only
    // checks the disk.
    QFuture<bool> asking = QtConcurrent::run([path] { return QFileInfo(path).isFile(); });
    co_return co_await asking;
}

// programPath is taken by value so that it is still valid after the coroutine suspends.
QCoro::Task<std::optional<QString>> setEnabled(bool on, QString programPath) {
    const QString path = entryPath();
    // Looking the program up on PATH reads the disk too.
    QFuture<std::optional<QString>> writing = QtConcurrent::run([on, path, programPath] {
        return on ? writeEntry(path, entryText(programPath)) : removeEntry(path);
    });
    co_return co_await writing;
}

} // namespace ondrel::platform::autostart
