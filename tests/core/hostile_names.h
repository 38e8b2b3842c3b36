#pragma once

// Names a server or another user can hand us that would drive a terminal if printed as
// they are, with the visible form they must take in a line of output or of the log.

#include <QString>
#include <QTest>

namespace ondrel::testing {

inline QString withCodes(std::initializer_list<QString> parts) {
    QString out;
    for (const QString& p : parts)
        out += p;
    return out;
}

inline QString code(char16_t c) {
    return QString(QChar(c));
}

// Columns "name" and "escaped". `withNul`: names holding a NUL (impossible in a command
// line argument) are rows too.
inline void hostileNames(bool withNul = true) {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("escaped");
    const QString esc = code(0x1b);
    QTest::newRow("clear screen") << withCodes({esc, QStringLiteral("[2J"), esc,
                                                QStringLiteral("[Hnota.txt")})
                                  << QStringLiteral("\\x1b[2J\\x1b[Hnota.txt");
    QTest::newRow("window title (OSC ... BEL)")
        << withCodes({esc, QStringLiteral("]0;hola"), code(0x07), QStringLiteral("x")})
        << QStringLiteral("\\x1b]0;hola\\x07x");
    QTest::newRow("coloured fake text")
        << withCodes({esc, QStringLiteral("[31mCarpeta sincronizada."), esc, QStringLiteral("[0m")})
        << QStringLiteral("\\x1b[31mCarpeta sincronizada.\\x1b[0m");
    QTest::newRow("C1 CSI") << withCodes({QStringLiteral("a"), code(0x9b), QStringLiteral("2Jb")})
                            << QStringLiteral("a\\x9b2Jb");
    QTest::newRow("DEL and backspace") << withCodes({QStringLiteral("abc"), code(0x7f), code(0x08)})
                                       << QStringLiteral("abc\\x7f\\x08");
    QTest::newRow("a line of its own")
        << QStringLiteral("uno\ndos\rtres\tcuatro") << QStringLiteral("uno\\ndos\\rtres\\tcuatro");
    QTest::newRow("accents and backslashes kept")
        << QStringLiteral("canción\\x1b ñ €") << QStringLiteral("canción\\x1b ñ €");
    if (withNul)
        QTest::newRow("NUL") << withCodes(
                                    {QStringLiteral("antes"), code(0), QStringLiteral("después")})
                             << QStringLiteral("antes\\x00después");
}

} // namespace ondrel::testing
