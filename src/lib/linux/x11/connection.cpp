// The X server connection and the X requests of the window and the event pump. Only atom
// interning, the keyboard mapping, the RandR queries and the pointer query wait for a
// reply; every reply libxcb hands over is released with free.
#include "lib/linux/x11/connection.hpp"

#include <cstdlib>
#include <cstring>

#include "lib/linux/bindings/socket.hpp"
#include "lib/linux/environ.hpp"
#include "lib/linux/x11/auth.hpp"
#include "lib/telemetry.hpp"

// The cookie buffers take the longest name and data that the authority reader accepts.
static_assert(lib::linux::x11::connection::cookie_name_buffer_size ==
              lib::linux::x11::auth::max_name_length);
static_assert(lib::linux::x11::connection::cookie_data_buffer_size ==
              lib::linux::x11::auth::max_data_length);

namespace lib::linux::x11::connection {

namespace {

// The variable name as bytes with no zero, looked up by its length.
constexpr std::uint8_t display_name[] = {'D', 'I', 'S', 'P', 'L', 'A', 'Y'};
// These 16 bytes have the display number appended with no zero, so ":1" gives the 17-byte path
// "/tmp/.X11-unix/X1".
constexpr std::uint8_t socket_path_prefix[] = {'/', 't', 'm', 'p', '/', '.', 'X', '1',
                                               '1', '-', 'u', 'n', 'i', 'x', '/', 'X'};
// WM_NORMAL_HINTS is written as this many 32-bit values. setNormalHints fills only the first five
// and leaves the rest zero.
constexpr std::size_t normal_hints_values = 18;

// The span stops before the terminating zero.
std::span<const std::uint8_t> bytesOf(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

// Internal failure messages go through failWithMessage: they are logged and reported as
// ProtocolError.
Error fail(const char* message) { return failWithMessage(bytesOf(message)); }

// Whether the server has RandR: libxcb shuts the connection down when a request of an
// absent extension is sent. The answer is libxcb's own (not freed).
bool hasRandr(Connection& connection) {
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection.handle, &xcb_randr_id);
    return extension != nullptr && extension->present != 0;
}

[[nodiscard]]
Result<std::uint32_t> internNamed(Connection& connection, const char* name, bool only_if_exists) {
    return internAtom(connection, bytesOf(name), only_if_exists);
}

} // namespace

Error failWithMessage(std::span<const std::uint8_t> message) {
    // The message is logged first. Every such failure then returns the same error code, so callers
    // cannot tell them apart by the error alone.
    lib::telemetry::log(message);
    return Error::ProtocolError;
}

xcb_connection_t* connectionHandle(const Connection& connection) { return connection.handle; }

std::optional<std::size_t> findByte(std::span<const std::uint8_t> data, std::uint8_t byte) {
    // The index of the first matching byte, searched from the start.
    return environ::findByte(data, 0, byte);
}

// Takes the digits right after the first colon and stops at the first non-digit: ":1.0" gives "1",
// and "host:12" gives "12". The part before the colon is not used, so connect always goes to a
// local socket.
std::optional<std::span<std::uint8_t>> parseDisplayNumber(std::span<const std::uint8_t> display,
                                                          std::span<std::uint8_t> buffer) {
    const std::optional<std::size_t> colon = findByte(display, ':');
    // A colon at the very end, as in "host:", leaves nothing to parse.
    if (!colon || *colon + 1 >= display.size()) {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (std::size_t i = *colon + 1; i < display.size(); ++i) {
        const std::uint8_t byte = display[i];
        if (byte < '0' || byte > '9') {
            break;
        }
        // Too many digits for either limit is a failure, not a cut-short number.
        if (count == buffer.size() || count == display_number_buffer_size) {
            return std::nullopt;
        }
        buffer[count++] = byte;
    }
    // A non-digit right after the colon, as in ":x", yields no number.
    if (count == 0) {
        return std::nullopt;
    }
    return buffer.first(count);
}

std::optional<std::span<std::uint8_t>>
formatUnixSocketPath(std::span<const std::uint8_t> display_number, std::span<std::uint8_t> buffer) {
    const std::size_t length = sizeof socket_path_prefix + display_number.size();
    if (buffer.size() < length) {
        return std::nullopt;
    }
    std::memcpy(buffer.data(), socket_path_prefix, sizeof socket_path_prefix);
    // The empty check keeps memcpy from being called with a possibly null pointer. connect never
    // passes an empty number, since parseDisplayNumber rejects one.
    if (!display_number.empty()) {
        std::memcpy(buffer.data() + sizeof socket_path_prefix, display_number.data(),
                    display_number.size());
    }
    return buffer.first(length);
}

// Order of steps: DISPLAY, its number, the socket path, the socket, the cookie, then libxcb. The
// one parsed number serves both the path and the cookie lookup.
Result<void> connect(Connection& connection) {
    // Checked on its own first, so a missing variable gets its own log line before the value is
    // copied into display_storage.
    if (!environ::getenvC("DISPLAY")) {
        lib::telemetry::log("DISPLAY environment variable is not set");
        return std::unexpected(Error::DisplayUnavailable);
    }
    std::uint8_t display_storage[display_buffer_size];
    const auto display = environ::getVariable(display_name, display_storage);
    if (!display) {
        return std::unexpected(Error::DisplayUnavailable);
    }
    std::uint8_t number_storage[display_number_buffer_size];
    const auto number = parseDisplayNumber(*display, number_storage);
    if (!number) {
        lib::telemetry::log("display number missing from DISPLAY");
        return std::unexpected(Error::DisplayUnavailable);
    }
    std::uint8_t path_storage[socket_path_buffer_size];
    const auto path = formatUnixSocketPath(*number, path_storage);
    if (!path) {
        lib::telemetry::log("could not build X11 socket path");
        return std::unexpected(Error::DisplayUnavailable);
    }
    const std::int32_t fd = bindings::socket::connectUnix(*path);
    if (fd < 0) {
        lib::telemetry::log("could not connect to X11 socket");
        return std::unexpected(Error::DisplayOpenFailed);
    }

    std::uint8_t authority_path[authority_path_buffer_size];
    std::uint8_t cookie_name[cookie_name_buffer_size];
    std::uint8_t cookie_data[cookie_data_buffer_size];
    // A missing cookie is not an error; the connection is then attempted with no authorization.
    const std::optional<auth::Cookie> cookie =
        auth::findCookie(*number, authority_path, cookie_name, cookie_data);
    xcb_auth_info_t authority{};
    if (cookie) {
        // The lengths fit in int because the static asserts tie the buffers to the reader's limits
        // of 64 and 256 bytes.
        authority.namelen = static_cast<int>(cookie->name.size());
        authority.name = reinterpret_cast<char*>(cookie_name);
        authority.datalen = static_cast<int>(cookie->data.size());
        authority.data = reinterpret_cast<char*>(cookie_data);
    }
    // From here libxcb owns the socket.
    xcb_connection_t* handle = xcb_connect_to_fd(fd, cookie ? &authority : nullptr);
    // libxcb returns a connection object even on failure. It is disconnected so its memory and the
    // socket are released.
    if (xcb_connection_has_error(handle) != 0) {
        lib::telemetry::log("xcb connection failed");
        xcb_disconnect(handle);
        return std::unexpected(Error::DisplayOpenFailed);
    }
    const xcb_setup_t* setup = xcb_get_setup(handle);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    // Only the first screen is used.
    if (screens.data == nullptr || screens.rem < 1) {
        lib::telemetry::log("xcb screen unavailable");
        xcb_disconnect(handle);
        return std::unexpected(Error::DisplayOpenFailed);
    }
    const xcb_screen_t& screen = *screens.data;
    // The connection is filled in only once the server and its first screen have been checked.
    connection.handle = handle;
    connection.root_window = screen.root;
    connection.root_visual = screen.root_visual;
    connection.root_depth = screen.root_depth;
    connection.screen_width = screen.width_in_pixels;
    connection.screen_height = screen.height_in_pixels;
    connection.min_keycode = setup->min_keycode;
    connection.max_keycode = setup->max_keycode;
    // Placeholder values until loadKeyboardMapping overwrites them from the server's answer.
    connection.keysyms_per_keycode = 1;
    connection.keymap.fill(0);
    // Zero here makes createBlankCursor build a new cursor; a nonzero value would make it return
    // early.
    connection.blank_cursor = 0;
    connection.blank_cursor_pixmap = 0;
    // On failure the handle is disconnected and the mapping error is returned as it is.
    if (const Result<void> mapping = loadKeyboardMapping(connection); !mapping) {
        xcb_disconnect(handle);
        return mapping;
    }
    // Made here so the cursor exists before grabPointer hands it to the server.
    createBlankCursor(connection);
    return {};
}

void close(Connection& connection) {
    // The cursor is freed while the handle still works, before the disconnect.
    destroyBlankCursor(connection);
    // Frees an event that hasQueuedEvent held but pollEvent never took.
    std::free(connection.held_event);
    connection.held_event = nullptr;
    xcb_disconnect(connection.handle);
    connection.handle = nullptr;
}

Result<void> loadKeyboardMapping(Connection& connection) {
    // The request carries the count in one byte, so no more than 255 keycodes can be asked for.
    // The usual range 8..255 gives 248.
    if (connection.max_keycode < connection.min_keycode ||
        connection.max_keycode - connection.min_keycode + 1 > 255) {
        lib::telemetry::logf<"invalid X keycode range {d} to {d}">(connection.min_keycode,
                                                                   connection.max_keycode);
        return std::unexpected(Error::ProtocolError);
    }
    const std::uint32_t count = connection.max_keycode - connection.min_keycode + 1u;
    const xcb_get_keyboard_mapping_cookie_t request = xcb_get_keyboard_mapping(
        connection.handle, connection.min_keycode, static_cast<std::uint8_t>(count));
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(connection.handle, request, nullptr);
    if (reply == nullptr) {
        return std::unexpected(fail("keyboard mapping reply missing"));
    }
    connection.keysyms_per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    const int listed = xcb_get_keyboard_mapping_keysyms_length(reply);
    // A list shorter than count keycodes' worth, or no keysyms per keycode, is no list.
    if (keysyms == nullptr || reply->keysyms_per_keycode == 0 || listed < 0 ||
        static_cast<std::uint32_t>(listed) < count * reply->keysyms_per_keycode) {
        std::free(reply);
        return std::unexpected(fail("keyboard mapping keysyms missing"));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Only the first keysym of each keycode is kept. With 4 keysyms per keycode, keycode min+2
        // reads keysyms[8].
        connection.keymap[i] = keysyms[i * reply->keysyms_per_keycode];
    }
    std::free(reply);
    return {};
}

void createBlankCursor(Connection& connection) {
    // A second call keeps the existing cursor.
    if (connection.blank_cursor != 0) {
        return;
    }
    xcb_connection_t* handle = connection.handle;
    const std::uint32_t source = xcb_generate_id(handle);
    const std::uint32_t mask = xcb_generate_id(handle);
    // Two 1x1 pixmaps of depth 1: one for the cursor image and one for its mask.
    xcb_create_pixmap(handle, 1, source, connection.root_window, 1, 1);
    xcb_create_pixmap(handle, 1, mask, connection.root_window, 1, 1);
    for (const std::uint32_t pixmap : {source, mask}) {
        const std::uint32_t gc = xcb_generate_id(handle);
        // Each pixmap is filled with 0; an all-zero mask makes every cursor pixel transparent.
        const std::uint32_t foreground = 0;
        xcb_create_gc(handle, gc, pixmap, XCB_GC_FOREGROUND, &foreground);
        const xcb_rectangle_t whole{0, 0, 1, 1};
        xcb_poly_fill_rectangle(handle, pixmap, gc, 1, &whole);
        // The graphics context is needed only for the fill and is freed right after it.
        xcb_free_gc(handle, gc);
    }
    const std::uint32_t cursor = xcb_generate_id(handle);
    // The hot spot and both colours are 0. The colours never show, because the mask hides every
    // pixel.
    xcb_create_cursor(handle, cursor, source, mask, 0, 0, 0, 0, 0, 0, 0, 0);
    xcb_flush(handle);
    // Under the X protocol the mask pixmap may be freed once the cursor is created. The source
    // pixmap is kept, and destroyBlankCursor frees it.
    xcb_free_pixmap(handle, mask);
    connection.blank_cursor = cursor;
    connection.blank_cursor_pixmap = source;
}

void destroyBlankCursor(Connection& connection) {
    // Each field is reset to 0 after freeing, so a second call sends nothing.
    if (connection.blank_cursor != 0) {
        xcb_free_cursor(connection.handle, connection.blank_cursor);
        connection.blank_cursor = 0;
    }
    if (connection.blank_cursor_pixmap != 0) {
        xcb_free_pixmap(connection.handle, connection.blank_cursor_pixmap);
        connection.blank_cursor_pixmap = 0;
    }
}

Result<std::uint32_t> internAtom(Connection& connection, std::span<const std::uint8_t> name,
                                 bool only_if_exists) {
    // The name plus its zero must fit the local text buffer.
    if (name.size() >= atom_name_buffer_size) {
        return std::unexpected(Error::ProtocolError);
    }
    char text[atom_name_buffer_size + 1];
    if (!name.empty()) {
        std::memcpy(text, name.data(), name.size());
    }
    text[name.size()] = 0;
    // With only_if_exists, the server creates no atom for an unknown name and answers 0. That 0 is
    // returned as it is.
    const xcb_intern_atom_cookie_t request = xcb_intern_atom(
        connection.handle, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), text);
    // Waits for the server's reply: one round trip per call.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection.handle, request, nullptr);
    if (reply == nullptr) {
        return std::unexpected(fail("atom lookup reply missing"));
    }
    const std::uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// --- events ---

std::uint32_t lookupKeysym(const Connection& connection, std::uint8_t keycode) {
    // Keycodes outside the server's range map to 0.
    if (keycode < connection.min_keycode || keycode > connection.max_keycode) {
        return 0;
    }
    // keymap is indexed from min_keycode, so keycode 38 with min 8 reads keymap[30].
    return connection.keymap[keycode - connection.min_keycode];
}

std::optional<Event> translateEvent(const Connection& connection, const xcb_generic_event_t& raw,
                                    bool& stop) {
    // Reset on every call; only a client message that is not in 32-bit format sets it.
    stop = false;
    Event event{};
    // The high bit marks events sent by other clients; masking it treats them like server events.
    switch (raw.response_type & 0x7F) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(raw);
        event.tag = (raw.response_type & 0x7F) == XCB_KEY_PRESS ? EventTag::key_press
                                                                : EventTag::key_release;
        // Both the keysym and the raw keycode are kept.
        event.key = KeyEvent{lookupKeysym(connection, key.detail), key.detail};
        return event;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        const auto& button = reinterpret_cast<const xcb_button_press_event_t&>(raw);
        event.tag = (raw.response_type & 0x7F) == XCB_BUTTON_PRESS ? EventTag::button_press
                                                                   : EventTag::button_release;
        event.button = ButtonEvent{button.detail};
        return event;
    }
    case XCB_FOCUS_IN: event.tag = EventTag::focus_in; return event;
    case XCB_FOCUS_OUT: event.tag = EventTag::focus_out; return event;
    case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(raw);
        event.tag = EventTag::configure;
        event.configure = ConfigureEvent{configure.window, configure.width, configure.height};
        return event;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(raw);
        // A client message not in 32-bit format returns no event and sets stop. That makes
        // pollEvent stop reading for this call.
        if (message.format != 32) {
            stop = true;
            return std::nullopt;
        }
        event.tag = EventTag::client_message;
        // Only the message type and the first data word are kept, enough to compare with the atoms
        // from setCloseProtocol.
        event.client_message = ClientMessageEvent{message.type, message.data.data32[0]};
        return event;
    }
    // Every other event type, errors included, is dropped without stopping the poll.
    default: return std::nullopt;
    }
}

