// Key names of the debug port's input command.
#include "client/key.hpp"

#include <string_view>

#include "lib/string.hpp"

namespace client::key {

// Scans the six rows in order and stops at the first exact byte match. A press and a release of
// the same key both come through here and differ only in `pressed`.
bool apply(std::span<const std::uint8_t> name, runtime::Input& input, bool pressed) {
    struct Row {
        std::string_view name;
        bool runtime::Input::*field;
    };
    static constexpr Row rows[] = {
        {"w", &runtime::Input::move_forward},   {"s", &runtime::Input::move_back},
        {"a", &runtime::Input::move_left},      {"d", &runtime::Input::move_right},
        {"space", &runtime::Input::jump},       {"escape", &runtime::Input::quit_requested},
    };
    for (const Row& row : rows) {
        if (lib::string::equals(name, lib::string::asBytes(row.name))) {
            // Writes through the member pointer, so "space" sets input.jump and "escape" sets
            // input.quit_requested.
            input.*row.field = pressed;
            return true;
        }
    }
    return false;
}

} // namespace client::key
