#pragma once

// Server records and the JSON we send are Boost.JSON values: objects keep their
// member order, which the wire bodies and the manifest depend on.

#include <boost/json.hpp>

#include <QByteArray>
#include <QString>

#include <optional>
#include <string_view>

namespace ondrel::json {

namespace bj = boost::json;

inline QString toQString(bj::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline bj::string toJson(const QString& s) {
    const QByteArray utf8 = s.toUtf8();
    return bj::string(bj::string_view(utf8.constData(), size_t(utf8.size())));
}
inline bj::value toJson(const std::optional<QString>& s) {
    return s ? bj::value(toJson(*s)) : bj::value(nullptr);
}
inline bj::value toJson(std::optional<qint64> v) {
    return v ? bj::value(*v) : bj::value(nullptr);
}

// Parses UTF-8 text as JSON; throws FormatError with `what` naming the source.
bj::value parse(const QByteArray& text, const QString& what = QString());
QByteArray serialize(const bj::value& value);

// A JSON number turned into an integer by truncation toward zero.
bool isNumber(const bj::value& v);
qint64 truncate(const bj::value& v);

// The text form of any JSON value: a string's content, a number in decimal, true/false,
// the JSON text of arrays and objects.
QString textForm(const bj::value& v);

// Typed readers of server records. "opt" readers give nullopt for a missing or null
// member and throw TypeError for another type; "require" readers also throw when the
// member is missing or null.
std::optional<qint64> optInt(const bj::object& o, std::string_view key);
qint64 requireInt(const bj::object& o, std::string_view key);
std::optional<QString> optText(const bj::object& o, std::string_view key);
QString requireText(const bj::object& o, std::string_view key);
const bj::object* optObject(const bj::object& o, std::string_view key);
const bj::array* optArray(const bj::object& o, std::string_view key);
// true exactly when the member is JSON true.
bool isTrue(const bj::object& o, std::string_view key);

// The value must be an object / an array; throws TypeError naming `what`.
const bj::object& asObject(const bj::value& v, const QString& what);
const bj::array& asArray(const bj::value& v, const QString& what);

} // namespace ondrel::json
