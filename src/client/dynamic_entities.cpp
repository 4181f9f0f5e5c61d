// The dynamic-entity table's empty state.
#include "client/dynamic_entities.hpp"

namespace client::dynamic_entities {

Slot emptySlot() {
    Slot slot{};
    slot.pose.orientation = lib::math::quaternion::Quaternion{0.0f, 0.0f, 0.0f, 1.0f};
    slot.lifecycle = Lifecycle::inactive;
    return slot;
}

void initialize(EntityTable& table) {
    for (Slot& slot : table.slots) {
        slot = emptySlot();
    }
    for (common::spatial::chunk::ChunkID& chunk : table.horizon) {
        chunk = common::spatial::chunk::ChunkID{0, 0, 0};
    }
    table.horizon_count = 0;
}

} // namespace client::dynamic_entities
