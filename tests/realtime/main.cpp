/*
 * Runs every registered test class in turn under one application, or only the one named first, and
 * turns the summed Qt Test failures into exit code 0 or 1.
 */
#include "realtime_tests.h"

#include <QCoreApplication>
#include <QTest>

#include <cstring>
#include <memory>

namespace ondrel::testing {
std::vector<std::pair<const char*, TestFactory>>& realtimeTests() {
    // A function-local static is built on first use, so registrations from other files' static
    // objects never find it uninitialised.
    static std::vector<std::pair<const char*, TestFactory>> tests;
    return tests;
}
} // namespace ondrel::testing

// test_realtime [TestClass [Qt Test arguments...]]
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Only a first argument starting with Test selects a class; the arguments after it then go to
    // Qt Test behind the program name.
    const char* only =
        argc > 1 && argv[1][0] != '-' && std::strncmp(argv[1], "Test", 4) == 0 ? argv[1] : nullptr;
    int failures = 0;
    for (const auto& [name, factory] : ondrel::testing::realtimeTests()) {
        if (only && std::strcmp(only, name) != 0)
            continue;
        std::unique_ptr<QObject> test(factory());
        if (only) {
            std::vector<char*> args{argv[0]};
            for (int i = 2; i < argc; ++i)
                args.push_back(argv[i]);
            failures += QTest::qExec(test.get(), int(args.size()), args.data());
        } else {
            failures += QTest::qExec(test.get(), argc, argv);
        }
    }
    return failures == 0 ? 0 : 1;
}
