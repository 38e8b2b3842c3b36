#include "api/records.h"

#include "api/errors.h"

namespace ondrel::records {

Array list(const Object& r, std::string_view key) {
    const Array* items = json::optArray(r, key);
    return items ? *items : Array{};
}

const Object& element(const json::bj::value& v) {
    return json::asObject(v, QStringLiteral("un elemento de la lista"));
}

Object metadata(const Object& e) {
    const Object* m = json::optObject(e, "metadata");
    return m ? *m : Object{};
}

std::optional<QString> subjectName(const Object& entry) {
    const auto it = entry.find("subject_name");
    if (it == entry.end() || it->value().is_null())
        return std::nullopt;
    return json::textForm(it->value());
}

QStringList permissions(const Object& entry) {
    QStringList codes;
    const Array* items = json::optArray(entry, "permissions");
    if (!items)
        return codes;
    for (const auto& code : *items) {
        if (!code.is_string())
            throw TypeError(
                QStringLiteral("Respuesta inesperada del servidor: \"permissions\" debía ser "
                               "una lista de textos"));
        codes.append(json::toQString(code.get_string()));
    }
    return codes;
}

} // namespace ondrel::records
