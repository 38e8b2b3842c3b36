/*
 * Escapes control characters so text shows on one line. A first scan looks for the first control
 * character and returns an unchanged copy when there is none. Otherwise the clean prefix is copied
 * at once and the rest is walked one character at a time.
 */
#include "platform/control_characters.h"

namespace ondrel {

namespace {

bool isControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

QString escapeControlCharacters(QStringView text) {
    qsizetype first = 0;
    while (first < text.size() && !isControl(text[first].unicode()))
        ++first;
    if (first == text.size())
        return text.toString();

    static const char hex[] = "0123456789abcdef";
    QString out;
    // The 16 extra characters are only a growth guess; each escape adds one to three characters.
    out.reserve(text.size() + 16);
    out.append(text.first(first));
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!isControl(c)) {
            out.append(text[i]);
            continue;
        }
        switch (c) {
        case u'\t':
            out.append(QLatin1String("\\t"));
            break;
        case u'\n':
            out.append(QLatin1String("\\n"));
            break;
        case u'\r':
            out.append(QLatin1String("\\r"));
            break;
        default:
            out.append(QLatin1String("\\x"));
            // Two hex digits are enough because no control character is above 0x9F; e.g. ESC
            // (0x1B) gives \x1b.
            out.append(QLatin1Char(hex[(c >> 4) & 0xF]));
            out.append(QLatin1Char(hex[c & 0xF]));
        }
    }
    return out;
}

} // namespace ondrel