std::optional<Event> pollEvent(Connection& connection) {
    for (;;) {
        // An event held by hasQueuedEvent is handed out first, ahead of anything read later.
        xcb_generic_event_t* raw = connection.held_event;
        connection.held_event = nullptr;
        if (raw == nullptr) {
            raw = xcb_poll_for_event(connection.handle);
        }
        if (raw == nullptr) {
            // Nothing held and nothing readable means no event.
            return std::nullopt;
        }
        bool stop = false;
        const std::optional<Event> event = translateEvent(connection, *raw, stop);
        // Each raw event is freed here, whether or not it was translated.
        std::free(raw);
        // Events that translate to nothing are skipped, and the loop reads the next one.
        if (event || stop) {
            return event;
        }
    }
}

bool hasQueuedEvent(Connection& connection) {
    if (connection.held_event == nullptr) {
        // This looks only at events libxcb has already read and does not read the socket. The
        // event found is held, not lost, and pollEvent returns it next.
        connection.held_event = xcb_poll_for_queued_event(connection.handle);
    }
    return connection.held_event != nullptr;
}

void grabPointer(Connection& connection, std::uint32_t window_id) {
    // The pointer is confined to the window and shown with the blank cursor. owner_events is 0, so
    // events in grab_event_mask are reported to this window.
    const xcb_grab_pointer_cookie_t request =
        xcb_grab_pointer(connection.handle, 0, window_id, grab_event_mask, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, window_id, connection.blank_cursor, XCB_CURRENT_TIME);
    // The status is not read; libxcb drops the reply when it comes.
    xcb_discard_reply(connection.handle, request.sequence);
    xcb_flush(connection.handle);
}

