// Window placement and mouse look under WSLg, whose pointer warps cannot be relied on.
#pragma once

#include <cstdint>

#include "lib/window.hpp"

namespace lib::wsl {

// Offset of the window from the monitor's corner under WSLg.
inline constexpr std::int32_t window_origin_inset = 100;
// Its presence, whatever its value, means WSLg.
inline constexpr const char* gui_apps_enabled_variable = "WSL2_GUI_APPS_ENABLED";

bool isWslg(bool gui_apps_enabled_present);
// The monitor's corner moved in by the inset, clamped to signed 16-bit coordinates.
window::Position windowPosition(std::int16_t monitor_x, std::int16_t monitor_y);
bool mouseLookTrustsPointerWarp(bool under_wslg);

} // namespace lib::wsl
