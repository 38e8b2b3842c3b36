// What a user reads when the network fails: one Spanish text per failure of Qt's network
// layer (Qt's own English text goes to the log), and for a refused TLS handshake what is
// wrong with the certificate. A table of Qt's errors, then the same texts as they come over
// a real connection: a closed port, an address without a scheme, a TLS server on loopback
// with a self-signed certificate (made here with the openssl command).

#include "api/api_client.h"
#include "api/errors.h"
#include "wait.h"

#include <QDir>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

using SslErrors = QList<QSslError::SslError>;

namespace {

// Prefix that every TLS handshake row expects. When SSL errors are given, the table adds ": " and
// one clause per cause. Two errors of one cause give a single clause, as in the unknown-authority
// row. Different causes are joined with "; " in the order of the list.
const QString kTls = u"No se pudo establecer una conexión segura (TLS) con el servidor"_s;

// The NetworkError a call to `address` fails with, as its text.
QString failureOf(const QString& address) {
    // A throwaway client with a placeholder token. For the addresses this test passes, the call
    // fails before any reply could depend on the token: at connect, at the scheme check or at the
    // handshake.
    ApiClient client(address, u"tok"_s);
    try {
        // Any failure of the `me()` call is expected to come out of `wait` as an exception, so the
        // outcome is caught here and turned into text for `QCOMPARE`.
        wait(client.me());
    } catch (const NetworkError& e) {
        // `NetworkError` is caught before `std::exception`, so its own text is returned.
        return e.text();
    } catch (const std::exception& e) {
        // Any other exception gets the "otro error: " label, so a wrong exception type shows up in
        // the comparison as text instead of matching by accident.
        return u"otro error: "_s + errorText(e);
    }
    // A call that succeeds yields "sin error". No row expects that text, so success fails the
    // comparison.
    return u"sin error"_s;
}

} // namespace

