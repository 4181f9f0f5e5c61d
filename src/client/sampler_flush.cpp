// Sampling the frame's keys into the sampler's history at most 60 times a second.
#include "client/sampler.hpp"

#include "common/content/placement.hpp"

namespace client::sampler {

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
