#include "api/tls_trust.h"

#include "api/errors.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>

#include <mutex>
#include <optional>

namespace ondrel::tls {

namespace {

// Written at start-up (and by tests between cases) while upload threads may read it. Kept
// whole, so that a new connection costs a copy of a shared value and nothing more.
std::mutex trustLock;
std::optional<QSslConfiguration> current;

QSslConfiguration systemOnly() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace

void trustCertificateFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("No se puede leer el certificado %1: %2").arg(path, file.errorString()));
    // A certificate file is small; anything big is not one.
    const QByteArray data = file.read(4 << 20);
    QList<QSslCertificate> certificates = QSslCertificate::fromData(data, QSsl::Pem);
    if (certificates.isEmpty())
        certificates = QSslCertificate::fromData(data, QSsl::Der);
    certificates.removeIf([](const QSslCertificate& c) { return c.isNull(); });
    if (certificates.isEmpty())
        throw Error(QStringLiteral("%1 no contiene ningún certificado (PEM o DER)").arg(path));
    // A list of authorities set by hand ends Qt's loading of the system's on demand: the
    // system's are read here and kept in the list.
    QSslConfiguration configuration = systemOnly();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
    const std::lock_guard<std::mutex> hold(trustLock);
    current = std::move(configuration);
}

void resetTrust() {
    const std::lock_guard<std::mutex> hold(trustLock);
    current.reset();
}

QSslConfiguration clientConfiguration() {
    const std::lock_guard<std::mutex> hold(trustLock);
    if (!current)
        current = systemOnly();
    return *current;
}

} // namespace ondrel::tls
