// The window's creation and placement, and the mouse-look measurements of the event pump.
#include "lib/linux/window.hpp"

#include <cstring>

#include "lib/debug.hpp"
#include "lib/linux/environ.hpp"
#include "lib/telemetry.hpp"
#include "lib/window.hpp"
#include "lib/wsl.hpp"

namespace lib::linux::window {

namespace {
namespace x11c = x11::connection;

// X11 window sides are 16-bit unsigned, so 65535 is the largest size the server can hold.
constexpr std::uint32_t max_window_side = 65535;

// `text` must be null-terminated; the span excludes the terminator.
std::span<const std::uint8_t> bytesOf(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// Steps 5 to 9 of create, on an open connection.
[[nodiscard]]
Result<x11c::CloseProtocolAtoms> createAndMap(x11c::Connection& connection, std::uint32_t window_id,
                                              lib::window::Position position, const char* title,
                                              std::uint32_t width, std::uint32_t height) {
    // The window is created, hinted, titled and given its close protocol before mapping, so it is
    // mapped last with all its properties already set.
    x11c::createSimpleWindow(connection, window_id, position.x, position.y, width, height);
    lib::telemetry::log("x11 window created");
    if (const Result<void> hints =
            x11c::setNormalHints(connection, window_id, position.x, position.y, width, height);
        !hints) {
        return std::unexpected(hints.error());
    }
    if (const Result<void> named = x11c::setWindowTitle(connection, window_id, stdSpan(title));
        !named) {
        return std::unexpected(named.error());
    }
    lib::telemetry::log("x11 title set");
    // These atoms are what applyEvent later compares client messages against to detect the close
    // request.
    const Result<x11c::CloseProtocolAtoms> atoms = x11c::setCloseProtocol(connection, window_id);
    if (!atoms) {
        return atoms;
    }
    lib::telemetry::log("x11 close protocol set");
    x11c::mapWindow(connection, window_id);
    lib::telemetry::log("x11 window mapped");
    return atoms;
}
} // namespace

std::span<const std::uint8_t> stdSpan(const char* value) { return bytesOf(value); }

Result<void> create(WindowContext& context, const char* title, std::uint32_t width,
                    std::uint32_t height) {
    // A size outside 1 to 65535 is a caller error sent to debug::fail, not a returned error.
    if (width == 0 || height == 0 || width > max_window_side || height > max_window_side) {
        debug::fail("window size outside 1 to 65535");
    }
    x11c::Connection connection{};
    // A failed connect returns before anything has been opened.
    if (const Result<void> connected = x11c::connect(connection); !connected) {
        return connected;
    }
    lib::telemetry::log("x11 connected");
    const x11c::MonitorRect monitor = x11c::primaryMonitorRect(connection);
    // Only whether the variable is present is checked here; its value is not read.
    const bool under_wslg =
        wsl::isWslg(environ::valueLength(bytesOf(wsl::gui_apps_enabled_variable)).has_value());
    // Under WSLg the placement uses only the monitor's origin; elsewhere the window is centred
    // within the monitor rectangle.
    const lib::window::Position position =
        under_wslg ? wsl::windowPosition(monitor.x, monitor.y)
                   : lib::window::centeredPosition(monitor.x, monitor.y, monitor.width,
                                                   monitor.height, width, height);
    // The id is allocated first because every following request names the window by it.
    const std::uint32_t window_id = x11c::allocateWindowId(connection);
    const Result<x11c::CloseProtocolAtoms> atoms =
        createAndMap(connection, window_id, position, title, width, height);
    if (!atoms) {
        // Nothing is left open behind an inactive context: the server drops the window with
        // the connection.
        x11c::close(connection);
        return std::unexpected(atoms.error());
    }
    // Every field is written here, so a reused context carries no state from an earlier window.
    context.connection = connection;
    context.window_id = window_id;
    context.size = size2d::Size2D{width, height};
    context.wm_protocols = atoms->wm_protocols;
    context.wm_delete_window = atoms->wm_delete_window;
    context.last_pointer_x = 0;
    context.last_pointer_y = 0;
    context.mouse_look_active = false;
    context.has_last_pointer = false;
    context.warp_pointer_for_look = wsl::mouseLookTrustsPointerWarp(under_wslg);
    context.active = true;
    context.close_requested = false;
    lib::telemetry::log("window created");
    return {};
}

void destroy(WindowContext& context) {
    // An inactive context returns at once, so destroying twice is harmless.
    if (!context.active) {
        return;
    }
    // The pointer grab is released before the connection closes.
    disableMouseLook(context);
    x11c::close(context.connection);
    context.active = false;
    context.close_requested = false;
}

std::uint32_t windowId(const WindowContext& context) { return context.window_id; }

bindings::xcb::xcb_connection_t* xcbConnection(const WindowContext& context) {
    return x11c::connectionHandle(context.connection);
}

std::int32_t eventDescriptor(const WindowContext& context) {
    // The connection's error state is checked before its descriptor is taken, so a failed
    // connection yields -1 like an inactive one.
    if (!context.active || xcb_connection_has_error(xcbConnection(context)) != 0) {
        return -1;
    }
    return xcb_get_file_descriptor(xcbConnection(context));
}

bool eventsQueued(WindowContext& context) {
    return context.active && x11c::hasQueuedEvent(context.connection);
}

void enableMouseLook(WindowContext& context) {
    // Idempotent: a repeated button press neither grabs again nor recentres the pointer.
    if (context.mouse_look_active) {
        return;
    }
    context.mouse_look_active = true;
    // The old position is forgotten, so the first measurement does not compare against a sample
    // from an earlier look.
    context.has_last_pointer = false;
    x11c::grabPointer(context.connection, context.window_id);
    // Only warping mode moves the pointer; otherwise the first measurement just records where it
    // is.
    if (context.warp_pointer_for_look) {
        centerCursor(context);
    }
}

void disableMouseLook(WindowContext& context) {
    if (!context.mouse_look_active) {
        return;
    }
    context.mouse_look_active = false;
    context.has_last_pointer = false;
    x11c::ungrabPointer(context.connection);
}

// Integer halves: a window 801 pixels wide has its centre at x 400.
WindowCenter windowCenter(const WindowContext& context) {
    return WindowCenter{static_cast<std::int32_t>(context.size.x / 2),
                        static_cast<std::int32_t>(context.size.y / 2)};
}

void centerCursor(WindowContext& context) {
    const WindowCenter center = windowCenter(context);
    // The size comes from X, whose window sides are 16-bit, so the centre fits.
    x11c::warpPointerToClientPosition(context.connection, context.window_id,
                                      static_cast<std::int16_t>(center.x),
                                      static_cast<std::int16_t>(center.y));
}

std::int32_t absoluteValue(std::int32_t value) {
    // Negating INT32_MIN overflows, so that value is refused instead of negated.
    if (value == INT32_MIN) {
        debug::fail("absolute value of the smallest 32-bit integer");
    }
    return value < 0 ? -value : value;
}

// Either axis over the limit drops both. (129, 3) gives (0, 0), while (128, 3) passes unchanged.
LookDelta capLookDelta(std::int32_t dx, std::int32_t dy) {
    if (absoluteValue(dx) > max_look_delta_pixels || absoluteValue(dy) > max_look_delta_pixels) {
        return LookDelta{0, 0};
    }
    return LookDelta{dx, dy};
}

namespace {

// The window's columns (or rows) that lie on the screen, in window coordinates, `end`
// exclusive; the confined pointer can only be there. Empty (first >= end) when the window
// misses the screen on this axis.
struct OnScreenSpan {
    std::int32_t first;
    std::int32_t end;
};

// Example on a 1920-wide screen: origin -100 with side 800 gives {100, 800}; origin 1500 gives {0,
// 420}; origin 2000 gives {0, -80}, which is empty.
OnScreenSpan onScreenSpan(std::int32_t origin, std::uint32_t side, std::uint16_t screen_side) {
    const std::int32_t window_end = origin + static_cast<std::int32_t>(side);
    const std::int32_t first = origin < 0 ? 0 : origin;
    const std::int32_t end = window_end < screen_side ? window_end : screen_side;
    return OnScreenSpan{first - origin, end - origin};
}

std::int32_t spanMiddle(OnScreenSpan span, std::int32_t fallback) {
    // The middle of {100, 800} is 100 + 350 = 450; an empty span yields the fallback.
    return span.first < span.end ? span.first + (span.end - span.first) / 2 : fallback;
}

// Clamps to [first, end - 1]: 500 in {0, 420} becomes 419. An empty span leaves the value
// unchanged.
std::int32_t intoSpan(OnScreenSpan span, std::int32_t value) {
    if (span.first >= span.end) {
        return value;
    }
    return value < span.first ? span.first : (value >= span.end ? span.end - 1 : value);
}

} // namespace

WindowCenter lookAnchor(size2d::Size2D size, const x11c::PointerClientPosition& pointer,
                        std::uint16_t screen_width, std::uint16_t screen_height) {
    // The window's root origin is the pointer's root position minus its window position from the
    // same sample: root_x 600 with x 700 gives -100.
    const std::int32_t origin_x = std::int32_t{pointer.root_x} - pointer.x;
    const std::int32_t origin_y = std::int32_t{pointer.root_y} - pointer.y;
    const WindowCenter center{static_cast<std::int32_t>(size.x / 2),
                              static_cast<std::int32_t>(size.y / 2)};
    return WindowCenter{spanMiddle(onScreenSpan(origin_x, size.x, screen_width), center.x),
                        spanMiddle(onScreenSpan(origin_y, size.y, screen_height), center.y)};
}

WindowCenter warpLanding(WindowCenter target, size2d::Size2D size,
                         const x11c::PointerClientPosition& pointer, std::uint16_t screen_width,
                         std::uint16_t screen_height) {
    const std::int32_t origin_x = std::int32_t{pointer.root_x} - pointer.x;
    const std::int32_t origin_y = std::int32_t{pointer.root_y} - pointer.y;
    return WindowCenter{intoSpan(onScreenSpan(origin_x, size.x, screen_width), target.x),
                        intoSpan(onScreenSpan(origin_y, size.y, screen_height), target.y)};
}

void applyConfigure(WindowContext& context, const x11c::ConfigureEvent& configure) {
    // Events for other windows and zero sizes are ignored, which keeps the size non-zero.
    if (configure.window != context.window_id || configure.width == 0 || configure.height == 0) {
        return;
    }
    context.size = size2d::Size2D{configure.width, configure.height};
}

std::optional<LookDelta> measureMouseLook(WindowContext& context) {
    if (!context.mouse_look_active) {
        return std::nullopt;
    }
    const WindowCenter center = windowCenter(context);
    const std::optional<x11c::PointerClientPosition> pointer =
        x11c::queryPointerClientPosition(context.connection, context.window_id);
    // The query failed: warping mode recentres the pointer, and the next measurement starts
    // afresh. Returning none leaves the zeroed deltas as they are.
    if (!pointer) {
        if (context.warp_pointer_for_look) {
            centerCursor(context);
        }
        context.has_last_pointer = false;
        return std::nullopt;
    }
    if (context.warp_pointer_for_look) {
        // Measured from where the last warp really put the pointer (the server keeps it on the
        // screen): a centre past a screen edge would read a still mouse as movement, or every
        // movement as too large. Before any warp of ours the pointer went to the centre.
        const std::uint16_t screen_width = context.connection.screen_width;
        const std::uint16_t screen_height = context.connection.screen_height;
        // After the first warp, the expected landing point is the anchor stored by the previous
        // call.
        const WindowCenter warped_to =
            context.has_last_pointer
                ? WindowCenter{context.last_pointer_x, context.last_pointer_y}
                : center;
        const WindowCenter landed =
            warpLanding(warped_to, context.size, *pointer, screen_width, screen_height);
        // Example: pointer at 470 after a warp that landed at 450 gives dx 20.
        const LookDelta delta = capLookDelta(pointer->x - landed.x, pointer->y - landed.y);
        // Back to the middle of the window's on-screen part, so that a move in any direction
        // has room before the pointer meets the screen edge.
        const WindowCenter anchor =
            lookAnchor(context.size, *pointer, screen_width, screen_height);
        // By root coordinates: on the screen they fit 16 bits, where the window coordinates of
        // a window more than 32767 px wide may not.
        const auto onRoot = [](std::int32_t origin, std::int32_t value, std::uint16_t side) {
            // Clamped to [0, side - 1], and a zero side gives 0. Origin -100 with anchor 450 gives
            // root 350.
            const std::int32_t root = origin + value;
            const std::int32_t last = side == 0 ? 0 : std::int32_t{side} - 1;
            return static_cast<std::int16_t>(root < 0 ? 0 : (root > last ? last : root));
        };
        // The warp is made relative to the root window, in root coordinates.
        x11c::warpPointerToClientPosition(
            context.connection, context.connection.root_window,
            onRoot(std::int32_t{pointer->root_x} - pointer->x, anchor.x, screen_width),
            onRoot(std::int32_t{pointer->root_y} - pointer->y, anchor.y, screen_height));
        // The anchor, not where the pointer landed, is stored; the next call passes it through
        // warpLanding again.
        context.has_last_pointer = true;
        context.last_pointer_x = anchor.x;
        context.last_pointer_y = anchor.y;
        return delta;
    }
    // Without warping, the first sample after enabling only records a position and yields (0, 0);
    // later samples give the difference between consecutive positions.
    LookDelta delta{0, 0};
    if (context.has_last_pointer) {
        delta =
            capLookDelta(pointer->x - context.last_pointer_x, pointer->y - context.last_pointer_y);
    }
    // The position is recorded even when capLookDelta dropped the movement, so the next frame
    // measures from the pointer's new place.
    context.last_pointer_x = pointer->x;
    context.last_pointer_y = pointer->y;
    context.has_last_pointer = true;
    return delta;
}

} // namespace lib::linux::window
