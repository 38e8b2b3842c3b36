#pragma once

#include <QString>
#include <QStringView>

namespace ondrel {

// Text from outside (a file name, a server's message, a path typed by somebody) made safe
// for one line of a terminal or of the log: every control character — C0 (U+0000 to
// U+001F), DEL (U+007F) and C1 (U+0080 to U+009F) — is written as a visible escape, "\t",
// "\n" and "\r" for those three and "\xHH" for the rest ("\x1b" for ESC, "\x9b" for the C1
// CSI). None of them can then move the cursor, clear the screen, set the window title or
// colours, start a line of its own or cut the line short as a NUL does. Every other
// character, backslashes included, is kept as it is.
QString escapeControlCharacters(QStringView text);

} // namespace ondrel
