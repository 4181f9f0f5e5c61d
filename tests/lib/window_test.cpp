// Window placement: centred on the monitor, or in from its corner under WSLg.
#include "lib/window.hpp"

#include <gtest/gtest.h>

#include "lib/wsl.hpp"

namespace {

using lib::window::Position;

// The expected position is the monitor origin plus half of monitor size minus window size. For the
// first case: (1920 + (2560 − 1280)/2, 0 + (1440 − 720)/2) = (2560, 360).
TEST(WindowPlacement, CentredOnTheMonitor) {
    struct Case {
        std::int16_t x, y;
        std::uint16_t width, height;
        std::uint32_t window_width, window_height;
        Position expected;
    };
    const Case cases[] = {
        {1920, 0, 2560, 1440, 1280, 720, {2560, 360}},
        {0, 0, 1920, 1080, 1280, 720, {320, 180}},
        {0, 0, 1920, 1080, 1281, 721, {319, 179}},   // odd remainders truncate
        {0, 0, 1001, 800, 1280, 720, {-139, 40}},    // larger than the monitor: toward zero
        {0, 0, 1000, 700, 1281, 721, {-140, -10}},
        {-1920, -200, 1920, 1080, 1280, 720, {-1600, -20}},
        {0, 0, 1920, 1080, 1920, 1080, {0, 0}},
        // Beyond signed 16-bit coordinates the position is clamped.
        {32000, 32000, 65535, 65535, 1, 1, {32767, 32767}},
        {-32768, -32768, 0, 0, 65535, 65535, {-32768, -32768}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lib::window::centeredPosition(c.x, c.y, c.width, c.height, c.window_width,
                                                c.window_height),
                  c.expected)
            << c.x << "," << c.y << " " << c.width << "x" << c.height;
    }
}

// Under WSLg the window sits 100 pixels in from the monitor corner, each coordinate clamped to
// signed 16-bit. So 1920 + 100 = 2020, −100 + 100 = 0, and 32700 + 100 becomes 32767. Pointer-warp
// trust is the flag's negation.
TEST(WindowPlacement, Wslg) {
    EXPECT_EQ(lib::wsl::windowPosition(0, 0), (Position{100, 100}));
    EXPECT_EQ(lib::wsl::windowPosition(1920, -100), (Position{2020, 0}));
    EXPECT_EQ(lib::wsl::windowPosition(32700, 32667), (Position{32767, 32767}));
    EXPECT_TRUE(lib::wsl::isWslg(true));
    EXPECT_FALSE(lib::wsl::isWslg(false));
    EXPECT_FALSE(lib::wsl::mouseLookTrustsPointerWarp(true));
    EXPECT_TRUE(lib::wsl::mouseLookTrustsPointerWarp(false));
}

} // namespace
