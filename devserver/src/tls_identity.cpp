/*
 * Makes and loads the server's TLS identity. selfSignedIdentity reuses the certificate and key
 * files in the data folder when both exist. Otherwise it makes a P-256 self-signed certificate
 * with makeSelfSigned, turns both into PEM with pemOf and writes them with writeFile, key first.
 * serverTlsConfiguration reads the files back into a QSslConfiguration, trying the key as EC and
 * then as RSA. The helpers hold OpenSSL objects in unique_ptrs with Freer, so each early return
 * releases what was allocated.
 */
#include "tls_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

namespace {

// Deleter that calls the OpenSSL free function given as template argument, so each alias below
// frees its object the matching way.
template <typename T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// Lifetime of a new certificate in days, counted from the moment it is made.
constexpr long kValidDays = 3650;

// Serialises an OpenSSL object through a memory BIO with `write`. It returns an empty array on any
// failure, which makeSelfSigned checks with isEmpty.
QByteArray pemOf(bool (*write)(BIO*, void*), void* object) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !write(bio.get(), object))
        return {};
    char* data = nullptr;
    // `data` points into the BIO's own buffer; the QByteArray copies it before the BIO is freed at
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

bool writeKey(BIO* bio, void* key) {
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1;
}

bool writeCertificate(BIO* bio, void* certificate) {
    return PEM_write_bio_X509(bio, static_cast<X509*>(certificate)) == 1;
}

// Passing the certificate as both issuer and subject lets values such as "hash" for the subject
// key identifier be computed from its own public key.
bool addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// A self-signed certificate (and its P-256 key) for this computer's loopback names; also
// its own authority, so that a client can trust it as it trusts a company's CA.
bool makeSelfSigned(QByteArray* certificatePem, QByteArray* keyPem) {
    // Version 2 is X.509 v3 (the field counts from zero); the extensions added below need v3.
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    if (!key || !certificate || X509_set_version(certificate.get(), 2) != 1)
        return false;
    BigNumber serial(BN_new());
    // 127 random bits give a non-negative serial of at most 16 bytes.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        return false;
    // notBefore is set 3600 seconds before now, so a client whose clock runs slightly behind still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // notAfter is now plus kValidDays days and 0 seconds.
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, nullptr);
    // Subject and issuer get the same name, which makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("ondrel-devserver"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The order relies on short-circuiting: the public key is set before the subject key
    // identifier "hash" needs it, and every extension is added before X509_sign, whose signature
    // covers them.
    if (X509_set_issuer_name(certificate.get(), name) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        !addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !addExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(certificate.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(certificate.get(), NID_subject_alt_name,
                      "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    *certificatePem = pemOf(writeCertificate, certificate.get());
    *keyPem = pemOf(writeKey, key.get());
    // False when either PEM came out empty.
    return !certificatePem->isEmpty() && !keyPem->isEmpty();
}

// Writes `bytes` to `path` through a temporary file renamed over it, created with `mode`.
bool writeFile(const QString& path, const QByteArray& bytes, mode_t mode, QString* error) {
    // The temporary file sits next to the target, so the rename stays within one filesystem.
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    ::unlink(temporary.constData());
    // O_EXCL makes open create a new file, with `mode` as its permissions (less the process
    // umask); the unlink above removes a stale temporary first.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = fd >= 0;
    // Loops over short writes and retries on EINTR; a write returning 0 or an error ends the loop
    // with ok false.
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // fsync runs before the rename, so the target name only points at contents already on disk.
    ok = ok && ::fsync(fd) == 0;
    // errno is saved here because close may overwrite it before the message is built.
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    ok = ok && ::rename(temporary.constData(), target.constData()) == 0;
    // On any failure the temporary file is removed and the target keeps its earlier contents.
    if (!ok) {
        if (error)
            *error = u"No se pudo escribir %1: %2"_s.arg(
                path, QString::fromLocal8Bit(std::strerror(saved ? saved : errno)));
        ::unlink(temporary.constData());
    }
    return ok;
}

} // namespace

std::optional<TlsFiles> selfSignedIdentity(const QString& dataDir, QString* error) {
    const QDir dir(dataDir);
    const TlsFiles files{dir.filePath(u"tls-cert.pem"_s), dir.filePath(u"tls-key.pem"_s)};
    // Both files must exist to be reused. If only the key is there, a new pair replaces it.
    if (QFileInfo::exists(files.certificate) && QFileInfo::exists(files.key))
        return files;
    if (!QDir().mkpath(dataDir)) {
        if (error)
            *error = u"No se pudo crear la carpeta de datos %1"_s.arg(dataDir);
        return std::nullopt;
    }
    QByteArray certificate;
    QByteArray key;
    if (!makeSelfSigned(&certificate, &key)) {
        if (error)
            *error = u"No se pudo generar el certificado TLS"_s;
        return std::nullopt;
    }
    // The key first: a certificate on disk means that its key is there too.
    if (!writeFile(files.key, key, 0600, error) ||
        !writeFile(files.certificate, certificate, 0644, error))
        return std::nullopt;
    return files;
}

std::optional<QSslConfiguration> serverTlsConfiguration(const TlsFiles& files, QString* error) {
    // Returning std::nullopt from the lambda converts to the function's optional return type.
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return std::nullopt;
    };
    QFile certificateFile(files.certificate);
    if (!certificateFile.open(QIODevice::ReadOnly))
        return fail(u"No se puede leer el certificado %1: %2"_s.arg(files.certificate,
                                                                    certificateFile.errorString()));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateFile.readAll());
    if (chain.isEmpty())
        return fail(u"%1 no contiene ningún certificado PEM"_s.arg(files.certificate));
    QFile keyFile(files.key);
    if (!keyFile.open(QIODevice::ReadOnly))
        return fail(u"No se puede leer la clave %1: %2"_s.arg(files.key, keyFile.errorString()));
    const QByteArray keyPem = keyFile.readAll();
    // QSslKey must be told the algorithm, so the key is parsed as EC and, failing that, as RSA.
    QSslKey key(keyPem, QSsl::Ec);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Rsa);
    if (key.isNull())
        return fail(u"%1 no contiene una clave privada PEM (EC o RSA)"_s.arg(files.key));
    // Compares algorithms only against the first certificate in the chain; for example, an EC key
    // with an RSA certificate fails here.
    if (key.algorithm() != chain.constFirst().publicKey().algorithm())
        return fail(u"La clave %1 no es la del certificado %2"_s.arg(files.key, files.certificate));
    // Starts from the process defaults, so their other settings stay in place.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients bring no certificate
    return configuration;
}

} // namespace ondrel::devserver
