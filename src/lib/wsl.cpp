// Window placement and mouse look under WSLg.
#include "lib/wsl.hpp"

#include <algorithm>

namespace lib::wsl {

bool isWslg(bool gui_apps_enabled_present) { return gui_apps_enabled_present; }

window::Position windowPosition(std::int16_t monitor_x, std::int16_t monitor_y) {
    // X coordinates are 16-bit: a corner near the top of the range stays at its end.
    const auto inset = [](std::int16_t corner) {
        return static_cast<std::int16_t>(std::min<std::int32_t>(corner + window_origin_inset, 32767));
    };
    return window::Position{inset(monitor_x), inset(monitor_y)};
}

bool mouseLookTrustsPointerWarp(bool under_wslg) { return !under_wslg; }

} // namespace lib::wsl
