// The X connection's pure parts: DISPLAY parsing, the socket path, the monitor choice over
// made-up RandR answers, and raw events turned into the pump's events.
#include "lib/linux/x11/connection.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes_of.hpp"

namespace {

namespace x11c = lib::linux::x11::connection;
using test_support::bytesOf;
using x11c::MonitorRect;

// Converts an optional byte span to an optional string so EXPECT_EQ can compare it with the string
// literals in the tables and print readable failures; an absent span stays absent instead of
// becoming an empty string.
std::optional<std::string> text(std::optional<std::span<std::uint8_t>> bytes) {
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

// Each DISPLAY string goes through parseDisplayNumber, and when digits come back, through
// formatUnixSocketPath. Per the table, the digits are those after the first colon, ending at a dot
// or another colon, so "a:1:2" gives "1". Empty digits, non-digits, a missing colon or 17 digits
// give nothing. Sixteen nines still succeed and seventeen fail, with or without a ".0" after them.
TEST(X11Connection, DisplayNumberAndSocketPath) {
    struct Case {
        std::string display;
        std::optional<std::string> number;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {":0", "0", "/tmp/.X11-unix/X0"},
        {"localhost:10.0", "10", "/tmp/.X11-unix/X10"},
        {"remote:10", "10", "/tmp/.X11-unix/X10"},
        {":7.1", "7", "/tmp/.X11-unix/X7"},
        {"a:1:2", "1", "/tmp/.X11-unix/X1"},
        {"", std::nullopt, std::nullopt},
        {":", std::nullopt, std::nullopt},
        {":abc", std::nullopt, std::nullopt},
        {":.0", std::nullopt, std::nullopt},
        {"host", std::nullopt, std::nullopt},
        {"host:", std::nullopt, std::nullopt},
        {":" + std::string(16, '9'), std::string(16, '9'),
         "/tmp/.X11-unix/X" + std::string(16, '9')},
        {":" + std::string(17, '9'), std::nullopt, std::nullopt},
        {":" + std::string(17, '9') + ".0", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        std::uint8_t digits[x11c::display_number_buffer_size];
        const auto number = x11c::parseDisplayNumber(bytesOf(c.display), digits);
        EXPECT_EQ(text(number), c.number) << c.display;
        if (number) {
            // The returned span must point into the caller's digits buffer, not into the DISPLAY
            // string, so the test compares the data pointer itself and not only the text.
            EXPECT_EQ(number->data(), digits) << c.display;
            std::uint8_t path[x11c::socket_path_buffer_size];
            EXPECT_EQ(text(x11c::formatUnixSocketPath(*number, path)), c.path) << c.display;
        }
    }
    // The path needs 16 bytes plus the digits.
    std::uint8_t small[17];
    // A 17-byte buffer is one byte short of "/tmp/.X11-unix/X" (16 bytes) plus "10", so formatting
    // must fail rather than truncate.
    EXPECT_EQ(text(x11c::formatUnixSocketPath(bytesOf("10"), small)), std::nullopt);
    // Exactly 18 bytes succeeds, so no terminating NUL is written or needed.
    std::uint8_t exact[18];
    EXPECT_EQ(text(x11c::formatUnixSocketPath(bytesOf("10"), exact)), "/tmp/.X11-unix/X10");
    // The index of the first match is returned (2), not the last (4).
    EXPECT_EQ(x11c::findByte(bytesOf("ab:c:"), ':'), 2u);
    EXPECT_EQ(x11c::findByte(bytesOf("abc"), ':'), std::nullopt);
}

TEST(X11Connection, MonitorChoice) {
    const MonitorRect primary{1920, 0, 2560, 1440};
    const MonitorRect small{0, 0, 1920, 1080};
    const MonitorRect large{1920, 0, 2560, 1440};
    const MonitorRect same_area{100, 100, 1440, 2560};
    // Outputs that do not count: disconnected (1), no CRTC, a CRTC without area.
    EXPECT_EQ(x11c::rectOfOutput(0, 0x40, small), small);
    EXPECT_EQ(x11c::rectOfOutput(1, 0x40, small), std::nullopt);
    EXPECT_EQ(x11c::rectOfOutput(2, 0x40, small), std::nullopt);
    EXPECT_EQ(x11c::rectOfOutput(0, 0, small), std::nullopt);
    EXPECT_EQ(x11c::rectOfOutput(0, 0x40, MonitorRect{0, 0, 0, 1080}), std::nullopt);
    EXPECT_EQ(x11c::rectOfOutput(0, 0x40, MonitorRect{0, 0, 1920, 0}), std::nullopt);

    struct LargestCase {
        const char* name;
        std::vector<std::optional<MonitorRect>> outputs;
        std::optional<MonitorRect> expected;
    };
    // largestRect compares width times height and keeps the earlier entry on a tie. large and
    // same_area both cover 2560 x 1440 = 3686400, so whichever comes first wins. Null entries are
    // skipped, and an empty or all-null list gives nothing.
    const LargestCase largest_cases[] = {
        {"largest wins", {small, large}, large},
        {"order does not matter", {large, small}, large},
        {"equal areas: the first", {large, same_area}, large},
        {"equal areas, other order", {same_area, large}, same_area},
        {"outputs that do not count are passed over", {std::nullopt, small, std::nullopt}, small},
        {"none counts", {std::nullopt, std::nullopt}, std::nullopt},
        {"no outputs", {}, std::nullopt},
        // Areas beyond 16 bits: 65535 x 65535 against 65535 x 65534.
        {"32-bit areas",
         {MonitorRect{0, 0, 65535, 65534}, MonitorRect{0, 0, 65535, 65535}},
         MonitorRect{0, 0, 65535, 65535}},
    };
    for (const LargestCase& c : largest_cases) {
        EXPECT_EQ(x11c::largestRect(c.outputs), c.expected) << c.name;
    }
    // The primary monitor wins even when another rectangle is given. Without it the second
    // rectangle is used, and with neither the result is a rectangle at the origin of the given
    // fallback size.
    EXPECT_EQ(x11c::chooseMonitor(primary, small, 800, 600), primary);
    EXPECT_EQ(x11c::chooseMonitor(std::nullopt, small, 800, 600), small);
    EXPECT_EQ(x11c::chooseMonitor(std::nullopt, std::nullopt, 800, 600),
              (MonitorRect{0, 0, 800, 600}));
}

// Builds a connection whose keymap holds one keysym per keycode, indexed from min_keycode, so
// keycode 25 lives at keymap[17]. Entries sit at keycode 9 and at max_keycode 255 to probe both
// bounds.
x11c::Connection keyboard() {
    x11c::Connection connection{};
    connection.min_keycode = 8;
    connection.max_keycode = 255;
    connection.keymap[25 - 8] = 'w';
    connection.keymap[9 - 8] = 0xFF1B;
    connection.keymap[255 - 8] = 0x1234;
    return connection;
}

TEST(X11Connection, KeysymLookup) {
    const x11c::Connection connection = keyboard();
    EXPECT_EQ(x11c::lookupKeysym(connection, 25), 'w');
    EXPECT_EQ(x11c::lookupKeysym(connection, 9), 0xFF1Bu);
    EXPECT_EQ(x11c::lookupKeysym(connection, 255), 0x1234u);
    // Keycode 7 lies below min_keycode and keycode 30 is in range but unset. Both give 0, so 0
    // means either no keysym or out of range.
    EXPECT_EQ(x11c::lookupKeysym(connection, 7), 0u);
    EXPECT_EQ(x11c::lookupKeysym(connection, 30), 0u);
    x11c::Connection narrow = keyboard();
    // The keymap still holds 'w' for keycode 25, so a 0 result shows that the lookup checks
    // max_keycode before indexing.
    narrow.max_keycode = 24;
    EXPECT_EQ(x11c::lookupKeysym(narrow, 25), 0u); // beyond max_keycode
}

TEST(X11Connection, RawEventsBecomePumpEvents) {
    const x11c::Connection connection = keyboard();
    struct Raw {
        std::uint8_t bytes[32];
    };
    // Core X events are 32 bytes, so a zeroed 32-byte buffer reinterpreted as xcb_generic_event_t
    // stands in for what the pump reads. Byte 0 is the response type and byte 1 the detail.
    const auto translate = [&](const Raw& raw, bool& stop) {
        return x11c::translateEvent(connection,
                                    reinterpret_cast<const xcb_generic_event_t&>(raw), stop);
    };
    bool stop = false;

    // The top bit marks an event sent by a client; it is read the same way.
    for (const std::uint8_t code : std::vector<std::uint8_t>{XCB_KEY_PRESS, XCB_KEY_RELEASE,
                                                             XCB_KEY_PRESS | 0x80}) {
        Raw key{};
        key.bytes[0] = code;
        // For key events the detail byte is the keycode, which the translation also looks up in
        // the keymap.
        key.bytes[1] = 25;
        const auto event = translate(key, stop);
        ASSERT_TRUE(event);
        EXPECT_FALSE(stop);
        // Masking with 0x7F drops the sent-by-a-client bit before choosing the expected tag.
        EXPECT_EQ(event->tag, (code & 0x7F) == XCB_KEY_PRESS ? x11c::EventTag::key_press
                                                             : x11c::EventTag::key_release);
        EXPECT_EQ(event->key.keysym, 'w');
        EXPECT_EQ(event->key.keycode, 25);
    }

    Raw button{};
    button.bytes[0] = XCB_BUTTON_RELEASE;
    // For button events the detail byte is the button number.
    button.bytes[1] = 3;
    auto event = translate(button, stop);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tag, x11c::EventTag::button_release);
    EXPECT_EQ(event->button.button, 3);

    xcb_configure_notify_event_t configure{};
    configure.response_type = XCB_CONFIGURE_NOTIFY;
    configure.window = 0x200005;
    configure.width = 1024;
    configure.height = 600;
    Raw raw{};
    std::memcpy(raw.bytes, &configure, sizeof configure);
    event = translate(raw, stop);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tag, x11c::EventTag::configure);
    EXPECT_EQ(event->configure.window, 0x200005u);
    EXPECT_EQ(event->configure.width, 1024);
    EXPECT_EQ(event->configure.height, 600);

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.type = 301;
    message.data.data32[0] = 302;
    std::memcpy(raw.bytes, &message, sizeof message);
    event = translate(raw, stop);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->tag, x11c::EventTag::client_message);
    EXPECT_EQ(event->client_message.message_type, 301u);
    EXPECT_EQ(event->client_message.first_data, 302u);
    // The same message with format 8 yields no event and sets stop, so only format-32 client
    // messages become client_message events here.
    message.format = 8;
    std::memcpy(raw.bytes, &message, sizeof message);
    EXPECT_FALSE(translate(raw, stop));
    EXPECT_TRUE(stop); // the pump ends there this frame

    Raw focus{};
    focus.bytes[0] = XCB_FOCUS_OUT;
    EXPECT_EQ(translate(focus, stop)->tag, x11c::EventTag::focus_out);
    focus.bytes[0] = XCB_FOCUS_IN;
    EXPECT_EQ(translate(focus, stop)->tag, x11c::EventTag::focus_in);

    // Others are skipped and polling goes on: an X error (0), Expose, MotionNotify.
    for (const std::uint8_t code :
         std::vector<std::uint8_t>{0, XCB_EXPOSE, XCB_MOTION_NOTIFY, XCB_MAP_NOTIFY}) {
        // The test never resets stop after the format-8 message, so these expectations require
        // translateEvent to store false as well as true.
        Raw other{};
        other.bytes[0] = code;
        EXPECT_FALSE(translate(other, stop)) << int(code);
        EXPECT_FALSE(stop) << int(code);
    }
}

} // namespace
