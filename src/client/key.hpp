// Key names of the debug port's input command mapped onto the input record.
#pragma once

#include <cstdint>
#include <span>

#include "client/runtime_frame.hpp"

namespace client::key {

// "w", "s", "a", "d", "space", "escape" (exact bytes): sets that field to `pressed` and
// gives true; any other name changes nothing and gives false.
bool apply(std::span<const std::uint8_t> name, runtime::Input& input, bool pressed);

} // namespace client::key
