// The 60 Hz input sampler's record: the flush clock and the history of the last four
// sampled input states, newest first.
#pragma once

#include <array>
#include <cstdint>

#include "common/network/protocol/input.hpp"

namespace client::sampler {

struct InputSampler {
    std::int64_t last_flush_counter;   // counter value of the last flush (or the start)
    std::int64_t flush_interval_ticks; // performance frequency / 60, rounded down
    std::int64_t performance_frequency;
    std::array<common::network::protocol::input::InputState,
               common::network::protocol::input::redundancy_window>
        history; // newest first
    std::uint32_t next_tick_id;
    std::uint16_t keys_snapshot; // key bits of the current frame, cleared by a flush
};

// A fresh sampler: identity orientations in the history, the next tick after
// `server_tick_id` (wrapping), no flush interval below 60 Hz of counter ticks.
InputSampler initialize(std::int64_t performance_frequency, std::int64_t initial_counter,
                        std::uint32_t server_tick_id);

} // namespace client::sampler
