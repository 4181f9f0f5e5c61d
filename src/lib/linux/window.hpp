// The application's one X11 window: creation and placement, the renderer's view of it, and
// the per-frame event pump and mouse look that write the frame's input record.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"
#include "lib/linux/bindings/xcb.hpp"
#include "lib/linux/x11/connection.hpp"
#include "lib/linux/x11/keysym.hpp"
#include "lib/size2d.hpp"

namespace lib::linux::window {

struct WindowContext {
    x11::connection::Connection connection;
    std::uint32_t window_id;
    // Starts at the requested size, then follows the window's configure events.
    size2d::Size2D size;
    std::uint32_t wm_protocols;
    std::uint32_t wm_delete_window;
    std::int32_t last_pointer_x; // last pointer position seen by mouse look
    std::int32_t last_pointer_y;
    bool mouse_look_active;
    bool has_last_pointer;
    // Mouse look measures from the centre and warps back (false under WSLg).
    bool warp_pointer_for_look;
    bool active; // holds a live connection and window
    // The window manager's close request: kept apart from the Escape key's state, which a
    // release clears, so that nothing but shut-down undoes it.
    bool close_requested;
};

// A delta larger than this in either axis is dropped.
inline constexpr std::int32_t max_look_delta_pixels = 128;

struct WindowCenter {
    std::int32_t x;
    std::int32_t y;
};

struct LookDelta {
    std::int32_t x;
    std::int32_t y;
};

// The runtime's input record (its key flags, quit request and mouse deltas). The window
// layer sits below the runtime, so it names the fields it writes instead of its header.
template <typename T>
concept InputRecord = requires(T& input) {
    input.mouse_delta_x = std::int32_t{0};
    input.mouse_delta_y = std::int32_t{0};
    input.move_forward = true;
    input.move_back = true;
    input.move_left = true;
    input.move_right = true;
    input.jump = true;
    input.quit_requested = true;
};

// Connects, places the window on the chosen monitor, labels it and maps it. Active only
// after full success. DisplayUnavailable, DisplayOpenFailed or ProtocolError.
[[nodiscard]]
Result<void> create(WindowContext& context, const char* title, std::uint32_t width,
                    std::uint32_t height);
// Leaves mouse look and closes the connection (the server removes the window with it);
// nothing for an inactive context.
void destroy(WindowContext& context);
std::uint32_t windowId(const WindowContext& context);
bindings::xcb::xcb_connection_t* xcbConnection(const WindowContext& context);
// The X connection's socket, to wait on for events; -1 for an inactive context or a
// connection that has failed.
std::int32_t eventDescriptor(const WindowContext& context);
// True when events wait that the socket no longer shows: libxcb read them during a reply
// wait after the last pump. A wait on eventDescriptor must not start then. False for an
// inactive context.
bool eventsQueued(WindowContext& context);
std::span<const std::uint8_t> stdSpan(const char* value);

void enableMouseLook(WindowContext& context);
void disableMouseLook(WindowContext& context);
void centerCursor(WindowContext& context);
WindowCenter windowCenter(const WindowContext& context);
std::int32_t absoluteValue(std::int32_t value);
// (dx, dy), or (0, 0) when either is beyond max_look_delta_pixels.
LookDelta capLookDelta(std::int32_t dx, std::int32_t dy);
// Where warping mode puts the pointer: the middle of the part of the window that lies on the
// screen (the window centre while the window is wholly on it), so that a move in any direction
// has room before the screen edge stops the pointer. `pointer` places the window on the root
// window.
WindowCenter lookAnchor(size2d::Size2D size, const x11::connection::PointerClientPosition& pointer,
                        std::uint16_t screen_width, std::uint16_t screen_height);
// Where a warp to `target` lands: the server keeps the pointer on the screen, so a target past
// an edge lands on the window's last on-screen column or row.
WindowCenter warpLanding(WindowCenter target, size2d::Size2D size,
                         const x11::connection::PointerClientPosition& pointer,
                         std::uint16_t screen_width, std::uint16_t screen_height);
// A configure of this window with a non-zero size becomes its size.
void applyConfigure(WindowContext& context, const x11::connection::ConfigureEvent& configure);
// The frame's look delta, or none when the deltas stay as they are (look off, or no
// pointer position).
std::optional<LookDelta> measureMouseLook(WindowContext& context);

template <InputRecord Input>
void setKeyState(Input& input, std::uint32_t key_symbol, bool pressed) {
    namespace keysym = x11::keysym;
    switch (key_symbol) {
    case keysym::xk_w: input.move_forward = pressed; break;
    case keysym::xk_s: input.move_back = pressed; break;
    case keysym::xk_a: input.move_left = pressed; break;
    case keysym::xk_d: input.move_right = pressed; break;
    case keysym::xk_space: input.jump = pressed; break;
    case keysym::xk_escape: input.quit_requested = pressed; break;
    default: break;
    }
}

// The movement keys and jump; the quit request and mouse deltas stay.
template <InputRecord Input>
void clearMovement(Input& input) {
    input.move_forward = false;
    input.move_back = false;
    input.move_left = false;
    input.move_right = false;
    input.jump = false;
}

template <InputRecord Input>
void applyEvent(WindowContext& context, Input& input, const x11::connection::Event& event) {
    using x11::connection::EventTag;
    switch (event.tag) {
    case EventTag::key_press: setKeyState(input, event.key.keysym, true); break;
    case EventTag::key_release: setKeyState(input, event.key.keysym, false); break;
    case EventTag::button_press:
        if (event.button.button == bindings::xcb::XCB_BUTTON_INDEX_3) {
            enableMouseLook(context);
        }
        break;
    case EventTag::button_release:
        if (event.button.button == bindings::xcb::XCB_BUTTON_INDEX_3) {
            disableMouseLook(context);
        }
        break;
    case EventTag::configure: applyConfigure(context, event.configure); break;
    case EventTag::client_message:
        if (event.client_message.message_type == context.wm_protocols &&
            event.client_message.first_data == context.wm_delete_window) {
            context.close_requested = true;
        }
        break;
    case EventTag::focus_out:
        disableMouseLook(context);
        clearMovement(input);
        break;
    case EventTag::focus_in: break;
    }
}

// Drains the queued events into `input`; never waits.
template <InputRecord Input>
void pumpEvents(WindowContext& context, Input& input) {
    if (!context.active) {
        return;
    }
    while (const std::optional<x11::connection::Event> event =
               x11::connection::pollEvent(context.connection)) {
        applyEvent(context, input, *event);
    }
    if (context.close_requested) {
        input.quit_requested = true;
    }
}

// Called once per frame after the deltas were set to 0: writes this frame's look movement.
template <InputRecord Input>
void consumeMouseLook(WindowContext& context, Input& input) {
    if (const std::optional<LookDelta> delta = measureMouseLook(context)) {
        input.mouse_delta_x = delta->x;
        input.mouse_delta_y = delta->y;
    }
}

} // namespace lib::linux::window