void ungrabPointer(Connection& connection) {
    xcb_ungrab_pointer(connection.handle, XCB_CURRENT_TIME);
    xcb_flush(connection.handle);
}

void warpPointerToClientPosition(Connection& connection, std::uint32_t window_id, std::int16_t x,
                                 std::int16_t y) {
    // With no source window, the pointer moves unconditionally to x, y relative to the window's
    // origin.
    xcb_warp_pointer(connection.handle, XCB_NONE, window_id, 0, 0, 0, 0, x, y);
    xcb_flush(connection.handle);
}

std::optional<PointerClientPosition> queryPointerClientPosition(Connection& connection,
                                                                std::uint32_t window_id) {
    const xcb_query_pointer_cookie_t request = xcb_query_pointer(connection.handle, window_id);
    // Waits for a reply; a missing reply gives nullopt.
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection.handle, request, nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    // Both window-relative and root-relative coordinates are kept.
    const PointerClientPosition position{reply->win_x, reply->win_y, reply->root_x, reply->root_y};
    std::free(reply);
    return position;
}

// --- monitors ---

std::optional<MonitorRect> rectOfOutput(std::uint8_t connection_state, std::uint32_t crtc,
                                        const MonitorRect& crtc_rect) {
    // Outputs that are not connected, have no CRTC, or have an empty CRTC area give no rectangle.
    if (connection_state != XCB_RANDR_CONNECTION_CONNECTED || crtc == 0 || crtc_rect.width == 0 ||
        crtc_rect.height == 0) {
        return std::nullopt;
    }
    return crtc_rect;
}

