// Window placement on a monitor.
#include "lib/window.hpp"

#include <algorithm>

namespace lib::window {

namespace {
std::int16_t toCoordinate(std::int64_t value) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(value, -32768, 32767));
}
} // namespace

Position centeredPosition(std::int16_t monitor_x, std::int16_t monitor_y,
                          std::uint16_t monitor_width, std::uint16_t monitor_height,
                          std::uint32_t window_width, std::uint32_t window_height) {
    // Signed, truncating toward zero: a window larger than the monitor starts before it.
    const std::int64_t x =
        monitor_x + (static_cast<std::int64_t>(monitor_width) - window_width) / 2;
    const std::int64_t y =
        monitor_y + (static_cast<std::int64_t>(monitor_height) - window_height) / 2;
    return Position{toCoordinate(x), toCoordinate(y)};
}

} // namespace lib::window
