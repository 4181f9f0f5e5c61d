// The settings of a real process, read from its own command line: the argument limit
// and the flags as the kernel hands them over.
#include "linux_client/parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exec_child.hpp"

namespace {

const std::string helper = std::string(GAME_TEST_HELPER_DIR) + "/client_parameters_helper";

std::vector<std::string> argumentsOfCount(std::size_t count, const std::string& last) {
    std::vector<std::string> arguments(count, "word");
    arguments.front() = "client";
    arguments.back() = last;
    return arguments;
}

TEST(ResolveClientParameters, ProcessCommandLines) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* expected;
    };
    const Case cases[] = {
        {"program name only", {"client"}, "localhost 27500 1962\n"},
        {"both flags", {"client", "--server-url", "10.1.2.3:99", "--obd-port=7"},
         "10.1.2.3 99 7\n"},
        {"64 arguments", argumentsOfCount(64, "--obd-port=8"), "localhost 27500 8\n"},
        {"65 arguments", argumentsOfCount(65, "--obd-port=8"), "OutOfMemory\n"},
        {"65 arguments, all words", argumentsOfCount(65, "word"), "OutOfMemory\n"},
        {"bad port", {"client", "--obd-port", "x"}, "InvalidObdPort\n"},
        // The block "client", NUL, 65526 bytes, NUL, "--obd-port=9", NUL is 65548 bytes:
        // past the 65536 read, the flag would be lost and the default taken in its place.
        {"flag past the read limit", {"client", std::string(65526, 'x'), "--obd-port=9"},
         "OutOfMemory\n"},
        // A block that fills the read exactly may have been cut there: refused as well.
        {"block as long as the read", {"client", std::string(65515, 'x'), "--obd-port=9"},
         "OutOfMemory\n"},
        {"block one byte short of the read", {"client", std::string(65514, 'x'), "--obd-port=9"},
         "localhost 27500 9\n"},
    };
    for (const Case& c : cases) {
        const auto run = test_support::execChild(helper, c.arguments);
        EXPECT_EQ(run.exit_code, 0) << c.name;
        EXPECT_EQ(run.output, c.expected) << c.name;
    }
}

} // namespace
