// The dynamic-entity table: other players and moving objects in slots the server indexes,
// and the player's horizon chunks that their positions are relative to.
#pragma once

#include <array>
#include <cstdint>

#include "common/content/placement.hpp"
#include "common/spatial/chunk.hpp"

namespace client::dynamic_entities {

inline constexpr std::uint32_t max_slots = 16;
inline constexpr std::uint32_t max_horizon_chunks = 9;

enum class Lifecycle : std::uint8_t { inactive = 0, active = 1, dormant = 2 };

struct Slot {
    std::uint32_t entity_id;
    common::content::placement::PlacementPose pose; // y is an eye height
    std::uint32_t instance_index;                   // valid while has_instance
    float dormant_seconds;
    std::uint16_t prefab_id; // used as a mesh id
    Lifecycle lifecycle;
    std::uint8_t state_flags; // as received; 0x02 = dead
    std::uint8_t chunk_owner_id; // index into the table's horizon
    bool has_instance;
};

struct EntityTable {
    std::array<Slot, max_slots> slots;
    std::array<common::spatial::chunk::ChunkID, max_horizon_chunks> horizon;
    std::uint8_t horizon_count;
};

// The empty slot: all zero, inactive, no instance, identity orientation.
Slot emptySlot();

// Every slot empty, no horizon.
void initialize(EntityTable& table);

} // namespace client::dynamic_entities
