#pragma once

#include <QChar>
#include <QtGlobal>

#include <cstddef>

// Lowercase hexadecimal text of bytes, the form in which the server writes hashes and ids.
namespace ondrel::sync::hex {

inline constexpr char digits[] = "0123456789abcdef";

inline char16_t unit(QChar c) {
    return c.unicode();
}
inline char16_t unit(char c) {
    return char16_t(static_cast<unsigned char>(c));
}

// 0-15 for '0'-'9' and 'a'-'f'; -1 for anything else (capitals included).
inline int lowerValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

// Reads `count` bytes spelt by the 2 * count characters of `text` from `at` on; false when
// one of them is not a lowercase hexadecimal digit. The caller checks the length.
template <typename Chars>
bool read(const Chars& text, qsizetype at, unsigned char* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, at += 2) {
        const int high = lowerValue(unit(text[at]));
        const int low = lowerValue(unit(text[at + 1]));
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// Writes the 2 * count characters of `count` bytes at `p`; returns the end.
inline char* write(char* p, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0xf];
    }
    return p;
}

} // namespace ondrel::sync::hex
