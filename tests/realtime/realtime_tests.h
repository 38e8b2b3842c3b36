#pragma once

// The realtime tests are several Qt Test classes in one executable; each registers
// itself here and main() runs them in turn (or the one named as the first argument).

#include "api/errors.h"
#include "wait.h"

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