std::optional<MonitorRect> keepLarger(std::optional<MonitorRect> kept,
                                      std::optional<MonitorRect> candidate) {
    if (!candidate) {
        return kept;
    }
    const auto area = [](const MonitorRect& rect) {
        // The product is taken in 32 bits so 16-bit sizes cannot overflow; 65535 × 65535 still
        // fits.
        return static_cast<std::uint32_t>(rect.width) * rect.height;
    };
    // Only a strictly larger area replaces the kept rect, so on a tie the earlier one stays. For
    // example, 2560×1440 (3686400) replaces 1920×1080 (2073600).
    if (!kept || area(*candidate) > area(*kept)) {
        return candidate;
    }
    return kept;
}

std::optional<MonitorRect> largestRect(std::span<const std::optional<MonitorRect>> rects) {
    std::optional<MonitorRect> kept;
    for (const std::optional<MonitorRect>& rect : rects) {
        // Missing entries are skipped by keepLarger.
        kept = keepLarger(kept, rect);
    }
    return kept;
}

MonitorRect chooseMonitor(std::optional<MonitorRect> primary, std::optional<MonitorRect> largest,
                          std::uint16_t screen_width, std::uint16_t screen_height) {
    // Preference order: the primary output, then the largest output, then the whole root screen at
    // 0,0.
    if (primary) {
        return *primary;
    }
    if (largest) {
        return *largest;
    }
    return MonitorRect{0, 0, screen_width, screen_height};
}

