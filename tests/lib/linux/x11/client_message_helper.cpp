// Child program for the window tests: plays the window manager's (or another client's)
// part and sends an event to a window over libxcb's own connection (DISPLAY, XAUTHORITY).
// Arguments: window id, then "message" format type-atom data-atom (a ClientMessage), or
// "key" keycode press|release (a synthetic key event).
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (reply == nullptr) {
        return XCB_NONE;
    }
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

} // namespace

int main(int argc, char** argv) {
    const bool message_mode = argc == 6 && std::strcmp(argv[2], "message") == 0;
    const bool key_mode = argc == 5 && std::strcmp(argv[2], "key") == 0;
    if (!message_mode && !key_mode) {
        std::fprintf(stderr, "usage: window message format type data | window key code press\n");
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "cannot connect\n");
        xcb_disconnect(connection);
        return 1;
    }
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    char event[32] = {};
    if (message_mode) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = static_cast<std::uint8_t>(std::strtoul(argv[3], nullptr, 10));
        message.window = window;
        message.type = atom(connection, argv[4]);
        const xcb_atom_t data = atom(connection, argv[5]);
        if (message.format == 32) {
            message.data.data32[0] = data;
            message.data.data32[1] = XCB_CURRENT_TIME;
        } else {
            std::memcpy(message.data.data8, &data, sizeof data);
        }
        std::memcpy(event, &message, sizeof message);
    } else {
        xcb_key_press_event_t key{};
        key.response_type = std::strcmp(argv[4], "press") == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
        key.detail = static_cast<xcb_keycode_t>(std::strtoul(argv[3], nullptr, 10));
        key.event = window;
        key.same_screen = 1;
        std::memcpy(event, &key, sizeof key);
    }
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, event);
    // A round trip: the server has passed the event on before this program ends.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return 0;
}
