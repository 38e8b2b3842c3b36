/*
 * Parses and prints file ids. Text in the dashed UUID layout (groups of 4, 2, 2, 2 and 6 bytes,
 * i.e. 8-4-4-4-12 hex digits) is stored as 16 bytes; any other non-empty text is stored as itself.
 * groupBytes drives both the parser and the printer, so the two agree on where the dashes go.
 */
#include "sync_engine/manifest/file_id.h"

#include "sync_engine/manifest/lower_hex.h"

#include <optional>

namespace ondrel::sync {

namespace {

// Bytes per dash-separated group of the text form.
constexpr std::array<int, 5> groupBytes{4, 2, 2, 2, 6};

std::optional<FileId::Uuid> parseUuid(QStringView text) {
    if (text.size() != FileId::uuidTextSize)
        return std::nullopt;
    FileId::Uuid out{};
    unsigned char* bytes = out.data();
    qsizetype at = 0;
    for (const int count : groupBytes) {
        // Before every group but the first, the next character must be a dash, and at moves past
        // it. Example: after the first group at is 8, so text[8] must be '-' and the second group
        // is read from 9.
        if (at > 0 && text[at++] != u'-')
            return std::nullopt;
        if (!hex::read(text, at, bytes, size_t(count)))
            return std::nullopt;
        // Each byte takes two characters, so at advances by 2 * count.
        at += 2 * count;
        bytes += count;
    }
    return out;
}

} // namespace

FileId::FileId(const QString& text) {
    if (text.isEmpty())
        return;
    if (const auto uuid = parseUuid(text))
        _value = *uuid;
    else
        _value = text;
}

QString FileId::text() const {
    if (const auto* odd = std::get_if<QString>(&_value))
        return *odd;
    QByteArray latin1;
    appendUtf8(latin1);
    // A UUID's text is plain ASCII, so reading the appended bytes as Latin-1 gives the exact
    // characters.
    return QString::fromLatin1(latin1);
}

void FileId::appendUtf8(QByteArray& out) const {
    if (const auto* uuid = std::get_if<Uuid>(&_value)) {
        const qsizetype at = out.size();
        out.resize(at + uuidTextSize);
        char* p = out.data() + at;
        const unsigned char* bytes = uuid->data();
        for (const int count : groupBytes) {
            // A dash goes before every group but the first; the first is recognised by the byte
            // pointer still sitting at the start.
            if (bytes != uuid->data())
                *p++ = '-';
            p = hex::write(p, bytes, size_t(count));
            bytes += count;
        }
    } else if (const auto* odd = std::get_if<QString>(&_value)) {
        out.append(odd->toUtf8());
    }
}

// A UUID hashes its 16 raw bytes and other text hashes its characters. An empty id returns the
// seed unchanged.
size_t FileId::hashed(size_t seed) const {
    if (const auto* uuid = std::get_if<Uuid>(&_value))
        return qHashBits(uuid->data(), uuid->size(), seed);
    if (const auto* odd = std::get_if<QString>(&_value))
        return qHash(*odd, seed);
    return seed;
}

} // namespace ondrel::sync
