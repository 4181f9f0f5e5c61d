// The debug port's command and subscription tables, and the "set" and "input" commands
// and the two subscription polls.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "client/runtime_frame.hpp"
#include "common/simulation/locomotion.hpp"
#include "lib/obd.hpp"

namespace linux_client {

// "input", "query", "set", in this order.
extern const std::array<lib::obd::ObdCommand, 3> commands;
// "camera" (bit 1), "input" (bit 2).
extern const std::array<lib::obd::ObdSubscription, 2> subscriptions;

// "set camera NAME=VALUE...": all assignments or none; `user_data` is the AppState.
void handleSet(void* user_data, std::span<const lib::obd::Word> args, lib::obd::ObdPort* obd_port);
// One NAME=VALUE word into `fields`; none on success, else the error line to send.
std::optional<std::string_view> parsePoseAssignment(lib::obd::Word token,
                                                    common::simulation::locomotion::PoseFields& fields);
// "input mouse DX DY" and "input key NAME STATE".
void handleInput(void* user_data, std::span<const lib::obd::Word> args,
                 lib::obd::ObdPort* obd_port);
// Sets the key flag `name` maps to; false, writing nothing, for an unknown name.
bool setKeyFromName(std::span<const std::uint8_t> name, client::runtime::Input& input,
                    bool pressed);
// The camera subscription's text: the player's pose.
std::size_t pollCamera(void* user_data, std::span<std::uint8_t> response);
// The input subscription's text: a pending key, else a pending mouse motion, else this
// frame's mouse deltas; what it reports is consumed.
std::size_t pollInput(void* user_data, std::span<std::uint8_t> response);

} // namespace linux_client