// Two checks of the same texts. One is a table that calls `networkErrorText` directly with Qt's
// error codes. The other drives real connections through `ApiClient`.
class TestNetworkErrors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each row pairs a `QNetworkReply` error, a list of `QSslError` codes and the exact text
    // expected. The SSL errors are kept as plain enum values so the rows can be written inline;
    // the test builds the `QSslError` objects itself.
    void eachFailureHasItsSpanishText_data() {
        using E = QNetworkReply::NetworkError;
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<SslErrors>("ssl");
        QTest::addColumn<QString>("text");
        QTest::newRow("connection refused")
            << E::ConnectionRefusedError << SslErrors{} << u"El servidor rechazó la conexión"_s;
        QTest::newRow("closed early") << E::RemoteHostClosedError << SslErrors{}
                                      << u"El servidor cerró la conexión antes de responder"_s;
        QTest::newRow("host not found") << E::HostNotFoundError << SslErrors{}
                                        << u"No se encontró el servidor: revisa la dirección"_s;
        QTest::newRow("time-out") << E::TimeoutError << SslErrors{}
                                  << u"El servidor no respondió a tiempo"_s;
        QTest::newRow("unknown protocol")
            << E::ProtocolUnknownError << SslErrors{}
            << u"La dirección del servidor no es válida: debe empezar por http:// o https://"_s;
        QTest::newRow("proxy refused")
            << E::ProxyConnectionRefusedError << SslErrors{} << u"El proxy rechazó la conexión"_s;
        // `UnknownNetworkError` stands for every code without a text of its own, so this row pins
        // the fallback text.
        QTest::newRow("anything else")
            << E::UnknownNetworkError << SslErrors{} << u"No se pudo conectar con el servidor"_s;
        // A handshake failure with an empty SSL list gives the bare prefix, with no ": " after it.
        QTest::newRow("TLS, no detail") << E::SslHandshakeFailedError << SslErrors{} << kTls;
        QTest::newRow("TLS, self-signed")
            << E::SslHandshakeFailedError << SslErrors{QSslError::SelfSignedCertificate}
            << kTls + u": el certificado es autofirmado y no es de confianza"_s;
        // Two errors that both mean an unknown issuer collapse into one clause, not two joined
        // with "; ".
        QTest::newRow("TLS, unknown authority")
            << E::SslHandshakeFailedError
            << SslErrors{QSslError::UnableToGetLocalIssuerCertificate,
                         QSslError::UnableToVerifyFirstCertificate}
            << kTls + u": el certificado no es de confianza: lo emitió una autoridad que este "
                      u"equipo no conoce"_s;
        QTest::newRow("TLS, expired")
            << E::SslHandshakeFailedError << SslErrors{QSslError::CertificateExpired}
            << kTls + u": el certificado caducó"_s;
        QTest::newRow("TLS, not yet valid")
            << E::SslHandshakeFailedError << SslErrors{QSslError::CertificateNotYetValid}
            << kTls + u": el certificado todavía no es válido (revisa la fecha de este equipo)"_s;
        // The clauses keep the order of the list: the name mismatch first, then self-signed.
        QTest::newRow("TLS, another name and self-signed")
            << E::SslHandshakeFailedError
            << SslErrors{QSslError::HostNameMismatch, QSslError::SelfSignedCertificate}
            << kTls + u": el certificado es de otro nombre de servidor; el certificado es "
                      u"autofirmado y no es de confianza"_s;
        QTest::newRow("TLS, revoked")
            << E::SslHandshakeFailedError << SslErrors{QSslError::CertificateRevoked}
            << kTls + u": el certificado fue revocado"_s;
    }
    // Each code is wrapped in a `QSslError` that carries no certificate, so the text can depend
    // only on the error codes, never on certificate contents.
    void eachFailureHasItsSpanishText() {
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(SslErrors, ssl);
        QFETCH(QString, text);
        QList<QSslError> errors;
        for (const QSslError::SslError e : ssl)
            errors.append(QSslError(e));
        QCOMPARE(networkErrorText(error, errors), text);
    }

    // Rows either name a plain address that fails by itself or ask for a local TLS server whose
    // certificate carries a given name.
    void overTheWire_data() {
        QTest::addColumn<QString>("address"); // "tls:CN" for the TLS server with that name
        QTest::addColumn<QString>("text");
        // Port 1 on loopback is used as an address where nothing listens, so the connection is
        // refused at once rather than timing out.
        QTest::newRow("nobody listens")
            << u"http://127.0.0.1:1"_s << u"El servidor rechazó la conexión"_s;
        QTest::newRow("no scheme")
            << u"nube.ondrel.es"_s
            << u"La dirección del servidor no es válida: debe empezar por http:// o https://"_s;
        QTest::newRow("self-signed certificate")
            << u"tls:127.0.0.1"_s
            << kTls + u": el certificado es autofirmado y no es de confianza"_s;
        QTest::newRow("self-signed certificate of another name")
            << u"tls:nube.ondrel.es"_s
            << kTls + u": el certificado es de otro nombre de servidor; el certificado es "
                      u"autofirmado y no es de confianza"_s;
    }
    void overTheWire() {
        QFETCH(QString, address);
        QFETCH(QString, text);
        // Holds the generated key and certificate. It is removed when the test function returns.
        QTemporaryDir dir;
        // Declared outside the `if` so that, for TLS rows, the server keeps listening while
        // `failureOf` runs. For plain rows it is never started.
        QSslServer tls;
        if (address.startsWith(u"tls:"_s)) {
            const QString openssl = QStandardPaths::findExecutable(u"openssl"_s);
            if (openssl.isEmpty())
                QSKIP("no openssl command to make a certificate");
            const QString name = address.mid(4);
            QProcess make;
            make.start(
                openssl,
                {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s, u"-days"_s, u"2"_s,
                 u"-subj"_s, u"/CN="_s + name, u"-addext"_s,
                 (name.front().isDigit() ? u"subjectAltName=IP:"_s : u"subjectAltName=DNS:"_s) +
                     name,
                 u"-keyout"_s, dir.filePath(u"key.pem"_s), u"-out"_s, dir.filePath(u"cert.pem"_s)});
            // Allows up to 60 s for key generation. A hang fails the row instead of blocking the
            // run.
            QVERIFY(make.waitForFinished(60000));
            QCOMPARE(make.exitCode(), 0);
            QFile certFile(dir.filePath(u"cert.pem"_s)), keyFile(dir.filePath(u"key.pem"_s));
            QVERIFY(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(QSslCertificate(certFile.readAll()));
            // `QSsl::Rsa` matches the `rsa:2048` key asked of openssl. Both files are read as PEM,
            // the default encoding.
            config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
            tls.setSslConfiguration(config);
            // Listens on loopback at a free port chosen by the system. The port is read back on
            // the next line.
            QVERIFY(tls.listen(QHostAddress::LocalHost));
            address = u"https://127.0.0.1:%1"_s.arg(tls.serverPort());
        }
        const QString got = failureOf(address);
        QCOMPARE(got, text);
    }
};

// Runs with a `QCoreApplication` only; nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestNetworkErrors)
#include "test_network_errors.moc"
