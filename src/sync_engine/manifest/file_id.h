#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QString>

#include <array>
#include <variant>

namespace ondrel::sync {

// A server file's id as the engine keeps it. The server hands out UUIDs in their usual
// text form (8-4-4-4-12 lowercase hexadecimal digits, 36 characters); such an id is held
// as its 16 bytes. Text of any other form (a manifest written by hand, another server) is
// kept as it came. Either way `text()` gives back exactly the text it was made from, and
// two ids are equal when their texts are. The empty id stands for none.
class FileId {
public:
    static constexpr int uuidSize = 16;
    static constexpr int uuidTextSize = 36;
    using Uuid = std::array<unsigned char, uuidSize>;

    FileId() = default;
    // From text: the 16 bytes when it is a UUID in the form above, else the text itself;
    // the empty id for empty text.
    FileId(const QString& text); // NOLINT: an id is its text

    bool isEmpty() const { return std::holds_alternative<std::monostate>(_value); }
    // Whether it holds the 16 bytes of a UUID (rather than text of another form, or nothing).
    bool isUuid() const { return std::holds_alternative<Uuid>(_value); }
    QString text() const;
    // The text appended as UTF-8 (a UUID without a QString on the way).
    void appendUtf8(QByteArray& out) const;

    friend bool operator==(const FileId&, const FileId&) = default;
    friend bool operator==(const FileId& id, const QString& text) { return id == FileId(text); }
    friend size_t qHash(const FileId& id, size_t seed = 0) { return id.hashed(seed); }

private:
    size_t hashed(size_t seed) const;
    std::variant<std::monostate, Uuid, QString> _value;
};

} // namespace ondrel::sync
