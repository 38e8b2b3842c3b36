/*
 * Gives screens the text of any exception, preferring an Error's own QString over decoding what().
 */
#include "api/errors.h"

namespace ondrel {

QString errorText(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e))
        return own->text();
    return QString::fromUtf8(e.what());
}

} // namespace ondrel
