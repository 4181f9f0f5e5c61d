// The debug port's set and input commands, its subscription polls and both tables.
#include "linux_client/obd_commands.hpp"

#include <algorithm>
#include <cmath>

#include "client/key.hpp"
#include "lib/string.hpp"
#include "linux_client/app_state.hpp"
#include "linux_client/obd_queries.hpp"

namespace linux_client {

namespace {

using lib::obd::Word;
using lib::string::asBytes;

// Compares a word of the command line with `text` byte for byte; every command, subcommand and
// field name in this file is matched through it.
bool is(Word word, std::string_view text) { return lib::string::equals(word, asBytes(text)); }

} // namespace

// The debug port's dispatch table, keyed by a line's first word. Each handler casts its user data
// back to AppState, so the port has to be given the record's address.
const std::array<lib::obd::ObdCommand, 3> commands = {{
    {"input", handleInput},
    {"query", handleQuery},
    {"set", handleSet},
}};

// The third field of each entry is the subscription's bit: 1 for camera, 2 for input. Each poll
// writes one line into `response` and returns its length.
const std::array<lib::obd::ObdSubscription, 2> subscriptions = {{
    {"camera", pollCamera, 1},
    {"input", pollInput, 2},
}};

// Splits the word at its first '=' and refuses three shapes: no '=' at all, an empty name ("=5")
// and an empty value ("x="). For "yaw=1.5" the name is "yaw" and 1.5 goes into look_yaw.
std::optional<std::string_view> parsePoseAssignment(Word token,
                                                    common::simulation::locomotion::PoseFields& fields) {
    const auto equals_sign = std::find(token.begin(), token.end(), std::uint8_t{'='});
    if (equals_sign == token.end() || equals_sign == token.begin() ||
        equals_sign + 1 == token.end()) {
        return "error invalid assignment";
    }
    // `at` is the name's length: for "pitch=-0.2" it is 5, giving the name "pitch" and the value
    // text "-0.2".
    const auto at = static_cast<std::size_t>(equals_sign - token.begin());
    const Word name = token.first(at);
    const Word value_text = token.subspan(at + 1);
    const std::optional<float> value = lib::string::toF32(value_text);
    // A long run of digits parses as infinity, which must never reach the pose.
    if (!value || !std::isfinite(*value)) {
        return "error invalid value";
    }
    // The name is checked only after the value parses, so "foo=abc" reports "error invalid value",
    // not "error unknown field".
    if (is(name, "x")) {
        fields.position_x = *value;
    } else if (is(name, "y")) {
        fields.position_y = *value;
    } else if (is(name, "z")) {
        fields.position_z = *value;
    } else if (is(name, "yaw")) {
        fields.look_yaw = *value;
    } else if (is(name, "pitch")) {
        fields.look_pitch = *value;
    } else {
        return "error unknown field";
    }
    return std::nullopt;
}

// args[0] is the command word "set" itself, so the subcommand is args[1] and the assignments start
// at args[2].
void handleSet(void* user_data, std::span<const Word> args, lib::obd::ObdPort* obd_port) {
    AppState& state = *static_cast<AppState*>(user_data);
    if (args.size() < 2) {
        lib::obd::sendLine(obd_port, "error missing subcommand");
        return;
    }
    if (!is(args[1], "camera")) {
        lib::obd::sendLine(obd_port, "error unknown subcommand");
        return;
    }
    if (args.size() < 3) {
        lib::obd::sendLine(obd_port, "error missing camera fields");
        return;
    }
    // Assignments collect in a zeroed local record, and the pose is applied only after every word
    // has parsed, so one bad word leaves the kinematics untouched. A name given twice keeps its
    // last value.
    common::simulation::locomotion::PoseFields fields{};
    for (const Word& word : args.subspan(2)) {
        if (const std::optional<std::string_view> error = parsePoseAssignment(word, fields)) {
            lib::obd::sendLine(obd_port, *error);
            return;
        }
    }
    common::simulation::locomotion::applyPose(state.context.kinematics, fields);
    lib::obd::sendLine(obd_port, "ok");
}

bool setKeyFromName(std::span<const std::uint8_t> name, client::runtime::Input& input,
                    bool pressed) {
    return client::key::apply(name, input, pressed);
}

// The mouse branch sets this frame's deltas at once and also records a pending push, so the next
// input poll reports exactly these numbers once.
void handleInput(void* user_data, std::span<const Word> args, lib::obd::ObdPort* obd_port) {
    AppState& state = *static_cast<AppState*>(user_data);
    if (args.size() < 2) {
        lib::obd::sendLine(obd_port, "error missing subcommand");
        return;
    }
    if (is(args[1], "mouse")) {
        if (args.size() < 4) {
            lib::obd::sendLine(obd_port, "error missing mouse args");
            return;
        }
        const std::optional<std::int32_t> dx = lib::string::toI32(args[2]);
        if (!dx) {
            lib::obd::sendLine(obd_port, "error invalid dx");
            return;
        }
        const std::optional<std::int32_t> dy = lib::string::toI32(args[3]);
        if (!dy) {
            lib::obd::sendLine(obd_port, "error invalid dy");
            return;
        }
        state.input.mouse_delta_x = *dx;
        state.input.mouse_delta_y = *dy;
        state.pending_mouse = PendingMousePush{*dx, *dy, true};
        lib::obd::sendLine(obd_port, "ok");
        return;
    }
    if (is(args[1], "key")) {
        if (args.size() < 4) {
            lib::obd::sendLine(obd_port, "error missing key");
            return;
        }
        // Only the word "down" presses the key; "up" or any other word releases it.
        const bool pressed = is(args[3], "down");
        const Word name = args[2];
        // An unknown name writes nothing and leaves the pending key as it was.
        if (!setKeyFromName(name, state.input, pressed)) {
            lib::obd::sendLine(obd_port, "error unknown key");
            return;
        }
        // Every name the key table accepts fits the record.
        const std::size_t length = std::min(name.size(), state.pending_key.name.size());
        // A second key injected before the input subscription polls replaces the first, which is
        // then never reported.
        std::copy_n(name.begin(), length, state.pending_key.name.begin());
        state.pending_key.name_len = length;
        state.pending_key.down = pressed;
        lib::obd::sendLine(obd_port, "ok");
        return;
    }
    lib::obd::sendLine(obd_port, "error unknown subcommand");
}

std::size_t pollCamera(void* user_data, std::span<std::uint8_t> response) {
    const AppState& state = *static_cast<const AppState*>(user_data);
    const auto& k = state.context.kinematics;
    return lib::string::format<"camera pos_x={f} pos_y={f} pos_z={f} yaw={f} pitch={f}">(
        response, k.position_x, k.position_y, k.position_z, k.look_yaw, k.look_pitch);
}

// Reports in order of priority and consumes what it reports. After "input key w down" and then
// "input mouse 3 -2", the first poll gives "input key w down", the second "input mouse 3 -2", and
// later polls give the current deltas.
std::size_t pollInput(void* user_data, std::span<std::uint8_t> response) {
    AppState& state = *static_cast<AppState*>(user_data);
    if (state.pending_key.name_len > 0) {
        const std::span<const std::uint8_t> name =
            std::span<const std::uint8_t>(state.pending_key.name).first(state.pending_key.name_len);
        const std::string_view direction = state.pending_key.down ? "down" : "up";
        // Clearing comes before formatting, but `name` still points into the array, which holds
        // its bytes until the next key injection.
        state.pending_key.name_len = 0;
        return lib::string::format<"input key {s} {s}">(response, name, direction);
    }
    if (state.pending_mouse.active) {
        state.pending_mouse.active = false;
        return lib::string::format<"input mouse {d} {d}">(response, state.pending_mouse.dx,
                                                          state.pending_mouse.dy);
    }
    return lib::string::format<"input mouse {d} {d}">(response, state.input.mouse_delta_x,
                                                      state.input.mouse_delta_y);
}

} // namespace linux_client
