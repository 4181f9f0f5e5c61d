// Command-line settings: flag lookup, the HOST[:PORT] and port forms, and the defaults.
#include "client/parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/string.hpp"
#include "support/bytes_of.hpp"

namespace {

using namespace client::parameters;
using test_support::bytesOf;
using test_support::bytesOfEach;
// Literal texts: bytesOf would make a temporary string and a dangling slice.
using lib::string::asBytes;

// "host port obd" for a result, or the error's name.
std::string describe(const lib::Result<Parameters>& result) {
    // A failed result is described by its error name alone, so each expected text below is either
    // a host-port-port triple or a name such as InvalidObdPort.
    if (!result) {
        return std::string(lib::errorName(result.error()));
    }
    // The host bytes are copied into a string so the whole description compares as text.
    const auto host = serverHost(*result);
    return std::string(host.begin(), host.end()) + " " + std::to_string(result->server_port) +
           " " + std::to_string(result->obd_listen_port);
}

struct ArgumentCase {
    // Argument 0 is kept because the resolver examines it like any other word, as the last two
    // cases show.
    std::vector<std::string> arguments; // argument 0 included
    std::string expected;
};

TEST(Parameters, ArgumentListsResolveAsFlagsSay) {
    // 253 characters is the longest host accepted; 254 fails with InvalidServerUrl.
    const std::string host253(253, 'h');
    const std::string host254(254, 'h');
    // With no flags the values are localhost, 27500 and 1962. For either flag the last occurrence
    // wins, yet an empty or missing value in any occurrence fails even when another occurrence is
    // valid. Ports must be 1 to 65535 in plain digits: leading zeros pass, but a sign, a space, an
    // empty port, a second colon or an overflowing digit string fail.
    const ArgumentCase cases[] = {
        {{}, "localhost 27500 1962"},
        {{"client"}, "localhost 27500 1962"},
        {{"client", "--server-url", "gamehost"}, "gamehost 27500 1962"},
        {{"client", "--server-url=10.0.0.2:4000"}, "10.0.0.2 4000 1962"},
        {{"client", "--server-url", "a", "--server-url=b"}, "b 27500 1962"},
        {{"client", "--server-url=b", "--server-url", "a"}, "a 27500 1962"},
        {{"client", "--obd-port=5", "--obd-port", "6"}, "localhost 27500 6"},
        {{"client", "--obd-port=", "--obd-port=7"}, "InvalidObdPort"},
        {{"client", "--obd-port=7", "--obd-port="}, "InvalidObdPort"},
        {{"client", "--obd-port", "", "--obd-port=7"}, "InvalidObdPort"},
        {{"client", "--obd-port"}, "InvalidObdPort"},
        // The server address's value is also found as the debug-port flag.
        {{"client", "--server-url", "--obd-port=5"}, "--obd-port=5 27500 5"},
        // A value that is consumed is not examined again as a flag of the same name.
        {{"client", "--server-url", "--server-url"}, "--server-url 27500 1962"},
        {{"client", "--server-url"}, "InvalidServerUrl"},
        {{"client", "--server-url="}, "InvalidServerUrl"},
        {{"client", "--server-url", ""}, "InvalidServerUrl"},
        {{"client", "--server-url=host:65535"}, "host 65535 1962"},
        {{"client", "--server-url=host:00080"}, "host 80 1962"},
        {{"client", "--server-url=host:65536"}, "InvalidServerUrl"},
        {{"client", "--server-url=host:0"}, "InvalidServerUrl"},
        {{"client", "--server-url=host:+80"}, "InvalidServerUrl"},
        {{"client", "--server-url=host: 80"}, "InvalidServerUrl"},
        {{"client", "--server-url=host:"}, "InvalidServerUrl"},
        {{"client", "--server-url=host:80:1"}, "InvalidServerUrl"},
        {{"client", "--server-url=host:99999999999"}, "InvalidServerUrl"},
        {{"client", "--server-url=:5000"}, "InvalidServerUrl"},
        {{"client", "--server-url=" + host253 + ":9"}, host253 + " 9 1962"},
        {{"client", "--server-url=" + host254}, "InvalidServerUrl"},
        {{"client", "--obd-port=99999999999"}, "InvalidObdPort"},
        {{"client", "--obd-port=65536"}, "InvalidObdPort"},
        {{"client", "--obd-port=0"}, "InvalidObdPort"},
        {{"client", "--obd-port=-5"}, "InvalidObdPort"},
        {{"client", "--obd-port=65535"}, "localhost 27500 65535"},
        // Both bad: the server address is checked first.
        {{"client", "--obd-port=x", "--server-url=h:0"}, "InvalidServerUrl"},
        {{"client", "--obd-port=x", "--server-url=h:1"}, "InvalidObdPort"},
        // Not the flag: one dash, no "=", other case; loose words are ignored.
        {{"client", "-obd-port=5", "--obd-port5", "--OBD-PORT=5", "loose", "-x"},
         "localhost 27500 1962"},
        {{"client", "--obd-portx", "9", "--server-urlx=y"}, "localhost 27500 1962"},
        // Argument 0 is examined like the others.
        {{"--obd-port=44"}, "localhost 27500 44"},
        {{"--obd-port", "45"}, "localhost 27500 45"},
    };
    for (const ArgumentCase& c : cases) {
        const auto slices = bytesOfEach(c.arguments);
        std::string label;
        for (const std::string& argument : c.arguments) {
            // Each argument is cut to 40 characters so the 253- and 254-character hosts keep
            // failure labels short.
            label += "[" + argument.substr(0, 40) + "]";
        }
        EXPECT_EQ(describe(resolveFromArgumentList(slices)), c.expected) << label;
    }
}

TEST(Parameters, HostBytesAfterTheLengthAreZero) {
    // A 200-character host first fills much of the fixed buffer. Shrinking it to two characters
    // then shows the old bytes are zeroed rather than left behind.
    const std::vector<std::string> first = {"c", "--server-url=" + std::string(200, 'x')};
    auto parameters = resolveFromArgumentList(bytesOfEach(first));
    ASSERT_TRUE(parameters);
    ASSERT_TRUE(setServerHost(*parameters, asBytes("ab")));
    // The length is stored apart from the buffer, and every byte past it must be zero.
    EXPECT_EQ(parameters->server_host_length, 2);
    for (std::size_t i = 2; i < parameters->server_host.size(); ++i) {
        ASSERT_EQ(parameters->server_host[i], 0) << i;
    }
}

TEST(Parameters, AFailedServerUrlChangesNothing) {
    // parse with no entries gives the defaults. Each rejected address must leave host and both
    // ports exactly as they were.
    auto parameters = parse({});
    ASSERT_TRUE(parameters);
    for (const char* bad : {"newhost:0", ":80", "", "newhost:", "x:1:2"}) {
        const auto result = setServerUrl(*parameters, asBytes(bad));
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), lib::Error::InvalidServerUrl) << bad;
        EXPECT_EQ(describe(*parameters), "localhost 27500 1962") << bad;
    }
}

