#pragma once

// The realtime tests are several Qt Test classes in one executable; each registers
// itself here and main() runs them in turn (or the one named as the first argument).

#include "api/errors.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ondrel::testing {

using TestFactory = std::function<QObject*()>;
std::vector<std::pair<const char*, TestFactory>>& realtimeTests();

struct RegisterTest {
    RegisterTest(const char* name, TestFactory factory) {
        realtimeTests().emplace_back(name, std::move(factory));
    }
};

// Runs the task to its end in a nested event loop and gives its result, or raises its
// error (QCoro::waitFor alone would wait forever for a task that fails).
template <typename T> T sync(QCoro::Task<T> task) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto guarded = [](QCoro::Task<T> t, std::exception_ptr& e) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (...) {
                e = std::current_exception();
            }
        };
        QCoro::waitFor(guarded(std::move(task), error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto guarded = [](QCoro::Task<T> t, std::optional<T>& r,
                          std::exception_ptr& e) -> QCoro::Task<> {
            try {
                r.emplace(co_await std::move(t));
            } catch (...) {
                e = std::current_exception();
            }
        };
        QCoro::waitFor(guarded(std::move(task), result, error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

// The text of the error `run` raised, or the empty text when it raised none.
template <typename Run> QString errorOf(Run&& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return {};
}

} // namespace ondrel::testing

#define REALTIME_TEST(Class)                                                                       \
    static const ondrel::testing::RegisterTest register##Class(#Class, [] { return new Class; });
