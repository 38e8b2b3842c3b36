/*
 * Converts content hashes between text and binary form. Parsing keeps 64 lowercase hex characters
 * as a 32-byte digest and any other non-empty text as it came. text(), appendLatin1 and hashed()
 * each branch on whichever alternative is held. Hex reading and writing go through the shared
 * lower_hex helpers.
 */
#include "sync_engine/manifest/content_hash.h"

#include "sync_engine/manifest/lower_hex.h"

namespace ondrel::sync {

namespace {

// The digest that `text` spells in lowercase hexadecimal, if it is one.
template <typename Chars> std::optional<ContentHash::Digest> parseDigest(const Chars& text) {
    ContentHash::Digest out{};
    // The length is checked first, so hex::read only ever sees exactly 64 characters. A
    // 63-character string, for example, stays text.
    if (text.size() != 2 * ContentHash::digestSize ||
        !hex::read(text, 0, out.data(), ContentHash::digestSize))
        return std::nullopt;
    return out;
}

} // namespace

ContentHash::ContentHash(const QString& text) {
    if (text.isEmpty())
        return;
    if (const auto digest = parseDigest(QStringView(text)))
        _value = *digest;
    else
        _value = text;
}

ContentHash ContentHash::fromLatin1(QByteArrayView text) {
    if (text.isEmpty())
        return {};
    if (const auto digest = parseDigest(text))
        return ContentHash(*digest);
    return ContentHash(QString::fromLatin1(text));
}

QString ContentHash::text() const {
    // Other text is returned as it came. A digest is rendered through appendLatin1, so both ways
    // of getting the text agree.
    if (const auto* odd = std::get_if<QString>(&_value))
        return *odd;
    QByteArray latin1;
    appendLatin1(latin1);
    return QString::fromLatin1(latin1);
}

void ContentHash::appendLatin1(QByteArray& out) const {
    if (const auto* digest = std::get_if<Digest>(&_value)) {
        const qsizetype at = out.size();
        out.resize(at + 2 * digestSize);
        hex::write(out.data() + at, digest->data(), digest->size());
    } else if (const auto* odd = std::get_if<QString>(&_value)) {
        out.append(odd->toLatin1());
    }
}

// A digest hashes its raw bytes and text hashes its characters. The empty hash returns the seed
// unchanged.
size_t ContentHash::hashed(size_t seed) const {
    if (const auto* digest = std::get_if<Digest>(&_value))
        return qHashBits(digest->data(), digest->size(), seed);
    if (const auto* odd = std::get_if<QString>(&_value))
        return qHash(*odd, seed);
    return seed;
}

} // namespace ondrel::sync