std::optional<MonitorRect> outputRect(Connection& connection, std::uint32_t output) {
    // Output 0 stands for none.
    if (output == 0 || !hasRandr(connection)) {
        return std::nullopt;
    }
    xcb_randr_get_output_info_reply_t* info = xcb_randr_get_output_info_reply(
        connection.handle, xcb_randr_get_output_info(connection.handle, output, 0), nullptr);
    if (info == nullptr) {
        return std::nullopt;
    }
    const std::uint8_t state = info->connection;
    const std::uint32_t crtc = info->crtc;
    const std::uint32_t timestamp = info->timestamp;
    // The reply is freed before the next request, keeping only the three values needed.
    std::free(info);
    if (state != XCB_RANDR_CONNECTION_CONNECTED || crtc == 0) {
        return std::nullopt;
    }
    // The output's timestamp is passed as the configuration timestamp of the CRTC query.
    xcb_randr_get_crtc_info_reply_t* crtc_info = xcb_randr_get_crtc_info_reply(
        connection.handle, xcb_randr_get_crtc_info(connection.handle, crtc, timestamp), nullptr);
    if (crtc_info == nullptr) {
        return std::nullopt;
    }
    const MonitorRect rect{crtc_info->x, crtc_info->y, crtc_info->width, crtc_info->height};
    std::free(crtc_info);
    // rectOfOutput repeats the connection and CRTC checks and adds the empty-size check.
    return rectOfOutput(state, crtc, rect);
}

