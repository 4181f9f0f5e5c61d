// Child program for the window tests: drives the window and its X connection from
// commands on standard input (one per line), so that the environment it reads from /proc
// is the one the test chose. Each command's answer ends with the line "done".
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
    } else if (verb == "pump") {
        window::pumpEvents(context, input);
        printLogs();
        printInput();
    } else if (verb == "look") {
        input.mouse_delta_x = 0;
        input.mouse_delta_y = 0;
        window::consumeMouseLook(context, input);
        printInput();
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
