// The X server connection: opened on our own Unix socket with our own cookie lookup and
// handed to libxcb, plus the small X requests the window and the event pump share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"
#include "lib/linux/bindings/xcb.hpp"

namespace lib::linux::x11::connection {

using bindings::xcb::xcb_connection_t;

struct Connection {
    xcb_connection_t* handle;
    std::uint32_t root_window;
    std::uint32_t root_visual;
    // keymap[i] is the first keysym of keycode min_keycode + i; 0 where none.
    std::array<std::uint32_t, 256> keymap;
    std::uint32_t blank_cursor;        // 0 when none exists
    std::uint32_t blank_cursor_pixmap; // kept until the cursor is destroyed; 0 when none
    std::uint16_t screen_width;
    std::uint16_t screen_height;
    std::uint8_t root_depth;
    std::uint8_t min_keycode;
    std::uint8_t max_keycode;
    std::uint8_t keysyms_per_keycode;
    // An event taken from libxcb's queue to learn that one was there; pollEvent gives it
    // first. Null when none is held.
    xcb_generic_event_t* held_event;
};

// Buffers of connect (on its stack).
inline constexpr std::size_t display_buffer_size = 128;
inline constexpr std::size_t display_number_buffer_size = 16;
inline constexpr std::size_t socket_path_buffer_size = 128;
inline constexpr std::size_t authority_path_buffer_size = 260;
inline constexpr std::size_t cookie_name_buffer_size = 64;
inline constexpr std::size_t cookie_data_buffer_size = 256;
// An atom name must be shorter than this.
inline constexpr std::size_t atom_name_buffer_size = 64;

// Events selected on the window: key press and release, button press and release,
// structure notify, focus change.
inline constexpr std::uint32_t event_mask = 0x0022000F;
// Button press and release: what the pointer grab reports.
inline constexpr std::uint16_t grab_event_mask = 12;
inline constexpr std::uint32_t size_hint_us_position = 1;
inline constexpr std::uint32_t size_hint_p_size = 8;

// A monitor in root-window coordinates.
struct MonitorRect {
    std::int16_t x;
    std::int16_t y;
    std::uint16_t width;
    std::uint16_t height;
    bool operator==(const MonitorRect&) const = default;
};

struct KeyEvent {
    std::uint32_t keysym;
    std::uint8_t keycode;
};
struct ButtonEvent {
    std::uint8_t button;
};
struct ConfigureEvent {
    std::uint32_t window;
    std::uint16_t width;
    std::uint16_t height;
};
struct ClientMessageEvent {
    std::uint32_t message_type;
    std::uint32_t first_data;
};

enum class EventTag : std::uint8_t {
    key_press = 0,
    key_release = 1,
    button_press = 2,
    button_release = 3,
    configure = 4,
    client_message = 5,
    focus_in = 6,
    focus_out = 7,
};

// The payload that goes with `tag`; focus events carry none.
struct Event {
    EventTag tag;
    union {
        KeyEvent key;
        ButtonEvent button;
        ConfigureEvent configure;
        ClientMessageEvent client_message;
    };
};

struct PointerClientPosition {
    std::int16_t x;
    std::int16_t y;
    // The same point on the root window: with x and y it places the window on the screen.
    std::int16_t root_x;
    std::int16_t root_y;
};

struct CloseProtocolAtoms {
    std::uint32_t wm_protocols;
    std::uint32_t wm_delete_window;
};

// Connection: DISPLAY -> display number -> the server's Unix socket -> cookie -> libxcb.
// DisplayUnavailable, DisplayOpenFailed or ProtocolError, each logged where it arises.
[[nodiscard]]
Result<void> connect(Connection& connection);
// Frees the blank cursor and any held event, and disconnects (which also closes the socket).
void close(Connection& connection);
void createBlankCursor(Connection& connection);
void destroyBlankCursor(Connection& connection);
// The first keysym of every keycode; ProtocolError on a missing, short or empty reply.
[[nodiscard]]
Result<void> loadKeyboardMapping(Connection& connection);
[[nodiscard]]
Result<std::uint32_t> internAtom(Connection& connection, std::span<const std::uint8_t> name,
                                 bool only_if_exists);
// Logs `message`; always ProtocolError.
Error failWithMessage(std::span<const std::uint8_t> message);
xcb_connection_t* connectionHandle(const Connection& connection);

// The digits after the first ":" of DISPLAY, copied into `buffer` (at most 16).
std::optional<std::span<std::uint8_t>> parseDisplayNumber(std::span<const std::uint8_t> display,
                                                          std::span<std::uint8_t> buffer);
// "/tmp/.X11-unix/X" + digits, no terminating zero.
std::optional<std::span<std::uint8_t>>
formatUnixSocketPath(std::span<const std::uint8_t> display_number, std::span<std::uint8_t> buffer);
std::optional<std::size_t> findByte(std::span<const std::uint8_t> data, std::uint8_t byte);

// Events: the next recognised event already queued, never waiting.
std::optional<Event> pollEvent(Connection& connection);
// Whether libxcb already holds an event it read from the socket (during a reply wait,
// say): such an event leaves nothing on the socket, so a wait on the socket alone would
// not see it. Reads nothing from the socket; the event stays for pollEvent.
bool hasQueuedEvent(Connection& connection);
// The event a raw libxcb event stands for; none for the events the pump does not read.
// A ClientMessage of a format other than 32 is reported through `stop`.
std::optional<Event> translateEvent(const Connection& connection,
                                    const xcb_generic_event_t& raw, bool& stop);
std::uint32_t lookupKeysym(const Connection& connection, std::uint8_t keycode);
void grabPointer(Connection& connection, std::uint32_t window_id);
void ungrabPointer(Connection& connection);
void warpPointerToClientPosition(Connection& connection, std::uint32_t window_id, std::int16_t x,
                                 std::int16_t y);
std::optional<PointerClientPosition> queryPointerClientPosition(Connection& connection,
                                                                std::uint32_t window_id);

// Monitor choice: the RandR primary output, else the largest connected output with a CRTC,
// else the whole screen. Without the RandR extension, the whole screen, and each output
// query below gives nothing without sending a request.
MonitorRect primaryMonitorRect(Connection& connection);
std::optional<MonitorRect> primaryOutputRect(Connection& connection);
std::optional<MonitorRect> largestOutputRect(Connection& connection);
std::optional<MonitorRect> outputRect(Connection& connection, std::uint32_t output);
// Pure parts of the choice, over the answers the server gave.
// An output counts when it is connected (state 0), drives a CRTC and the CRTC has an area.
std::optional<MonitorRect> rectOfOutput(std::uint8_t connection_state, std::uint32_t crtc,
                                        const MonitorRect& crtc_rect);
// `candidate` when its area is strictly larger than the kept one's (so of equal areas the
// first seen stays), else `kept`.
std::optional<MonitorRect> keepLarger(std::optional<MonitorRect> kept,
                                      std::optional<MonitorRect> candidate);
// The first of the largest areas; none when no entry holds a rectangle.
std::optional<MonitorRect> largestRect(std::span<const std::optional<MonitorRect>> rects);
MonitorRect chooseMonitor(std::optional<MonitorRect> primary, std::optional<MonitorRect> largest,
                          std::uint16_t screen_width, std::uint16_t screen_height);

// Window requests (sent without waiting for replies).
std::uint32_t allocateWindowId(Connection& connection);
void createSimpleWindow(Connection& connection, std::uint32_t window_id, std::int16_t x,
                        std::int16_t y, std::uint32_t width, std::uint32_t height);
[[nodiscard]]
Result<void> setNormalHints(Connection& connection, std::uint32_t window_id, std::int32_t x,
                            std::int32_t y, std::uint32_t width, std::uint32_t height);
[[nodiscard]]
Result<void> setWindowTitle(Connection& connection, std::uint32_t window_id,
                            std::span<const std::uint8_t> title);
[[nodiscard]]
Result<void> changeStringProperty(Connection& connection, std::uint32_t window_id,
                                  std::uint32_t property, std::uint32_t property_type,
                                  std::span<const std::uint8_t> value);
[[nodiscard]]
Result<CloseProtocolAtoms> setCloseProtocol(Connection& connection, std::uint32_t window_id);
void mapWindow(Connection& connection, std::uint32_t window_id);

} // namespace lib::linux::x11::connection
