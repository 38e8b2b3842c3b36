#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>
#include <variant>

namespace ondrel::sync {

// A file's SHA-256 as the engine keeps it: the 32 bytes of the digest in memory, and text
// (64 lowercase hexadecimal characters) only where hashes are read or written: the manifest
// file, the hash cache file, the server's "hash_sha256", the log. Text of any other form (a
// manifest written by hand, a server that answers otherwise) is kept as it came, so that it
// is written back unchanged and equals only the same text. The empty hash stands for none
// (a file that could not be read).
class ContentHash {
public:
    static constexpr int digestSize = 32;
    using Digest = std::array<unsigned char, digestSize>;

    ContentHash() = default;
    // From text: a digest when it is 64 lowercase hexadecimal characters, else the text
    // itself; the empty hash for empty text.
    ContentHash(const QString& text); // NOLINT: a hash is its text
    static ContentHash fromLatin1(QByteArrayView text);
    static ContentHash fromDigest(const Digest& bytes) { return ContentHash(bytes); }

    bool isEmpty() const { return std::holds_alternative<std::monostate>(_value); }
    // Whether it holds a digest (rather than text of another form, or nothing).
    bool isDigest() const { return std::holds_alternative<Digest>(_value); }
    // The digest's bytes, when it holds one.
    const Digest* digest() const { return std::get_if<Digest>(&_value); }
    QString text() const;
    // The text appended as Latin-1 bytes (digests without a QString on the way).
    void appendLatin1(QByteArray& out) const;

    friend bool operator==(const ContentHash&, const ContentHash&) = default;
    friend bool operator==(const ContentHash& hash, const QString& text) {
        return hash == ContentHash(text);
    }
    friend size_t qHash(const ContentHash& hash, size_t seed = 0) { return hash.hashed(seed); }

private:
    size_t hashed(size_t seed) const;
    explicit ContentHash(const Digest& bytes) : _value(bytes) {}
    std::variant<std::monostate, Digest, QString> _value;
};

} // namespace ondrel::sync
