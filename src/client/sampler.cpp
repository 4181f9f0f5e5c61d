// The 60 Hz input sampler: its record, and sampling the frame's keys into its history.
#include "client/sampler.hpp"

#include "common/content/placement.hpp"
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

void accumulateHardware(InputSampler& sampler, std::uint16_t keys, std::int64_t /*counter*/) {
    sampler.keys_snapshot = keys;
}

std::optional<common::network::protocol::input::ClientPayload> maybeFlush(
    InputSampler& sampler, std::int64_t counter, lib::math::quaternion::Quaternion orientation) {
    // Counters are monotonic and far from the 64-bit range; a difference cannot overflow.
    if (counter - sampler.last_flush_counter < sampler.flush_interval_ticks) {
        return std::nullopt;
    }
    const common::network::protocol::input::InputState state{
        .tick_id = sampler.next_tick_id,
        .orientation = common::content::placement::wireFromQuaternion(orientation),
        .keys = sampler.keys_snapshot,
    };
    for (std::size_t i = sampler.history.size() - 1; i > 0; --i) {
        sampler.history[i] = sampler.history[i - 1];
    }
    sampler.history[0] = state;
    sampler.next_tick_id += 1; // wraps to 0 after 0xFFFFFFFF
    sampler.keys_snapshot = 0;
    sampler.last_flush_counter = counter;
    return common::network::protocol::input::ClientPayload{.history = sampler.history};
}

} // namespace client::sampler
