// Where a window goes on a monitor.
#pragma once

#include <cstdint>

namespace lib::window {

struct Position {
    std::int16_t x;
    std::int16_t y;
    bool operator==(const Position&) const = default;
};

// Centred on the monitor (shifted past its corner when the window is larger), clamped to
// the signed 16-bit coordinates X uses.
Position centeredPosition(std::int16_t monitor_x, std::int16_t monitor_y,
                          std::uint16_t monitor_width, std::uint16_t monitor_height,
                          std::uint32_t window_width, std::uint32_t window_height);

} // namespace lib::window
