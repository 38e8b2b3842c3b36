/*
 * Converts between the socket's text lines and typed values: state and action names,
 * percent-encoded paths, parsed requests and the lines the server writes. parseRequest reads the
 * verb, for ACTION also an action name, and hands the rest to decodePath. stateLine uses
 * encodePath, whose output holds no raw space or control byte, so decodePath reads it back
 * whenever the path is not empty.
 */
#include "file_manager/protocol.h"

#include "platform/control_characters.h"

#include <QStringDecoder>

namespace ondrel::fm {

QString stateName(PathState state) {
    switch (state) {
    case PathState::notSynced:
        return QStringLiteral("not-synced");
    case PathState::synced:
        return QStringLiteral("synced");
    case PathState::syncing:
        return QStringLiteral("syncing");
    case PathState::pendingUpload:
        return QStringLiteral("pending-upload");
    case PathState::error:
        return QStringLiteral("error");
    case PathState::ignored:
        return QStringLiteral("ignored");
    case PathState::lockedByOther:
        return QStringLiteral("locked-by-other");
    case PathState::lockedByMe:
        return QStringLiteral("locked-by-me");
    case PathState::readOnly:
        return QStringLiteral("read-only");
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it
    // answers not-synced.
    return QStringLiteral("not-synced");
}

namespace {
struct ActionNameRow {
    Action action;
    const char* name;
};
// One table serves both directions, so an action added here is known to actionName and
// actionFromName alike.
constexpr ActionNameRow kActions[] = {
    {Action::copyLink, "copy-link"}, {Action::share, "share"}, {Action::lock, "lock"},
    {Action::unlock, "unlock"},      {Action::show, "show"},   {Action::activity, "activity"},
};

// "/" is kept beside the unreserved characters so separators stay readable; every other byte is
// escaped, including space, "%" and each byte of a multibyte UTF-8 character.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

QString actionName(Action action) {
    for (const ActionNameRow& row : kActions)
        if (row.action == action)
            return QString::fromLatin1(row.name);
    // Empty for a value not in the table.
    return {};
}

std::optional<Action> actionFromName(QByteArrayView name) {
    // An exact, case-sensitive byte comparison: "Share" is unknown.
    for (const ActionNameRow& row : kActions)
        if (name == QByteArrayView(row.name))
            return row.action;
    return std::nullopt;
}

QByteArray encodePath(const QString& path) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray bytes = path.toUtf8();
    QByteArray out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        if (isUnreserved(c)) {
            out.append(c);
        } else {
            const auto u = static_cast<unsigned char>(c);
            // High nibble, then low, in upper-case hex: a space (0x20) becomes "%20", and a
            // character whose UTF-8 bytes are C3 A9 becomes "%C3%A9".
            out.append('%').append(hex[u >> 4]).append(hex[u & 0xF]);
        }
    }
    return out;
}

std::optional<QString> decodePath(QByteArrayView encoded) {
    QByteArray bytes;
    bytes.reserve(encoded.size());
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        // Space, control bytes and DEL must arrive escaped; bytes from 0x80 pass through raw and
        // are judged by the UTF-8 decoder below.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return std::nullopt;
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        // An escape needs two more characters: in a 5-byte input, "%" at index 2 reads indexes 3
        // and 4, while "%" at index 3 is refused.
        if (i + 2 >= encoded.size())
            return std::nullopt;
        const int high = hexValue(encoded[i + 1]);
        const int low = hexValue(encoded[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.append(char((high << 4) | low));
        i += 2;
    }
    // Checked after decoding, so an escaped "%00" is caught too, and so is an empty input.
    if (bytes.isEmpty() || bytes.contains('\0'))
        return std::nullopt;
    // Stateless, so hasError reports any invalid sequence, such as a lone "%C3" with nothing after
    // it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString path = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return path;
}

std::variant<Request, QString> parseRequest(QByteArrayView line) {
    // Clients that end lines with CRLF are read the same as those using LF.
    if (line.endsWith('\r'))
        line.chop(1);
    const qsizetype space = line.indexOf(' ');
    const QByteArrayView verb = space < 0 ? line : line.first(space);
    // Without a space the path part is empty, so "STATE" alone is refused as a bad path rather
    // than as an unknown request.
    const QByteArrayView rest = space < 0 ? QByteArrayView() : line.sliced(space + 1);
    Request request;
    QByteArrayView pathPart = rest;
    if (verb == "STATE") {
        request.verb = Request::Verb::state;
    } else if (verb == "SUBSCRIBE") {
        request.verb = Request::Verb::subscribe;
    } else if (verb == "UNSUBSCRIBE") {
        request.verb = Request::Verb::unsubscribe;
    } else if (verb == "ACTION") {
        request.verb = Request::Verb::action;
        const qsizetype gap = rest.indexOf(' ');
        const std::optional<Action> action = actionFromName(gap < 0 ? rest : rest.first(gap));
        if (!action)
            return QStringLiteral("acción desconocida");
        request.action = *action;
        // A single space separates the action from the path; "ACTION share" with no path reaches
        // decodePath empty and is refused.
        pathPart = gap < 0 ? QByteArrayView() : rest.sliced(gap + 1);
    } else {
        return QStringLiteral("petición desconocida");
    }
    const std::optional<QString> path = decodePath(pathPart);
    if (!path)
        return QStringLiteral("ruta no válida");
    request.path = *path;
    return request;
}

QByteArray stateLine(PathState state, const QString& path) {
    // State names are plain ASCII, so toLatin1 loses nothing.
    return "STATE " + stateName(state).toLatin1() + ' ' + encodePath(path) + '\n';
}

QByteArray okLine(QByteArrayView what) {
    QByteArray line("OK");
    // "OK" alone, or "OK " followed by `what`.
    if (!what.isEmpty())
        line.append(' ').append(what);
    return line.append('\n');
}

QByteArray errorLine(const QString& text) {
    // One line, whatever the text holds.
    return "ERROR " + escapeControlCharacters(text).toUtf8() + '\n';
}

} // namespace ondrel::fm
