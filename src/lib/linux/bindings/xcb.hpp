// The libxcb and RandR types and constants the window and input code use, from the
// installed headers.
#pragma once

#include <cstdint>

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace lib::linux::bindings::xcb {

using ::xcb_connection_t;

// The right mouse button: mouse look.
inline constexpr std::uint8_t XCB_BUTTON_INDEX_3 = ::XCB_BUTTON_INDEX_3;

} // namespace lib::linux::bindings::xcb
