// Child program for the window tests: drives the window and its X connection from
// commands on standard input (one per line), so that the environment it reads from /proc
// is the one the test chose. Each command's answer ends with the line "done".
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/linux/window.hpp"
#include "lib/linux/x11/auth.hpp"
#include "lib/linux/x11/connection.hpp"
#include "support/log_capture.hpp"

namespace {

namespace window = lib::linux::window;
namespace x11c = lib::linux::x11::connection;
namespace auth = lib::linux::x11::auth;

// The runtime's input record, field for field.
struct Input {
    std::int32_t mouse_delta_x;
    std::int32_t mouse_delta_y;
    bool move_forward;
    bool move_back;
    bool move_left;
    bool move_right;
    bool jump;
    bool quit_requested;
};

window::WindowContext context{};
Input input{};

void printLogs() {
    for (const std::string& line : test_support::takeLogLines()) {
        std::printf("log %s\n", line.c_str());
    }
}

void printResult(const lib::Result<void>& result) {
    if (result) {
        std::printf("ok\n");
    } else {
        std::printf("err %s\n", std::string(lib::errorName(result.error())).c_str());
    }
}

void printInput() {
    std::printf("input dx=%d dy=%d forward=%d back=%d left=%d right=%d jump=%d quit=%d\n",
                input.mouse_delta_x, input.mouse_delta_y, input.move_forward, input.move_back,
                input.move_left, input.move_right, input.jump, input.quit_requested);
    std::printf("window size=%ux%u look=%d has_last=%d\n", context.size.x, context.size.y,
                context.mouse_look_active, context.has_last_pointer);
}

void print(const char* label, std::optional<x11c::MonitorRect> rect) {
    if (rect) {
        std::printf("%s %d %d %u %u\n", label, rect->x, rect->y, rect->width, rect->height);
    } else {
        std::printf("%s none\n", label);
    }
}

void command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "connect") {
        // The connection alone: its record, then closed again.
        x11c::Connection connection{};
        const lib::Result<void> result = x11c::connect(connection);
        printLogs();
        printResult(result);
        if (result) {
            std::printf("keycodes %u %u %u\n", connection.min_keycode, connection.max_keycode,
                        connection.keysyms_per_keycode);
            for (unsigned code = connection.min_keycode; code <= connection.max_keycode; ++code) {
                std::printf("key %u %u\n", code,
                            x11c::lookupKeysym(connection, static_cast<std::uint8_t>(code)));
            }
            std::printf("screen %ux%u depth=%u cursor=%d\n", connection.screen_width,
                        connection.screen_height, connection.root_depth,
                        connection.blank_cursor != 0 && connection.blank_cursor_pixmap != 0);
            x11c::close(connection);
        }
    } else if (verb == "create") {
        unsigned width = 0, height = 0;
        std::string title;
        words >> width >> height;
        std::getline(words >> std::ws, title);
        const lib::Result<void> result = window::create(context, title.c_str(), width, height);
        printLogs();
        printResult(result);
        if (result) {
            std::printf("window id=%u warp=%d\n", window::windowId(context),
                        context.warp_pointer_for_look);
        }
    } else if (verb == "monitor") {
        const x11c::MonitorRect rect = x11c::primaryMonitorRect(context.connection);
        std::printf("monitor %d %d %u %u error=%d\n", rect.x, rect.y, rect.width, rect.height,
                    xcb_connection_has_error(window::xcbConnection(context)));
    } else if (verb == "outputs") {
        // The RandR answers one by one.
        print("primary", x11c::primaryOutputRect(context.connection));
        print("largest", x11c::largestOutputRect(context.connection));
    } else if (verb == "output") {
        std::uint32_t output = 0;
        words >> output;
        print("output", x11c::outputRect(context.connection, output));
    } else if (verb == "pump") {
        window::pumpEvents(context, input);
        printLogs();
        printInput();
    } else if (verb == "look") {
        input.mouse_delta_x = 0;
        input.mouse_delta_y = 0;
        window::consumeMouseLook(context, input);
        printInput();
    } else if (verb == "atom") {
        // An atom of the given name length, created when missing.
        std::size_t length = 0;
        words >> length;
        std::string name = "GAME_TEST_ATOM_";
        name.resize(length, 'X');
        const auto atom = x11c::internAtom(
            context.connection,
            std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), false);
        printLogs();
        if (atom) {
            std::printf("atom %u %s\n", *atom, name.c_str());
        } else {
            std::printf("err %s\n", std::string(lib::errorName(atom.error())).c_str());
        }
    } else if (verb == "sync") {
        // A round trip: every event the server sent before it is now in libxcb's queue.
        xcb_connection_t* handle = window::xcbConnection(context);
        std::free(xcb_get_input_focus_reply(handle, xcb_get_input_focus(handle), nullptr));
    } else if (verb == "queued") {
        // Whether the socket shows anything to read, then whether libxcb holds events.
        pollfd entry{window::eventDescriptor(context), POLLIN, 0};
        const bool socket_ready = poll(&entry, 1, 0) > 0;
        std::printf("queued events=%d socket=%d\n", window::eventsQueued(context), socket_ready);
    } else if (verb == "errors") {
        // After a round trip, the X errors the server reported for requests sent so far
        // (the pump skips them, so nothing else would show them); other events are dropped.
        xcb_connection_t* handle = window::xcbConnection(context);
        std::free(xcb_get_input_focus_reply(handle, xcb_get_input_focus(handle), nullptr));
        std::string codes;
        while (xcb_generic_event_t* event = xcb_poll_for_event(handle)) {
            if (event->response_type == 0) {
                const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
                codes += " " + std::to_string(error->error_code);
            }
            std::free(event);
        }
        std::printf("errors%s\n", codes.empty() ? " none" : codes.c_str());
    } else if (verb == "cursor") {
        // The blank cursor made again and destroyed twice over.
        x11c::Connection& connection = context.connection;
        const std::uint32_t cursor = connection.blank_cursor;
        const std::uint32_t pixmap = connection.blank_cursor_pixmap;
        x11c::createBlankCursor(connection);
        std::printf("again same=%d\n", connection.blank_cursor == cursor &&
                                            connection.blank_cursor_pixmap == pixmap);
        x11c::destroyBlankCursor(connection);
        x11c::destroyBlankCursor(connection);
        std::printf("destroyed cursor=%u pixmap=%u\n", connection.blank_cursor,
                    connection.blank_cursor_pixmap);
        x11c::createBlankCursor(connection);
        std::printf("remade new=%d\n",
                    connection.blank_cursor != 0 && connection.blank_cursor != cursor);
    } else if (verb == "destroy") {
        window::destroy(context);
        std::printf("active=%d\n", context.active);
    } else if (verb == "cookie") {
        std::string number;
        words >> number;
        std::uint8_t path[x11c::authority_path_buffer_size];
        std::uint8_t name[x11c::cookie_name_buffer_size];
        std::uint8_t data[x11c::cookie_data_buffer_size];
        const auto cookie = auth::findCookie(
            std::span(reinterpret_cast<const std::uint8_t*>(number.data()), number.size()), path,
            name, data);
        if (!cookie) {
            std::printf("none\n");
        } else {
            std::printf("cookie %.*s ", static_cast<int>(cookie->name.size()),
                        reinterpret_cast<const char*>(cookie->name.data()));
            for (const std::uint8_t byte : cookie->data) {
                std::printf("%02x", byte);
            }
            std::printf("\n");
        }
    } else if (verb == "path") {
        std::uint8_t buffer[x11c::authority_path_buffer_size];
        const auto path = auth::resolveAuthorityPath(buffer);
        if (!path) {
            std::printf("none\n");
        } else {
            std::printf("path %.*s zero=%d\n", static_cast<int>(path->size()),
                        reinterpret_cast<const char*>(path->data()), buffer[path->size()] == 0);
        }
    } else {
        std::printf("unknown %s\n", verb.c_str());
    }
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") {
            break;
        }
        command(line);
        std::printf("done\n");
    }
    window::destroy(context);
    return 0;
}
