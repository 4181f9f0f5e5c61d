// Environment lookups, checked in child processes started with made-up environments.
#include "lib/linux/environ.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/exec_child.hpp"

namespace {

using test_support::execChild;
using test_support::toHex;

const std::string helper = std::string(GAME_TEST_HELPER_DIR) + "/environ_helper";

std::string valueLine(const std::string& value) { return "value " + toHex(value) + "\n"; }

struct LookupCase {
    const char* name;
    std::vector<std::string> environment;
    std::vector<std::string> query; // helper arguments after argument 0
    std::string expected;
};

TEST(Environ, LookupsInMadeUpEnvironments) {
    const std::string long_4095(4095, 'v');
    const std::string long_4096(4096, 'v');
    const LookupCase cases[] = {
        {"plain", {"A=1", "NAME=hello", "Z=2"}, {"get", "NAME", "64"}, valueLine("hello")},
        {"first entry", {"NAME=first", "A=1"}, {"get", "NAME", "64"}, valueLine("first")},
        {"absent", {"A=1", "B=2"}, {"get", "NAME", "64"}, "none\n"},
        {"empty environment", {}, {"get", "NAME", "64"}, "none\n"},
        {"empty value is absent", {"NAME="}, {"get", "NAME", "64"}, "none\n"},
        {"empty value then a later one", {"NAME=", "NAME=x"}, {"get", "NAME", "64"},
         valueLine("x")},
        {"first of two wins", {"NAME=one", "NAME=two"}, {"get", "NAME", "64"}, valueLine("one")},
        {"longer name is not a match", {"HOMEDIR=/x"}, {"get", "HOME", "64"}, "none\n"},
        {"longer name passed over", {"HOMEDIR=/x", "HOME=/h"}, {"get", "HOME", "64"},
         valueLine("/h")},
        {"shorter name is not a match", {"HOM=/x"}, {"get", "HOME", "64"}, "none\n"},
        {"case-sensitive", {"HOME=/h"}, {"get", "home", "64"}, "none\n"},
        {"value holds '='", {"K=a=b"}, {"get", "K", "64"}, valueLine("a=b")},
        {"value is never cut", {"NAME=12345"}, {"get", "NAME", "4"}, "none\n"},
        {"value fits exactly", {"NAME=12345"}, {"get", "NAME", "5"}, valueLine("12345")},
        {"C string", {"DISPLAY=:7"}, {"getc", "DISPLAY"}, valueLine(":7")},
        {"C string absent", {"A=1"}, {"getc", "DISPLAY"}, "none\n"},
        {"C string of 4095 bytes", {"BIG=" + long_4095}, {"getc", "BIG"}, valueLine(long_4095)},
        {"C string of 4096 bytes has no room for NUL", {"BIG=" + long_4096}, {"getc", "BIG"},
         "none\n"},
        {"present with a value", {"A=1", "WSL=xy"}, {"present", "WSL"}, "present 2\n"},
        {"present with an empty value", {"WSL="}, {"present", "WSL"}, "present 0\n"},
        {"present: the first entry", {"WSL=", "WSL=x"}, {"present", "WSL"}, "present 0\n"},
        {"presence needs the exact name", {"WSLX=", "WS=1"}, {"present", "WSL"}, "absent\n"},
        {"not present", {"A=1"}, {"present", "WSL"}, "absent\n"},
    };
    for (const LookupCase& c : cases) {
        std::vector<std::string> arguments{helper};
        arguments.insert(arguments.end(), c.query.begin(), c.query.end());
        const auto result = execChild(helper, arguments, c.environment);
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_EQ(result.output, c.expected) << c.name;
    }
}

// Only the first 262144 bytes of the block are searched: a variable that the limit
// cuts is returned cut, one that starts beyond it is not found.
TEST(Environ, OnlyTheFirstBlockIsSearched) {
    std::vector<std::string> environment{"FILL1=" + std::string(100000, 'a'),
                                         "FILL2=" + std::string(100000, 'b')};
    std::size_t used = 0;
    for (const std::string& entry : environment) {
        used += entry.size() + 1;
    }
    const std::size_t cut_start = lib::linux::environ::block_capacity - 100;
    environment.push_back("FILL3=" + std::string(cut_start - used - 7, 'c'));
    environment.push_back("CUT=" + std::string(1000, 'd'));
    environment.push_back("LATE=yes");
    // The CUT entry begins at cut_start; its value at cut_start + 4.
    const std::string cut_value(lib::linux::environ::block_capacity - cut_start - 4, 'd');

    auto result = execChild(helper, {helper, "get", "CUT", "4096"}, environment);
    EXPECT_EQ(result.output, valueLine(cut_value));
    result = execChild(helper, {helper, "get", "LATE", "64"}, environment);
    EXPECT_EQ(result.output, "none\n");
    result = execChild(helper, {helper, "get", "FILL2", "100000"}, environment);
    EXPECT_EQ(result.output, valueLine(std::string(100000, 'b')));
    // Just below the limit the last variable is found whole.
    environment.pop_back();
    environment.back() = "CUT=" + std::string(95, 'd');
    result = execChild(helper, {helper, "get", "CUT", "4096"}, environment);
    EXPECT_EQ(result.output, valueLine(std::string(95, 'd')));
}

// lookupVariable gives getVariable's answer and says when the read limit may have cut or
// hidden the variable: only when the read filled the block.
TEST(Environ, LookupSaysWhenTheLimitMayHaveCutOrHiddenTheVariable) {
    std::vector<std::string> environment{"EARLY=x", "FILL1=" + std::string(100000, 'a'),
                                         "FILL2=" + std::string(100000, 'b')};
    std::size_t used = 0;
    for (const std::string& entry : environment) {
        used += entry.size() + 1;
    }
    const std::size_t cut_start = lib::linux::environ::block_capacity - 100;
    environment.push_back("FILL3=" + std::string(cut_start - used - 7, 'c'));
    environment.push_back("CUT=" + std::string(1000, 'd'));
    environment.push_back("LATE=yes");
    const std::string cut_value(lib::linux::environ::block_capacity - cut_start - 4, 'd');
    const struct {
        const char* name;
        std::string expected;
    } full[] = {
        {"EARLY", valueLine("x") + "whole 1\n"},
        {"CUT", valueLine(cut_value) + "whole 0\n"},
        {"LATE", "none\nwhole 0\n"},
        {"NOWHERE", "none\nwhole 0\n"},
    };
    for (const auto& c : full) {
        EXPECT_EQ(execChild(helper, {helper, "lookup", c.name, "4096"}, environment).output, c.expected) << c.name;
    }
    // A block the read did not fill: an absence is sure.
    const std::vector<std::string> small{"EARLY=x"};
    EXPECT_EQ(execChild(helper, {helper, "lookup", "NOWHERE", "64"}, small).output, "none\nwhole 1\n");
    EXPECT_EQ(execChild(helper, {helper, "lookup", "EARLY", "64"}, small).output, valueLine("x") + "whole 1\n");
}

// An empty value is no value, but lookupVariable tells it from an absent variable; a later
// non-empty entry still wins, as with getVariable.
TEST(Environ, LookupTellsAnEmptyValueFromAnAbsentOne) {
    const struct {
        const char* name;
        std::vector<std::string> environment;
        std::string expected;
    } cases[] = {
        {"empty", {"A=1", "NAME=", "Z=2"}, "none\nwhole 1\nempty\n"},
        {"absent", {"A=1", "NAMES=", "NAM="}, "none\nwhole 1\n"},
        {"empty then set", {"NAME=", "NAME=x"}, valueLine("x") + "whole 1\n"},
        {"too long for the buffer", {"NAME=12345"}, "none\nwhole 1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(execChild(helper, {helper, "lookup", "NAME", "4"}, c.environment).output, c.expected)
            << c.name;
    }
}

// The start-up settings share one buffer: each lookup answers as lookupVariable with room
// for the whole block would (a long value whole, the limit's doubts, an empty value), and
// leaves only its value in the buffer.
TEST(Environ, SettingLookupsShareOneBufferAndAnswerAsLookupVariable) {
    // No one entry may pass the kernel's 128 KiB limit on a single one.
    std::vector<std::string> environment{"EARLY=x", "SECRET=k3y", "EMPTY=",
                                         "LONG=" + std::string(100000, 'l'),
                                         "PAD=" + std::string(60000, 'p')};
    std::size_t used = 0;
    for (const std::string& entry : environment) {
        used += entry.size() + 1;
    }
    const std::size_t cut_start = lib::linux::environ::block_capacity - 100;
    environment.push_back("FILL=" + std::string(cut_start - used - 6, 'c'));
    environment.push_back("CUT=" + std::string(1000, 'd'));
    environment.push_back("LATE=yes");
    const std::string cut_value(lib::linux::environ::block_capacity - cut_start - 4, 'd');
    const std::string capacity = std::to_string(lib::linux::environ::block_capacity);
    const std::vector<std::string> names = {"SECRET", "LONG", "EARLY", "EMPTY", "CUT", "LATE"};
    std::string expected;
    for (const std::string& name : names) {
        expected += execChild(helper, {helper, "lookup", name, capacity}, environment).output;
    }
    EXPECT_EQ(expected, valueLine("k3y") + "whole 1\n" + valueLine(std::string(100000, 'l')) +
                            "whole 1\n" + valueLine("x") + "whole 1\n" +
                            "none\nwhole 0\nempty\n" + valueLine(cut_value) + "whole 0\n" +
                            "none\nwhole 0\n");
    std::vector<std::string> arguments = {helper, "settings"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    EXPECT_EQ(execChild(helper, arguments, environment).output, expected);
    // A small environment, which the read does not fill: an absence is sure.
    EXPECT_EQ(execChild(helper, {helper, "settings", "NOWHERE", "A"}, std::vector<std::string>{"A=1"})
                  .output,
              "none\nwhole 1\n" + valueLine("1") + "whole 1\n");
}

TEST(Environ, ByteHelpers) {
    const std::uint8_t data[] = {'a', 'b', 0, 'c', 0};
    const std::uint8_t ab[] = {'a', 'b'};
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    const std::uint8_t b[] = {'b'};
    using lib::linux::environ::findByte;
    using lib::linux::environ::startsWith;
    EXPECT_TRUE(startsWith(data, ab));
    EXPECT_TRUE(startsWith(data, {}));
    EXPECT_FALSE(startsWith(data, abc));
    EXPECT_FALSE(startsWith(data, b));
    EXPECT_FALSE(startsWith(ab, abc)); // shorter than the prefix
    EXPECT_EQ(findByte(data, 0, 0), 2u);
    EXPECT_EQ(findByte(data, 2, 0), 2u);
    EXPECT_EQ(findByte(data, 3, 0), 4u);
    EXPECT_EQ(findByte(data, 5, 0), std::nullopt);
    EXPECT_EQ(findByte(data, 9, 0), std::nullopt);
    EXPECT_EQ(findByte(data, 0, 'z'), std::nullopt);
}

} // namespace
