// The input sampler's record; sampling and sending work on it each frame.
#include "client/sampler.hpp"

#include "lib/timing.hpp"

namespace client::sampler {

namespace input = common::network::protocol::input;

inline constexpr std::uint64_t sample_rate_hz = 60;

InputSampler initialize(std::int64_t performance_frequency, std::int64_t initial_counter,
                        std::uint32_t server_tick_id) {
    InputSampler sampler{};
    for (input::InputState& state : sampler.history) {
        state = input::InputState{0, {0.0f, 0.0f, 0.0f, 1.0f}, 0};
    }
    sampler.keys_snapshot = 0;
    sampler.next_tick_id = server_tick_id + 1; // wraps to 0 after 0xFFFFFFFF
    sampler.last_flush_counter = initial_counter;
    sampler.flush_interval_ticks = performance_frequency < static_cast<std::int64_t>(sample_rate_hz)
                                       ? 0
                                       : lib::timing::ticksForHz(performance_frequency, sample_rate_hz);
    sampler.performance_frequency = performance_frequency;
    return sampler;
}

} // namespace client::sampler