TEST(Parameters, EntriesApplyInOrderAndUnknownNamesAreIgnored) {
    // Entries apply in order. The later obd_port 11 overrides 10, server_url sets host h and port
    // 2, and the unknown colour entry is skipped.
    const Parameter entries[] = {
        {asBytes("obd_port"), asBytes("10")},
        {asBytes("colour"), asBytes("blue")},
        {asBytes("server_url"), asBytes("h:2")},
        {asBytes("obd_port"), asBytes("11")},
    };
    EXPECT_EQ(describe(parse(entries)), "h 2 11");
    // The error names the first bad entry, obd_port 0, even though the empty server_url is also
    // bad.
    const Parameter bad[] = {{asBytes("obd_port"), asBytes("0")},
                             {asBytes("server_url"), asBytes("")}};
    EXPECT_EQ(describe(parse(bad)), "InvalidObdPort");
}

TEST(Arguments, MissingValueIsItsOwnError) {
    const std::vector<std::string> arguments = {"p", "--name"};
    // A flag with no following word gives MissingFlagValue here, while the parameter resolver
    // reports InvalidObdPort for the same shape.
    const auto result = lib::arguments::lastFlagValue(bytesOfEach(arguments), asBytes("name"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), lib::Error::MissingFlagValue);
    // 7 is the length of "--name=", the offset where the value starts.
    EXPECT_EQ(lib::arguments::longFlagEqualsPrefixLength(asBytes("--name=v"), asBytes("name")),
              7u);
    // Without "=" there is no prefix. An exact flag needs exactly two dashes, so three are
    // rejected.
    EXPECT_FALSE(lib::arguments::longFlagEqualsPrefixLength(asBytes("--name"), asBytes("name")));
    EXPECT_TRUE(lib::arguments::isExactLongFlag(asBytes("--name"), asBytes("name")));
    EXPECT_FALSE(lib::arguments::isExactLongFlag(asBytes("---name"), asBytes("name")));
}

} // namespace
