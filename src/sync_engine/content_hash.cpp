/*
 * Stores a content hash compactly. Text that spells exactly digestSize bytes in lowercase hex is
 * kept as raw bytes, anything else as the original string, and empty input leaves the value in its
 * default state. text and appendLatin1 turn a digest back into lowercase hex, so a parsed digest
 * round-trips to the same text. hashed feeds the raw bytes or the string into Qt's hash with the
 * caller's seed.
 */
#include "sync_engine/content_hash.h"

namespace ondrel::sync {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Both overloads give a UTF-16 code unit, so parseDigest reads a QStringView and a byte view
// alike.
char16_t unit(QChar c) {
    return c.unicode();
}
char16_t unit(char c) {
    // The char is widened through unsigned char so that bytes above 127 do not become negative.
    return char16_t(static_cast<unsigned char>(c));
}

// Only lowercase digits count: 'A' gives -1, so uppercase hex is kept as a plain string rather
// than folded into a digest.
int lowerHexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

// The digest that `text` spells in lowercase hexadecimal, if it is one.
template <typename Chars> std::optional<ContentHash::Digest> parseDigest(const Chars& text) {
    // The length is checked first, so every index below stays in range.
    if (text.size() != 2 * ContentHash::digestSize)
        return std::nullopt;
    ContentHash::Digest out{};
    for (int i = 0; i < ContentHash::digestSize; ++i) {
        const int high = lowerHexValue(unit(text[2 * i]));
        const int low = lowerHexValue(unit(text[2 * i + 1]));
        if (high < 0 || low < 0)
            return std::nullopt;
        // Example: the pair '3','f' gives 3 << 4 | 15 = 63.
        out[size_t(i)] = static_cast<unsigned char>(high << 4 | low);
    }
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
    if (const auto* odd = std::get_if<QString>(&_value))
        return *odd;
    QByteArray latin1;
    appendLatin1(latin1);
    return QString::fromLatin1(latin1);
}

void ContentHash::appendLatin1(QByteArray& out) const {
    if (const auto* digest = std::get_if<Digest>(&_value)) {
        // The buffer grows once, then gets two hex characters per byte, high nibble first.
        const qsizetype at = out.size();
        out.resize(at + 2 * digestSize);
        char* p = out.data() + at;
        for (const unsigned char byte : *digest) {
            *p++ = hexDigits[byte >> 4];
            *p++ = hexDigits[byte & 0xf];
        }
    } else if (const auto* odd = std::get_if<QString>(&_value)) {
        out.append(odd->toLatin1());
    }
}

size_t ContentHash::hashed(size_t seed) const {
    if (const auto* digest = std::get_if<Digest>(&_value))
        return qHashBits(digest->data(), digest->size(), seed);
    if (const auto* odd = std::get_if<QString>(&_value))
        return qHash(*odd, seed);
    // When neither alternative is held, the seed comes back unchanged.
    return seed;
}

} // namespace ondrel::sync
