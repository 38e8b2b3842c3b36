/*
 * Wraps a task in a coroutine that awaits it and logs whatever it throws under the given label.
 */
#include "platform/coroutines.h"

#include "api/errors.h"
#include "logger.h"

namespace ondrel {

void startDetached(QCoro::Task<> task, QString what) {
    // The task and label are lambda parameters rather than captures, so they live in the coroutine
    // frame and not in the temporary lambda.
    [](QCoro::Task<> running, QString label) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("%1: %2").arg(label, errorText(e)));
        } catch (...) {
            AppLog::log(QStringLiteral("%1: error desconocido").arg(label));
        }
    }(std::move(task), std::move(what));
}

} // namespace ondrel
