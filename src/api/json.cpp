/*
 * Converts between Qt byte arrays and Boost.JSON values and reads typed members out of server
 * objects, turning every mismatch into a TypeError or FormatError whose message names the member
 * or source and the type found. The private member lookup treats an explicit null like a missing
 * key, so each opt reader gives nullopt or nullptr for both. Each require reader is its opt
 * counterpart plus a "falta" error for that shared absent case. Integer reading goes through
 * truncate, so int64, uint64 and double values are all accepted.
 */
#include "api/json.h"

#include "api/errors.h"

#include <QLocale>

#include <cmath>
#include <limits>

namespace ondrel::json {

namespace {
QString keyText(std::string_view key) {
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}
// Spanish type names for error messages; the three numeric kinds share one name because the
// integer readers accept any of them.
QString typeName(const bj::value& v) {
    switch (v.kind()) {
    case bj::kind::null:
        return QStringLiteral("null");
    case bj::kind::bool_:
        return QStringLiteral("booleano");
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
        return QStringLiteral("número");
    case bj::kind::string:
        return QStringLiteral("texto");
    case bj::kind::array:
        return QStringLiteral("lista");
    case bj::kind::object:
        return QStringLiteral("objeto");
    }
    return QStringLiteral("desconocido");
}
[[noreturn]] void wrongType(std::string_view key, const QString& expected, const bj::value& v) {
    throw TypeError(QStringLiteral("Respuesta inesperada del servidor: \"%1\" debía ser %2 y es %3")
                        .arg(keyText(key), expected, typeName(v)));
}
// Null and absent both give nullptr, which is how the opt readers come to treat an explicit null
// as missing.
const bj::value* member(const bj::object& o, std::string_view key) {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end() || it->value().is_null())
        return nullptr;
    return &it->value();
}
} // namespace

bj::value parse(const QByteArray& text, const QString& what) {
    boost::system::error_code ec;
    // Parsing with an error code rather than letting Boost.JSON throw lets any parse failure be
    // rethrown as the project's FormatError.
    bj::value v = bj::parse(bj::string_view(text.constData(), size_t(text.size())), ec);
    if (ec) {
        // An empty `what` gives the generic server message; otherwise `what` names the source, as
        // in "<what>: no es JSON válido".
        throw FormatError(what.isEmpty()
                              ? QStringLiteral("Respuesta inesperada del servidor: no es JSON")
                              : QStringLiteral("%1: no es JSON válido").arg(what));
    }
    return v;
}

QByteArray serialize(const bj::value& value) {
    const std::string s = bj::serialize(value);
    return QByteArray(s.data(), qsizetype(s.size()));
}

bool isNumber(const bj::value& v) {
    return v.is_int64() || v.is_uint64() || v.is_double();
}

// Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. A uint64 above the qint64 maximum clamps
// to that maximum, NaN gives 0, and doubles past either end of the range, infinities included,
// clamp to the nearer limit.
qint64 truncate(const bj::value& v) {
    if (v.is_int64())
        return v.get_int64();
    if (v.is_uint64()) {
        const auto u = v.get_uint64();
        return u > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                               : qint64(u);
    }
    if (v.is_double()) {
        const double d = std::trunc(v.get_double());
        if (std::isnan(d))
            return 0;
        // The range checks come before the cast because converting an out-of-range double to an
        // integer is undefined behavior.
        if (d >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    // Strings, booleans, null, arrays and objects end here; optInt checks isNumber first, so it
    // never reaches this throw.
    throw TypeError(QStringLiteral("Respuesta inesperada del servidor: se esperaba un número"));
}

// Examples: "abc" gives abc without quotes, 1.5 gives 1.5, true gives true, and [1,2] gives its
// JSON text.
QString textForm(const bj::value& v) {
    if (v.is_string())
        return toQString(v.get_string());
    if (v.is_null())
        return QStringLiteral("null");
    // Decimal, not the exponent form the serializer writes ("1.5", not "1.5E0").
    if (v.is_double())
        return QString::number(v.get_double(), 'g', QLocale::FloatingPointShortest);
    return QString::fromUtf8(json::serialize(v));
}

// A present value of a non-number type throws instead of reading as absent; a fractional number
// such as 2.7 reads as 2.
std::optional<qint64> optInt(const bj::object& o, std::string_view key) {
    const bj::value* v = member(o, key);
    if (!v)
        return std::nullopt;
    if (!isNumber(*v))
        wrongType(key, QStringLiteral("un número"), *v);
    return truncate(*v);
}

// Missing and null throw the same message, since optInt folds them together.
qint64 requireInt(const bj::object& o, std::string_view key) {
    const auto v = optInt(o, key);
    if (!v)
        throw TypeError(
            QStringLiteral("Respuesta inesperada del servidor: falta \"%1\"").arg(keyText(key)));
    return *v;
}

std::optional<QString> optText(const bj::object& o, std::string_view key) {
    const bj::value* v = member(o, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, QStringLiteral("un texto"), *v);
    return toQString(v->get_string());
}

QString requireText(const bj::object& o, std::string_view key) {
    const auto v = optText(o, key);
    if (!v)
        throw TypeError(
            QStringLiteral("Respuesta inesperada del servidor: falta \"%1\"").arg(keyText(key)));
    return *v;
}

const bj::object* optObject(const bj::object& o, std::string_view key) {
    const bj::value* v = member(o, key);
    if (!v)
        return nullptr;
    if (!v->is_object())
        wrongType(key, QStringLiteral("un objeto"), *v);
    return &v->get_object();
}

const bj::array* optArray(const bj::object& o, std::string_view key) {
    const bj::value* v = member(o, key);
    if (!v)
        return nullptr;
    if (!v->is_array())
        wrongType(key, QStringLiteral("una lista"), *v);
    return &v->get_array();
}

// Does not go through member(): a missing key, null, false, or a non-boolean such as 1 or "true"
// all give false.
bool isTrue(const bj::object& o, std::string_view key) {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

// `what` is inserted verbatim; callers pass either a quoted key such as "\"data\"" or a phrase
// such as "una carpeta".
const bj::object& asObject(const bj::value& v, const QString& what) {
    if (!v.is_object())
        throw TypeError(
            QStringLiteral("Respuesta inesperada del servidor: %1 debía ser un objeto y es %2")
                .arg(what, typeName(v)));
    return v.get_object();
}

const bj::array& asArray(const bj::value& v, const QString& what) {
    if (!v.is_array())
        throw TypeError(
            QStringLiteral("Respuesta inesperada del servidor: %1 debía ser una lista y es %2")
                .arg(what, typeName(v)));
    return v.get_array();
}

} // namespace ondrel::json
