#pragma once

// The system commands the program runs: always an argument list, never a shell, and the
// paths handed to them are made absolute first.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ondrel::platform {

struct CommandResult {
    bool started = false; // false: the program could not be started at all
    int exitCode = -1;    // meaningful only when started and it exited normally
    bool crashed = false;
    QByteArray standardOutput;
};

// Runs `program` with `arguments` and waits for it to end. Never throws.
QCoro::Task<CommandResult> runCommand(QString program, QStringList arguments);

// `chmod mode path` ("u-w" / "u+w"); a failure is logged, nothing else.
QCoro::Task<> changeMode(QString mode, QString path);
// The same for many paths, a few hundred to one command.
QCoro::Task<> changeMode(QString mode, QStringList paths);
// Brings the owner's write permission of an existing file in line with `writable`
// ("u+w" / "u-w"), running the command only when the file is not so already. Symbolic
// links are left alone. Returns whether a command ran.
QCoro::Task<bool> setOwnerWritable(QString path, bool writable);

// `lsof path`: the file is open when the command prints anything but white space. A
// command that cannot be run counts as "not open".
QCoro::Task<bool> isFileOpen(QString path);

// The desktop's opener: "open" on macOS, "xdg-open" elsewhere.
QString openerProgram();

// Whether the opener can be found on the search path.
bool openerAvailable();

// Opens the file with its default application through the opener, with the path as its
// only argument; success is exit code 0. Only when the opener cannot be started at all is
// the file handed to the toolkit's URL service instead.
QCoro::Task<bool> openWithDefaultApp(QString path);

// The toolkit's "open this URL" service. None by default (this library does without the
// windowing layer); the desktop program installs the toolkit's, tests their own. Returns
// success.
using UrlOpener = std::function<bool(const QString& path)>;
void setFallbackOpener(UrlOpener opener);

} // namespace ondrel::platform