std::optional<MonitorRect> primaryOutputRect(Connection& connection) {
    if (!hasRandr(connection)) {
        return std::nullopt;
    }
    xcb_randr_get_output_primary_reply_t* reply = xcb_randr_get_output_primary_reply(
        connection.handle, xcb_randr_get_output_primary(connection.handle, connection.root_window),
        nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const std::uint32_t output = reply->output;
    std::free(reply);
    // A zero output, as when no primary is set, becomes nullopt in outputRect.
    return outputRect(connection, output);
}

std::optional<MonitorRect> largestOutputRect(Connection& connection) {
    if (!hasRandr(connection)) {
        return std::nullopt;
    }
    xcb_randr_get_screen_resources_current_reply_t* reply =
        xcb_randr_get_screen_resources_current_reply(
            connection.handle,
            xcb_randr_get_screen_resources_current(connection.handle, connection.root_window),
            nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(reply);
    const int count = xcb_randr_get_screen_resources_current_outputs_length(reply);
    std::optional<MonitorRect> kept;
    if (outputs != nullptr) {
        for (int i = 0; i < count; ++i) {
            // Each output costs two more round trips inside outputRect.
            kept = keepLarger(kept, outputRect(connection, outputs[i]));
        }
    }
    std::free(reply);
    return kept;
}

MonitorRect primaryMonitorRect(Connection& connection) {
    if (!hasRandr(connection)) {
        // Without RandR, the whole root screen is used.
        return chooseMonitor(std::nullopt, std::nullopt, connection.screen_width,
                             connection.screen_height);
    }
    std::optional<MonitorRect> primary = primaryOutputRect(connection);
    std::optional<MonitorRect> largest;
    // The outputs are scanned only when no primary output gives a rectangle.
    if (!primary) {
        largest = largestOutputRect(connection);
    }
    return chooseMonitor(primary, largest, connection.screen_width, connection.screen_height);
}

// --- window requests ---

std::uint32_t allocateWindowId(Connection& connection) {
    // Only allocates an ID in libxcb; no request is sent here.
    return xcb_generate_id(connection.handle);
}

void createSimpleWindow(Connection& connection, std::uint32_t window_id, std::int16_t x,
                        std::int16_t y, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t values[] = {event_mask};
    // Width and height are cast to 16 bits, as the request carries them. The window has no border,
    // the parent's depth, the root visual and event_mask, and stays unmapped until mapWindow.
    xcb_create_window(connection.handle, XCB_COPY_FROM_PARENT, window_id, connection.root_window, x,
                      y, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection.root_visual, XCB_CW_EVENT_MASK,
                      values);
}

Result<void> setNormalHints(Connection& connection, std::uint32_t window_id, std::int32_t x,
                            std::int32_t y, std::uint32_t width, std::uint32_t height) {
    const Result<std::uint32_t> property = internNamed(connection, "WM_NORMAL_HINTS", false);
    if (!property) {
        return std::unexpected(property.error());
    }
    // The type is looked up with only_if_exists, so an unknown name yields atom 0 rather than a
    // new atom.
    const Result<std::uint32_t> type = internNamed(connection, "WM_SIZE_HINTS", true);
    if (!type) {
        return std::unexpected(type.error());
    }
    std::uint32_t values[normal_hints_values] = {};
    // values[0] holds the flags; values 1 to 4 are the position and size.
    values[0] = size_hint_us_position | size_hint_p_size;
    // Negative positions are stored as two's complement, so x = -10 becomes 0xFFFFFFF6.
    values[1] = static_cast<std::uint32_t>(x);
    values[2] = static_cast<std::uint32_t>(y);
    values[3] = width;
    values[4] = height;
    // Format 32 with 18 elements replaces the whole property.
    xcb_change_property(connection.handle, XCB_PROP_MODE_REPLACE, window_id, *property, *type, 32,
                        normal_hints_values, values);
    xcb_flush(connection.handle);
    return {};
}

Result<void> changeStringProperty(Connection& connection, std::uint32_t window_id,
                                  std::uint32_t property, std::uint32_t property_type,
                                  std::span<const std::uint8_t> value) {
    // Format 8, so the length is the byte count, and no terminating zero is sent.
    xcb_change_property(connection.handle, XCB_PROP_MODE_REPLACE, window_id, property,
                        property_type, 8, static_cast<std::uint32_t>(value.size()), value.data());
    xcb_flush(connection.handle);
    // Returns success without waiting for the server; any error from the request comes back later
    // through the event queue, where translateEvent drops it.
    return {};
}

Result<void> setWindowTitle(Connection& connection, std::uint32_t window_id,
                            std::span<const std::uint8_t> title) {
    const Result<std::uint32_t> property = internNamed(connection, "WM_NAME", false);
    if (!property) {
        return std::unexpected(property.error());
    }
    const Result<std::uint32_t> type = internNamed(connection, "STRING", true);
    if (!type) {
        return std::unexpected(type.error());
    }
    return changeStringProperty(connection, window_id, *property, *type, title);
}

Result<CloseProtocolAtoms> setCloseProtocol(Connection& connection, std::uint32_t window_id) {
    const Result<std::uint32_t> protocols = internNamed(connection, "WM_PROTOCOLS", false);
    if (!protocols) {
        return std::unexpected(protocols.error());
    }
    const Result<std::uint32_t> delete_window = internNamed(connection, "WM_DELETE_WINDOW", false);
    if (!delete_window) {
        return std::unexpected(delete_window.error());
    }
    const Result<std::uint32_t> atom_type = internNamed(connection, "ATOM", true);
    if (!atom_type) {
        return std::unexpected(atom_type.error());
    }
    // WM_PROTOCOLS is set to a single atom, WM_DELETE_WINDOW.
    const std::uint32_t value = *delete_window;
    xcb_change_property(connection.handle, XCB_PROP_MODE_REPLACE, window_id, *protocols, *atom_type,
                        32, 1, &value);
    xcb_flush(connection.handle);
    // Both atoms go back to the caller, to recognise a close request among client messages by type
    // and first data word.
    return CloseProtocolAtoms{*protocols, *delete_window};
}

void mapWindow(Connection& connection, std::uint32_t window_id) {
    xcb_map_window(connection.handle, window_id);
    xcb_flush(connection.handle);
}

} // namespace lib::linux::x11::connection
