/*
 * Writes timestamped diagnostic lines either to standard error or to a private log file that
 * rotates by size. The destination lives in g_logFile and g_toStandardError, which init and
 * toStandardError set under g_writing; before either is called, lines go nowhere. log formats a
 * line outside the lock, then under the lock writes it to the file, opened anew for each line, and
 * rotates the file once it is big enough.
 */
#include "logger.h"

#include "platform/control_characters.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel {

namespace {

QString g_logFile;
bool g_toStandardError = false;
// Lines come from the thread pool too; a rotation must not interleave with a write.
std::mutex g_writing;

// write may take fewer bytes than asked, so it loops; EINTR retries, while an error or a zero
// write gives false and the rest of the line is lost.
bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// older("x.log", 2) gives "x.log.2".
QString older(const QString& file, int generation) {
    return file + QLatin1Char('.') + QString::number(generation);
}

// The oldest goes first and the others shift from the highest generation down, so no rename lands
// on a file not yet moved: with two kept, ".2" is removed, ".1" becomes ".2", the file becomes
// ".1". Failures are ignored, and the next line creates a fresh file.
void rotate(const QString& file) {
    QFile::remove(older(file, AppLog::olderFilesKept));
    for (int generation = AppLog::olderFilesKept - 1; generation >= 1; --generation)
        QFile::rename(older(file, generation), older(file, generation + 1));
    QFile::rename(file, older(file, 1));
}

} // namespace

QString AppLog::homeFolder() {
    for (const char* name : {"HOME", "USERPROFILE", "APPDATA"}) {
        if (qEnvironmentVariableIsSet(name))
            return qEnvironmentVariable(name);
    }
    return QStringLiteral(".");
}

QString AppLog::folder() {
#ifdef Q_OS_MACOS
    return homeFolder() + QStringLiteral("/Library/Logs");
#else
    // A relative XDG_STATE_HOME is invalid and ignored, as the base directory rules say.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    const QString base = !state.isEmpty() && QDir::isAbsolutePath(state)
                             ? state
                             : homeFolder() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/ondrel-cloud");
#endif
}

void AppLog::init() {
    // Clearing first means a failed makePrivateDir leaves logging off instead of pointing at an
    // earlier file.
    std::lock_guard lock(g_writing);
    g_logFile.clear();
    g_toStandardError = false;
    const QString dir = folder();
    if (!platform::makePrivateDir(dir))
        return;
    g_logFile = dir + QStringLiteral("/ondrel-cloud.log");
}

void AppLog::toStandardError() {
    std::lock_guard lock(g_writing);
    g_logFile.clear();
    g_toStandardError = true;
}

QString AppLog::file() {
    std::lock_guard lock(g_writing);
    return g_logFile;
}

QString AppLog::timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = std::time_t(micros / 1000000);
    long long fraction = micros % 1000000;
    // Before the epoch, % gives a negative remainder, so one second is borrowed: -1 µs becomes
    // second -1 with fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::tm local{};
    // localtime_r because timestamp runs outside the lock, on several threads at once.
    localtime_r(&seconds, &local);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, fraction / 1000);
    QString text = QString::fromLatin1(buffer);
    // Fraction 123456 gives ".123" then "456"; fraction 123000 stays ".123".
    if (fraction % 1000 != 0)
        text += QStringLiteral("%1").arg(fraction % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

void AppLog::log(const QString& message) {
    // The line is built before the lock is taken, so threads hold it only while writing.
    const QByteArray line = (timestamp(std::chrono::system_clock::now()) + QStringLiteral("  ") +
                             escapeControlCharacters(message))
                                .toUtf8() +
                            '\n';
    std::lock_guard lock(g_writing);
    if (g_toStandardError) {
        writeAll(STDERR_FILENO, line);
        return;
    }
    if (g_logFile.isEmpty())
        return;
    // O_APPEND puts each line at the current end; O_CREAT with owner-only mode makes a new file
    // after a rotation or on first use.
    const int fd = ::open(QFile::encodeName(g_logFile).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return;
    // A log an earlier version left readable by others is narrowed too.
    platform::makeOwnerOnly(fd);
    const bool written = writeAll(fd, line);
    struct stat st {};
    // The size is read after the write, so the line that reaches rotateAt stays in the file that
    // is then rotated.
    const bool full = written && ::fstat(fd, &st) == 0 && st.st_size >= rotateAt;
    ::close(fd);
    if (full)
        rotate(g_logFile);
}

} // namespace ondrel
