#include "logger.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <ctime>

namespace ondrel {

namespace {
QString g_logFile;
}

QString AppLog::homeFolder() {
    for (const char* name : {"HOME", "USERPROFILE", "APPDATA"}) {
        if (qEnvironmentVariableIsSet(name))
            return qEnvironmentVariable(name);
    }
    return QStringLiteral(".");
}

void AppLog::init() {
    g_logFile.clear();
    const QString folder = homeFolder() + QDir::separator() + QStringLiteral("Library") +
                           QDir::separator() + QStringLiteral("Logs");
    if (!QDir().mkpath(folder))
        return;
    g_logFile = folder + QDir::separator() + QStringLiteral("ondrel-cloud.log");
}

QString AppLog::file() {
    return g_logFile;
}

QString AppLog::timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = std::time_t(micros / 1000000);
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, fraction / 1000);
    QString text = QString::fromLatin1(buffer);
    if (fraction % 1000 != 0)
        text += QStringLiteral("%1").arg(fraction % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

void AppLog::log(const QString& message) {
    if (g_logFile.isEmpty())
        return;
    const QByteArray line =
        (timestamp(std::chrono::system_clock::now()) + QStringLiteral("  ") + message).toUtf8() +
        '\n';
    QFile file(g_logFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line);
}

} // namespace ondrel
