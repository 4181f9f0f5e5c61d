// What applying one decoded chunk came to, and which failures only skip that chunk.
#pragma once

#include <cstdint>

#include "lib/error.hpp"

namespace client::chunk_load_result {

enum class ChunkLoadResult : std::uint8_t {
    applied = 0,
    skipped = 1,
};

// True for the failures that concern only one chunk or its content; every other error
// ends the update.
bool isSkippable(lib::Error err);

} // namespace client::chunk_load_result
